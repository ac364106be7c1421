#include "propagation/getfilejob.h"

#include "propagation/bandwidthmanager.h"

#include "account/account.h"
#include "checksumcalculator.h"
#include "checksums.h"
#include "filesystembase.h"
#include "networkjobs/requestetagjob.h"
#include "streamchecksum.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>

namespace TBK {

Q_LOGGING_CATEGORY(lcGetJob, "pellaris.sync.networkjob.get", QtInfoMsg)

namespace {
// Under a download limit, small pieces keep the transfer close to its quota. Without
// one, larger pieces spare a hand-over between Qt's network thread and this one, and a
// write to the file, for every 16 KiB.
constexpr qint64 limitedReadBufferSize = 16 * 1024;
constexpr qint64 limitedBlockSize = 8 * 1024;
constexpr qint64 unlimitedReadBufferSize = 1024 * 1024;
constexpr qint64 unlimitedBlockSize = 256 * 1024;
// Blocks kept for reuse: enough to cover what the stream checksum may have queued, so
// that a large body is not read into newly mapped memory block after block.
constexpr int maxKeptBlocks = int(StreamChecksum::maxPendingBytes / unlimitedBlockSize) + 4;

// A part left by an earlier run up to this size is hashed here, before the body; a
// larger one is left to the owner's check on a worker thread, so that this thread
// never blocks on the disk for long.
constexpr qint64 maxResumedPartToHash = 64 * 1024 * 1024;
} // namespace

QByteArray transmissionChecksumHeader(QNetworkReply *reply)
{
    return transmissionChecksumHeader(reply->rawHeader("TB-Checksum"), reply->rawHeader("Content-MD5"));
}

QByteArray transmissionChecksumHeader(const QByteArray &tbChecksum, const QByteArray &contentMd5)
{
    QByteArray header = findBestChecksum(tbChecksum);
    if (header.isEmpty() && !contentMd5.isEmpty()) {
        header = "MD5:" + contentMd5;
    }
    return header;
}

bool GETFileJob::isThrottled() const
{
    return _bandwidthLimited || _bandwidthChoked ||
        (_bandwidthManager && _bandwidthManager->currentDownloadLimit() != 0);
}

qint64 GETFileJob::readBufferSize() const
{
    return isThrottled() ? limitedReadBufferSize : unlimitedReadBufferSize;
}

QByteArray getEtagFromReply(QNetworkReply *reply)
{
    const QByteArray tbEtag = parseEtag(reply->rawHeader("TB-ETag").constData());
    const QByteArray etag = parseEtag(reply->rawHeader("ETag").constData());
    if (!tbEtag.isEmpty() && !etag.isEmpty() && tbEtag != etag) {
        qCDebug(lcGetJob) << "Quite peculiar, we have an etag != TB-Etag [no problem!]" << etag << tbEtag;
    }
    return tbEtag.isEmpty() ? etag : tbEtag;
}

GETFileJob::GETFileJob(AccountPtr account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
{ }

GETFileJob::GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    QObject *parent)
    : AbstractNetworkJob(account, url.toEncoded(), parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
    , _directDownloadUrl(url)
{
    // The server named another origin for the download (a storage front end), which
    // may send the client on in turn. Nothing of the account's goes with it:
    // credentials and cookies stay behind on every change of origin.
    setRedirectsStayAtAccountOrigin(false);
}

GETFileJob::~GETFileJob()
{
    if (_bandwidthManager) {
        _bandwidthManager->unregisterDownloadJob(this);
    }
}

void GETFileJob::start()
{
    if (_resumeStart > 0) {
        _headers["Range"] = "bytes=" + QByteArray::number(_resumeStart) + '-';
        _headers["Accept-Ranges"] = "bytes";
        qCDebug(lcGetJob) << "Retry with range " << _headers["Range"];
    }

    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it) {
        req.setRawHeader(it.key(), it.value());
    }
    req.setPriority(QNetworkRequest::LowPriority);

    if (_directDownloadUrl.isEmpty()) {
        sendRequest("GET", makeDavUrl(path()), req);
    } else {
        sendRequest("GET", _directDownloadUrl, req);
    }
    qCDebug(lcGetJob) << _bandwidthManager << _bandwidthChoked << _bandwidthLimited;

    if (_bandwidthManager) {
        _bandwidthManager->registerDownloadJob(this);
    }

    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    AbstractNetworkJob::start();
}

void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    reply->setReadBufferSize(readBufferSize()); // the bandwidth manager relies on a bounded buffer
    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileJob::slotMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
}

void GETFileJob::failMetaData(const QString &error)
{
    _errorString = error;
    _errorStatus = SyncFileItem::NormalError;
    reply()->abort();
}

void GETFileJob::slotMetaDataChanged()
{
    // Never a body byte before every check below has passed.
    reply()->setReadBufferSize(readBufferSize());
    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if (httpStatus == 301 || httpStatus == 302 || httpStatus == 303 || httpStatus == 307 || httpStatus == 308 ||
        httpStatus == 401) {
        // The base class follows redirects and asks the credentials; this body is never saved.
        disconnect(reply(), &QNetworkReply::readyRead, this, &GETFileJob::slotReadyRead);
        return;
    }
    if (httpStatus / 100 != 2) {
        // The error body is read when the job finishes.
        reply()->setReadBufferSize(0);
        return;
    }
    if (reply()->error() != QNetworkReply::NoError) {
        return;
    }

    _etag = getEtagFromReply(reply());
    if (!_directDownloadUrl.isEmpty() && !_etag.isEmpty()) {
        qCInfo(lcGetJob) << "Direct download used, ignoring server ETag" << _etag;
        _etag = QByteArray();
    } else if (!_directDownloadUrl.isEmpty()) {
        // A direct download has no etag to check.
    } else if (_etag.isEmpty()) {
        qCWarning(lcGetJob) << "No E-Tag reply by server, considering it invalid";
        failMetaData(tr("No E-Tag received from server, check Proxy/Gateway"));
        return;
    } else if (!_expectedEtagForResume.isEmpty() && _expectedEtagForResume != _etag) {
        qCWarning(lcGetJob) << "We received a different E-Tag for resuming!" << _expectedEtagForResume << "vs" << _etag;
        failMetaData(tr("We received a different E-Tag for resuming. Retrying next time."));
        return;
    }

    bool ok = false;
    _contentLength = reply()->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (!ok) {
        _contentLength = -1;
    }
    if (ok && _expectedContentLength != -1 && _contentLength != _expectedContentLength) {
        qCWarning(lcGetJob) << "We received a different content length than expected!" << _expectedContentLength << "vs"
                            << _contentLength;
        failMetaData(tr("We received an unexpected download Content-Length."));
        return;
    }

    qint64 start = 0;
    const QByteArray ranges = reply()->rawHeader("Content-Range");
    if (!ranges.isEmpty()) {
        static const QRegularExpression rx(QStringLiteral("bytes (\\d+)-"));
        const auto match = rx.match(QString::fromLatin1(ranges));
        if (match.hasMatch()) {
            start = match.captured(1).toLongLong();
        }
    }
    if (start != _resumeStart) {
        qCWarning(lcGetJob) << "Wrong content-range: " << ranges << " while expecting start was" << _resumeStart;
        if (ranges.isEmpty()) {
            // The server ignored the range and sends everything: start the file over.
            _device->close();
            if (!_device->open(QIODevice::WriteOnly)) {
                failMetaData(_device->errorString());
                return;
            }
            _resumeStart = 0;
        } else {
            failMetaData(tr("Server returned wrong content-range"));
            return;
        }
    }

    const auto lastModified = reply()->header(QNetworkRequest::LastModifiedHeader);
    if (!lastModified.isNull()) {
        _lastModified = Utility::qDateTimeToTime_t(lastModified.toDateTime());
    }

    prepareBody();
    _saveBodyToFile = true;
}

void GETFileJob::prepareBody()
{
    _streamHash.reset();
    _streamHashedBytes = 0;
    _writeBackStart = _resumeStart;
    _unsyncedBytes = 0;
    if (_bodyWritten) {
        // Another answer after body bytes of an earlier one were written: a hash of this
        // body alone would not be the file's.
        return;
    }
    QByteArray type = parseChecksumHeaderType(transmissionChecksumHeader(reply()));
    if (type.isEmpty()) {
        type = _fallbackChecksumType;
    }
    if (type.isEmpty()) {
        return;
    }
    _streamHash = std::make_unique<StreamChecksum>(type);
    _streamHashType = type;
    if (!_streamHash->isValid() || (_resumeStart > 0 && !hashResumedPart())) {
        _streamHash.reset();
    }
}

bool GETFileJob::hashResumedPart()
{
    auto *file = qobject_cast<QFileDevice *>(_device);
    if (!file || _resumeStart > maxResumedPartToHash) {
        return false;
    }
    QFile part(file->fileName());
    if (!part.open(QIODevice::ReadOnly)) {
        return false;
    }
    QByteArray buffer(static_cast<int>(qMin<qint64>(_resumeStart, ChecksumCalculator::chunkSize)), Qt::Uninitialized);
    qint64 left = _resumeStart;
    while (left > 0) {
        const qint64 r = part.read(buffer.data(), qMin<qint64>(left, buffer.size()));
        if (r <= 0 || !_streamHash->addData(QByteArray(buffer.constData(), static_cast<int>(r)))) {
            qCWarning(lcGetJob) << "Could not hash the part downloaded before" << part.errorString();
            return false;
        }
        left -= r;
    }
    _streamHashedBytes = _resumeStart;
    return true;
}

void GETFileJob::afterWrite(const QByteArray &data)
{
    const qint64 size = data.size();
    _bodyWritten = true;
    if (_streamHash) {
        if (_streamHash->addData(data)) {
            _streamHashedBytes += size;
        } else {
            _streamHash.reset();
        }
    }
    _unsyncedBytes += size;
    if (_unsyncedBytes >= FileSystem::writeBackInterval) {
        if (auto *file = qobject_cast<QFileDevice *>(_device)) {
            FileSystem::startWriteBack(*file, _writeBackStart, _unsyncedBytes);
        }
        _writeBackStart += _unsyncedBytes;
        _unsyncedBytes = 0;
    }
}

void GETFileJob::finishStreamHash()
{
    _streamedChecksum = _streamHash ? _streamHash->finish() : QByteArray();
    _streamedChecksumType = _streamedChecksum.isEmpty() ? QByteArray() : _streamHashType;
    _streamHash.reset();
}

void GETFileJob::setBandwidthManager(BandwidthManager *bwm)
{
    _bandwidthManager = bwm;
}

void GETFileJob::setChoked(bool c)
{
    _bandwidthChoked = c;
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

void GETFileJob::setBandwidthLimited(bool b)
{
    _bandwidthLimited = b;
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

void GETFileJob::giveBandwidthQuota(qint64 q)
{
    _bandwidthQuota = q;
    qCDebug(lcGetJob) << "Got" << q << "bytes";
    QMetaObject::invokeMethod(this, "slotReadyRead", Qt::QueuedConnection);
}

qint64 GETFileJob::currentDownloadPosition() const
{
    if (_device && _device->pos() > 0 && _device->pos() > _resumeStart) {
        return _device->pos();
    }
    return _resumeStart;
}

qint64 GETFileJob::writeToDevice(const QByteArray &data)
{
    // Files go through the file-system layer, so that every local write can be refused.
    if (auto *file = qobject_cast<QFileDevice *>(_device)) {
        QString error;
        if (!FileSystem::writeAll(*file, data, &error)) {
            _errorString = error;
            return -1;
        }
        return data.size();
    }
    return _device->write(data);
}

QByteArray &GETFileJob::freeBlock(qint64 size)
{
    // A block the stream checksum still hashes on another thread is shared with it and
    // never written to here: only a block no one else holds is reused.
    for (auto &block : _blocks) {
        if (block.isDetached() && block.capacity() >= size) {
            block.resize(static_cast<int>(size));
            return block;
        }
    }
    if (_blocks.size() < maxKeptBlocks) {
        _blocks.append(QByteArray(static_cast<int>(size), Qt::Uninitialized));
        return _blocks.last();
    }
    _spareBlock = QByteArray(static_cast<int>(size), Qt::Uninitialized);
    return _spareBlock;
}

void GETFileJob::slotReadyRead()
{
    readBody();
    if (_completionDeferred && reply() &&
        (reply()->bytesAvailable() == 0 || !_saveBodyToFile || _errorStatus != SyncFileItem::NoStatus)) {
        qCInfo(lcGetJob) << "Actually finished!";
        _completionDeferred = false;
        completeBody();
        deleteLater();
    }
}

bool GETFileJob::readBody()
{
    if (!reply()) {
        return false;
    }
    const qint64 blockSize = isThrottled() ? limitedBlockSize : unlimitedBlockSize;

    while (reply()->bytesAvailable() > 0 && _saveBodyToFile) {
        qint64 toRead = qMin(blockSize, reply()->bytesAvailable());
        if (_bandwidthChoked) {
            qCDebug(lcGetJob) << "Download choked";
            break;
        }
        if (_bandwidthLimited) {
            toRead = qMin(toRead, _bandwidthQuota);
            if (toRead == 0) {
                qCDebug(lcGetJob) << "Out of quota";
                break;
            }
            _bandwidthQuota -= toRead;
        }

        QByteArray &buffer = freeBlock(toRead);
        const qint64 r = reply()->read(buffer.data(), toRead);
        if (r < 0) {
            _errorString = networkReplyErrorString(*reply());
            _errorStatus = SyncFileItem::NormalError;
            qCWarning(lcGetJob) << "Error while reading from device: " << _errorString;
            reply()->abort();
            return false;
        }

        buffer.resize(static_cast<int>(r));
        const qint64 written = writeToDevice(buffer);
        if (written != r) {
            if (_errorString.isEmpty()) {
                _errorString = _device->errorString();
            }
            _errorStatus = SyncFileItem::NormalError;
            qCWarning(lcGetJob) << "Error while writing to file" << written << r << _errorString;
            reply()->abort();
            return false;
        }
        afterWrite(buffer);
    }
    return true;
}

void GETFileJob::emitFinishedOnce()
{
    if (_hasEmittedFinishedSignal) {
        return;
    }
    _hasEmittedFinishedSignal = true;
    emit finishedSignal();
}

void GETFileJob::cancel()
{
    if (reply() && reply()->isRunning()) {
        reply()->abort();
    }
    if (_device && _device->isOpen()) {
        _device->close();
    }
}

bool GETFileJob::finished()
{
    if (_saveBodyToFile && reply()->error() == QNetworkReply::NoError && reply()->bytesAvailable() > 0) {
        readBody();
        if (reply()->bytesAvailable() > 0 && _errorStatus == SyncFileItem::NoStatus) {
            // Choked or out of quota: the rest waits in the reply's bounded buffer for the
            // bandwidth manager, and slotReadyRead() ends the job once it has been taken.
            _completionDeferred = true;
            return false;
        }
    }
    completeBody();
    return true;
}

void GETFileJob::completeBody()
{
    if (_saveBodyToFile && reply()->error() == QNetworkReply::NoError && _errorStatus == SyncFileItem::NoStatus) {
        bodyFinished();
    }
    finishStreamHash();
    if (_bandwidthManager) {
        _bandwidthManager->unregisterDownloadJob(this);
    }
    qCInfo(lcGetJob) << "GET of" << reply()->request().url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
                     << "FINISHED WITH STATUS" << replyStatusString() << reply()->rawHeader("Content-Range")
                     << reply()->rawHeader("Content-Length");
    emitFinishedOnce();
}

void GETFileJob::onTimedOut()
{
    qCWarning(lcGetJob) << "Timeout" << (reply() ? reply()->request().url() : QUrl(path()));
    if (!reply()) {
        return;
    }
    _errorString = tr("Connection Timeout");
    _errorStatus = SyncFileItem::FatalError;
    reply()->abort();
}

QString GETFileJob::errorString() const
{
    if (!_errorString.isEmpty()) {
        return _errorString;
    }
    return AbstractNetworkJob::errorString();
}

} // namespace TBK
