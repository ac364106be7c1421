/*
 * Rewrites the metadata of end-to-end encrypted folders on the server and copies the resulting
 * encryption status into the sync item. The single-folder job runs as a chain of signals: journal
 * lookup, fetch, adjustment in memory, upload, then end(); when nothing is uploaded it leaves
 * through unlockFolder() instead. The migration job hands its work to one child job and translates
 * that job's result code. Both share a base that starts them on their first scheduling call, and
 * both report through the item and finishJob(). Later steps use the handler created in start(), so
 * it must live as long as the chain.
 */
#include "propagation/encrypted/updatee2eefoldermetadatajob.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "account/clientstatusreportingcommon.h"
#include "encryption/clientsideencryption.h"
#include "encryption/foldermetadata.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "propagation/tamberlypropagator.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcUpdateFileDropMetadataJob, "pellaris.sync.propagator.updatee2eefoldermetadatajob", QtInfoMsg)

UpdateE2eeFolderMetadataJob::UpdateE2eeFolderMetadataJob(
    TamberlyPropagator *propagator, const SyncFileItemPtr &item, const QString &encryptedRemotePath)
    : E2eeMetadataPropagatorJob(propagator)
    , _item(item)
    , _encryptedRemotePath(Utility::noLeadingSlashPath(propagator->fullRemotePath(encryptedRemotePath)))
{ }

UpdateE2eeFolderMetadataJob::~UpdateE2eeFolderMetadataJob() = default;

// Starts the job on the first call and returns true then and while it runs; it returns false only
// when the job was already Finished on entry.
bool E2eeMetadataPropagatorJob::scheduleSelfOrChild()
{
    if (state() == Finished)
        return false;
    if (state() == NotYetStarted) {
        // Running is set before start(), because start() can reach finishJob() before it returns,
        // for example when the journal has no root record. Setting it afterwards would overwrite
        // the state that ending left behind.
        setState(Running);
        start();
    }
    return true;
}

// Single exit of the folder job: it writes the status into the item first, so whoever reacts to
// finishJob() finds the item up to date.
void UpdateE2eeFolderMetadataJob::end(SyncFileItem::Status status)
{
    // A later outcome is dropped once the job is Finished, so the item keeps the status that was
    // reported first.
    if (state() == Finished)
        return;
    _item->_status = status;
    finishJob(status);
}

// Finds the top encrypted folder that this folder belongs to, then fetches the metadata. The rest
// happens in slotFetchMetadataJobFinished().
void UpdateE2eeFolderMetadataJob::start()
{
    qCDebug(lcUpdateFileDropMetadataJob) << "Folder is encrypted, let's fetch metadata.";
    SyncJournalFileRecord rec;
    const QString relative =
        Utility::fullRemotePathToRemoteSyncRootRelative(_encryptedRemotePath, propagator()->remotePath());
    // A successful lookup is not enough, the record must be valid too, because its path is passed
    // to the handler below. No handler exists yet at this point, so unlockFolder() has nothing to
    // unlock and ends the job at once with FatalError.
    if (!propagator()->_journal->getRootE2eFolderRecord(relative, &rec) || !rec.isValid()) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(
        propagator()->account(), _encryptedRemotePath, propagator()->remotePath(), propagator()->_journal, rec.path());
    // Connected before the fetch is started, so that its answer cannot be missed.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &UpdateE2eeFolderMetadataJob::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

// Takes the fetched metadata, lets it adjust itself and uploads it if that changed something or
// the format needs an update.
void UpdateE2eeFolderMetadataJob::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    // Ends directly rather than through unlockFolder(), which would replace the message received
    // here with its general text.
    if (statusCode != 200) {
        qCDebug(lcUpdateFileDropMetadataJob) << "Error Getting the encrypted metadata.";
        _item->_errorString = message;
        end(SyncFileItem::FatalError);
        return;
    }
    SyncJournalFileRecord rec;
    const QString relative =
        Utility::fullRemotePathToRemoteSyncRootRelative(_encryptedRemotePath, propagator()->remotePath());
    // The journal is asked again after the wait for the reply. Only the presence of a valid record
    // counts here; its path is not read.
    if (!propagator()->_journal->getRootE2eFolderRecord(relative, &rec) || !rec.isValid()) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    // The order matters: the pointer and validity are tested first, and moveFromFileDropToFiles()
    // does its work as part of the condition. If it returns true, the update check is skipped,
    // since an upload is due anyway.
    if (metadata && metadata->isValid() &&
        (metadata->moveFromFileDropToFiles() || metadata->encryptedMetadataNeedUpdate())) {
        // Emitted after the adjustment and before the upload, so receivers see the new content
        // while it is not yet on the server. They get a raw pointer, whereas this function holds
        // the shared one.
        emit fileDropMetadataParsedAndAdjusted(metadata.data());
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
            &UpdateE2eeFolderMetadataJob::slotUpdateMetadataFinished);
        // With DoNotKeepLock the handler releases the folder itself, which is why the upload's
        // slot calls end() and not unlockFolder().
        _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::DoNotKeepLock);
        return;
    }
    unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
}

// Ends the job after the upload. Success and failure differ in the item's status and error text,
// but both request a new discovery of the path.
void UpdateE2eeFolderMetadataJob::slotUpdateMetadataFinished(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        _item->_errorString = message;
        qCDebug(lcUpdateFileDropMetadataJob)
            << "Update metadata error for folder" << _encryptedFolderMetadataHandler->folderId() << "with error"
            << statusCode << message;
    } else {
        qCDebug(lcUpdateFileDropMetadataJob) << "Uploading of the metadata success, Encrypting the file";
        // No unlock completion follows (the handler unlocked already): the record would keep the old status.
        const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
        if (metadata && metadata->isValid()) {
            _item->_e2eEncryptionStatus = metadata->encryptedMetadataEncryptionStatus();
            _item->_e2eEncryptionStatusRemote = metadata->encryptedMetadataEncryptionStatus();
        }
    }
    // Done for a failed upload as well: the path is discovered again and another sync is
    // requested. Both are set before end(), which hands the result on.
    propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
    propagator()->_needsAnotherSync = true;
    end(statusCode == 200 ? SyncFileItem::Success : SyncFileItem::FatalError);
}

// Releases the folder if it is locked and ends the job. There are three ways through: an unlock
// already running is left to finish, a missing handler or unlocked folder ends the job
// immediately, and a locked folder ends it in the callback once the server has answered.
void UpdateE2eeFolderMetadataJob::unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result)
{
    // Returning here also keeps the callback below from being connected a second time for the same
    // unlock.
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isUnlockRunning()) {
        qCWarning(lcUpdateFileDropMetadataJob) << "Double-call to unlockFolder.";
        return;
    }
    const bool success = result == EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success;
    // Set before the paths split, so it holds for the immediate end too. The callback may replace
    // it with a more specific text.
    if (!success)
        _item->_errorString = tr("Failed to update folder metadata.");
    if (!_encryptedFolderMetadataHandler || !_encryptedFolderMetadataHandler->isFolderLocked()) {
        const auto metadata = _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata()
                                                              : QSharedPointer<FolderMetadata>();
        if (success && metadata) {
            _item->_e2eEncryptionStatus = metadata->encryptedMetadataEncryptionStatus();
            if (_item->isEncrypted()) {
                _item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
                    propagator()->account()->capabilities().clientSideEncryptionVersion());
            }
        }
        end(success ? SyncFileItem::Success : SyncFileItem::FatalError);
        return;
    }
    qCDebug(lcUpdateFileDropMetadataJob) << "Calling Unlock";
    // The handler is the context object as well as the sender, so the connection goes away with
    // it. As this job owns the handler, the captured this is not used after the job's members are
    // destroyed.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked,
        _encryptedFolderMetadataHandler.get(), [this](const QByteArray &folderId, int httpStatus) {
            if (httpStatus != 200) {
                qCWarning(lcUpdateFileDropMetadataJob) << "Unlock Error" << folderId << httpStatus;
                propagator()->account()->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
                _item->_errorString = tr("Failed to unlock encrypted folder.");
                end(SyncFileItem::FatalError);
                return;
            }
            qCDebug(lcUpdateFileDropMetadataJob) << "Successfully Unlocked";
            const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
            // The status values below are read from the metadata, so an unlock that succeeded
            // still ends in FatalError without a valid document.
            if (!metadata || !metadata->isValid()) {
                qCWarning(lcUpdateFileDropMetadataJob) << "Failed to finalize item. Invalid metadata.";
                _item->_errorString = tr("Failed to finalize item.");
                end(SyncFileItem::FatalError);
                return;
            }
            _item->_e2eEncryptionStatus = metadata->encryptedMetadataEncryptionStatus();
            _item->_e2eEncryptionStatusRemote = metadata->encryptedMetadataEncryptionStatus();
            end(SyncFileItem::Success);
        });
    _encryptedFolderMetadataHandler->unlockFolder(result);
}

// ---------------------------------------------------------------------------------------

UpdateMigratedE2eeMetadataJob::UpdateMigratedE2eeMetadataJob(TamberlyPropagator *propagator,
    const SyncFileItemPtr &syncFileItem, const QString &fullRemotePath, const QString &folderRemotePath)
    : E2eeMetadataPropagatorJob(propagator)
    , _item(syncFileItem)
    , _fullRemotePath(fullRemotePath)
    , _folderRemotePath(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(folderRemotePath)))
{ }

// Must be called before start(), which passes the collected items on and empties the table. A
// second item for the same path replaces the first.
void UpdateMigratedE2eeMetadataJob::addSubJobItem(const QString &encryptedPath, const SyncFileItemPtr &syncFileItem)
{
    _subJobItems.insert(encryptedPath, syncFileItem);
}

// Runs the users job as a child of this one and ends when it reports its result.
void UpdateMigratedE2eeMetadataJob::start()
{
    const auto account = propagator()->account();
    auto *job = new UpdateE2eeFolderUsersMetadataJob(account, propagator()->_journal, _folderRemotePath,
        UpdateE2eeFolderUsersMetadataJob::AddFolderUser, _fullRemotePath, account->davUser(),
        account->e2e()->certificate, this);
    // The users job finds its sub-job items by the sub-jobs' full server paths.
    QHash<QString, SyncFileItemPtr> items;
    // The keys collected so far are relative to the sync root, so each is converted with the users
    // job's own subJobKey(). With unconverted keys its lookups would not match.
    for (auto it = _subJobItems.cbegin(); it != _subJobItems.cend(); ++it)
        items.insert(UpdateE2eeFolderUsersMetadataJob::subJobKey(_folderRemotePath, it.key()), it.value());
    job->setSubJobSyncItems(items);
    _subJobItems.clear();
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this, [this, job](int code, const QString &message) {
        // Any code other than 200 becomes NormalError, unlike in the folder job above, where
        // failures are FatalError. The item is filled in before finishJob() in both branches.
        if (code == 200) {
            _item->_e2eEncryptionStatus = job->encryptionStatus();
            _item->_e2eEncryptionStatusRemote = job->encryptionStatus();
            _item->_status = SyncFileItem::Success;
            finishJob(SyncFileItem::Success);
        } else {
            _item->_errorString = message;
            _item->_status = SyncFileItem::NormalError;
            finishJob(SyncFileItem::NormalError);
        }
    });
    job->start(false);
}

} // namespace TBK
