/*
 * Uploads queued files in batches, each batch as one request whose JSON answer is looked up by
 * remote path. scheduleSelfOrChild() forms a batch; each file passes startUploadFile() and, after
 * its checksum, slotStartUpload(), which fails it or puts it on the ready list. advance() is the
 * gate between the steps: it sends a batch once no checksum is outstanding and drops it once
 * nothing is left. slotPutFinished() sorts the answer back to the items, and done() ends each
 * item. _batches owns the batches, and others hold raw pointers, so a batch must not be used after
 * advance().
 */
#include "propagation/bulkpropagatorjob.h"

#include "propagation/getfilejob.h"
#include "propagation/propagateuploadfilecommon.h"
#include "propagation/putmultifilejob.h"
#include "propagation/tamberlypropagator.h"
#include "propagation/uploaddevice.h"

#include "account/capabilities.h"
#include "checksums.h"
#include "computechecksum.h"
#include "config/filesystem.h"
#include "networkjobs/requestetagjob.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

namespace TBK {

using namespace DOdadEnums;

Q_LOGGING_CATEGORY(lcBulkPropagatorJob, "pellaris.sync.propagator.bulkupload", QtInfoMsg)
Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

namespace {
// Takes the first non-empty value in the order TB-ETag, ETag, etag. A missing key reads as an
// empty string, so a reply without any of them does not fail here; slotPutFinishedOneFile() looks
// at the empty result.
QByteArray getEtagFromJsonReply(const QJsonObject &reply)
{
    const auto tbEtag = parseEtag(reply.value(QStringLiteral("TB-ETag")).toString().toLatin1().constData());
    const auto etag = parseEtag(reply.value(QStringLiteral("ETag")).toString().toLatin1().constData());
    const auto ocEtag = parseEtag(reply.value(QStringLiteral("etag")).toString().toLatin1().constData());
    if (!tbEtag.isEmpty()) {
        return tbEtag;
    }
    return etag.isEmpty() ? ocEtag : etag;
}
} // namespace

BulkPropagatorJob::BulkPropagatorJob(TamberlyPropagator *propagator, const std::deque<SyncFileItemPtr> &items)
    : PropagatorJob(propagator)
    , _waitingItems(items)
{
    // Registered so that the type can also travel through queued signal connections.
    qRegisterMetaType<BulkPropagatorJob::UploadFileInfo>();
}

// Batches may use the transfer slots that other jobs leave free: with 6 slots and 2 active jobs
// there may be 4. The lower bound of 1 lets this job go on even when the others fill every slot.
// The cast to int keeps the subtraction signed.
int BulkPropagatorJob::maximumBatches() const
{
    return qMax(1, propagator()->maximumActiveTransferJob() - int(propagator()->_activeJobList.size()));
}

// Starts at most one batch per call and returns whether it did. With a batchSize of 100, 250 items
// go out as 100, 100 and 50 over three calls. False means the job is finished, no item is waiting
// or the batch limit is reached.
bool BulkPropagatorJob::scheduleSelfOrChild()
{
    if (_state == Finished || _waitingItems.empty() || int(_batches.size()) >= maximumBatches()) {
        return false;
    }
    _state = Running;
    _batches.push_back(std::make_unique<Batch>());
    Batch *batch = _batches.back().get();
    QVector<SyncFileItemPtr> taken;
    while (taken.size() < batchSize && !_waitingItems.empty()) {
        taken.append(_waitingItems.front());
        _waitingItems.pop_front();
        // The set is keyed by path and holds the batch open: advance() does nothing with the batch
        // until each path has been removed again.
        batch->awaitingChecksum.insert(taken.back()->_file);
    }
    // All of the batch is listed before the first file starts, so that a file failing at
    // once cannot end the batch while the others are still being added.
    for (const auto &currentItem : qAsConst(taken)) {
        UploadFileInfo info;
        info._file = currentItem->_file;
        info._path = propagator()->fullLocalPath(info._file);
        info._size = currentItem->_size;
        qCDebug(lcBulkPropagatorJob) << "Scheduling bulk propagator job:" << info._file << info._size << info._path;
        startUploadFile(batch, currentItem, info);
    }
    return true;
}

// Turns away files that must not be sent before any time goes into their checksum. A refused file
// is ended with done(), taken off the waiting set and only then followed by advance(), because
// advance() may delete the batch and finish the job with the status done() has just updated.
void BulkPropagatorJob::startUploadFile(Batch *batch, const SyncFileItemPtr &item, const UploadFileInfo &fileInfo)
{
    if (propagator()->_abortRequested) {
        return;
    }
    if (const QString refusal = propagator()->syncRootEncryptedRefusal(item->_file); !refusal.isEmpty()) {
        done(item, SyncFileItem::NormalError, refusal);
        batch->awaitingChecksum.remove(item->_file);
        advance(batch);
        return;
    }
    // Catches a name that differs from another one only in case, such as Notes.txt and notes.txt.
    if (propagator()->hasCaseClashAccessibilityProblem(fileInfo._file)) {
        done(item, SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because another file with the same name, differing only in case, exists")
                .arg(QDir::toNativeSeparators(item->_file)));
        batch->awaitingChecksum.remove(item->_file);
        advance(batch);
        return;
    }
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(uploadChecksumEnabled() ? QByteArrayLiteral("MD5") : QByteArray());
    // The lambda shares ownership of the item but holds the batch as a raw pointer. That pointer
    // stays valid because the path is still in awaitingChecksum, which keeps advance() from
    // dropping the batch.
    connect(computeChecksum, &ComputeChecksum::done, this,
        [this, batch, item, fileInfo](const QByteArray &type, const QByteArray &checksum) {
            slotStartUpload(batch, item, fileInfo, type, checksum);
        });
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(fileInfo._path);
}

// Runs when the checksum is ready and checks that the file is still the one discovery saw: it
// exists, has a usable time, was not modified and is not too fresh. A file that passes is noted in
// the journal and added to the ready list; one that fails leaves the batch without stopping the
// others.
void BulkPropagatorJob::slotStartUpload(Batch *batch, const SyncFileItemPtr &item, const UploadFileInfo &fileInfoArg,
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    UploadFileInfo fileInfo = fileInfoArg;
    // Shared exit for the failing checks. The path leaves the waiting set before advance(), or the
    // batch would wait forever for this file. The batch may be gone on return, so callers return
    // at once.
    const auto fail = [&](SyncFileItem::Status status, const QString &error,
                          ErrorCategory category = ErrorCategory::Generic) {
        batch->awaitingChecksum.remove(item->_file);
        done(item, status, error, category);
        advance(batch);
    };

    const QByteArray transmissionChecksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);
    item->_checksumHeader = transmissionChecksumHeader;

    const QString fullFilePath = fileInfo._path;
    const QString originalFilePath = propagator()->fullLocalPath(item->_file);
    if (!FileSystem::fileExists(fullFilePath)) {
        fail(SyncFileItem::SoftError, tr("File Removed (start upload) %1").arg(fullFilePath));
        return;
    }
    const qint64 prevModtime = item->_modtime;
    // Read after the checksum was computed, so a write during that time shows up as a different
    // modification time below.
    item->_modtime = FileSystem::getModTime(originalFilePath);
    if (item->_modtime <= 0) {
        fail(SyncFileItem::NormalError,
            tr("File %1 has invalid modification time. Do not upload to the server.")
                .arg(QDir::toNativeSeparators(item->_file)));
        return;
    }
    if (prevModtime != item->_modtime) {
        propagator()->_needsAnotherSync = true;
        qCDebug(lcBulkPropagatorJob) << "trigger another sync after checking modified time of item" << item->_file
                                     << prevModtime << item->_modtime;
        fail(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."),
            ErrorCategory::LocalFileChanging);
        return;
    }
    // Sizes are read again now because the part's Content-Length and the upload device's range are
    // both taken from them.
    fileInfo._size = FileSystem::getSize(fullFilePath);
    item->_size = FileSystem::getSize(originalFilePath);

    // A file modified only moments ago may still be being written, so it waits for the next run. A
    // time slightly ahead of the clock counts as fresh too: 3 seconds ahead gives -3000 and waits.
    // One hour ahead gives -3600000 and passes, or such a file would be held back until the clock
    // caught up.
    const qint64 msSinceMod = Utility::qDateTimeFromTime_t(item->_modtime).msecsTo(QDateTime::currentDateTimeUtc());
    if (msSinceMod < std::chrono::milliseconds(TamberlyPropagator::minimumFileAgeForUpload).count() &&
        msSinceMod > -10000) {
        propagator()->_needsAnotherSync = true;
        fail(SyncFileItem::SoftError, tr("Local file changed during sync."), ErrorCategory::LocalFileChanging);
        return;
    }

    if (propagator()->_abortRequested) {
        return;
    }
    // The entry is stored and committed before the request goes out; finalizeOneFile() replaces it
    // once the upload has been taken into the journal.
    SyncJournalDb::UploadInfo pi;
    pi._valid = true;
    pi._modtime = item->_modtime;
    pi._contentChecksum = item->_checksumHeader;
    pi._size = item->_size;
    propagator()->_journal->setUploadInfo(item->_file, pi);
    propagator()->_journal->commit(QStringLiteral("Upload info"));

    auto headers = uploadHeaders(item);
    headers[QByteArrayLiteral("Content-Length")] = QByteArray::number(fileInfo._size);
    headers[QByteArrayLiteral("X-File-MD5")] = transmissionChecksumHeader;

    const QString remotePath = propagator()->fullRemotePath(fileInfo._file);
    qCInfo(lcBulkPropagatorJob) << remotePath << "transmission checksum" << transmissionChecksumHeader
                                << fileInfo._path;
    // The fields are filled by position, so their order must match BulkUploadItem. The file has to
    // be in ready before its path leaves awaitingChecksum and advance() runs, as the last file's
    // call sends the batch.
    batch->ready.push_back({item, fileInfo, remotePath, fileInfo._path, fileInfo._size, headers});
    batch->awaitingChecksum.remove(item->_file);
    advance(batch);
}

// Called after each change to a batch. It waits while checksums or a request are outstanding,
// sends what is ready, and otherwise removes the batch and checks whether the whole job is done.
// The pointer may dangle afterwards.
void BulkPropagatorJob::advance(Batch *batch)
{
    if (!batch->awaitingChecksum.isEmpty() || batch->request) {
        return;
    }
    if (!batch->ready.isEmpty() && !propagator()->_abortRequested) {
        triggerUpload(batch);
        // No request means that none of the files could be opened. They have all been ended by
        // then, so the batch is dropped like an empty one.
        if (batch->request) {
            return;
        }
    }
    // Erasing destroys the batch. No callback can still refer to it, since its waiting set is
    // empty and it has no request.
    const auto it = std::find_if(
        _batches.begin(), _batches.end(), [batch](const std::unique_ptr<Batch> &b) { return b.get() == batch; });
    if (it != _batches.end()) {
        _batches.erase(it);
    }
    checkPropagationIsDone();
}

QMap<QByteArray, QByteArray> BulkPropagatorJob::uploadHeaders(const SyncFileItemPtr &item) const
{
    // The common upload headers, with the time under the name the bulk endpoint reads.
    auto headers = PropagateUploadFileCommon::commonHeaders(propagator(), *item, false);
    // take() removes the old name while its value moves to the new one, so the time is sent only
    // once.
    headers[QByteArrayLiteral("X-File-Mtime")] = headers.take(QByteArrayLiteral("X-TB-Mtime"));
    return headers;
}

// Opens the ready files, hands them to one request and starts it. On return batch->request is set
// if something was sent, which is how advance() tells a running batch from one with nothing left.
void BulkPropagatorJob::triggerUpload(Batch *batch)
{
    std::vector<SingleUploadFileData> uploadParametersData;
    qint64 timeout = 0;
    QVector<BulkUploadItem> sending;
    for (auto &singleFile : batch->ready) {
        auto device = std::make_unique<UploadDevice>(
            singleFile._localPath, 0, singleFile._fileSize, &propagator()->_bandwidthManager);
        if (!device->open(QIODevice::ReadOnly)) {
            qCWarning(lcBulkPropagatorJob) << "Could not prepare upload device: " << device->errorString();
            if (FileSystem::isFileLocked(singleFile._localPath)) {
                emit propagator()->seenLockedFile(singleFile._localPath);
            }
            // This file fails; the others of the batch still go out.
            done(singleFile._item, SyncFileItem::NormalError, device->errorString());
            continue;
        }
        // The server gets the target path in this header, and slotPutFinished() looks for the same
        // path as a key in the answer.
        singleFile._headers[QByteArrayLiteral("X-File-Path")] = singleFile._remotePath.toUtf8();
        uploadParametersData.push_back({std::move(device), singleFile._headers});
        // The sum holds bytes at this point; it becomes a time further down.
        timeout += singleFile._fileSize;
        sending.push_back(singleFile);
    }
    // From here on, entry i of ready is part i of the request, which partEndedEarly(i) relies on.
    // If B of A, B and C could not be opened, ready is A, C and index 1 means C.
    batch->ready = sending;
    if (batch->ready.isEmpty()) {
        return;
    }

    const QUrl bulkUploadUrl =
        Utility::concatUrlPath(propagator()->account()->url(), QStringLiteral("/remote.php/dav/bulk"));
    auto job = new PutMultiFileJob(propagator()->account(), bulkUploadUrl, std::move(uploadParametersData), this);
    connect(job, &PutMultiFileJob::finishedSignal, this, [this, batch] { slotPutFinished(batch); });
    for (const auto &singleFile : qAsConst(batch->ready)) {
        const auto item = singleFile._item;
        connect(job, &PutMultiFileJob::uploadProgress, this, [this, item](qint64 sent, qint64 total) {
            _bytesReported += sent;
            if (sent != 0 || total != 0) {
                propagator()->reportProgress(*item, _bytesReported);
            }
        });
    }
    // Allows 3 minutes per 1000000000 bytes and at most 30 minutes: 500000000 bytes give 90000 ms,
    // and from ten times 1000000000 on the cap applies. The job's own timeout is only ever raised,
    // so small batches keep it.
    const qint64 extended = qMin<qint64>(std::llround(3 * 60 * 1000.0 * timeout / 1e9), 30 * 60 * 1000);
    job->setTimeout(qMax(job->timeoutMsec(), extended));
    // Set before start(), because advance() and slotPutFinished() both go by it.
    batch->request = job;
    job->start();
}

// Gives each file of the batch its outcome. An answer for the file's own path counts first, even
// if the request as a whole failed; after that a part that was cut short, a network error and a
// missing answer are told apart.
void BulkPropagatorJob::slotPutFinished(Batch *batch)
{
    auto *job = batch->request;
    ASSERT(job);

    const auto replyError = job->reply()->error();
    // Bounded: one entry per file of at most a hundred.
    const auto replyData = job->reply()->read(16 * 1024 * 1024);
    // An answer that is not valid JSON gives an empty object, so each file then falls into one of
    // the branches for a missing answer.
    const auto fullReplyObject = QJsonDocument::fromJson(replyData).object();

    // A file that shrank while it was sent cut the request short: that file changed, and the
    // others of the batch did nothing wrong. All go again in the next run.
    bool endedEarly = false;
    // All parts are looked at before any file is judged, since one short part changes the outcome
    // of the whole batch.
    for (int i = 0; i < batch->ready.size(); ++i) {
        endedEarly |= job->partEndedEarly(i);
    }
    for (int i = 0; i < batch->ready.size(); ++i) {
        const auto &singleFile = batch->ready.at(i);
        if (fullReplyObject.contains(singleFile._remotePath)) {
            slotPutFinishedOneFile(singleFile, job, fullReplyObject.value(singleFile._remotePath).toObject());
        } else if (replyError != QNetworkReply::NoError && endedEarly) {
            propagator()->_needsAnotherSync = true;
            if (job->partEndedEarly(i)) {
                done(singleFile._item, SyncFileItem::SoftError, tr("Local file changed during upload."),
                    ErrorCategory::LocalFileChanging);
            } else {
                done(singleFile._item, SyncFileItem::SoftError,
                    tr("Another file of the same upload changed while it was sent."));
            }
        } else if (replyError != QNetworkReply::NoError) {
            done(singleFile._item, SyncFileItem::NormalError, tr("Network error: %1").arg(int(replyError)));
        } else {
            // Every file handed over ends in this run: one the server did not answer for fails.
            done(singleFile._item, SyncFileItem::NormalError, tr("The server did not answer for this file"));
        }
    }

    // Files still open here were accepted by the server and need their metadata written.
    // finalizeOneFile() calls done() itself when it fails, hence the second check before the
    // remaining ones are ended with the status they carry.
    for (const auto &oneFile : qAsConst(batch->ready)) {
        if (!isCompleted(oneFile._item)) {
            if (!oneFile._item->hasErrorStatus()) {
                finalizeOneFile(oneFile);
            }
            if (!isCompleted(oneFile._item)) {
                done(oneFile._item, oneFile._item->_status, {});
            }
        }
    }
    // Both must be reset before advance(): with the request still set it would return at once, and
    // with files still in ready it would send them a second time.
    batch->ready.clear();
    batch->request = nullptr;
    advance(batch);
}

// Applies one file's entry of the answer to its item. Failures are ended here with done(), while a
// success only sets the status and server data and leaves the rest to the second loop of
// slotPutFinished().
void BulkPropagatorJob::slotPutFinishedOneFile(
    const BulkUploadItem &singleFile, PutMultiFileJob *job, const QJsonObject &fileReply)
{
    bool finished = false;
    const auto item = singleFile._item;
    qCInfo(lcBulkPropagatorJob) << item->_file << "file headers" << fileReply;

    // Success has to be stated: an entry with error false gives 200, while error true or an entry
    // without that key gives 412.
    item->_httpErrorCode =
        (fileReply.contains(QStringLiteral("error")) && !fileReply.value(QStringLiteral("error")).toBool()) ? 200 : 412;
    item->_responseTimeStamp = job->reply()->rawHeader("Date");
    item->_requestId = job->requestId();

    if (item->_httpErrorCode == 200) {
        item->_status = SyncFileItem::Success;
        const auto etag = getEtagFromJsonReply(fileReply);
        finished = !etag.isEmpty();

        const QString fullFilePath = propagator()->fullLocalPath(item->_file);
        if (!FileSystem::fileExists(fullFilePath)) {
            if (!finished) {
                done(item, SyncFileItem::SoftError, tr("The local file was removed during sync."));
                return;
            }
            propagator()->_needsAnotherSync = true;
        }
        // Size and time are those stored in slotStartUpload(), so an edit made while the request
        // was under way is noticed.
        if (!FileSystem::verifyFileUnchanged(fullFilePath, item->_size, item->_modtime)) {
            propagator()->_needsAnotherSync = true;
            // What the server holds may not be what the checksum was computed from.
            done(
                item, SyncFileItem::SoftError, tr("Local file changed during sync."), ErrorCategory::LocalFileChanging);
            return;
        }

        const QByteArray fid = fileReply.value(QStringLiteral("TB-FileID")).toString().toLatin1();
        if (!fid.isEmpty()) {
            if (!item->_fileId.isEmpty() && item->_fileId != fid) {
                qCWarning(lcBulkPropagatorJob) << "File ID changed!" << item->_fileId << fid;
            }
            item->_fileId = fid;
        }
        SyncJournalFileRecord record;
        // Compares with the etag the item had before this answer, so it has to run before the new
        // etag is stored below.
        if (propagator()->_journal->getFileRecord(item->destination(), &record) && record.isValid() &&
            record._etag != item->_etag) {
            item->updateLockStateFromDbRecord(record);
        }
        item->_etag = etag;
        item->_fileId = fileReply.value(QStringLiteral("fileid")).toString().toLatin1();
        item->_remotePerm =
            RemotePermissions::fromServerString(fileReply.value(QStringLiteral("permissions")).toString(),
                RemotePermissions::MountedPermissionAlgorithm::LettersOnly, QVariantMap());
        item->_isShared = item->_remotePerm.hasPermission(RemotePermissions::PermShared) || item->_sharedByMe;
        item->_lastShareStateFetched = QDateTime::currentMSecsSinceEpoch();
        // A time the server did not accept is only logged; the upload still counts as successful.
        if (fileReply.value(QStringLiteral("X-TB-MTime")).toString() != QLatin1String("accepted")) {
            qCWarning(lcBulkPropagatorJob)
                << "Server does not support X-TB-MTime" << fileReply.value(QStringLiteral("X-TB-MTime"));
        }
    } else {
        const auto message = fileReply.value(QStringLiteral("message")).toString();
        checkResettingErrors(item);
        if (singleFile._headers.contains(QByteArrayLiteral("If-None-Match")) ||
            singleFile._headers.contains(QByteArrayLiteral("If-Match"))) {
            // A part's answer names no status: its condition may have failed because another
            // client created or changed the file since discovery. The next run looks at the
            // server again and, when the file is still to be sent, sends it on its own.
            propagator()->_journal->schedulePathForRemoteDiscovery(item->_file);
            propagator()->_needsAnotherSync = true;
            done(item, SyncFileItem::SoftError, message);
        } else {
            done(item, SyncFileItem::NormalError, message);
        }
        item->_errorExceptionName.clear();
        item->_errorExceptionMessage.clear();
    }
}

// Writes the uploaded file's metadata and then clears its upload entry. Either failure returns
// early and leaves that entry in the journal. On success it does not call done(), which is left to
// slotPutFinished().
void BulkPropagatorJob::finalizeOneFile(const BulkUploadItem &oneFile)
{
    const auto result = propagator()->updateMetadata(*oneFile._item, Vfs::DatabaseMetadata);
    if (!result) {
        done(oneFile._item, SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()));
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(oneFile._item, SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(oneFile._item->_file));
        return;
    }
    PropagateUploadFileCommon::clearOnlineOnlyPin(propagator(), *oneFile._item);
    PropagateUploadFileCommon::notePlainUpload(propagator(), *oneFile._item);
    propagator()->_journal->setUploadInfo(oneFile._item->_file, SyncJournalDb::UploadInfo());
    propagator()->_journal->commit(QStringLiteral("upload file start"));
}

void BulkPropagatorJob::checkResettingErrors(const SyncFileItemPtr &item) const
{
    PropagateUploadFileCommon::checkResettingErrors(propagator(), *item);
}

// The single place where an item ends: it settles the final status, updates the job's overall
// status and tells the propagator. The first call for an item wins, and later ones change nothing.
void BulkPropagatorJob::done(
    const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    if (isCompleted(item)) {
        return; // every item ends once
    }
    // Items are told apart by address, not by path.
    _completed.insert(item.data());
    item->_status = status;
    // A message set earlier is kept, as it is closer to the cause than the one passed here.
    if (item->_errorString.isEmpty()) {
        item->_errorString = errorString;
    }
    qCInfo(lcBulkPropagatorJob) << "Item completed" << item->destination() << item->_status << item->_instruction
                                << item->_errorString;

    if (item->_isRestoration) {
        if (item->_status == SyncFileItem::Success || item->_status == SyncFileItem::Conflict) {
            item->_status = SyncFileItem::Restoration;
        } else {
            item->_errorString += tr("; Restoration Failed: %1").arg(errorString);
        }
    }
    // After an abort, hard errors are reported as soft ones. A fatal error is lowered as well, so
    // it does not call abort() again at the end.
    if (propagator()->_abortRequested &&
        (item->_status == SyncFileItem::NormalError || item->_status == SyncFileItem::FatalError)) {
        item->_status = SyncFileItem::SoftError;
    }
    if (item->_status != SyncFileItem::Success) {
        // The next run sends it on its own.
        propagator()->addToBulkUploadBlackList(item->_file);
        propagator()->_needsAnotherSync = true;
    }

    if (item->hasErrorStatus()) {
        qCWarning(lcPropagator) << "Could not complete propagation of" << item->destination() << "by" << this
                                << "with status" << item->_status << "and error:" << item->_errorString;
    } else {
        qCInfo(lcPropagator) << "Completed propagation of" << item->destination() << "by" << this << "with status"
                             << item->_status;
    }
    // DetailError sticks once set, and other failures count as NormalError: a SoftError followed
    // by a DetailError and a NormalError leaves DetailError. Success and Restoration do not change
    // the job's status.
    if (item->_status == SyncFileItem::DetailError) {
        _jobStatus = SyncFileItem::DetailError;
    } else if (item->_status != SyncFileItem::Success && item->_status != SyncFileItem::Restoration &&
        _jobStatus != SyncFileItem::DetailError) {
        _jobStatus = SyncFileItem::NormalError;
    }
    emit propagator()->itemCompleted(item, category);
    // The item is reported before the abort, so listeners learn of the cause first.
    if (item->_status == SyncFileItem::FatalError) {
        propagator()->abort();
    }
}

// Finishes the job only when no item is waiting and no batch is left. Until then it either asks
// for another batch or leaves it to the running ones, whose advance() leads back here.
void BulkPropagatorJob::checkPropagationIsDone()
{
    if (!_waitingItems.empty()) {
        // Room for another batch now, or when one of the running ones ends.
        propagator()->scheduleNextJob();
        return;
    }
    if (!_batches.empty()) {
        return;
    }
    // Keeps finishJob() from running a second time.
    if (_state == Finished) {
        return;
    }
    qCInfo(lcBulkPropagatorJob) << "final status" << _jobStatus;
    // The status is still NoStatus when no item failed, and that is reported as Success.
    // Scheduling afterwards lets the propagator go on with its other jobs.
    finishJob(_jobStatus == SyncFileItem::NoStatus ? SyncFileItem::Success : _jobStatus);
    propagator()->scheduleNextJob();
}

} // namespace TBK
