/*
 * Deletes encrypted items on the server and keeps the folder's metadata, its lock and the local
 * journal in step. The usual path is to fetch the metadata, take the entries out, upload it with
 * the lock kept, send the DELETE requests and unlock. One subclass does this for a single item;
 * the other empties a whole encrypted folder, then clears its encryption flag and deletes the
 * folder itself. Both share the metadata handler, which holds the lock state, and _isTaskFailed,
 * which decides the result once an unlock has ended.
 */
#include "propagation/encrypted/basepropagateremotedeleteencrypted.h"

#include "account/account.h"
#include "encryption/clientsideencryptionjobs.h"
#include "encryption/foldermetadata.h"
#include "networkjobs/deletejob.h"
#include "propagation/tamberlypropagator.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QFileInfo>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcBasePropagateRemoteDeleteEncrypted, "pellaris.sync.propagator.remove.encrypted")
Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncryptedRootFolder, "pellaris.sync.propagator.remove.encrypted.rootfolder")

BasePropagateRemoteDeleteEncrypted::BasePropagateRemoteDeleteEncrypted(
    TamberlyPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
{ }

BasePropagateRemoteDeleteEncrypted::~BasePropagateRemoteDeleteEncrypted() = default;

// Lets one finished() through and drops later ones. Some paths get here twice: when an unlock
// fails, the base slot may already report the failure through taskFailed() before the subclass
// slot calls this again.
void BasePropagateRemoteDeleteEncrypted::emitFinished(bool success)
{
    if (_finishedEmitted)
        return;
    _finishedEmitted = true;
    emit finished(success);
}

QString BasePropagateRemoteDeleteEncrypted::wrongHttpCodeText(int status, const QString &reason)
{
    return tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".").arg(status).arg(reason);
}

// Looks up the journal record that the handler needs besides the path, then starts the fetch. A
// failed lookup or an invalid record ends the task before a request is sent; no handler has been
// created by then, so there is nothing to unlock. The answer arrives in the subclass's
// slotFetchMetadataJobFinished().
void BasePropagateRemoteDeleteEncrypted::fetchMetadataForPath(const QString &path)
{
    qCDebug(lcBasePropagateRemoteDeleteEncrypted) << "Folder is encrypted, let's fetch its metadata.";
    SyncJournalFileRecord rec;
    if (!_propagator || !_propagator->_journal->getRootE2eFolderRecord(Utility::noLeadingSlashPath(path), &rec) ||
        !rec.isValid()) {
        taskFailed();
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_propagator->account(),
        _propagator->fullRemotePath(path), _propagator->remotePath(), _propagator->_journal, rec.path());
    // Both signals are connected before the fetch starts, so its result cannot be missed. The
    // upload signal is used later, when a subclass calls uploadMetadata() on this same handler.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &BasePropagateRemoteDeleteEncrypted::slotFetchMetadataJobFinished);
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &BasePropagateRemoteDeleteEncrypted::slotUpdateMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

// May return null, either because no handler was created or because the handler has no metadata.
// Callers have to test for null and then for isValid() before they change anything.
QSharedPointer<FolderMetadata> BasePropagateRemoteDeleteEncrypted::folderMetadata() const
{
    const auto metadata = _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata()
                                                          : QSharedPointer<FolderMetadata>();
    if (!metadata)
        qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "Metadata is null!";
    return metadata;
}

QByteArray BasePropagateRemoteDeleteEncrypted::folderToken() const
{
    return _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderToken() : QByteArray();
}

// Needs the handler that fetchMetadataForPath() creates, so call it only after a fetch has
// finished. The result goes to slotUpdateMetadataJobFinished().
void BasePropagateRemoteDeleteEncrypted::uploadMetadata(EncryptedFolderMetadataHandler::UploadMode uploadMode)
{
    _encryptedFolderMetadataHandler->uploadMetadata(uploadMode);
}

// Sends the DELETE that the sequence has been leading up to: for the single item its encrypted
// name, for the root folder its plain path. The reply is handled in
// slotDeleteRemoteItemFinished().
void BasePropagateRemoteDeleteEncrypted::deleteRemoteItem(const QString &filename)
{
    qCInfo(lcBasePropagateRemoteDeleteEncrypted) << "Deleting nested encrypted item" << filename;
    if (!_propagator) {
        taskFailed();
        return;
    }
    auto *job = new DeleteJob(_propagator->account(), _propagator->fullRemotePath(filename), this);
    // The token goes along only when valid metadata was fetched. After a 404 on the metadata, or
    // for a folder without children, the request is sent without one. The handler is asked
    // directly because folderMetadata() would log a warning for what is a normal case here.
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->folderMetadata() &&
        _encryptedFolderMetadataHandler->folderMetadata()->isValid()) {
        job->setFolderToken(_encryptedFolderMetadataHandler->folderToken());
    }
    connect(job, &DeleteJob::finishedSignal, this, &BasePropagateRemoteDeleteEncrypted::slotDeleteRemoteItemFinished);
    job->start();
}

void BasePropagateRemoteDeleteEncrypted::slotDeleteRemoteItemFinished()
{
    auto *deleteJob = qobject_cast<DeleteJob *>(sender());
    if (!deleteJob || !deleteJob->reply()) {
        qCCritical(lcBasePropagateRemoteDeleteEncrypted) << "Sender is not a DeleteJob instance.";
        taskFailed();
        return;
    }
    const auto err = deleteJob->reply()->error();
    _item->_httpErrorCode = deleteJob->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_responseTimeStamp = deleteJob->responseTimestamp();
    _item->_requestId = deleteJob->requestId();
    // An item already gone from the server counts as deleted. A 404 arrives as
    // ContentNotFoundError, passes this test and the status test below, and the journal record is
    // removed. A 200 brings no network error but still fails below, because only 204 and 404 are
    // accepted.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        recordFirstErrorText(deleteJob->errorString());
        recordFirstNetworkError(err);
        taskFailed();
        return;
    }
    if (_item->_httpErrorCode != 204 && _item->_httpErrorCode != 404) {
        recordFirstErrorText(wrongHttpCodeText(_item->_httpErrorCode,
            deleteJob->reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        taskFailed();
        return;
    }
    // The record is removed only after the server has confirmed the deletion. If the journal
    // cannot remove it, that is logged and the task still ends as a success, since the remote item
    // is gone.
    if (_propagator) {
        if (!_propagator->_journal->deleteFileRecord(_item->_originalFile, _item->isDirectory()))
            qCWarning(lcBasePropagateRemoteDeleteEncrypted)
                << "Failed to delete file record from local DB" << _item->_originalFile;
        _propagator->_journal->commit(QStringLiteral("Remote Remove"));
    }
    // With the lock held, the result is reported after the unlock reply. With no lock,
    // unlockFolder() emits finished() at once.
    unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

// Does only the part common to both subclasses. On 200 it emits nothing: the subclass versions
// call this first and then choose between finishing and going on to the next step.
void BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(const QByteArray &folderId, int statusCode)
{
    if (statusCode == 200) {
        qCDebug(lcBasePropagateRemoteDeleteEncrypted) << "Folder id" << folderId << "successfully unlocked";
        return;
    }
    // A failed unlock turns the task into a failure even if the DELETE succeeded, and its text
    // replaces an error recorded earlier.
    _item->_httpErrorCode = statusCode;
    _errorString = QLatin1Char('"') +
        tr("%1 Failed to unlock encrypted folder %2").arg(statusCode).arg(QString::fromUtf8(folderId)) +
        QLatin1String("\".");
    _item->_errorString = _errorString;
    taskFailed();
}

// Common exit for errors. A lock still held is released first, and finished(false) then waits for
// the unlock reply; without a lock it is emitted here. Callers should record their error text
// beforehand, because finished() may be emitted before this returns.
void BasePropagateRemoteDeleteEncrypted::taskFailed()
{
    qCDebug(lcBasePropagateRemoteDeleteEncrypted) << "Task failed for job" << sender();
    // Set before the unlock, because the unlock slots read it. If a DELETE fails while the lock is
    // held, the folder is unlocked with Failure, the server answers 200, and the flag still makes
    // the result false.
    _isTaskFailed = true;
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked() &&
        !_encryptedFolderMetadataHandler->isUnlockRunning()) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isUnlockRunning())
        return; // the unlock under way ends the sequence
    emitFinished(false);
}

// Releases the lock if one is held, otherwise ends the sequence with the result so far. The reply
// comes back through slotFolderUnLockFinished().
void BasePropagateRemoteDeleteEncrypted::unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result)
{
    if (!_encryptedFolderMetadataHandler)
        qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "Null _encryptedFolderMetadataHandler";
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked()) {
        qCDebug(lcBasePropagateRemoteDeleteEncrypted)
            << "Unlocking folder" << _encryptedFolderMetadataHandler->folderId();
        // The connection is unique because this can run more than once on the same handler; a
        // second connection would run the slot twice for one reply.
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
            &BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished, Qt::UniqueConnection);
        _encryptedFolderMetadataHandler->unlockFolder(result);
        return;
    }
    emitFinished(!_isTaskFailed);
}

// Keeps the first error and ignores later ones. The nested deletes run side by side, so several
// can fail, and the first failure is the one to report.
void BasePropagateRemoteDeleteEncrypted::recordFirstNetworkError(int error)
{
    if (_networkError == QNetworkReply::NoError)
        _networkError = error;
}

void BasePropagateRemoteDeleteEncrypted::recordFirstErrorText(const QString &text)
{
    if (_errorString.isEmpty())
        _errorString = text;
}

// ---------------------------------------------------------------------------------------

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(
    TamberlyPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : BasePropagateRemoteDeleteEncrypted(propagator, std::move(item), parent)
{ }

void PropagateRemoteDeleteEncrypted::start()
{
    // The metadata belongs to the containing folder, so the last path segment is cut off:
    // "docs/7f3a" leads to a fetch for "docs".
    fetchMetadataForPath(QFileInfo(_item->_encryptedFileName).path());
}

void PropagateRemoteDeleteEncrypted::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    Q_UNUSED(message);
    // With no metadata there is no entry to take out, so the item is deleted directly and without
    // a folder token.
    if (statusCode == 404) {
        qCDebug(lcBasePropagateRemoteDeleteEncrypted)
            << "Metadata not found, but let's proceed with removing the file anyway.";
        deleteRemoteItem(_item->_encryptedFileName);
        return;
    }
    const auto metadata = folderMetadata();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        taskFailed();
        return;
    }
    qCDebug(lcBasePropagateRemoteDeleteEncrypted) << "Metadata Received, preparing it for removal of the file";
    // The entry is found by the item's random server name: the one thing both sides agree on.
    const QString wanted = _item->_encryptedFileName.section(QLatin1Char('/'), -1);
    // With "docs/7f3a" the entry sought is "7f3a". The loop returns straight after the removal, so
    // at most one entry goes, and the DELETE waits until slotUpdateMetadataJobFinished() sees the
    // upload succeed.
    const auto files = metadata->files();
    for (const auto &file : files) {
        if (file.encryptedFilename == wanted) {
            metadata->removeEncryptedFile(file);
            qCDebug(lcBasePropagateRemoteDeleteEncrypted) << "Metadata updated, sending to the server.";
            uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
            return;
        }
    }
    // No entry matched, so the metadata needs no upload and only the item on the server is left to
    // remove.
    deleteRemoteItem(_item->_encryptedFileName);
}

void PropagateRemoteDeleteEncrypted::slotUpdateMetadataJobFinished(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        // Without the lock the DELETE would be refused anyway; with it, the entry
        // would point at nothing. Report and let the next run try again.
        qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "Metadata upload failed" << statusCode << message;
        recordFirstErrorText(tr("Failed to update folder metadata."));
        taskFailed();
        return;
    }
    deleteRemoteItem(_item->_encryptedFileName);
}

// For a single item the unlock is the last step, so the result is reported here. After a failed
// unlock the base version has already set _isTaskFailed.
void PropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(const QByteArray &folderId, int statusCode)
{
    BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(folderId, statusCode);
    emitFinished(!_isTaskFailed);
}

// ---------------------------------------------------------------------------------------

PropagateRemoteDeleteEncryptedRootFolder::PropagateRemoteDeleteEncryptedRootFolder(
    TamberlyPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : BasePropagateRemoteDeleteEncrypted(propagator, std::move(item), parent)
{ }

// Collects the folder's children from the journal, keyed by their server names, before any request
// goes out. The return inside the callback leaves only that call, so the failure is carried out in
// _isTaskFailed and tested after the listing.
void PropagateRemoteDeleteEncryptedRootFolder::start()
{
    const bool listFilesResult =
        _propagator->_journal->listFilesInPath(_item->_file.toUtf8(), [this](const SyncJournalFileRecord &record) {
            const QString mangled = QString::fromUtf8(record._e2eMangledName);
            // A child without a server name would make the DELETE address something else.
            if (mangled.isEmpty()) {
                qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Child without server name" << record.path();
                _item->_errorString.clear();
                _isTaskFailed = true;
                return;
            }
            _nestedItems[mangled] = record;
        });
    // Nothing has been fetched or locked yet, so finished() can be emitted directly. One child
    // without a server name stops the whole task before anything is deleted.
    if (_isTaskFailed) {
        recordFirstErrorText(tr("A child of the encrypted folder has no server name; it was left in place."));
        emitFinished(false);
        return;
    }
    // Without children there are no entries to take out of the metadata and no nested deletes to
    // wait for, so the sequence skips to its last two steps.
    if (!listFilesResult || _nestedItems.isEmpty()) {
        dropEncryptionFlagThenDelete();
        return;
    }
    fetchMetadataForPath(_item->_file);
}

void PropagateRemoteDeleteEncryptedRootFolder::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    Q_UNUSED(message);
    if (statusCode == 404) {
        qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder)
            << "There is no metadata for this folder. Just remove it's nested items.";
        deleteNestedRemoteItems();
        return;
    }
    const auto metadata = folderMetadata();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        taskFailed();
        return;
    }
    qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder)
        << "It's a root encrypted folder. Let's remove nested items first.";
    // All entries go in a single upload, ahead of the deletes. If that upload fails, no child has
    // been deleted yet.
    metadata->removeAllEncryptedFiles();
    qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder) << "Metadata updated, sending to the server.";
    uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void PropagateRemoteDeleteEncryptedRootFolder::slotUpdateMetadataJobFinished(int statusCode, const QString &message)
{
    Q_UNUSED(message);
    if (statusCode != 200) {
        taskFailed();
        return;
    }
    deleteNestedRemoteItems();
}

// Starts the deletes for all children without waiting for replies. The keys are a separate list,
// because _nestedItems shrinks as the replies come in.
void PropagateRemoteDeleteEncryptedRootFolder::deleteNestedRemoteItems()
{
    const auto keys = _nestedItems.keys();
    for (const auto &key : keys)
        deleteNestedRemoteItem(key);
}

void PropagateRemoteDeleteEncryptedRootFolder::deleteNestedRemoteItem(const QString &mangledName)
{
    qCInfo(lcPropagateRemoteDeleteEncryptedRootFolder) << "Deleting nested encrypted remote item" << mangledName;
    auto *job = new DeleteJob(_propagator->account(), _propagator->fullRemotePath(mangledName), this);
    job->setFolderToken(folderToken());
    // The name travels with the job so that the reply slot can find the matching entry in
    // _nestedItems.
    job->setProperty("encryptedFileName", mangledName);
    connect(job, &DeleteJob::finishedSignal, this,
        &PropagateRemoteDeleteEncryptedRootFolder::slotDeleteNestedRemoteItemFinished);
    job->start();
}

void PropagateRemoteDeleteEncryptedRootFolder::slotDeleteNestedRemoteItemFinished()
{
    auto *deleteJob = qobject_cast<DeleteJob *>(sender());
    if (!deleteJob)
        return;
    const QString encryptedFileName = deleteJob->property("encryptedFileName").toString();
    // Taking the entry out also counts down the open requests: with three children, the map
    // becomes empty on the third reply, whatever the order. The entry has to go on failure too, or
    // the end of the sequence would not be reached.
    const SyncJournalFileRecord record = _nestedItems.take(encryptedFileName);
    // A missing reply is treated as an unknown network error. It therefore ends in the first
    // branch below, and the second branch, which reads the reply, runs only when there is one.
    const auto err = deleteJob->reply() ? deleteJob->reply()->error() : QNetworkReply::UnknownNetworkError;
    const int status =
        deleteJob->reply() ? deleteJob->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    _item->_responseTimeStamp = deleteJob->responseTimestamp();
    _item->_requestId = deleteJob->requestId();
    bool ok = true;
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        recordFirstNetworkError(err);
        recordFirstErrorText(deleteJob->errorString());
        qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Delete nested item finished with error" << err << ".";
        ok = false;
    } else if (status != 204 && status != 404) {
        recordFirstErrorText(wrongHttpCodeText(
            status, deleteJob->reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        // Keeps the first unexpected status; later ones are only logged.
        if (_item->_httpErrorCode == 0)
            _item->_httpErrorCode = status;
        qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder)
            << "Delete nested item finished with error" << status << ".";
        ok = false;
    }
    // The child's record goes only with the child itself.
    if (ok && record.isValid() && _propagator) {
        if (!_propagator->_journal->deleteFileRecord(record.path(), record.isDirectory()))
            qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder)
                << "Failed to delete file record from local DB" << record.path();
        _propagator->_journal->commit(QStringLiteral("Remote Remove"));
    }
    if (!ok)
        _isTaskFailed = true;

    // The outcome is decided once the last reply is in. If one of three deletes fails, the other
    // two still finish and lose their journal records, but the folder itself stays on the server
    // and the task fails.
    if (_nestedItems.isEmpty()) {
        if (_isTaskFailed) {
            qCCritical(lcPropagateRemoteDeleteEncryptedRootFolder)
                << "Delete of nested items finished with error"
                << (_networkError != QNetworkReply::NoError ? _networkError : _item->_httpErrorCode)
                << ". Failing the entire sequence.";
            taskFailed();
            return;
        }
        // With a lock held, the folder's own deletion is started from slotFolderUnLockFinished()
        // after the unlock succeeds.
        if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked()) {
            unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
        } else {
            // No metadata was there, so nothing was locked: the folder still has to go.
            dropEncryptionFlagThenDelete();
        }
    }
}

// Here the unlock is not the last step. Only a 200 with no earlier failure goes on to delete the
// folder; a 200 after a failed child, or a failed unlock, ends with finished(false).
void PropagateRemoteDeleteEncryptedRootFolder::slotFolderUnLockFinished(const QByteArray &folderId, int statusCode)
{
    BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(folderId, statusCode);
    if (statusCode == 200 && !_isTaskFailed) {
        dropEncryptionFlagThenDelete();
        return;
    }
    emitFinished(false);
}

// The last two steps for the root folder: clear its encryption flag, then delete it by its plain
// path. The DELETE is sent only from the success callback, so if the flag cannot be cleared, the
// folder stays and the task fails with the server's status and message.
void PropagateRemoteDeleteEncryptedRootFolder::dropEncryptionFlagThenDelete()
{
    if (!_propagator) {
        emitFinished(false);
        return;
    }
    auto *job = new SetEncryptionFlagApiJob(
        _propagator->account(), numericFileId(_item->_fileId), SetEncryptionFlagApiJob::Clear, this);
    connect(
        job, &SetEncryptionFlagApiJob::success, this, [this](const QByteArray &) { deleteRemoteItem(_item->_file); });
    connect(job, &SetEncryptionFlagApiJob::error, this,
        [this](const QByteArray &, int httpReturnCode, const QString &message) {
            _item->_httpErrorCode = httpReturnCode;
            recordFirstErrorText(message);
            taskFailed();
        });
    job->start();
}

} // namespace TBK
