#include "propagation/rangeddownload.h"

#include "propagation/getfilerangejob.h"

#include "account/curlreply.h"
#include "sequentialfilechecksum.h"
#include "utility.h"

#include <QFile>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QtConcurrent>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace TBK {

Q_LOGGING_CATEGORY(lcRangedDownload, "pellaris.sync.propagator.download.ranged", QtInfoMsg)

namespace {
// Parts are whole mebibytes, at least this many bytes each.
constexpr qint64 minimumPartSize = qint64(16) << 20;
constexpr int maximumParts = 4;
} // namespace

/// What the parts wrote, shared with their transfers' threads.
struct RangedDownload::Progress
{
    std::mutex mutex;
    std::vector<qint64> starts; // of the parts, ascending
    std::vector<qint64> written; // bytes of each part from its start
    qint64 contiguous = 0; // from the file's start, without a gap; offered to the checksum
    qint64 total = 0;
    std::unique_ptr<SequentialFileChecksum> checksum;

    // A part's transfer wrote [offset, offset + size); its writes follow one another.
    void wrote(size_t part, qint64 offset, qint64 size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (part >= starts.size()) {
            return;
        }
        written[part] = offset + size - starts[part];
        total += size;
        qint64 reach = 0;
        for (size_t i = 0; i < starts.size() && starts[i] <= reach; ++i) {
            reach = qMax(reach, starts[i] + written[i]);
        }
        if (reach > contiguous) {
            // In order, once: the hash reads these bytes back while they are in the page
            // cache. It may hold this part up while it is far behind.
            if (checksum) {
                checksum->offer(contiguous, reach - contiguous);
            }
            contiguous = reach;
        }
    }
};

int RangedDownload::partsFor(qint64 size)
{
    if (size < minimumSize() || !CurlReply::enabled()) {
        return 1;
    }
    return int(qBound<qint64>(1, size / minimumPartSize, maximumParts));
}

RangedDownload::RangedDownload(const AccountPtr &account, const QString &remotePath, const QString &localFile,
    qint64 size, const QByteArray &checksumType, int parts, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _remotePath(remotePath)
    , _localFile(localFile)
    , _size(size)
    , _checksumType(checksumType)
    , _partCount(qMax(1, parts))
    , _progress(std::make_shared<Progress>())
{ }

RangedDownload::~RangedDownload()
{
    // The parts' jobs go with this object (children); their replies stop their transfers.
    for (const auto &job : qAsConst(_jobs)) {
        if (job) {
            job->disconnect(this);
        }
    }
    if (_fd >= 0) {
        ::close(_fd);
    }
}

QByteArray RangedDownload::rawHeader(const QByteArray &name) const
{
    QByteArray value;
    for (const auto &field : _firstHeaders) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            value = field.second;
        }
    }
    return value;
}

qint64 RangedDownload::contiguousBytes() const
{
    std::lock_guard<std::mutex> lock(_progress->mutex);
    return _progress->contiguous;
}

void RangedDownload::start()
{
    // Written by offset, never in append mode (where pwrite() ignores the offset), and
    // never through a link put in the file's place.
    _fd = ::open(QFile::encodeName(_localFile).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (_fd < 0) {
        _outcome = Outcome::Failed;
        _networkError = QNetworkReply::UnknownNetworkError;
        _errorString = tr("Could not open %1: %2").arg(_localFile, qt_error_string(errno));
        QMetaObject::invokeMethod(this, &RangedDownload::finished, Qt::QueuedConnection);
        return;
    }
    const qint64 partLength = ((_size + _partCount - 1) / _partCount + (1 << 20) - 1) & ~qint64((1 << 20) - 1);
    for (int i = 0; i < _partCount && qint64(i) * partLength < _size; ++i) {
        _progress->starts.push_back(i * partLength);
        _progress->written.push_back(0);
    }
    if (!_checksumType.isEmpty()) {
        _progress->checksum = std::make_unique<SequentialFileChecksum>(_localFile, _checksumType);
    }
    _jobs.resize(int(_progress->starts.size()));
    qCInfo(lcRangedDownload) << "Downloading" << _remotePath << "in" << _jobs.size() << "parts of" << partLength
                             << "bytes";
    startPart(0, QByteArray());
}

void RangedDownload::startPart(int index, const QByteArray &etag)
{
    const qint64 start = _progress->starts[size_t(index)];
    const qint64 end = size_t(index + 1) < _progress->starts.size() ? _progress->starts[size_t(index + 1)] : _size;
    auto sink = CurlDownloadSinkPtr::create();
    sink->fd = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
    sink->path = _localFile;
    sink->offset = start;
    sink->length = end - start;
    sink->fileSize = _size;
    sink->etag = etag;
    // A server that ignores Range answers the first part with the whole file.
    sink->acceptWholeFile = index == 0;
    auto progress = _progress;
    sink->written = [progress, index](qint64 offset, qint64 size) { progress->wrote(size_t(index), offset, size); };

    auto *job = new GETFileRangeJob(_account, _remotePath, sink, this);
    connect(job, &GETFileRangeJob::finishedSignal, this, &RangedDownload::partFinished);
    connect(job, &GETFileRangeJob::written, this, &RangedDownload::reportProgress);
    if (index == 0) {
        connect(job, &GETFileRangeJob::acceptedSignal, this, &RangedDownload::firstPartAccepted);
    }
    _jobs[index] = job;
    ++_running;
    job->start();
}

void RangedDownload::firstPartAccepted()
{
    auto *first = _jobs.value(0).data();
    if (!first || _stopping) {
        return;
    }
    _firstHeaders = first->replyHeaders();
    QByteArray etag = Utility::normalizeEtag(rawHeader("TB-ETag"));
    if (etag.isEmpty()) {
        etag = Utility::normalizeEtag(rawHeader("ETag"));
    }
    if (etag.isEmpty()) {
        // Parts of unknown versions cannot be put together, nor can the file be resumed.
        fail(first, tr("No E-Tag received from server, check Proxy/Gateway"));
        return;
    }
    if (first->httpStatus() == 200) {
        qCInfo(lcRangedDownload) << "The server sends" << _remotePath << "whole";
        std::lock_guard<std::mutex> lock(_progress->mutex);
        _progress->starts.resize(1);
        _progress->written.resize(1);
        _jobs.resize(1);
        return;
    }
    for (int i = 1; i < _jobs.size(); ++i) {
        startPart(i, etag);
    }
}

void RangedDownload::reportProgress()
{
    qint64 total = 0;
    {
        std::lock_guard<std::mutex> lock(_progress->mutex);
        total = _progress->total;
    }
    emit progress(total);
}

void RangedDownload::partFinished()
{
    auto *job = qobject_cast<GETFileRangeJob *>(sender());
    if (!job) {
        return;
    }
    --_running;
    if (job == _jobs.value(0) && _requestId.isEmpty()) {
        _requestId = job->requestId();
    }
    const bool failed = !job->complete() && _outcome == Outcome::Running;
    if (failed) {
        fail(job, job->errorString());
    }
    if (_running == 0) {
        end();
    } else if (failed) {
        stopParts();
    }
}

void RangedDownload::fail(GETFileRangeJob *job, const QString &error)
{
    if (_outcome != Outcome::Running) {
        return;
    }
    const bool first = job == _jobs.value(0);
    _httpStatus = job->httpStatus();
    _networkError =
        job->networkError() == QNetworkReply::NoError ? QNetworkReply::UnknownContentError : job->networkError();
    _errorString = error;
    _requestId = job->requestId();
    // The first part's answer was no part of this file and nothing was written: a plain
    // GET finds out what the server has to say (an error, another version, ...).
    const bool notServed = first && !job->accepted() && job->httpStatus() != 0 && !job->timedOut();
    _outcome = notServed ? Outcome::NotServedInParts : Outcome::Failed;
    qCInfo(lcRangedDownload) << "A part of" << _remotePath << "failed:" << _httpStatus << _errorString;
    if (_running > 0 && job->accepted()) {
        stopParts();
    }
}

void RangedDownload::abort()
{
    if (_outcome == Outcome::Running) {
        _outcome = Outcome::Failed;
        _networkError = QNetworkReply::OperationCanceledError;
        _errorString = QCoreApplication::translate("QNetworkReply", "Operation canceled");
    }
    if (_running == 0) {
        QMetaObject::invokeMethod(this, &RangedDownload::end, Qt::QueuedConnection);
        return;
    }
    stopParts();
}

void RangedDownload::stopParts()
{
    if (_stopping) {
        return;
    }
    _stopping = true;
    // Each abort ends its part at once (its finishedSignal comes back here); the last one
    // ends this download.
    const auto jobs = _jobs;
    for (const auto &job : jobs) {
        if (job && job->reply() && job->reply()->isRunning()) {
            job->reply()->abort();
        }
    }
}

void RangedDownload::end()
{
    if (_endCalled) {
        return;
    }
    _endCalled = true;
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    if (_outcome == Outcome::Running) {
        if (contiguousBytes() != _size) {
            _outcome = Outcome::Failed;
            _networkError = QNetworkReply::UnknownContentError;
            _errorString = tr("The file could not be downloaded completely.");
        } else {
            _outcome = Outcome::Complete;
        }
    }
    if (_outcome != Outcome::Complete || !_progress->checksum) {
        emit finished();
        return;
    }
    // The hash is at most a little behind the last part: what is left is hashed on the pool.
    auto progress = _progress;
    const qint64 size = _size;
    auto *watcher = new QFutureWatcher<QByteArray>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        _checksum = watcher->result();
        watcher->deleteLater();
        emit finished();
    });
    watcher->setFuture(QtConcurrent::run([progress, size] { return progress->checksum->finish(size); }));
}

} // namespace TBK
