/*
 * Sends a file as a single PUT or as a run of chunk PUTs, saving its position in the journal after
 * acknowledged chunks. doStartUpload settles the transfer id and first chunk; startNextChunk sends
 * one chunk and calls itself while more may run side by side; slotPutFinished sends the next one
 * or, once a reply carries an e-tag, finalizes the item. Chunk numbers held by the jobs count from
 * the start of this run, and adding _startChunk modulo _chunkCount gives the number the server
 * sees.
 */
#include "propagation/propagateuploadfilev1.h"

#include "propagation/getfilejob.h"
#include "propagation/polljob.h"
#include "propagation/putfilejob.h"
#include "propagation/tamberlypropagator.h"
#include "propagation/uploaddevice.h"

#include "account/capabilities.h"
#include "config/filesystem.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QLoggingCategory>

#include <cmath>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagateUploadV1, "pellaris.sync.propagator.upload.v1", QtInfoMsg)

qint64 PropagateUploadFileV1::chunkSize() const
{
    return propagator()->syncOptions()._initialChunkSize;
}

void PropagateUploadFileV1::doStartUpload()
{
    // Rounded up: 25 MB in chunks of 10 MB gives 3. An empty file gives 0 and, like a count of 1,
    // goes out as a plain PUT.
    _chunkCount = static_cast<int>(std::ceil(_fileToUpload._size / double(chunkSize())));
    _startChunk = 0;
    _transferId = uint(Utility::rand()) ^ uint(_item->_modtime) ^ (uint(_fileToUpload._size) << 16);

    const auto progressInfo = propagator()->_journal->getUploadInfo(_item->_file);
    // Checksums prevent resuming only when both are known and differ; an empty one on either side
    // is accepted.
    if (canResume(progressInfo) &&
        (progressInfo._contentChecksum == _item->_checksumHeader || progressInfo._contentChecksum.isEmpty() ||
            _item->_checksumHeader.isEmpty())) {
        _startChunk = progressInfo._chunk;
        _transferId = progressInfo._transferid;
        qCInfo(lcPropagateUploadV1) << _item->_file << ": Resuming from chunk " << _startChunk;
    } else if (_chunkCount <= 1 && !_item->_checksumHeader.isEmpty()) {
        // The checksum of a single PUT is recorded before it is sent.
        propagator()->_journal->setUploadInfo(_item->_file, makeUploadInfo(0, 0));
        propagator()->_journal->commit(QStringLiteral("Upload info"));
    }

    // Counts the chunks started in this run, so it is 0 even when resuming in the middle of the
    // file.
    _currentChunk = 0;
    propagator()->reportProgress(*_item, 0);
    startNextChunk();
}

// The early returns leave _currentChunk untouched, so a later call, from slotPutFinished or from
// the callback given to askParentAgainBeforeCompleting, picks the same chunk again.
void PropagateUploadFileV1::startNextChunk()
{
    if (propagator()->_abortRequested) {
        return;
    }
    // The chunks go into the folder itself: none in the clear once it is known encrypted.
    if (stopOnceFolderFoundEncrypted())
        return;
    if (!_jobs.isEmpty() && _currentChunk + _startChunk >= _chunkCount - 1) {
        // The last chunk is sent alone, once all others were acknowledged.
        return;
    }

    auto headers = PropagateUploadFileCommon::headers();
    headers[QByteArrayLiteral("TB-Total-Length")] = QByteArray::number(_fileToUpload._size);
    headers[QByteArrayLiteral("TB-Chunk-Size")] = QByteArray::number(chunkSize());

    QString path = _fileToUpload._file;
    qint64 chunkStart = 0;
    qint64 currentChunkSize = _fileToUpload._size;
    bool isFinalChunk = true;
    if (_chunkCount > 1) {
        // The modulo lets a resumed run wrap around. Starting at chunk 2 of 4 it sends 2 and 3; if
        // no e-tag came back, it goes on with 0 and 1.
        const int sendingChunk = (_currentChunk + _startChunk) % _chunkCount;
        // Mixing in the chunk size gives chunks cut at another size a different remote name, so
        // they are not combined with these.
        const uint transid = _transferId ^ uint(chunkSize());
        qCInfo(lcPropagateUploadV1) << "Upload chunk" << sendingChunk << "of" << _chunkCount
                                    << "transferid(remote)=" << transid;
        path += QStringLiteral("-chunking-%1-%2-%3").arg(transid).arg(_chunkCount).arg(sendingChunk);
        headers[QByteArrayLiteral("TB-Chunked")] = QByteArrayLiteral("1");
        chunkStart = chunkSize() * sendingChunk;
        currentChunkSize = chunkSize();
        isFinalChunk = false;
        if (sendingChunk == _chunkCount - 1) {
            // 25 MB in chunks of 10 MB leaves 5 MB for the last one; with 20 MB the remainder is
            // 0, which means a full chunk.
            currentChunkSize = _fileToUpload._size % chunkSize();
            if (currentChunkSize == 0) {
                currentChunkSize = chunkSize();
            }
            isFinalChunk = true;
        }
    }
    // The last chunk makes the file appear in its folder.
    if (isFinalChunk && _chunkCount > 1 && askParentAgainBeforeCompleting([this] { startNextChunk(); }))
        return;

    if (isFinalChunk && !_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUploadV1) << propagator()->fullRemotePath(path) << _transmissionChecksumHeader;
        headers[QByteArrayLiteral("TB-Checksum")] = _transmissionChecksumHeader;
    }

    auto device = std::make_unique<UploadDevice>(
        _fileToUpload._path, chunkStart, currentChunkSize, &propagator()->_bandwidthManager);
    if (!device->open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateUploadV1) << "Could not prepare upload device: " << device->errorString();
        if (FileSystem::isFileLocked(_fileToUpload._path)) {
            emit propagator()->seenLockedFile(_fileToUpload._path);
        }
        abortUploadWithError(SyncFileItem::SoftError, device->errorString());
        return;
    }

    // Taken before the job receives ownership of the device, since the progress connection below
    // still needs it.
    auto *devicePtr = device.get();
    auto *job = new PUTFileJob(
        propagator()->account(), propagator()->fullRemotePath(path), std::move(device), headers, _currentChunk, this);
    _jobs.append(job);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileV1::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileV1::slotUploadProgress);
    connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    if (isFinalChunk) {
        // Completing the file can take the server time in proportion to the whole file, not just
        // to this chunk.
        extendTimeoutForSize(job, _fileToUpload._size);
    }
    job->start();
    addToActiveJobList();
    // Advanced only after the job was given its number; slotUploadProgress and abort rely on it
    // already pointing past the chunk last started.
    _currentChunk++;

    bool parallelChunkUpload = parallelChunksAllowed();
    // With 4 chunks from 0, starting chunk 2 makes this 3 >= 3, so chunk 3 is not started beside
    // it.
    if (_currentChunk + _startChunk >= _chunkCount - 1) {
        parallelChunkUpload = false;
    }

    if (parallelChunkUpload && propagator()->_activeJobList.count() < propagator()->maximumActiveTransferJob() &&
        _currentChunk < _chunkCount) {
        startNextChunk();
    }
    // When parallel chunks are allowed but the active list is full, nothing is scheduled here; the
    // next finished PUT continues the upload.
    if (!parallelChunkUpload || _chunkCount - _currentChunk <= 0) {
        propagator()->scheduleNextJob();
    }
}

void PropagateUploadFileV1::slotPutFinished()
{
    auto *job = qobject_cast<PUTFileJob *>(sender());
    ASSERT(job);
    if (!job) {
        return;
    }
    // Called directly rather than left to the destroyed signal, because the checks of _jobs below
    // must see only the other PUTs.
    slotJobDestroyed(job);
    removeFromActiveJobList();

    if (_finished) {
        return;
    }

    if (handleFailedOrPolledReply(job)) {
        return;
    }

    const QByteArray etag = getEtagFromReply(job->reply());
    // An e-tag in the reply is what marks the file as complete; a reply without one means that
    // more chunks are expected.
    _finished = !etag.isEmpty();

    if (!checkLocalFileAfterRequest()) {
        return;
    }

    if (!_finished) {
        // As many chunks as the file has were sent without an e-tag coming back. Only the last
        // reply to arrive reports the error.
        if (_currentChunk >= _chunkCount) {
            if (!_jobs.isEmpty()) {
                return; // the others are still running
            }
            done(SyncFileItem::NormalError, tr("The server did not acknowledge the last chunk. (No e-tag was present)"),
                ErrorCategory::Generic);
            return;
        }
        if (_item->_hasBlacklistEntry) {
            propagator()->_journal->wipeErrorBlacklistEntry(_item->_file);
            _item->_hasBlacklistEntry = false;
        }

        // Resume after the last chunk all earlier ones of which were acknowledged.
        int currentChunk = job->chunk();
        // If chunk 2 finishes while chunk 1 still runs, this gives min(2, 1 - 1) = 0, and with
        // _startChunk 0 the journal stores 1 as the chunk to resume from.
        for (auto *other : qAsConst(_jobs)) {
            if (auto *putJob = qobject_cast<PUTFileJob *>(other)) {
                currentChunk = qMin(currentChunk, putJob->chunk() - 1);
            }
        }
        propagator()->_journal->setUploadInfo(
            _item->_file, makeUploadInfo((currentChunk + _startChunk + 1) % _chunkCount, _transferId));
        propagator()->_journal->commit(QStringLiteral("Upload info"));
        startNextChunk();
        return;
    }

    const QByteArray fid = job->reply()->rawHeader("TB-FileID");
    if (!fid.isEmpty()) {
        if (!_item->_fileId.isEmpty() && _item->_fileId != fid) {
            qCWarning(lcPropagateUploadV1) << "File ID changed!" << _item->_fileId << fid;
        }
        _item->_fileId = fid;
    }
    SyncJournalFileRecord record;
    // Must come before _etag is overwritten below: the comparison needs the item's e-tag from
    // before this upload.
    if (propagator()->_journal->getFileRecord(_item->destination(), &record) && record.isValid() &&
        record._etag != _item->_etag) {
        _item->updateLockStateFromDbRecord(record);
    }
    _item->_etag = etag;
    if (job->reply()->rawHeader("X-TB-MTime") != "accepted") {
        qCWarning(lcPropagateUploadV1) << "Server does not support X-TB-MTime" << job->reply()->rawHeader("X-TB-MTime");
    }
    finalize();
}

void PropagateUploadFileV1::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0) {
        return;
    }
    int progressChunk = _currentChunk + _startChunk - 1;
    if (progressChunk >= _chunkCount) {
        progressChunk = _currentChunk - 1;
    }
    // With chunks of 10 MB and chunks 0 to 2 in flight, progressChunk is 2: 20 MB less 2 * 10 MB
    // is 0, to which the bytes written by each job are added.
    qint64 amount = progressChunk * chunkSize();
    // The signal reports one job only, so each job keeps its own count for the sum below.
    sender()->setProperty("byteWritten", sent);
    if (_jobs.count() > 1) {
        amount -= (_jobs.count() - 1) * chunkSize();
        for (auto *j : qAsConst(_jobs)) {
            amount += j->property("byteWritten").toULongLong();
        }
    } else {
        amount += sent;
    }
    propagator()->reportProgress(*_item, amount);
}

void PropagateUploadFileV1::abort(PropagatorJob::AbortType abortType)
{
    abortUploadJobs(abortType, [this, abortType](AbstractNetworkJob *job) {
        // The final PUT whose bytes are all out is left to finish.
        if (auto *putJob = qobject_cast<PUTFileJob *>(job)) {
            // A remainder of 0 means the last chunk was started, which holds at once for a single
            // PUT. Testing _chunkCount first avoids a modulo by zero for an empty file.
            return abortType == AbortType::Asynchronous && _chunkCount > 0 &&
                ((_currentChunk + _startChunk) % _chunkCount) == 0 && putJob->device()->atEnd();
        }
        return false;
    });
}

} // namespace TBK
