/*
 * Carries one local file through upload, from the decision whether its folder is end-to-end
 * encrypted to the journal entry written once the server has it. Control runs from start() through
 * startUploadFile() and the checksum slots to checkFileAndStartUpload(), which hands over to
 * doStartUpload(); replies are judged by the checking helpers, and finalize() records the result.
 * Two descriptions of the file run side by side: _item holds the user's file, _fileToUpload the
 * bytes being sent, which for an encrypted folder are a separate cipher text. A stat taken before
 * hashing is compared again before anything is recorded, so an edit made during the transfer is
 * noticed. Endings pass through done(), which can postpone the real end while a folder lock is
 * held.
 */
#include "propagation/propagateuploadfilecommon.h"
#include "propagation/encrypted/propagateuploadencrypted.h"
#include "propagation/encrypted/removeunlistedcopiesjob.h"

#include "propagation/encryptionracewatch.h"
#include "propagation/getfilejob.h"
#include "propagation/polljob.h"
#include "propagation/putfilejob.h"
#include "propagation/tamberlypropagator.h"
#include "propagation/uploaddevice.h"

#include "account/capabilities.h"
#include "checksums.h"
#include "computechecksum.h"
#include "config/filesystem.h"
#include "networkjobs/deletejob.h"
#include "networkjobs/propfindjob.h"
#include "sequentialfilechecksum.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cmath>

namespace TBK {

using namespace DOdadEnums;

// With QtInfoMsg as the threshold, the qCDebug lines in this category stay silent unless debug
// logging is switched on for it.
Q_LOGGING_CATEGORY(lcPropagateUpload, "pellaris.sync.propagator.upload", QtInfoMsg)

PropagateUploadFileCommon::PropagateUploadFileCommon(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

// Ends the item, possibly in several rounds. A successful encrypted upload first removes its plain
// copy and comes back here; after that the folder lock is released, and the base class hears the
// result from the unlock callback. Calls that arrive while the unlock is pending are dropped, so
// the result that started the unlock stands.
void PropagateUploadFileCommon::done(SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    if (_encryptedDonePending)
        return; // the item ends once the folder lock is released
    // The removal needs the folder token, so it is tried only while the folder is locked, and only
    // after a success: a failed upload must leave the plain copy as the file's one version on the
    // server.
    if (status == SyncFileItem::Success && _uploadingEncrypted && !_item->_unlistedCopyPath.isEmpty() &&
        !_unlistedCopyHandled && _uploadEncryptedHelper && _uploadEncryptedHelper->isFolderLocked()) {
        // Set before the request starts, because the removal ends by calling done() again; that
        // second call must fall through to the unlock instead of deleting once more.
        _unlistedCopyHandled = true;
        removeUnlistedCopyThenDone(status, errorString, category);
        return;
    }
    // A checksum still being computed would otherwise report to an item that has already ended.
    stopBackgroundChecksum();
    _finished = true;
    if (_uploadEncryptedHelper) {
        _uploadEncryptedHelper->removeTemporaryFile();
        // A failed upload unlocks with failure; a failed unlock fails an upload that worked.
        if (_uploadEncryptedHelper->unlockAndFinish(status, errorString,
                [this, status, category](SyncFileItem::Status finalStatus, const QString &finalError) {
                    // The category describes the original status only. If a Success upload turns
                    // into an error because the unlock failed, ErrorCategory::None no longer fits
                    // and Generic is passed instead.
                    PropagateItemJob::done(
                        finalStatus, finalError, finalStatus == status ? category : ErrorCategory::Generic);
                })) {
            // A true return means the callback delivers the end later, so falling through to the
            // call below would finish the item twice.
            _encryptedDonePending = true;
            return;
        }
    }
    // Reached directly when the upload was not encrypted, or when the helper reported that it has
    // no unlock to wait for.
    PropagateItemJob::done(status, errorString, category);
}

// Sends a conditional delete for the plain copy while the folder lock is held, then resumes done()
// with the arguments it was given. The caller has set _unlistedCopyHandled, which keeps the two
// methods from calling each other endlessly.
void PropagateUploadFileCommon::removeUnlistedCopyThenDone(
    SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    // Only after the encrypted copy is stored, so that the server never lacks the file; and
    // only the version discovery saw, which this client uploaded itself.
    auto job = new DeleteJob(propagator()->account(), propagator()->fullRemotePath(_item->_unlistedCopyPath), this);
    job->setFolderToken(_uploadEncryptedHelper->folderToken());
    // Ties the delete to the etag from discovery: if the copy was changed since, the server
    // refuses the request and the newer content stays.
    job->setIfMatch(_item->_unlistedCopyEtag);
    connect(job, &DeleteJob::finishedSignal, this, [this, job, status, errorString, category] {
        bool retry = false;
        // The outcome is settled together with the journal; an empty text means that nothing
        // stands in the way of the original result.
        const QString error = RemoveUnlistedCopiesJob::settleRemoval(propagator()->_journal,
            UnlistedCopyRecord {_item->_unlistedCopyPath, _item->_unlistedCopyEtag, _item->_file}, job, &retry);
        if (!error.isEmpty()) {
            _item->_httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // The file itself is stored by now, yet the item ends as an error. The handled flag is
            // already set, so this call goes on to unlock the folder with that failure.
            done(SyncFileItem::NormalError, error, ErrorCategory::Generic);
            return;
        }
        done(status, errorString, category);
    });
    job->start();
}

// Starts the helper that prepares the encrypted upload, and returns at once. The upload goes on in
// the finalized handler or ends in the error handler, both connected before start() so that
// neither signal can be missed.
void PropagateUploadFileCommon::startEncryptedUpload(const SyncJournalFileRecord &parentRec, const QString &parentPath)
{
    // The parent as the server knows it: its random name when it has one.
    const QString remoteParentPath =
        parentRec._e2eMangledName.isEmpty() ? parentPath : QString::fromUtf8(parentRec._e2eMangledName);
    _uploadEncryptedHelper = new PropagateUploadEncrypted(propagator(), remoteParentPath, _item, this);
    connect(_uploadEncryptedHelper.data(), &PropagateUploadEncrypted::finalized, this,
        [this](const QString &path, const QString &filename, qulonglong size) {
            // The cipher text is what the file was while it was read: a change since
            // discovery may have torn that read, so it is not sent.
            if (!FileSystem::verifyFileUnchanged(
                    propagator()->fullLocalPath(_item->_file), _item->_size, _item->_modtime)) {
                // Another run is requested because the change would otherwise wait for some other
                // event to trigger a sync.
                propagator()->_needsAnotherSync = true;
                done(SyncFileItem::SoftError, tr("Local file changed during sync."), ErrorCategory::LocalFileChanging);
                return;
            }
            // From here on the flag changes several later choices: the checksum of the sent bytes
            // is computed separately, hashing alongside the upload is ruled out, the folder token
            // joins the headers, and finalize() skips the notes about plain uploads.
            _uploadingEncrypted = true;
            // Only _fileToUpload is switched to the name, path and size of the cipher text. _item
            // keeps the user's path and size, which the journal and the checks for local changes
            // rely on.
            _fileToUpload._file = filename;
            _fileToUpload._path = path;
            _fileToUpload._size = static_cast<qint64>(size);
            // Every encryption uses a fresh IV: nothing sent before can be resumed.
            propagator()->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
            startUploadFile();
        });
    connect(_uploadEncryptedHelper.data(), &PropagateUploadEncrypted::error, this, [this] {
        qCDebug(lcPropagateUpload) << "Error setting up encryption.";
        const QString reason = _uploadEncryptedHelper ? _uploadEncryptedHelper->errorString() : QString();
        // The helper's own status is used when it still exists, since it can tell a passing
        // failure from a lasting one; without it the error counts as fatal.
        done(_uploadEncryptedHelper ? _uploadEncryptedHelper->errorStatus() : SyncFileItem::FatalError,
            reason.isEmpty() ? tr("Failed to upload encrypted file.")
                             : tr("Failed to upload encrypted file.") + QLatin1Char(' ') + reason,
            ErrorCategory::Generic);
    });
    _uploadEncryptedHelper->start();
}

// Works in a fixed order: a pending local rename, then the journal's view of the parent folder,
// then the choice between encrypted and plain. No content is sent before that choice is made, so a
// file meant for an encrypted folder does not slip out in the clear.
void PropagateUploadFileCommon::start()
{
    const auto path = _item->_file;
    // Both names must be set and differ, for example "a:b.txt" to be stored as "a_b.txt".
    // Otherwise the file already has its final name and a rename onto itself is avoided.
    if (!_item->_originalFile.isEmpty() && !_item->_renameTarget.isEmpty() &&
        _item->_originalFile != _item->_renameTarget) {
        const auto existingFile = propagator()->fullLocalPath(propagator()->adjustRenamedPath(_item->_originalFile));
        const auto targetFile = propagator()->fullLocalPath(_item->_renameTarget);
        QString renameError;
        // The upload reads the file under its new name, so a failed rename ends the item here,
        // before the server has heard of that name.
        if (!FileSystem::rename(existingFile, targetFile, &renameError)) {
            done(SyncFileItem::NormalError, renameError, ErrorCategory::Generic);
            return;
        }
        emit propagator()->touchedFile(existingFile);
        emit propagator()->touchedFile(targetFile);
    }

    // "a/b/c.txt" gives the parent "a/b"; "c.txt" has no slash, lastIndexOf() returns -1, and the
    // parent is the empty string, which stands for the sync root.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash > 0 ? path.left(slash) : QString();
    SyncJournalFileRecord parentRec;
    // A failed lookup is not the same as finding no record. Without an answer the folder might be
    // encrypted, so the upload ends rather than being taken for a plain one.
    if (!propagator()->_journal->getFileRecord(parentPath, &parentRec)) {
        done(SyncFileItem::NormalError, QString(), ErrorCategory::Generic);
        return;
    }
    // All three conditions are needed for the encrypted route. A folder marked encrypted on an
    // account without that capability goes on to the refusal check below.
    if (propagator()->account()->capabilities().clientSideEncryptionAvailable() && parentRec.isValid() &&
        parentRec.isE2eEncrypted()) {
        startEncryptedUpload(parentRec, parentPath);
        return;
    }
    // A non-empty text is the reason not to send this file in the clear, and it becomes the item's
    // error message.
    if (const QString refusal = refusalAsPlainInEncryptedTree(parentPath); !refusal.isEmpty()) {
        done(SyncFileItem::NormalError, refusal, ErrorCategory::Generic);
        return;
    }
    // For a folder that discovery listed as empty, the server is asked again whether it is still
    // plain; the upload starts from the callback only if it is.
    if (_item->_parentListedEmpty) {
        askParentThen(parentPath, [this] { startPlainUpload(); });
        return;
    }
    startPlainUpload();
}

// Returns the empty string for an item directly in the sync root, a case finalize() treats
// separately.
QString PropagateUploadFileCommon::parentFolder() const
{
    const int slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? _item->_file.left(slash) : QString();
}

void PropagateUploadFileCommon::startPlainUpload()
{
    // Noted before the first request goes out, so the note exists even if the upload is cut off
    // halfway.
    if (_item->_parentListedEmpty)
        notePlainWrite(parentFolder());
    // These are discovery's values. The size serves the quota check in startUploadFile();
    // checkFileAndStartUpload() reads it again from disk just before sending.
    _fileToUpload._file = _item->_file;
    _fileToUpload._size = _item->_size;
    _fileToUpload._path = propagator()->fullLocalPath(_fileToUpload._file);
    startUploadFile();
}

// Runs proceed only if the folder is still plain and the upload is still alive when the answer
// arrives; any other answer ends the item through endAsNotSent(). The predicate matters because an
// abort can happen while the question is under way.
void PropagateUploadFileCommon::askParentThen(const QString &parentPath, std::function<void()> proceed)
{
    askParentStillPlainThen(
        parentPath, [this] { return !_finished && !_aborted; }, std::move(proceed),
        [this](SyncFileItem::Status status, const QString &error, ErrorCategory category) {
            endAsNotSent(status, error, category);
        });
}

// True means that this method has taken over: the caller must return without completing, and
// complete runs later if the folder is still plain. False means that the caller may go ahead at
// once.
bool PropagateUploadFileCommon::askParentAgainBeforeCompleting(std::function<void()> complete)
{
    if (!_item->_parentListedEmpty || _parentAskedBeforeCompleting)
        return false;
    // Remembered before asking, so that a complete callback which passes through this method again
    // gets false and really completes instead of asking in a circle.
    _parentAskedBeforeCompleting = true;
    askParentThen(parentFolder(), std::move(complete));
    return true;
}

// Returns true when it has ended the upload, in which case the caller must send nothing further.
// The sync root is checked first, then the state noted for the parent folder, the latter just for
// folders that were listed empty.
bool PropagateUploadFileCommon::stopOnceFolderFoundEncrypted()
{
    // Cipher text may go into an encrypted folder, so an encrypted upload has nothing to stop for.
    if (_uploadingEncrypted)
        return false;
    auto p = propagator();
    QString refusal = p->syncRootEncryptedRefusal(_item->_file);
    if (refusal.isEmpty() && _item->_parentListedEmpty &&
        p->_encryptionRace->state(parentFolder()) == EncryptionRaceWatch::State::Encrypted) {
        // Makes the next discovery ask the server about this folder instead of relying on the
        // journal, so that the next run sees it as encrypted.
        p->_journal->schedulePathForRemoteDiscovery(parentFolder());
        refusal = tr("The folder %1 was end-to-end encrypted on the server meanwhile: %2 is not sent in the clear, it "
                     "goes up encrypted in the next sync")
                      .arg(QDir::toNativeSeparators(parentFolder()), QDir::toNativeSeparators(_item->_file));
    }
    if (refusal.isEmpty())
        return false;
    qCWarning(lcPropagateUpload) << "Not sending more of" << _item->_file
                                 << "in the clear: its folder was found end-to-end encrypted during this sync";
    p->_needsAnotherSync = true;
    endAsNotSent(SyncFileItem::NormalError, refusal, ErrorCategory::Generic);
    return true;
}

// Ends an upload whose content must not, or can no longer, go to this folder. Running requests are
// stopped first, then the transfer is abandoned, and done() is handed over as the last step; a
// second call finds _finished or _aborted set and does nothing.
void PropagateUploadFileCommon::endAsNotSent(SyncFileItem::Status status, const QString &error, ErrorCategory category)
{
    if (_finished || _aborted)
        return;
    abortUploadJobs(AbortType::Synchronous, {});
    abandonTransfer([this, status, error, category] { done(status, error, category); });
}

// Common entry for plain and encrypted uploads, with _fileToUpload already filled in. Checks that
// need no network come first, then an item standing in the way is deleted if required, and finally
// the checksums are started.
void PropagateUploadFileCommon::startUploadFile()
{
    if (propagator()->_abortRequested) {
        return;
    }
    if (propagator()->hasCaseClashAccessibilityProblem(_fileToUpload._file)) {
        done(SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because another file with the same name, differing only in case, exists")
                .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::Generic);
        return;
    }

    // A guess of the folder's remaining quota spares requests that would surely fail.
    const QString folder = QFileInfo(_fileToUpload._file).path();
    // Without an earlier failure in this folder the guess is the largest qint64, so nothing is
    // held back. After a 507 for 1000 bytes, commonErrorHandling() stores 999: another file of
    // 1000 bytes stops here, one of 999 bytes is still tried.
    const qint64 quotaGuess = propagator()->_folderQuota.value(folder, std::numeric_limits<qint64>::max());
    if (_fileToUpload._size > quotaGuess) {
        // No request was made, so the code is set by hand to make this look the same as a refusal
        // from the server.
        _item->_httpErrorCode = 507;
        emit propagator()->insufficientRemoteStorage();
        done(SyncFileItem::DetailError,
            tr("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(_fileToUpload._size)),
            ErrorCategory::Generic);
        return;
    }

    // Holds an active slot during the delete and the checksums. Every way out that ends the item
    // in those steps has to give it back, as do slotStartUpload() and
    // startChecksumsAlongsideUpload() before the upload proper.
    addToActiveJobList();

    if (!_deleteExisting) {
        slotComputeContentChecksum();
        return;
    }
    auto job = new DeleteJob(propagator()->account(), propagator()->fullRemotePath(_fileToUpload._file), this);
    if (_uploadEncryptedHelper)
        job->setFolderToken(_uploadEncryptedHelper->folderToken());
    // Only what discovery saw is removed: a folder another client filled meanwhile stays.
    job->setIfMatch(_item->_etag);
    // Listed so that abortUploadJobs() can reach the request; the destroyed signal takes it off
    // again at the latest.
    _jobs.append(job);
    connect(job, &DeleteJob::finishedSignal, this, &PropagateUploadFileCommon::slotDeleteExistingFinished);
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
}

// Goes on to the checksums once the old item is gone from both the server and the journal. The
// delete must be settled first, because the upload then claims the name with If-None-Match.
void PropagateUploadFileCommon::slotDeleteExistingFinished()
{
    auto *job = qobject_cast<DeleteJob *>(sender());
    ASSERT(job);
    // A finished request no longer counts as running, although its deletion is deferred:
    // the single request of a small file waits for the others to end.
    slotJobDestroyed(job);
    if (_finished || _aborted) {
        return;
    }
    const auto err = job->reply()->error();
    const int httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A 404 counts as success: the item was to be removed and is already absent.
    if (err != QNetworkReply::NoError && httpStatus != 404) {
        _item->_httpErrorCode = httpStatus;
        _item->_requestId = job->requestId();
        if (httpStatus == 412) {
            // The server's item changed since discovery: the next run decides again.
            propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
            // The 412 means the If-Match condition failed. With the path scheduled for discovery,
            // another run can compare the current server state with the local file.
            propagator()->_needsAnotherSync = true;
        }
        const auto status = statusFromNetworkError(err, httpStatus, &propagator()->_needsAnotherSync);
        removeFromActiveJobList();
        done(status, job->errorStringParsingBody(), ErrorCategory::Generic);
        return;
    }
    // The folder that stood at the name is gone, and the records of what it held go with it:
    // left behind, one of them would be taken for the source of a move once the file system
    // gives its inode to another item.
    if (!propagator()->_journal->deleteFileRecord(_item->_file, true)) {
        removeFromActiveJobList();
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(_item->_file),
            ErrorCategory::Generic);
        return;
    }
    slotComputeContentChecksum();
}

// Uses lstat(), which describes a symbolic link itself and not its target. The path is that of the
// bytes being sent, so for an encrypted upload the cipher text is examined, not the user's file.
bool PropagateUploadFileCommon::statFile(struct stat *st) const
{
    return ::lstat(QFile::encodeName(_fileToUpload._path).constData(), st) == 0;
}

// Chooses among three ways to a content checksum: reuse the one already in the item, hash while
// sending, or hash first and send afterwards. The time and the stat are taken before any of them,
// so a change during hashing shows up in the later comparisons.
void PropagateUploadFileCommon::slotComputeContentChecksum()
{
    if (propagator()->_abortRequested) {
        return;
    }
    const QString filePath = propagator()->fullLocalPath(_item->_file);
    // Read from the user's file even when encrypted, as this is the time the server and the
    // journal get. checkFileAndStartUpload() compares against it after hashing.
    _item->_modtime = FileSystem::getModTime(filePath);
    if (_item->_modtime <= 0) {
        removeFromActiveJobList();
        done(SyncFileItem::NormalError,
            tr("File %1 has invalid modification time. Do not upload to the server.")
                .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::Generic);
        return;
    }

    // What the checksum is computed over; compared again once the server has the file.
    _haveStatAtChecksum = statFile(&_statAtChecksum);

    const QByteArray checksumType = propagator()->account()->capabilities().preferredUploadChecksumType();
    QByteArray existingType;
    QByteArray existingChecksum;
    parseChecksumHeader(_item->_checksumHeader, &existingType, &existingChecksum);
    // Reuse requires the same type and a non-empty digest; a checksum of another type would not
    // serve the later comparisons, so the file is hashed anew.
    if (!checksumType.isEmpty() && existingType == checksumType && !existingChecksum.isEmpty()) {
        slotComputeTransmissionChecksum(existingType, existingChecksum);
        return;
    }
    // Hashing alongside works because the bytes sent are the file itself. For an encrypted upload
    // the stream is cipher text, and its digest would say nothing about the user's file.
    if (canSendBeforeChecksums() && !_uploadingEncrypted) {
        startChecksumsAlongsideUpload(checksumType);
        return;
    }
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(checksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotComputeTransmissionChecksum);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    // The content checksum belongs to the user's file, so an encrypted upload hashes the plain
    // file here and the cipher text in the next step.
    computeChecksum->start(_uploadingEncrypted ? filePath : _fileToUpload._path);
}

// Second stage: if the server supports the content checksum's type and the file is sent as it is,
// the same digest serves for the transfer. Otherwise the file to be sent is read once more with
// the type meant for transmission.
void PropagateUploadFileCommon::slotComputeTransmissionChecksum(
    const QByteArray &contentChecksumType, const QByteArray &contentChecksum)
{
    _item->_checksumHeader = makeChecksumHeader(contentChecksumType, contentChecksum);

    const auto supported = propagator()->account()->capabilities().supportedChecksumTypes();
    // Encrypted: the content checksum is the plaintext's, the bytes sent are cipher text.
    if (supported.contains(contentChecksumType) && !_uploadingEncrypted) {
        slotStartUpload(contentChecksumType, contentChecksum);
        return;
    }
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(transmissionChecksumType());
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateUploadFileCommon::slotStartUpload);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(_fileToUpload._path);
}

// Both checksum routes that hash before sending meet here, with the transmission checksum known.
void PropagateUploadFileCommon::slotStartUpload(
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    // Gives back the slot taken in startUploadFile(), since the upload itself does its own
    // accounting from here.
    removeFromActiveJobList();
    if (propagator()->_abortRequested) {
        return;
    }

    setTransmissionChecksum(transmissionChecksumType, transmissionChecksum);
    checkFileAndStartUpload();
}

QByteArray PropagateUploadFileCommon::transmissionChecksumType() const
{
    return uploadChecksumEnabled() ? propagator()->account()->capabilities().uploadChecksumType() : QByteArray();
}

// Also fills in the item's checksum when no content checksum was obtained, so that the journal
// still gets one for a plain file.
void PropagateUploadFileCommon::setTransmissionChecksum(const QByteArray &type, const QByteArray &checksum)
{
    _transmissionChecksumHeader = makeChecksumHeader(type, checksum);
    // Encrypted, the bytes sent are cipher text: their checksum is never the file's.
    if (_item->_checksumHeader.isEmpty() && !_uploadingEncrypted) {
        _item->_checksumHeader = _transmissionChecksumHeader;
    }
}

// Begins sending while the digest is still unknown. _checksumsPending is raised before the upload
// starts, and checksumsReady() is called once the digests are in.
void PropagateUploadFileCommon::startChecksumsAlongsideUpload(const QByteArray &checksumType)
{
    // Until the digest is known, nothing may record a checksum: what discovery found
    // belongs to an earlier version of the file.
    _item->_checksumHeader.clear();
    _transmissionChecksumHeader.clear();
    _checksumsPending = true;
    // The file is hashed behind the bodies as they read it; on its own only when the
    // stream cannot be set up or (see hashFileOnItsOwn()) the bodies do not read all of it.
    _sendingChecksum = std::make_shared<SequentialFileChecksum>(_fileToUpload._path, checksumType);
    if (!_sendingChecksum->isIntact()) {
        startBackgroundContentChecksum(checksumType);
    }

    // The slot is released now because hashing goes along with the transfer and no longer delays
    // it.
    removeFromActiveJobList();
    if (propagator()->_abortRequested) {
        return;
    }
    checkFileAndStartUpload();
}

// Replaces the stream hash by a separate pass over the whole file. The stream is dropped, so the
// two ways cannot both deliver a digest.
void PropagateUploadFileCommon::startBackgroundContentChecksum(const QByteArray &checksumType)
{
    _sendingChecksum.reset();
    _checksumsPending = true;
    _backgroundChecksum = new ComputeChecksum(this);
    _backgroundChecksum->setChecksumType(checksumType);
    connect(_backgroundChecksum.data(), &ComputeChecksum::done, this,
        &PropagateUploadFileCommon::slotBackgroundContentChecksum);
    _backgroundChecksum->start(_fileToUpload._path);
}

// Does nothing when no stream hash is active, so a separate pass that is already running is not
// started again.
void PropagateUploadFileCommon::hashFileOnItsOwn()
{
    if (_sendingChecksum) {
        startBackgroundContentChecksum(_sendingChecksum->checksumType());
    }
}

// Called when the content has been sent and the server is about to be asked to complete the file.
// False means the upload has been ended; true lets the caller go on, but the digest may still be
// in the making, which _checksumsPending tells.
bool PropagateUploadFileCommon::completeSendingChecksum()
{
    // A change since the stat taken before the first byte was read may have torn what was
    // sent and what was hashed alike (or what was sent in an earlier attempt and hashed
    // now): the server is not asked to complete the file.
    if (!checkFileUnchangedSinceChecksum()) {
        // The order matters: the sent data is marked as not resumable before the error is
        // reported, so that the next run does not add to a transfer of mixed content.
        propagator()->_needsAnotherSync = true;
        distrustSentData();
        stopBackgroundChecksum();
        _finished = false; // lets abortUploadWithError report
        abortUploadWithError(
            SyncFileItem::SoftError, tr("Local file changed during sync."), ErrorCategory::LocalFileChanging);
        return false;
    }
    if (!_sendingChecksum) {
        return true;
    }
    // Moved out of the member first, so a repeated call finds no stream and cannot finish it
    // twice.
    const auto stream = std::move(_sendingChecksum);
    const QByteArray type = stream->checksumType();
    // The expected size is passed along; an empty digest means the stream gave no usable result,
    // and the file is then read separately.
    const QByteArray digest = stream->finish(_fileToUpload._size);
    if (digest.isEmpty()) {
        startBackgroundContentChecksum(type);
        return true;
    }
    slotBackgroundContentChecksum(type, digest);
    return true;
}

// Takes the content digest from either source, the stream or the separate pass. If the server does
// not support its type, a second pass computes the transmission checksum and the pending flag is
// raised again.
void PropagateUploadFileCommon::slotBackgroundContentChecksum(const QByteArray &type, const QByteArray &checksum)
{
    // Clears the finished computation first; the member is free for a second one afterwards.
    stopBackgroundChecksum();
    _item->_checksumHeader = makeChecksumHeader(type, checksum);
    // One digest can serve both purposes here, since this route is used for plain files, whose
    // sent bytes equal the content.
    if (propagator()->account()->capabilities().supportedChecksumTypes().contains(type)) {
        slotBackgroundTransmissionChecksum(type, checksum);
        return;
    }
    _checksumsPending = true;
    _backgroundChecksum = new ComputeChecksum(this);
    _backgroundChecksum->setChecksumType(transmissionChecksumType());
    connect(_backgroundChecksum.data(), &ComputeChecksum::done, this,
        &PropagateUploadFileCommon::slotBackgroundTransmissionChecksum);
    _backgroundChecksum->start(_fileToUpload._path);
}

// Last stage of the background route. The checksum is stored in any case, but checksumsReady() is
// called only for an upload that is still going on.
void PropagateUploadFileCommon::slotBackgroundTransmissionChecksum(const QByteArray &type, const QByteArray &checksum)
{
    stopBackgroundChecksum();
    setTransmissionChecksum(type, checksum);
    if (_aborted || propagator()->_abortRequested || state() == Finished) {
        return;
    }
    checksumsReady();
}

// Drops the stream hash and any separate pass, and lowers the pending flag. It may be called at
// any time, also when nothing is running.
void PropagateUploadFileCommon::stopBackgroundChecksum()
{
    _checksumsPending = false;
    _sendingChecksum.reset();
    if (_backgroundChecksum) {
        // Deleting it abandons a computation still running.
        _backgroundChecksum->disconnect(this);
        // Deletion is deferred because this can run inside the done signal of that very object;
        // the disconnect before it keeps a late result from arriving in between.
        _backgroundChecksum->deleteLater();
        _backgroundChecksum = nullptr;
    }
}

// Last look at the disk before doStartUpload(). Existence is checked on the file to be sent, while
// the times come from the user's file, since those of a cipher text say nothing about an edit.
void PropagateUploadFileCommon::checkFileAndStartUpload()
{
    const QString fullFilePath = _fileToUpload._path;
    const QString originalFilePath = propagator()->fullLocalPath(_item->_file);
    if (!FileSystem::fileExists(fullFilePath)) {
        done(SyncFileItem::SoftError, tr("File Removed (start upload) %1").arg(fullFilePath), ErrorCategory::Generic);
        return;
    }
    const qint64 prevModtime = _item->_modtime;
    if (prevModtime <= 0 || FileSystem::getModTime(originalFilePath) <= 0) {
        done(SyncFileItem::NormalError,
            tr("File %1 has invalid modification time. Do not upload to the server.")
                .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::Generic);
        return;
    }
    _item->_modtime = FileSystem::getModTime(originalFilePath);
    // The earlier time was read before hashing. If it differs now, the checksum may describe other
    // content than the bytes about to be sent.
    if (prevModtime != _item->_modtime) {
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."),
            ErrorCategory::LocalFileChanging);
        return;
    }

    // Two sizes are kept: the first for the bytes sent, the second for the journal and the checks
    // against the user's file. For a plain upload both name the same file.
    _fileToUpload._size = FileSystem::getSize(fullFilePath);
    _item->_size = FileSystem::getSize(originalFilePath);

    // Still being written: wait for it to settle.
    const qint64 msSinceMod = Utility::qDateTimeFromTime_t(_item->_modtime).msecsTo(QDateTime::currentDateTimeUtc());
    // A file changed three seconds ahead of the clock gives -3000, is above -10000 and is
    // postponed like a fresh one. A file dated an hour ahead gives -3600000 and is sent, as it
    // would otherwise be put off until the clock caught up.
    if (msSinceMod < std::chrono::milliseconds(TamberlyPropagator::minimumFileAgeForUpload).count() &&
        msSinceMod > -10000) {
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::SoftError, tr("Local file changed during sync."), ErrorCategory::LocalFileChanging);
        return;
    }

    doStartUpload();
}

// Compares the stat taken before hashing with the present one. The inode reveals a save by rename,
// the nanoseconds an edit within the same second, and the change time an edit after which the
// modification time was set back.
bool PropagateUploadFileCommon::checkFileUnchangedSinceChecksum()
{
    struct stat now
    {
    };
    if (!_haveStatAtChecksum || !statFile(&now)) {
        return true; // nothing to compare; the size and time checks still ran
    }
    const bool same = now.st_size == _statAtChecksum.st_size && now.st_ino == _statAtChecksum.st_ino &&
        now.st_mtim.tv_sec == _statAtChecksum.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == _statAtChecksum.st_mtim.tv_nsec &&
        now.st_ctim.tv_sec == _statAtChecksum.st_ctim.tv_sec && now.st_ctim.tv_nsec == _statAtChecksum.st_ctim.tv_nsec;
    if (!same) {
        qCWarning(lcPropagateUpload) << _fileToUpload._path << "changed while it was uploaded";
    }
    return same;
}

// Adds the folder token to the common headers for an encrypted upload, so the request shows that
// it comes from the holder of the lock.
QMap<QByteArray, QByteArray> PropagateUploadFileCommon::headers()
{
    auto result = commonHeaders(propagator(), *_item, _deleteExisting);
    if (_uploadingEncrypted && _uploadEncryptedHelper && !_uploadEncryptedHelper->folderToken().isEmpty())
        result[QByteArrayLiteral("e2e-token")] = _uploadEncryptedHelper->folderToken();
    return result;
}

// Static and fed from its arguments, so it works without an upload job. The conditions it adds
// make the server refuse the request with 412 if its state differs from what discovery saw, and
// commonErrorHandling() answers that with a new discovery.
QMap<QByteArray, QByteArray> PropagateUploadFileCommon::commonHeaders(
    TamberlyPropagator *propagator, const SyncFileItem &item, bool deleteExisting)
{
    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("Content-Type")] = QByteArrayLiteral("application/octet-stream");
    if (item._modtime <= 0) {
        qCWarning(lcPropagateUpload) << "invalid modified time" << item._file << item._modtime;
    }
    headers[QByteArrayLiteral("X-TB-Mtime")] = QByteArray::number(qint64(item._modtime));
    if (qEnvironmentVariableIntValue("TAMBERLY_LAZYOPS")) {
        headers[QByteArrayLiteral("TB-LazyOps")] = QByteArrayLiteral("true");
    }
    if (item._file.contains(QLatin1String(".sys.admin#recall#"))) {
        headers[QByteArrayLiteral("TB-Tag")] = QByteArrayLiteral(".sys.admin#recall#");
    }
    // This branch comes first on purpose: after a deletion the item's etag belongs to what was
    // removed, and an If-Match with it could not succeed.
    if (item._instruction == DODAD_INSTRUCTION_NEW || item._instruction == DODAD_INSTRUCTION_TYPE_CHANGE ||
        deleteExisting) {
        // Discovery saw no file under this name (a type change removes what was there
        // first): a file another client created meanwhile is never replaced unseen.
        headers[QByteArrayLiteral("If-None-Match")] = QByteArrayLiteral("*");
    } else if (!item._etag.isEmpty() && item._etag != "empty_etag") {
        // Only replace what was seen: a change on the server meanwhile makes the server refuse.
        headers[QByteArrayLiteral("If-Match")] = '"' + item._etag + '"';
    }
    // Lets the server know that the file is a conflict copy and what it was made from. Each base
    // value is sent only if known; for the time, -1 stands for unknown, so a value of 0 is still
    // sent.
    const auto conflictRecord = propagator->_journal->conflictRecord(item._file.toUtf8());
    if (conflictRecord.isValid()) {
        headers[QByteArrayLiteral("TB-Conflict")] = "1";
        if (!conflictRecord.basePath.isEmpty()) {
            headers[QByteArrayLiteral("TB-ConflictInitialBasePath")] = conflictRecord.basePath;
        }
        if (!conflictRecord.baseFileId.isEmpty()) {
            headers[QByteArrayLiteral("TB-ConflictBaseFileId")] = conflictRecord.baseFileId;
        }
        if (conflictRecord.baseModtime != -1) {
            headers[QByteArrayLiteral("TB-ConflictBaseMtime")] = QByteArray::number(conflictRecord.baseModtime);
        }
        if (!conflictRecord.baseEtag.isEmpty()) {
            headers[QByteArrayLiteral("TB-ConflictBaseEtag")] = conflictRecord.baseEtag;
        }
    }
    return headers;
}

// False means the upload has been ended and the caller must stop. Once _finished is set, a removed
// or changed file no longer ends it: the method returns true and merely asks for another run to
// pick up the change.
bool PropagateUploadFileCommon::checkLocalFileAfterRequest()
{
    const QString fullFilePath = propagator()->fullLocalPath(_item->_file);
    if (!FileSystem::fileExists(fullFilePath)) {
        if (!_finished) {
            abortUploadWithError(SyncFileItem::SoftError, tr("The local file was removed during sync."));
            return false;
        }
        propagator()->_needsAnotherSync = true;
    }
    if (!FileSystem::verifyFileUnchanged(fullFilePath, _item->_size, _item->_modtime)) {
        propagator()->_needsAnotherSync = true;
        distrustSentData();
        if (!_finished) {
            abortUploadWithError(
                SyncFileItem::SoftError, tr("Local file changed during sync."), ErrorCategory::LocalFileChanging);
            return false;
        }
    }
    return true;
}

// True means the reply has been dealt with, either as an error or by starting to poll, and the
// caller must not read it as a finished upload. The code, time stamp and request id are stored
// first because the error handling uses the code.
bool PropagateUploadFileCommon::handleFailedOrPolledReply(AbstractNetworkJob *job)
{
    _item->_httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_responseTimeStamp = job->reply()->rawHeader("Date");
    _item->_requestId = job->requestId();
    if (job->reply()->error() != QNetworkReply::NoError) {
        _finished = false;
        // Asked before the general handling: a body that broke off locally also shows as a network
        // error, and would be blamed on the server.
        if (failIfFileEndedEarly(job)) {
            return true;
        }
        commonErrorHandling(job);
        const auto exception = getExceptionFromReply(job->reply());
        _item->_errorExceptionName = QString::fromUtf8(exception.first);
        _item->_errorExceptionMessage = QString::fromUtf8(exception.second);
        return true;
    }
    // With 202 the server has accepted the content but is still working on it, and names the place
    // where the outcome can be asked for.
    if (_item->_httpErrorCode == 202) {
        const QString path = QString::fromUtf8(job->reply()->rawHeader("TB-JobStatus-Location"));
        if (path.isEmpty()) {
            done(SyncFileItem::NormalError, tr("Poll URL missing"), ErrorCategory::Generic);
            return true;
        }
        // All content is sent at this point, so a local change from now on is left to the next run
        // and does not abort this upload.
        _finished = true;
        startPollJob(path);
        return true;
    }
    return false;
}

// Recognises a request whose file yielded fewer bytes than announced. Other kinds of job, or a
// body from another device, give a null cast and return false.
bool PropagateUploadFileCommon::failIfFileEndedEarly(AbstractNetworkJob *job)
{
    auto *put = qobject_cast<PUTFileJob *>(job);
    auto *device = put ? qobject_cast<UploadDevice *>(put->device()) : nullptr;
    if (!device || !device->endedEarly()) {
        return false;
    }
    // Not the server's fault and not lasting: the next run sends the file as it is then.
    propagator()->_needsAnotherSync = true;
    distrustSentData();
    abortUploadWithError(
        SyncFileItem::SoftError, tr("Local file changed during upload."), ErrorCategory::LocalFileChanging);
    return true;
}

// A non-empty environment variable overrides the server's capabilities and version: "0" and
// "false" switch parallel chunks off, any other text switches them on.
bool PropagateUploadFileCommon::parallelChunksAllowed() const
{
    const QByteArray env = qgetenv("TAMBERLY_PARALLEL_CHUNK");
    if (!env.isEmpty()) {
        return env != "false" && env != "0";
    }
    return !propagator()->account()->capabilities().chunkingParallelUploadDisabled() &&
        propagator()->account()->serverVersionInt() >= 0x080003;
}

// Collects what canResume() compares in a later run. The error count starts at zero, so storing
// this record after some progress also makes checkResettingErrors() count afresh.
SyncJournalDb::UploadInfo PropagateUploadFileCommon::makeUploadInfo(int chunk, uint transferId) const
{
    SyncJournalDb::UploadInfo pi;
    pi._valid = true;
    pi._chunk = chunk;
    pi._transferid = transferId;
    pi._modtime = _item->_modtime;
    pi._errorCount = 0;
    pi._contentChecksum = _item->_checksumHeader;
    pi._size = _item->_size;
    if (_haveStatAtChecksum) {
        pi._inode = _statAtChecksum.st_ino;
        pi._ctime = FileSystem::changeTimeOf(_statAtChecksum);
    }
    return pi;
}

// Accepts a stored transfer only if it was made from the very same state of the file. An inode of
// 0 rules it out, which is the mark distrustSentData() leaves.
bool PropagateUploadFileCommon::canResume(const SyncJournalDb::UploadInfo &info) const
{
    // Size and a time in whole seconds survive an edit in place and a save by rename in
    // the same second; the chunks sent before would then be joined to the new file's rest.
    return info._valid && info._transferid != 0 && info._modtime == _item->_modtime && info._size == _item->_size &&
        _haveStatAtChecksum && info._inode != 0 && info._inode == quint64(_statAtChecksum.st_ino) &&
        info._ctime == FileSystem::changeTimeOf(_statAtChecksum);
}

// Makes canResume() refuse the stored transfer. With no valid record, or one already marked, there
// is nothing to write.
void PropagateUploadFileCommon::distrustSentData()
{
    auto info = propagator()->_journal->getUploadInfo(_item->_file);
    if (!info._valid || (info._inode == 0 && info._ctime == 0)) {
        return;
    }
    // The transfer id stays, so that the next attempt removes what was sent.
    qCInfo(lcPropagateUpload) << "Not resuming the upload of" << _item->_file << "after its change";
    info._inode = 0;
    info._ctime = 0;
    propagator()->_journal->setUploadInfo(_item->_file, info);
    // Committed at once, so the mark also holds if the program ends before the next commit.
    propagator()->_journal->commit(QStringLiteral("Upload info"));
}

// Applies to newly created files: their content exists locally, which an online-only pin on the
// path would contradict. Failing to change the pin is merely logged, since the upload itself has
// worked.
void PropagateUploadFileCommon::clearOnlineOnlyPin(TamberlyPropagator *propagator, const SyncFileItem &item)
{
    if (item._instruction != DODAD_INSTRUCTION_NEW && item._instruction != DODAD_INSTRUCTION_TYPE_CHANGE) {
        return;
    }
    auto &vfs = propagator->syncOptions()._vfs;
    const auto pin = vfs->pinState(item._file);
    if (pin && *pin == PinState::OnlineOnly && !vfs->setPinState(item._file, PinState::Unspecified)) {
        qCWarning(lcPropagateUpload) << "Could not set pin state of" << item._file << "to unspecified";
    }
}

// Stores the etag along with the path, so the note identifies one version of the file and not just
// a name.
void PropagateUploadFileCommon::notePlainUpload(TamberlyPropagator *propagator, const SyncFileItem &item)
{
    propagator->_journal->setPlainUpload(item.destination(), item._etag);
}

// Turns a failed reply into a status and a message, then aborts the upload with them.
// _item->_httpErrorCode must be set beforehand, as the branches go by it.
void PropagateUploadFileCommon::commonErrorHandling(AbstractNetworkJob *job)
{
    QByteArray replyContent;
    QString errorString = job->errorStringParsingBody(&replyContent);
    qCDebug(lcPropagateUpload) << replyContent.left(1000);

    if (_item->_httpErrorCode == 412) {
        // The server's version is not the one this change was made from.
        propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
        propagator()->_needsAnotherSync = true;
    }

    checkResettingErrors();

    SyncFileItem::Status status = statusFromNetworkError(
        job->reply()->error(), _item->_httpErrorCode, &propagator()->_needsAnotherSync, replyContent);

    if (_item->_httpErrorCode == 507) {
        const QString path = QFileInfo(_item->_file).path();
        const qint64 quotaGuess = propagator()->_folderQuota.value(path, std::numeric_limits<qint64>::max());
        // The guess is only ever lowered: after a failure at 5000 bytes it is 4999, and a later
        // failure at 8000 leaves it there because 7999 is not below it.
        if (_fileToUpload._size - 1 < quotaGuess) {
            propagator()->_folderQuota[path] = _fileToUpload._size - 1;
        }
        errorString =
            tr("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(_fileToUpload._size));
        emit propagator()->insufficientRemoteStorage();
        // The text and status replace the general ones, so the user reads about the quota rather
        // than a bare server error.
        status = SyncFileItem::DetailError;
    }

    if (_item->_httpErrorCode == 400) {
        const auto exception = AbstractNetworkJob::errorStringParsingBodyException(replyContent);
        if (exception.endsWith(QLatin1String("\\InvalidPath"))) {
            errorString = tr("Unable to upload an item with invalid characters");
            status = SyncFileItem::FileNameInvalidOnServer;
        }
    }

    abortUploadWithError(status, errorString);
}

void PropagateUploadFileCommon::checkResettingErrors()
{
    checkResettingErrors(propagator(), *_item);
}

// Counts errors that may come from a damaged transfer on the server, so that resuming does not
// fail in the same way forever. The count lives in the journal and therefore spans several runs.
void PropagateUploadFileCommon::checkResettingErrors(TamberlyPropagator *propagator, const SyncFileItem &item)
{
    if (item._httpErrorCode == 412 ||
        propagator->account()->capabilities().httpErrorCodesThatResetFailingChunkedUploads().contains(
            item._httpErrorCode)) {
        auto uploadInfo = propagator->_journal->getUploadInfo(item._file);
        uploadInfo._errorCount += 1;
        // The first three errors keep the transfer for resuming; the fourth raises the count to 4
        // and replaces the record with an empty one, so the next attempt starts from the
        // beginning.
        if (uploadInfo._errorCount > 3) {
            qCInfo(lcPropagateUpload) << "Reset transfer of" << item._file << "due to repeated error"
                                      << item._httpErrorCode;
            uploadInfo = SyncJournalDb::UploadInfo();
        } else {
            qCInfo(lcPropagateUpload) << "Error count for maybe-reset error" << item._httpErrorCode << "on file"
                                      << item._file << "is" << uploadInfo._errorCount;
        }
        propagator->_journal->setUploadInfo(item._file, uploadInfo);
        propagator->_journal->commit(QStringLiteral("Upload info"));
    }
}

// Stops the other requests before reporting. After an abort the call does nothing, so replies that
// fail because of it do not replace the first error.
void PropagateUploadFileCommon::abortUploadWithError(
    SyncFileItem::Status status, const QString &error, ErrorCategory category)
{
    if (_aborted) {
        return;
    }
    abort(AbortType::Synchronous);
    done(status, error, category);
}

// Aborts the running requests once; the _aborted flag turns later calls into no-ops. A request
// that spare accepts goes on running. In asynchronous mode abortFinished tells when the aborted
// requests have ended.
void PropagateUploadFileCommon::abortUploadJobs(
    PropagatorJob::AbortType abortType, const std::function<bool(AbstractNetworkJob *)> &spare)
{
    if (_aborted) {
        return;
    }
    _aborted = true;
    // Shared because the handlers below run after this function may have returned.
    auto runningCount = std::make_shared<int>(0);
    // Iterates over a copy, since aborting can lead to slots that take entries out of _jobs.
    const auto jobs = _jobs;
    for (auto *job : jobs) {
        auto reply = job->reply();
        if (!reply || !reply->isRunning()) {
            continue;
        }
        ++*runningCount;
        // A spared request is counted but gets no handler, so the count stays above zero and
        // abortFinished is not emitted from here.
        if (spare && spare(job)) {
            continue;
        }
        // Connected before the abort() below, because aborting is what makes the reply emit
        // finished.
        if (abortType == AbortType::Asynchronous) {
            connect(reply, &QNetworkReply::finished, this, [this, runningCount] {
                if (--*runningCount == 0) {
                    emit abortFinished();
                }
            });
        }
        reply->abort();
    }
    if (*runningCount == 0 && abortType == AbortType::Asynchronous) {
        emit abortFinished();
    }
}

// Writes the poll address to the journal and commits it before the first poll goes out, so an
// interruption leaves on record that the server still owes an answer for this file.
void PropagateUploadFileCommon::startPollJob(const QString &path)
{
    auto job =
        new PollJob(propagator()->account(), path, _item, propagator()->_journal, propagator()->localPath(), this);
    connect(job, &PollJob::finishedSignal, this, &PropagateUploadFileCommon::slotPollFinished);
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    info._url = path;
    info._modtime = _item->_modtime;
    info._fileSize = _item->_size;
    propagator()->_journal->setPollInfo(info);
    propagator()->_journal->commit(QStringLiteral("add poll info"));
    addToActiveJobList();
    job->start();
}

// The poll job has written its outcome into the item. A success continues in finalize() like an
// upload answered directly; anything else ends the item with that status.
void PropagateUploadFileCommon::slotPollFinished()
{
    auto *job = qobject_cast<PollJob *>(sender());
    ASSERT(job);
    removeFromActiveJobList();
    if (_item->_status != SyncFileItem::Success) {
        // done() records the status again; keep what the poll wrote.
        const auto status = _item->_status;
        _finished = true;
        done(status, _item->_errorString, ErrorCategory::Generic);
        return;
    }
    finalize();
}

// Compares addresses without using the object, which is already being destroyed when the signal
// arrives. A second call for the same job finds no entry and changes nothing.
void PropagateUploadFileCommon::slotJobDestroyed(QObject *job)
{
    _jobs.erase(std::remove(_jobs.begin(), _jobs.end(), job), _jobs.end());
}

// Runs once the server has the file, and up to twice: for a folder listed empty, the first pass
// asks whether it is still plain, and the answer calls this method again with _landing set. The
// rest checks the local file, writes the record and clears the resume data.
void PropagateUploadFileCommon::finalize()
{
    if (!_uploadingEncrypted && _item->_parentListedEmpty && !_landing) {
        // The folder was listed empty: it may have been encrypted while the file was on its
        // way, and the file then lies in it in the clear.
        if (_aborted) {
            // Without an answer the file may lie in an encrypted folder in the clear. Recording
            // that as unknown makes the item end as a soft error further down instead of a
            // success.
            _landing = Landing::Unknown;
            _landingError = tr("The sync was stopped before the folder of %1 was looked at after it was sent")
                                .arg(QDir::toNativeSeparators(_item->_file));
        } else {
            addToActiveJobList();
            // The predicate looks at _aborted alone, since the transfer is complete here and
            // _finished no longer tells whether the answer is wanted.
            askParentAfterPlainWrite(
                parentFolder(), [this] { return !_aborted; },
                [this](Landing landing, const QString &error) {
                    removeFromActiveJobList();
                    _landing = landing;
                    _landingError =
                        landing == Landing::InEncryptedFolder ? landedInEncryptedFolderText(parentFolder()) : error;
                    finalize();
                });
            return;
        }
    }
    if (_landing && *_landing != Landing::InPlainFolder && parentFolder().isEmpty()) {
        // Directly in the sync root: no record. The folder is not synced while it is
        // encrypted, and should it be plain again, the file meets its copy there as new; the
        // journal's note tells the runs that refuse the root which file lies in it.
        propagator()->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
        propagator()->_journal->commit(QStringLiteral("upload into an encrypted root"));
        done(*_landing == Landing::InEncryptedFolder ? SyncFileItem::NormalError : SyncFileItem::SoftError,
            _landingError, *_landing == Landing::Unknown ? ErrorCategory::Network : ErrorCategory::Generic);
        return;
    }
    // Told before the checks below, which can still end the item with an error: the helper then
    // knows at the unlock that the content is already on the server.
    if (_uploadingEncrypted && _uploadEncryptedHelper)
        _uploadEncryptedHelper->setContentStored();
    // The server has the file; record only what was really sent.
    if (!checkFileUnchangedSinceChecksum()) {
        propagator()->_needsAnotherSync = true;
        distrustSentData();
        done(SyncFileItem::SoftError, tr("Local file changed during sync."), ErrorCategory::LocalFileChanging);
        return;
    }

    // Keeps an existing guess in step with the space just used: 4999 minus a file of 1000 bytes
    // leaves 3999. Without a guess none is invented.
    const QString folder = QFileInfo(_item->_file).path();
    if (propagator()->_folderQuota.contains(folder)) {
        propagator()->_folderQuota[folder] -= _fileToUpload._size;
    }

    // False means that the call has already ended the item, so nothing more may be done with it
    // here.
    if (!updateMetadataOrEnd(*_item, Vfs::DatabaseMetadata)) {
        return;
    }
    if (_uploadingEncrypted && _uploadEncryptedHelper)
        _uploadEncryptedHelper->holdRecordUntilUnlocked();

    clearOnlineOnlyPin(propagator(), *_item);
    if (!_uploadingEncrypted)
        notePlainUpload(propagator(), *_item);

    // The whole file has arrived, so the stored transfer is cleared; a later change must not try
    // to resume it.
    propagator()->_journal->setUploadInfo(_item->_file, SyncJournalDb::UploadInfo());
    propagator()->_journal->commit(QStringLiteral("upload file start"));
    if (_landing && *_landing != Landing::InPlainFolder) {
        // Recorded as this client's plain upload: the next run finds it in the encrypted
        // folder, and stores it encrypted or tells the user.
        done(SyncFileItem::SoftError, _landingError,
            *_landing == Landing::Unknown ? ErrorCategory::Network : ErrorCategory::Generic);
        return;
    }
    done(SyncFileItem::Success, QString(), ErrorCategory::None);
}

// Allows three minutes per 10^9 bytes, at most thirty: 2 * 10^9 bytes give 360000 ms, or six
// minutes, and from 10^10 bytes on the cap applies. The timeout is only raised, so small requests
// keep the one they have.
void PropagateUploadFileCommon::extendTimeoutForSize(AbstractNetworkJob *job, qint64 size)
{
    const qint64 timeout = qMin<qint64>(std::llround(3 * 60 * 1000.0 * size / 1e9), 30 * 60 * 1000);
    if (timeout > job->timeoutMsec()) {
        job->setTimeout(timeout);
    }
}

} // namespace TBK
