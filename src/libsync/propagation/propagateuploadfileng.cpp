/*
 * Uploads one file in chunks to a folder of its own under the account's uploads path, then has the
 * server put them together with a MOVE to the real destination. doStartUpload() either lists the
 * folder of a stored transfer and resumes after its unbroken chunks, or goes to startNewUpload(),
 * which makes a new folder. Both lead to startNextChunk(), which slotPutFinished() calls again
 * until nothing remains to send and no chunk is in flight; finishUpload() then sends the MOVE.
 * _sent counts bytes handed to requests, _landed those the server confirmed, and _currentChunk is
 * the next chunk number. Each waiting step holds an entry on the propagator's active job list,
 * which has to be given back before the next step takes its own.
 */
#include "propagation/propagateuploadfileng.h"

#include "propagation/getfilejob.h"
#include "propagation/movejob.h"
#include "propagation/polljob.h"
#include "propagation/putfilejob.h"
#include "propagation/tamberlypropagator.h"
#include "propagation/uploaddevice.h"

#include "account/capabilities.h"
#include "config/filesystem.h"
#include "networkjobs/deletejob.h"
#include "networkjobs/lscoljob.h"
#include "networkjobs/mkcoljob.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagateUploadNG, "pellaris.sync.propagator.upload.ng", QtInfoMsg)

QUrl PropagateUploadFileNG::transferUrl(const AccountPtr &account, uint transferId)
{
    return Utility::concatUrlPath(account->url(),
        QLatin1String("remote.php/dav/uploads/") + account->davUser() + QLatin1Char('/') + QString::number(transferId));
}

// A 404 counts as removed, since the folder is gone either way. A request that got no HTTP answer
// has no status attribute, which reads as 0 and so counts as not removed.
bool PropagateUploadFileNG::transferRemoved(const DeleteJob *job)
{
    const auto *reply = job->reply();
    if (!reply)
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return (status >= 200 && status < 300) || status == 404;
}

// A negative number gives the transfer's folder itself. Chunk names are padded to five digits, so
// chunk 7 is "00007" and names sort in chunk order up to 99999; slotPropfindIterate() turns such a
// name back into the number. The result depends on _transferId, which must be set first.
QUrl PropagateUploadFileNG::chunkUrl(int chunk) const
{
    QUrl url = transferUrl(propagator()->account(), _transferId);
    if (chunk >= 0)
        url = Utility::concatUrlPath(url, QString::number(chunk).rightJustified(5, QLatin1Char('0')));
    return url;
}

// The full URL of the final file, sent when the folder is made and with every chunk. The slashes
// on both sides of the joint are normalised so that exactly one remains.
QByteArray PropagateUploadFileNG::destinationHeader() const
{
    return (Utility::trailingSlashPath(propagator()->account()->davUrl().toString()) +
        Utility::noLeadingSlashPath(propagator()->fullRemotePath(_fileToUpload._file)))
        .toUtf8();
}

// Unlike destinationHeader(), this is only the decoded path, without scheme or host. cleanPath()
// collapses the double slash that joining the two parts can leave.
QString PropagateUploadFileNG::moveDestination() const
{
    return QDir::cleanPath(
        propagator()->account()->davUrl().path(QUrl::FullyDecoded) + propagator()->fullRemotePath(_fileToUpload._file));
}

void PropagateUploadFileNG::doStartUpload()
{
    // This entry covers the wait for the listing or for the new folder. startNewUpload() asserts
    // that it is there exactly once.
    addToActiveJobList();
    const auto progressInfo = propagator()->_journal->getUploadInfo(_item->_file);
    if (canResume(progressInfo)) {
        _transferId = progressInfo._transferid;
        auto job = new LsColJob(propagator()->account(), chunkUrl());
        _jobs.append(job);
        job->setProperties({"resourcetype", "getcontentlength"});
        connect(job, &LsColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotPropfindFinished);
        connect(job, &LsColJob::finishedWithError, this, &PropagateUploadFileNG::slotPropfindFinishedWithError);
        connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
        connect(job, &LsColJob::directoryListingIterated, this, &PropagateUploadFileNG::slotPropfindIterate);
        job->start();
        return;
    }
    // _transferId is set to the old id only because chunkUrl() builds the address from it;
    // startNewUpload() then replaces it. The DELETE is not added to _jobs and its result is not
    // looked at.
    if (progressInfo._valid && progressInfo._transferid != 0) {
        // The upload folder of an earlier version of the file (or of one that changed
        // while it went up, or a record that does not tell): gone, not waited for.
        _transferId = progressInfo._transferid;
        (new DeleteJob(propagator()->account(), chunkUrl(), this))->start();
    }
    startNewUpload();
}

// Runs once for each entry of the listing and gathers the chunks by number for
// slotPropfindFinished(). Entries whose last path segment is not a number are passed over.
void PropagateUploadFileNG::slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties)
{
    // The folder's own last segment is the transfer id, a number as well, so without this test it
    // would be recorded as a chunk.
    if (name == chunkUrl().path(QUrl::FullyDecoded) ||
        Utility::trailingSlashPath(name) == Utility::trailingSlashPath(chunkUrl().path(QUrl::FullyDecoded))) {
        return; // the folder itself
    }
    bool ok = false;
    const QString chunkName = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    const qint64 chunkId = chunkName.toLongLong(&ok);
    if (ok) {
        ServerChunkInfo chunkinfo;
        chunkinfo.size = properties.value(QStringLiteral("getcontentlength")).toLongLong();
        // The name is kept as the server gave it, because the number has lost its leading zeros
        // and a DELETE has to address the exact name.
        chunkinfo.originalName = chunkName;
        _serverChunks[chunkId] = chunkinfo;
    }
}

// Works out where to go on from the listed chunks. The active job entry is given back first, so
// each path below that waits for another request has to take a new one.
void PropagateUploadFileNG::slotPropfindFinished()
{
    auto job = qobject_cast<LsColJob *>(sender());
    slotJobDestroyed(job);
    removeFromActiveJobList();

    _currentChunk = 1;
    _sent = 0;
    // Only the unbroken run from chunk 1 is kept. If the server lists chunks 1, 2 and 4 of 10 MB
    // each, _sent becomes 20 MB and _currentChunk 3, while chunk 4 stays in the map and is deleted
    // below. If chunk 1 is absent, sending starts from the beginning of the file.
    while (_serverChunks.contains(_currentChunk)) {
        _sent += _serverChunks.value(_currentChunk).size;
        _serverChunks.remove(_currentChunk);
        ++_currentChunk;
    }

    if (_sent > _fileToUpload._size) {
        qCCritical(lcPropagateUploadNG) << "Inconsistency while resuming " << _item->_file
                                        << ": the size on the server (" << _sent
                                        << ") is bigger than the size of the file (" << _fileToUpload._size << ")";
        (new DeleteJob(propagator()->account(), chunkUrl(), this))->start();
        // The entry was given back above, and startNewUpload() requires one.
        addToActiveJobList();
        startNewUpload();
        return;
    }

    _landed = _sent;
    qCInfo(lcPropagateUploadNG) << "Resuming " << _item->_file << " from chunk " << _currentChunk
                                << "; sent =" << _sent;
    if (_sent > 0) {
        hashFileOnItsOwn(); // the bytes already on the server are not read again
    }

    // Chunks after a gap were cut at sizes this run need not repeat, as the chunk size changes
    // with the measured speed. They are removed before anything more is sent, and
    // slotDeleteJobFinished() carries on once the last removal is answered.
    if (!_serverChunks.isEmpty()) {
        qCInfo(lcPropagateUploadNG) << "To Delete" << _serverChunks.keys();
        addToActiveJobList();
        _removeJobError = false;
        for (auto it = _serverChunks.cbegin(); it != _serverChunks.cend(); ++it) {
            auto job =
                new DeleteJob(propagator()->account(), Utility::concatUrlPath(chunkUrl(), it->originalName), this);
            _jobs.append(job);
            connect(job, &DeleteJob::finishedSignal, this, &PropagateUploadFileNG::slotDeleteJobFinished);
            connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
            job->start();
        }
        _serverChunks.clear();
        return;
    }
    startNextChunk();
}

// A listing that fails without a fatal error, for instance because the folder is gone, only costs
// the resume: the file is sent anew. The active job entry is kept for startNewUpload() and given
// back only when the upload ends here.
void PropagateUploadFileNG::slotPropfindFinishedWithError()
{
    auto job = qobject_cast<LsColJob *>(sender());
    slotJobDestroyed(job);
    const auto err = job->reply()->error();
    const int httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const auto status = statusFromNetworkError(err, httpErrorCode, &propagator()->_needsAnotherSync);
    if (status == SyncFileItem::FatalError) {
        _item->_requestId = job->requestId();
        removeFromActiveJobList();
        abortUploadWithError(status, job->errorStringParsingBody());
        return;
    }
    startNewUpload();
}

// Shared by all removals of leftover chunks; the one that empties _jobs decides how to go on. A
// chunk that was already gone counts as removed.
void PropagateUploadFileNG::slotDeleteJobFinished()
{
    auto job = qobject_cast<DeleteJob *>(sender());
    ASSERT(job);
    _jobs.removeAll(job);

    const QNetworkReply::NetworkError err = job->reply()->error();
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const int httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const auto status = statusFromNetworkError(err, httpStatus);
        if (status == SyncFileItem::FatalError) {
            _item->_requestId = job->requestId();
            abortUploadWithError(status, job->errorString());
            return;
        }
        qCWarning(lcPropagateUploadNG) << "DeleteJob errored out" << job->errorString() << job->reply()->url();
        _removeJobError = true;
    }

    if (_jobs.isEmpty()) {
        // A leftover chunk that could not be removed rules this folder out, so the whole file goes
        // into a new one. Otherwise the entry held for the removals is released, as
        // startNextChunk() takes its own for each chunk.
        if (_removeJobError) {
            startNewUpload(); // stays on the active list
        } else {
            removeFromActiveJobList();
            startNextChunk();
        }
    }
}

// Begins a transfer from byte 0 under a new id. The caller must hold one active job entry, which
// slotMkColFinished() gives back.
void PropagateUploadFileNG::startNewUpload()
{
    ASSERT(propagator()->_activeJobList.count(this) == 1);
    // The random part gives a repeated attempt at the same file another folder. The arithmetic is
    // unsigned 32-bit, so high bits of a large size simply drop out.
    _transferId = uint(qHash(_fileToUpload._file)) ^ uint(Utility::rand()) ^ uint(_item->_modtime) ^
        (uint(_fileToUpload._size) << 16);
    _sent = 0;
    _landed = 0;
    _currentChunk = 1;
    _progressReported = 0;
    propagator()->reportProgress(*_item, 0);

    // Stored before the folder is requested, so that a run cut off at any later point leaves the
    // id behind for the next one to resume or remove.
    propagator()->_journal->setUploadInfo(_item->_file, makeUploadInfo(0, _transferId));
    propagator()->_journal->commit(QStringLiteral("Upload info"));

    QMap<QByteArray, QByteArray> headers;
    headers["TB-Total-Length"] = QByteArray::number(_fileToUpload._size);
    headers["Destination"] = destinationHeader();
    auto job = new MkColJob(propagator()->account(), chunkUrl(), headers, this);
    // Both outcomes go to one slot, which tells them apart by the reply's error and status.
    connect(job, &MkColJob::finishedWithError, this, &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateUploadFileNG::slotMkColFinished);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
}

void PropagateUploadFileNG::slotMkColFinished()
{
    removeFromActiveJobList();
    auto job = qobject_cast<MkColJob *>(sender());
    slotJobDestroyed(job);
    const QNetworkReply::NetworkError err = job->reply()->error();
    _item->_httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only 201 proves that the folder was newly made; any other status ends the upload, even one
    // that Qt does not report as an error.
    if (err != QNetworkReply::NoError || _item->_httpErrorCode != 201) {
        _item->_requestId = job->requestId();
        const auto status = statusFromNetworkError(err, _item->_httpErrorCode, &propagator()->_needsAnotherSync);
        abortUploadWithError(status, job->errorStringParsingBody());
        return;
    }
    startNextChunk();
}

// Sends the next range of the file as one PUT, or moves on to finishUpload() when nothing is left.
// It is called after every chunk that succeeds and calls itself to fill free slots.
void PropagateUploadFileNG::startNextChunk()
{
    if (propagator()->_abortRequested) {
        return;
    }
    // The file is put together in a folder found encrypted meanwhile: no more of it goes.
    if (stopOnceFolderFoundEncrypted())
        return;
    ENFORCE(_sent <= _fileToUpload._size, "Sent data exceeds file size");

    // The last chunk is whatever remains: with 25 MB and a chunk size of 10 MB the chunks are 10,
    // 10 and 5 MB, and the following call gets 0. The shared chunk size may change between two
    // calls, so offsets come from _sent and not from the chunk number.
    _currentChunkSize =
        _wholeFileChunk ? _fileToUpload._size - _sent : qMin(propagator()->_chunkSize, _fileToUpload._size - _sent);
    // With parallel chunks this point can be reached while others still run. Nothing is lost by
    // returning, because slotPutFinished() of the last one comes here again.
    if (_currentChunkSize == 0) {
        // Everything is sent; the MOVE waits until every chunk has landed.
        if (_chunksInFlight.isEmpty()) {
            finishUpload();
        }
        return;
    }

    auto device =
        std::make_unique<UploadDevice>(_fileToUpload._path, _sent, _currentChunkSize, &propagator()->_bandwidthManager);
    device->setChecksum(sendingChecksum());
    if (!device->open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateUploadNG) << "Could not prepare upload device: " << device->errorString();
        if (FileSystem::isFileLocked(_fileToUpload._path)) {
            emit propagator()->seenLockedFile(_fileToUpload._path);
        }
        abortUploadWithError(SyncFileItem::SoftError, device->errorString());
        return;
    }

    QMap<QByteArray, QByteArray> headers;
    // The offset has to be read before _sent moves past this chunk.
    headers["TB-Chunk-Offset"] = QByteArray::number(_sent);
    headers["Destination"] = destinationHeader();
    _sent += _currentChunkSize;

    // The job takes over the device, so the plain pointer is kept to connect the progress signal
    // after the move.
    auto *devicePtr = device.get();
    auto *job = new PUTFileJob(
        propagator()->account(), chunkUrl(_currentChunk), std::move(device), headers, _currentChunk, this);
    _jobs.append(job);
    // Registered before the job starts, so that slotUploadProgress() finds it. The value is the
    // number of bytes this request has sent so far.
    _chunksInFlight.insert(job, 0);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileNG::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileNG::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
    // Every PUT takes an entry of its own, which slotPutFinished() gives back. It is also what the
    // limit on parallel transfers below counts.
    addToActiveJobList();
    _currentChunk++;

    // Once a chunk measured the link (it may have chosen to send the file whole), further
    // chunks go at once while the server allows it and the propagator has room for them.
    if (_linkMeasured && !_wholeFileChunk && _sent < _fileToUpload._size && parallelChunksAllowed() &&
        propagator()->_activeJobList.count() < propagator()->maximumActiveTransferJob()) {
        // _sent and _currentChunk already point past the chunk just started, so the nested call
        // takes the next range. The nesting ends when the file is handed out or the active list is
        // full.
        startNextChunk();
    }
}

// Books the finished chunk, adapts the chunk size to the measured speed and asks for the next
// chunk. The lists are updated before the early return, so that a chunk stopped along with a
// failed one is taken off them too.
void PropagateUploadFileNG::slotPutFinished()
{
    auto *job = qobject_cast<PUTFileJob *>(sender());
    ASSERT(job);
    if (!job) {
        return;
    }
    slotJobDestroyed(job);
    removeFromActiveJobList();
    _chunksInFlight.remove(job);
    if (_finished || _aborted) {
        // Another chunk failed first (this one was stopped with it), or the item ended.
        return;
    }

    const QNetworkReply::NetworkError err = job->reply()->error();
    if (err != QNetworkReply::NoError) {
        _item->_httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        _item->_requestId = job->requestId();
        // The chunks still running stop with the item; the next run resumes after the
        // unbroken run of chunks the server has.
        if (failIfFileEndedEarly(job)) {
            return;
        }
        commonErrorHandling(job);
        const auto exception = getExceptionFromReply(job->reply());
        _item->_errorExceptionName = QString::fromUtf8(exception.first);
        _item->_errorExceptionMessage = QString::fromUtf8(exception.second);
        return;
    }

    ENFORCE(_sent <= _fileToUpload._size, "can't send more than size");
    auto *device = qobject_cast<UploadDevice *>(job->device());
    // The size comes from this job's own device, because _currentChunkSize belongs to the chunk
    // started last, which may be another one when several run at once.
    const qint64 chunkSize = device ? device->size() : _currentChunkSize;
    _landed += chunkSize;

    const auto &options = propagator()->syncOptions();
    const qint64 targetDuration = options._targetChunkUploadDuration;
    qint64 predictedGoodSize = 0;
    // The next size lies halfway between the present one and the one that would take the target
    // time. A 10 MB chunk that took 30 s with a target of 60 s predicts 20 MB, so a present size
    // of 10 MB becomes 15 MB, then bounded by the options. The added millisecond prevents a
    // division by zero. With no target the size stays as it is and the prediction remains 0. The
    // size belongs to the propagator, so later chunks of other files use it too.
    if (targetDuration > 0) {
        const qint64 uploadTime = job->msSinceStart() + 1;
        predictedGoodSize = (chunkSize * targetDuration) / uploadTime;
        const qint64 targetSize = propagator()->_chunkSize / 2 + predictedGoodSize / 2;
        propagator()->_chunkSize = qBound(options.minChunkSize(), targetSize, options.maxChunkSize());
        qCInfo(lcPropagateUploadNG) << "Chunked upload of" << chunkSize << "bytes took" << uploadTime
                                    << "ms, desired is" << targetDuration << "ms, expected good chunk size is"
                                    << predictedGoodSize << "bytes and nudged next chunk size to "
                                    << propagator()->_chunkSize << "bytes";
    }

    // Set just for the check that follows, which treats a changed file differently once the server
    // has all of it; it is cleared again below.
    _finished = _sent == _item->_size && _chunksInFlight.isEmpty();

    if (!checkLocalFileAfterRequest()) {
        return;
    }

    // A chunk that arrived shows that the transfer is making progress, so earlier failures no
    // longer count against the item or its stored transfer.
    if (!_finished) {
        if (_item->_hasBlacklistEntry) {
            propagator()->_journal->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }
        auto uploadInfo = propagator()->_journal->getUploadInfo(_item->_file);
        uploadInfo._errorCount = 0;
        propagator()->_journal->setUploadInfo(_item->_file, uploadInfo);
        propagator()->_journal->commit(QStringLiteral("Upload info"));
    }
    _finished = false; // the MOVE still has to come
    // Read before the flag is set, so it is true only for the first chunk that succeeds in this
    // run.
    const bool firstOfRun = !_linkMeasured;
    _linkMeasured = true;
    // A first chunk of 5 MB qualifies only if the file has at least 80 MB, the predicted size
    // covers all of it and the largest allowed chunk does too. _currentChunk is 2 only when that
    // chunk was number 1, so a resume that kept chunks never takes this path.
    if (firstOfRun && _currentChunk == 2 && _chunksInFlight.isEmpty() && _sent < _fileToUpload._size &&
        chunkSize * 16 <= _fileToUpload._size && predictedGoodSize >= _fileToUpload._size &&
        _fileToUpload._size <= options.maxChunkSize()) {
        // The first chunk measured the link, and at its rate the whole file takes no longer
        // than a chunk should: it goes as one chunk, replacing the first, at the cost of the
        // first chunk's bytes once more (at most a sixteenth). A server completes a file of
        // one chunk without copying it. Chunk 1 holds the file's start whichever of the two
        // the server kept, so a transfer cut meanwhile resumes as ever.
        qCInfo(lcPropagateUploadNG) << "Sending" << _item->_file << "as one chunk of" << _fileToUpload._size << "bytes";
        _sent = 0;
        _landed = 0;
        _currentChunk = 1;
        _wholeFileChunk = true;
    }
    startNextChunk();
}

// Can run more than once for a file: again after the parent folder was asked about, and again from
// checksumsReady(). Each pass repeats the checks from the top, and the MOVE goes out only when
// none of them holds it back.
void PropagateUploadFileNG::finishUpload()
{
    if (stopOnceFolderFoundEncrypted() || askParentAgainBeforeCompleting([this] { finishUpload(); }))
        return;
    _finished = true;
    if (!completeSendingChecksum()) {
        return;
    }
    // The entry keeps the item on the active list while no request is running; checksumsReady()
    // gives it back.
    if (checksumsPending()) {
        // Every chunk is on the server; the file's digest is still being computed.
        _moveAwaitsChecksums = true;
        addToActiveJobList();
        return;
    }
    // The journal knows the checksum before the server completes the file: a run that
    // ends before the answer is recorded recognises the upload as its own next time.
    auto uploadInfo = propagator()->_journal->getUploadInfo(_item->_file);
    if (uploadInfo._valid && uploadInfo._contentChecksum != _item->_checksumHeader) {
        uploadInfo._contentChecksum = _item->_checksumHeader;
        propagator()->_journal->setUploadInfo(_item->_file, uploadInfo);
        propagator()->_journal->commit(QStringLiteral("Upload info"));
    }
    auto headers = PropagateUploadFileCommon::headers();
    // Taken out of the map, not just read, so that the condition is not also sent as If-Match. In
    // the new header the path is percent-encoded except for its slashes: "/a b" becomes "/a%20b".
    const auto ifMatch = headers.take(QByteArrayLiteral("If-Match"));
    const QString destination = moveDestination();
    if (!ifMatch.isEmpty()) {
        // The condition applies to the destination, not to the ".file" source.
        headers[QByteArrayLiteral("If")] = "<" + QUrl::toPercentEncoding(destination, "/") + "> ([" + ifMatch + "])";
    }
    if (!_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUploadNG) << destination << _transmissionChecksumHeader;
        headers[QByteArrayLiteral("TB-Checksum")] = _transmissionChecksumHeader;
    }
    headers[QByteArrayLiteral("TB-Total-Length")] = QByteArray::number(_fileToUpload._size);

    // The source ".file" in the transfer's folder stands for all chunks put together, so this
    // single request makes the file appear at its destination.
    auto job = new MoveJob(propagator()->account(), Utility::concatUrlPath(chunkUrl(), QStringLiteral("/.file")),
        destination, headers, this);
    _jobs.append(job);
    connect(job, &MoveJob::finishedSignal, this, &PropagateUploadFileNG::slotMoveJobFinished);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    addToActiveJobList();
    extendTimeoutForSize(job, _fileToUpload._size);
    job->start();
}

// Resumes a finishUpload() that stopped for the digest. The flag is cleared first, since
// finishUpload() sets it again if it has to wait once more.
void PropagateUploadFileNG::checksumsReady()
{
    if (!_moveAwaitsChecksums) {
        return; // the chunks are still going out
    }
    _moveAwaitsChecksums = false;
    removeFromActiveJobList();
    finishUpload();
}

// Ends the item once the server has put the file together. The reply must carry both a file id and
// an etag, which the item needs before finalize(); without either the item ends with an error
// although the MOVE itself succeeded.
void PropagateUploadFileNG::slotMoveJobFinished()
{
    removeFromActiveJobList();
    auto job = qobject_cast<MoveJob *>(sender());
    slotJobDestroyed(job);
    if (handleFailedOrPolledReply(job)) {
        return;
    }

    _finished = false; // lets abortUploadWithError report
    // 201 means that the destination was created, 204 that an existing file was replaced.
    if (_item->_httpErrorCode != 201 && _item->_httpErrorCode != 204) {
        abortUploadWithError(
            SyncFileItem::NormalError, tr("Unexpected return code from server (%1)").arg(_item->_httpErrorCode));
        return;
    }

    const QByteArray fid = job->reply()->rawHeader("TB-FileID");
    if (fid.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return a TB-FileID" << _item->_file;
        abortUploadWithError(SyncFileItem::NormalError, tr("Missing File ID from server"));
        return;
    }
    // A changed id is only logged, and the server's new one is taken over.
    if (!_item->_fileId.isEmpty() && _item->_fileId != fid) {
        qCWarning(lcPropagateUploadNG) << "File ID changed!" << _item->_fileId << fid;
    }
    _item->_fileId = fid;

    SyncJournalFileRecord record;
    // Has to happen before the item's etag is overwritten below: a journal record whose etag
    // differs from the one the item still carries supplies the lock state.
    if (propagator()->_journal->getFileRecord(_item->destination(), &record) && record.isValid() &&
        record._etag != _item->_etag) {
        _item->updateLockStateFromDbRecord(record);
    }
    _item->_etag = getEtagFromReply(job->reply());
    if (_item->_etag.isEmpty()) {
        qCWarning(lcPropagateUploadNG) << "Server did not return an ETAG" << _item->_file;
        abortUploadWithError(SyncFileItem::NormalError, tr("Missing ETag from server"));
        return;
    }
    finalize();
}

// Reports the bytes of all chunks together: with 20 MB landed and two chunks at 3 and 4 MB it
// reports 27 MB.
void PropagateUploadFileNG::slotUploadProgress(qint64 sent, qint64 total)
{
    // A signal of 0 of 0 carries no progress and would set the chunk's count back to 0.
    if (sent == 0 && total == 0) {
        return;
    }
    auto it = _chunksInFlight.find(sender());
    // A chunk no longer in the map has finished; its bytes are in _landed if it succeeded, and
    // counting them here would add them twice.
    if (it == _chunksInFlight.end()) {
        return;
    }
    it.value() = sent;
    qint64 running = 0;
    for (const qint64 bytes : qAsConst(_chunksInFlight)) {
        running += bytes;
    }
    // Sending the first chunk again is no step back for the user.
    _progressReported = qMax(_progressReported, _landed + running);
    propagator()->reportProgress(*_item, _progressReported);
}

void PropagateUploadFileNG::abandonTransfer(std::function<void()> then)
{
    // An id of 0 means that no transfer was begun, so there is nothing to remove.
    if (_transferId == 0) {
        then();
        return;
    }
    // Its chunks are the file's bytes in the clear. Noted before the request: should the
    // removal fail, or the run end first, the next run removes the transfer.
    const QString id = QString::number(_transferId);
    SyncJournalDb *journal = propagator()->_journal;
    journal->setNote(SyncJournalDb::NoteKind::UnfinishedTransfer, id);
    // The stored transfer is cleared as well, so that the next run does not try to resume a folder
    // that is being removed.
    journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    journal->commit(QStringLiteral("unfinished transfer"));
    qCInfo(lcPropagateUploadNG) << "Removing the transfer" << id << "of" << _item->_file << "from the server";
    auto *job = new DeleteJob(propagator()->account(), chunkUrl(), this);
    addToActiveJobList();
    // The continuation runs whether or not the removal worked. The note is deleted only after a
    // confirmed removal, so otherwise it stays for the next run.
    connect(job, &DeleteJob::finishedSignal, this, [this, job, journal, id, then] {
        removeFromActiveJobList();
        if (transferRemoved(job)) {
            journal->deleteNote(SyncJournalDb::NoteKind::UnfinishedTransfer, id);
            journal->commit(QStringLiteral("unfinished transfer removed"));
        }
        then();
    });
    job->start();
}

// An asynchronous abort lets a running MOVE finish, since the server may already be completing the
// file and its answer is what records the result. Any other abort spares nothing.
void PropagateUploadFileNG::abort(PropagatorJob::AbortType abortType)
{
    abortUploadJobs(abortType, [abortType](AbstractNetworkJob *job) {
        return abortType == AbortType::Asynchronous && qobject_cast<MoveJob *>(job);
    });
}

} // namespace TBK
