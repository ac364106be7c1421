#include "networkjobs/lscoljob.h"

#include "networkjobs/propfindrequest.h"

#include <QBuffer>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcLsColJob, "pellaris.sync.networkjob.lscol", QtInfoMsg)

LsColJob::LsColJob(const AccountPtr &account, const QString &path)
    : AbstractNetworkJob(account, path)
{
    setMaxReplySize(listingReplyLimit());
}

LsColJob::LsColJob(const AccountPtr &account, const QUrl &url)
    : AbstractNetworkJob(account, QString())
    , _url(url)
{
    setMaxReplySize(listingReplyLimit());
}

void LsColJob::setProperties(const QList<QByteArray> &properties)
{
    _properties = properties;
}

QList<QByteArray> LsColJob::properties() const
{
    return _properties;
}

void LsColJob::start()
{
    connect(&_parser, &LsColXMLParser::directoryListingIterated, this, &LsColJob::directoryListingIterated);
    connect(&_parser, &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
    connect(&_parser, &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);
    _listingReplyLimit = maxReplySize();
    if (_properties.isEmpty()) {
        qCWarning(lcLsColJob) << "Propfind with no properties!";
    }
    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("Depth"), _entryOnly ? QByteArrayLiteral("0") : QByteArrayLiteral("1"));
    auto buf = new QBuffer(this);
    buf->setData(propfindRequestBody(_properties, true));
    buf->open(QIODevice::ReadOnly);
    if (_url.isValid()) {
        sendRequest(QByteArrayLiteral("PROPFIND"), _url, req, buf);
    } else {
        sendRequest(QByteArrayLiteral("PROPFIND"), makeDavUrl(path()), req, buf);
    }
    AbstractNetworkJob::start();
}

// Accepted Content-Type values of a listing reply.
static bool isXmlUtf8ContentType(const QString &contentType)
{
    static const QStringList accepted = {
        QStringLiteral("application/xml; charset=utf-8"),
        QStringLiteral("application/xml; charset=\"utf-8\""),
        QStringLiteral("text/xml; charset=utf-8"),
        QStringLiteral("text/xml; charset=\"utf-8\""),
    };
    for (const auto &type : accepted) {
        if (contentType.contains(type)) {
            return true;
        }
    }
    return false;
}

namespace {
// How much of a listing Qt may hold before the parser took it: the rest waits in the
// socket (the server is slowed down, nothing piles up in memory).
constexpr qint64 listingReadBufferSize = 256 * 1024;
} // namespace

bool LsColJob::replyIsListing() const
{
    const QString contentType = reply()->header(QNetworkRequest::ContentTypeHeader).toString();
    const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return httpCode == 207 && isXmlUtf8ContentType(contentType);
}

void LsColJob::newReplyHook(QNetworkReply *reply)
{
    if (_parser.entryCount() > 0) {
        // Entries already went out: a second answer (a re-sent request) would report
        // them again. Never the case for a listing that arrived, but the receivers
        // must not see doubles.
        _parser.abandon();
        _refused = true;
    }
    _parsing = false;
    setMaxReplySize(_listingReplyLimit);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        if (reply != this->reply() || _parsing || _refused)
            return;
        if (replyIsListing()) {
            beginListing();
            reply->setReadBufferSize(listingReadBufferSize);
        } else {
            // An error page or a redirect is read whole: it gets the bound of such replies.
            setMaxReplySize(qMin(maxReplySize(), wholeReplyLimit()));
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, &LsColJob::onReadyRead);
}

void LsColJob::beginListing()
{
    _parsing = true;
    _parser.begin(&folderInfos, reply()->request().url().path(QUrl::FullyDecoded));
}

void LsColJob::onReadyRead()
{
    if (!_parsing || !reply() || sender() != reply())
        return;
    if (_refused) {
        reply()->skip(reply()->bytesAvailable());
        return;
    }
    const auto status = _parser.addData(reply()->readAll());
    // A receiver may have ended the job meanwhile (its reply then finished already).
    if (status == LsColXMLParser::Status::Failed && !_refused && reply() && reply()->isRunning()) {
        _refused = true;
        qCWarning(lcLsColJob) << "Listing refused:" << _parser.errorString();
        // Not from inside the reply's own signal: the abort finishes the reply.
        QMetaObject::invokeMethod(reply(), &QNetworkReply::abort, Qt::QueuedConnection);
    }
}

QString LsColJob::errorString() const
{
    const QString error = _parser.errorString();
    return error.isEmpty() ? AbstractNetworkJob::errorString() : error;
}

bool LsColJob::finished()
{
    qCInfo(lcLsColJob) << "LSCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    // A reply that announced nothing before its end is read here at once.
    if (!_parsing && !_refused && reply()->error() == QNetworkReply::NoError && replyIsListing())
        beginListing();
    if (_parsing && !_refused && reply()->error() == QNetworkReply::NoError) {
        auto status = _parser.addData(reply()->readAll());
        if (status == LsColXMLParser::Status::NeedMore)
            status = _parser.finish();
        if (status != LsColXMLParser::Status::Done)
            emit finishedWithError(reply());
    } else {
        _parser.abandon();
        emit finishedWithError(reply());
    }
    return true;
}

} // namespace TBK
