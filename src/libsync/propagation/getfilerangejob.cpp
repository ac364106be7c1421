/*
 * Requests one byte range of a server file and gets it into the local file through a shared sink.
 * The sink travels with the request, so a CurlReply can write the body by itself; for another kind
 * of reply, slotReadyRead() copies the body into the sink. slotMetaDataChanged() decides from the
 * headers which of the two applies, and the job itself writes nothing before that. finished()
 * closes the sink, compares the bytes written with those expected and emits finishedSignal().
 */
#include "propagation/getfilerangejob.h"

#include "account/account.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcGetRangeJob, "pellaris.sync.networkjob.getrange", QtInfoMsg)

namespace {
bool isRedirectOrChallenge(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308 || status == 401;
}
// Pieces the job reads when it writes the body itself.
constexpr qint64 readBlockSize = 256 * 1024;
} // namespace

GETFileRangeJob::GETFileRangeJob(
    const AccountPtr &account, const QString &path, const CurlDownloadSinkPtr &sink, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _sink(sink)
{ }

GETFileRangeJob::~GETFileRangeJob()
{
    // Whatever happens to the job, nothing reaches the file after it.
    _sink->close();
}

void GETFileRangeJob::start()
{
    QNetworkRequest req;
    // Both ends of an HTTP range are inclusive, hence the minus one: offset 1000 and length 500
    // give bytes=1000-1499.
    req.setRawHeader(QByteArrayLiteral("Range"),
        "bytes=" + QByteArray::number(_sink->offset) + '-' + QByteArray::number(_sink->offset + _sink->length - 1));
    req.setPriority(QNetworkRequest::LowPriority);
    req.setAttribute(CurlReply::sinkAttribute(), QVariant::fromValue(_sink));
    sendRequest("GET", makeDavUrl(path()), req);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    AbstractNetworkJob::start();
}

void GETFileRangeJob::newReplyHook(QNetworkReply *reply)
{
    // Qt holds at most this much of a body the job writes itself.
    reply->setReadBufferSize(4 * readBlockSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileRangeJob::slotMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &GETFileRangeJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileRangeJob::slotDownloadProgress);
}

void GETFileRangeJob::slotMetaDataChanged()
{
    // The signal can come more than once for a reply, and the first acceptance stands. A reply
    // that has since been replaced, as after a redirect, is ignored.
    if (sender() != reply() || _accepted) {
        return;
    }
    _httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _replyHeaders = reply()->rawHeaderPairs();
    if (isRedirectOrChallenge(_httpStatus)) {
        // The base class follows redirects and asks the credentials; this body is never saved.
        return;
    }
    auto *curl = qobject_cast<CurlReply *>(reply());
    // A transfer that carries this sink has its own verdict on the headers, which is taken over
    // here.
    if (curl && curl->sink() == _sink) {
        _accepted = curl->sinkEngaged();
    } else {
        // Qt sent it: the same rule decides, and the job writes the body.
        qint64 length = 0;
        _accepted = _sink->accepts(_httpStatus, _replyHeaders, &length);
        if (_accepted) {
            _sink->engagedLength = length;
            _sink->engaged = true;
            _writesItself = true;
        }
    }
    if (!_accepted) {
        if (_httpStatus / 100 == 2) {
            qCWarning(lcGetRangeJob) << "Not the range asked for:" << _httpStatus << reply()->rawHeader("Content-Range")
                                     << reply()->rawHeader("Content-Length");
            // Set before abort(), so that finished() keeps this text instead of the one for a
            // cancelled request.
            _errorString = tr("The server did not send the part of the file asked for");
            reply()->abort();
        }
        // An error's body is read when the job finishes.
        return;
    }
    emit acceptedSignal();
}

void GETFileRangeJob::slotReadyRead()
{
    if (!_writesItself || sender() != reply()) {
        return;
    }
    QByteArray block;
    while (reply() && reply()->bytesAvailable() > 0) {
        // With 600 KiB waiting, the passes read 256, 256 and 88 KiB.
        block.resize(int(qMin(readBlockSize, reply()->bytesAvailable())));
        const qint64 r = reply()->read(block.data(), block.size());
        if (r <= 0) {
            break;
        }
        if (!_sink->write(block.constData(), r)) {
            _errorString = tr("Could not write the downloaded data: %1").arg(qt_error_string(_sink->writeErrno));
            reply()->abort();
            return;
        }
        emit written(_sink->bytesWritten);
    }
}

void GETFileRangeJob::slotDownloadProgress(qint64 received)
{
    Q_UNUSED(received)
    if (sender() == reply() && _accepted && !_writesItself) {
        // Receivers get the sink's count of bytes written, not the network's count of bytes
        // received.
        emit written(_sink->bytesWritten);
    }
}

bool GETFileRangeJob::finished()
{
    // Takes what the reply still buffers, which must happen before the sink is closed.
    // slotReadyRead() compares sender() with reply(), so the call has an effect only while a
    // signal of the reply is being handled.
    if (_writesItself && reply()->error() == QNetworkReply::NoError) {
        slotReadyRead();
    }
    _sink->close();
    _networkError = reply()->error();
    if (_httpStatus == 0) {
        _httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        _replyHeaders = reply()->rawHeaderPairs();
    }
    // A body can end early without a network error: 480 bytes written of an engaged length of 500
    // leave _complete false, and the next check supplies the message.
    _complete = _accepted && _networkError == QNetworkReply::NoError && _errorString.isEmpty() &&
        _sink->bytesWritten == _sink->engagedLength;
    if (_accepted && _networkError == QNetworkReply::NoError && !_complete && _errorString.isEmpty()) {
        _errorString = tr("The file could not be downloaded completely.");
    }
    // An earlier message wins, as it names the first cause. From status 400 on, the body is still
    // unread and may hold the server's explanation.
    if (!_complete && _errorString.isEmpty() && _networkError != QNetworkReply::NoError) {
        _errorString = _httpStatus >= 400 ? errorStringParsingBody() : AbstractNetworkJob::errorString();
    }
    qCInfo(lcGetRangeJob) << "GET of" << _sink->length << "bytes at" << _sink->offset << "of" << path()
                          << "FINISHED WITH STATUS" << replyStatusString() << "written" << _sink->bytesWritten;
    emit finishedSignal();
    return true;
}

QString GETFileRangeJob::errorString() const
{
    return _errorString.isEmpty() ? AbstractNetworkJob::errorString() : _errorString;
}

} // namespace TBK
