/*
 * Changes the user list of a top encrypted folder and carries the resulting keys down to its
 * nested folders. Adding a user first settles that user's certificate; then the operations share
 * one path: fetch the metadata, change it, upload it and keep the lock. The top job next builds
 * one child job of this same class per directory below it and runs them one after another with its
 * own keys and lock token. Children report back without unlocking; the top job releases the lock,
 * with a rollback after a failure. `_pendingErrorCode` carries that failure across the
 * asynchronous unlock.
 */
#include "encryption/updatee2eefolderusersmetadatajob.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "encryption/clientsideencryption.h"
#include "encryption/foldermetadata.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QLoggingCategory>

namespace TBK {

// The category starts at info level, so the qCDebug() lines below stay silent unless a logging
// rule enables them.
Q_LOGGING_CATEGORY(lcUpdateE2eeFolderUsersMetadataJob, "pellaris.gui.updatee2eefolderusersmetadatajob", QtInfoMsg)

UpdateE2eeFolderUsersMetadataJob::UpdateE2eeFolderUsersMetadataJob(const AccountPtr &account, SyncJournalDb *journalDb,
    const QString &remoteSyncRoot, const Operation operation, const QString &path, const QString &userId,
    const QSslCertificate &certificate, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journalDb(journalDb)
    , _remoteSyncRoot(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(remoteSyncRoot)))
    , _operation(operation)
    , _path(Utility::noLeadingSlashPath(path))
    , _userId(userId)
    , _userCertificate(certificate)
{
    // The handler exists only when the journal knows a top encrypted folder for this path.
    // Otherwise it stays null, start() ends with -1, and the getters below answer with empty or
    // negative values.
    SyncJournalFileRecord rec;
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_path, _remoteSyncRoot);
    if (_journalDb && _journalDb->getRootE2eFolderRecord(relative, &rec) && rec.isValid()) {
        _encryptedFolderMetadataHandler =
            std::make_unique<EncryptedFolderMetadataHandler>(_account, _path, _remoteSyncRoot, _journalDb, rec.path());
    } else {
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Could not get root E2ee folder recort for path" << _path;
    }
}

UpdateE2eeFolderUsersMetadataJob::~UpdateE2eeFolderUsersMetadataJob() = default;

// The same form is used for a child's `_path` and for the keys of `_subJobSyncItems`, so the two
// can be compared as plain strings. A root "Docs" with "x1/y2" gives "Docs/x1/y2"; an empty root
// or "/" gives "x1/y2", without a separator in front.
QString UpdateE2eeFolderUsersMetadataJob::subJobKey(
    const QString &remoteSyncRoot, const QString &encryptedPathBelowRoot)
{
    const QString root = Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(remoteSyncRoot));
    const QString below = Utility::noLeadingSlashPath(encryptedPathBelowRoot);
    return root.isEmpty() || root == QLatin1String("/") ? below : root + QLatin1Char('/') + below;
}

QString UpdateE2eeFolderUsersMetadataJob::errorUpdatingText() const
{
    return tr("Error updating metadata for a folder %1").arg(_path);
}

// Several paths can reach an end, and a later one must not report again. The flag is set before
// the signal goes out, so a receiver that calls back into the job cannot cause a second
// finished().
void UpdateE2eeFolderUsersMetadataJob::finishOnce(int code, const QString &message)
{
    if (_finishedEmitted)
        return;
    _finishedEmitted = true;
    emit finished(code, message);
}

// The keys must be built with subJobKey(). slotSubJobFinished() takes an item out once its folder
// is done, so what is left in the hash has not been updated.
void UpdateE2eeFolderUsersMetadataJob::setSubJobSyncItems(const QHash<QString, SyncFileItemPtr> &subJobSyncItems)
{
    QMutexLocker locker(&_subJobSyncItemsMutex);
    _subJobSyncItems = subJobSyncItems;
}

// This is the token the handler holds. One given through setFolderToken() reaches the handler in
// startUpdate() and does not show here before that.
QByteArray UpdateE2eeFolderUsersMetadataJob::folderToken() const
{
    return _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderToken() : QByteArray();
}

QByteArray UpdateE2eeFolderUsersMetadataJob::folderId() const
{
    return _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderId() : QByteArray();
}

bool UpdateE2eeFolderUsersMetadataJob::isFolderLocked() const
{
    return _encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked();
}

// Reads the state from the metadata the handler holds at this moment. The parent asks a child for
// it after the child's upload and before deleting the child.
EncryptionStatusEnums::ItemEncryptionStatus UpdateE2eeFolderUsersMetadataJob::encryptionStatus() const
{
    const auto metadata = _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata()
                                                          : QSharedPointer<FolderMetadata>();
    if (!metadata || !metadata->isValid()) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "_encryptedFolderMetadataHandler->folderMetadata() is invalid";
        return EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    }
    return metadata->encryptedMetadataEncryptionStatus();
}

// With `keepLock`, a successful job emits finished() while the folder is still locked, and the
// caller must then call unlockFolder(). A failure after the upload step unlocks by itself even
// with `keepLock`.
void UpdateE2eeFolderUsersMetadataJob::start(const bool keepLock)
{
    if (!_encryptedFolderMetadataHandler) {
        finishOnce(-1, errorUpdatingText());
        return;
    }
    // Deletion hangs on the unlock, not on finished(): with `keepLock` on the handler's signal,
    // otherwise on the job's own. Child jobs finish without unlocking, so their parent deletes
    // them.
    _keepLock = keepLock;
    if (keepLock) {
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
            &QObject::deleteLater);
    } else {
        connect(this, &UpdateE2eeFolderUsersMetadataJob::folderUnlocked, this, &QObject::deleteLater);
    }
    switch (_operation) {
    case AddFolderUser:
        // Connected before the certificate is looked for, because the branch with a given
        // certificate emits the signal at once. The lookup order is the given certificate, the
        // keychain, then the server.
        connect(this, &UpdateE2eeFolderUsersMetadataJob::certificateReady, this,
            &UpdateE2eeFolderUsersMetadataJob::slotStartE2eeMetadataJobs);
        if (_userCertificate.isNull()) {
            connect(_account->e2e(), &ClientSideEncryption::certificateFetchedFromKeychain, this,
                &UpdateE2eeFolderUsersMetadataJob::slotCertificateFetchedFromKeychain);
            _account->e2e()->fetchCertificateFromKeyChain(_account, _userId);
        } else {
            emit certificateReady();
        }
        return;
    case RemoveFolderUser:
    case ReEncryptMetadata:
        slotStartE2eeMetadataJobs();
        return;
    }
    // Reached only if `_operation` holds a value outside the enum.
    finishOnce(-1, errorUpdatingText());
}

void UpdateE2eeFolderUsersMetadataJob::slotCertificateFetchedFromKeychain(const QSslCertificate &certificate)
{
    // The sender belongs to the account and is not limited to this job. Without the disconnect, a
    // later keychain fetch on it would enter this slot again and start the work a second time.
    disconnect(_account->e2e(), &ClientSideEncryption::certificateFetchedFromKeychain, this,
        &UpdateE2eeFolderUsersMetadataJob::slotCertificateFetchedFromKeychain);
    if (!certificate.isNull()) {
        _userCertificate = certificate;
        emit certificateReady();
        return;
    }
    // A null certificate means the keychain had none, so the server is asked. Here too the
    // connection is made before the request.
    connect(_account->e2e(), &ClientSideEncryption::certificatesFetchedFromServer, this,
        &UpdateE2eeFolderUsersMetadataJob::slotCertificatesFetchedFromServer);
    _account->e2e()->getUsersPublicKeyFromServer(_account, {_userId});
}

void UpdateE2eeFolderUsersMetadataJob::slotCertificatesFetchedFromServer(const QHash<QString, QSslCertificate> &results)
{
    disconnect(_account->e2e(), &ClientSideEncryption::certificatesFetchedFromServer, this,
        &UpdateE2eeFolderUsersMetadataJob::slotCertificatesFetchedFromServer);
    // value() gives a null certificate when the answer has no entry for the user. It is passed on
    // all the same: slotStartE2eeMetadataJobs() turns it into a 404.
    const QSslCertificate certificate = results.value(_userId);
    _userCertificate = certificate;
    if (certificate.isNull()) {
        emit certificateReady();
        return;
    }
    // Kept in the keychain only once the server's key vouches for it.
    if (!_account->e2e()->isCertificateSignedByServer(certificate.toPem(), _userId)) {
        // A certificate that fails the check is handed on without being stored, and the next slot
        // refuses it with 403. This way the refusals are worded in one place.
        emit certificateReady();
        return;
    }
    // The lambda has to disconnect itself, but the handle exists only after connect() returns. The
    // shared pointer lets the lambda hold the handle before it is filled in.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(_account->e2e(), &ClientSideEncryption::certificateWriteComplete, this,
        [this, connection](const QSslCertificate &) {
            disconnect(*connection);
            emit certificateReady();
        });
    _account->e2e()->writeCertificate(_account, _userId, certificate);
}

// The checks for an added user come before the metadata is fetched, so a refusal here has no
// change to undo and needs no unlock. The other two operations skip them and go straight to the
// journal lookup.
void UpdateE2eeFolderUsersMetadataJob::slotStartE2eeMetadataJobs()
{
    if (_operation == AddFolderUser && _userCertificate.isNull()) {
        finishOnce(404, tr("Could not fetch public key for user %1").arg(_userId));
        return;
    }
    if (_operation == AddFolderUser &&
        !_account->e2e()->isCertificateSignedByServer(_userCertificate.toPem(), _userId)) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob)
            << "The certificate of" << _userId << "is not signed by the server";
        finishOnce(
            403, tr("The certificate of user %1 is not signed by the server; the folder was not shared").arg(_userId));
        return;
    }
    // Sharing with a user keeps the key of the certificate used, so that a folder that
    // later lists them with another key is noticed; a key other than the one known for
    // them is not shared with until the user accepts it.
    if (_operation == AddFolderUser && _userId != _account->davUser()) {
        // The account's own user is exempt from this comparison, though not from the signature
        // check above.
        QString error;
        if (!_account->e2e()->rememberUserCertificate(_account, _userId, _userCertificate.toPem(), &error)) {
            qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Not sharing with" << _userId << ":" << error;
            // Remembering can fail for other reasons than a changed key. Only a changed key is
            // reported for the user to decide on; the share is refused in both cases.
            if (_account->e2e()->checkUserCertificate(_account, _userId, _userCertificate.toPem()) ==
                ClientSideEncryption::UserCertificate::Changed) {
                _account->e2e()->reportChangedUserCertificate(_userId, _userCertificate.toPem(), _path);
            }
            finishOnce(403, error + QLatin1Char(' ') + tr("The folder was not shared with them."));
            return;
        }
    }
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_path, _remoteSyncRoot);
    SyncJournalFileRecord rec;
    // Looked up again although the constructor did so: `_journalDb` is a QPointer and turns null
    // if the journal was destroyed since, and the record may have gone meanwhile.
    if (!_journalDb || !_journalDb->getRootE2eFolderRecord(relative, &rec) || !rec.isValid()) {
        finishOnce(404, tr("Could not find root encrypted folder for folder %1").arg(_path));
        return;
    }
    // For the top folder both paths match, so the root becomes "/" and the keys are normally still
    // empty. For a child at "Docs/x1" the root is "Docs", and the keys are those its parent passed
    // in.
    RootEncryptedFolderInfo info(RootEncryptedFolderInfo::createRootPath(relative, rec.path()),
        _metadataKeyForEncryption, _metadataKeyForDecryption, _keyChecksums);
    info.userCertificates = _rootUserCertificates;
    info.legacyTree = _legacyTree;
    // Children run as `ReEncryptMetadata` with an empty user id, so this exception applies to the
    // top folder's document alone.
    if (_operation == RemoveFolderUser)
        info.userBeingRemoved = _userId;
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &UpdateE2eeFolderUsersMetadataJob::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(info, EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

// No return in this slot unlocks. If a child fails here, the parent holds the lock, and its
// slotSubJobFinished() does the unlock and rollback.
void UpdateE2eeFolderUsersMetadataJob::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Metadata Received, Preparing it for the new file." << message;
    if (statusCode != 200) {
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "fetch metadata finished with error" << statusCode << message;
        // The reason reaches the user who asked for the change (why a removal is refused).
        finishOnce(-1, message.isEmpty() ? errorUpdatingText() : errorUpdatingText() + QLatin1String(": ") + message);
        return;
    }
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        finishOnce(403, tr("Could not add or remove a folder user %1, for folder %2").arg(_userId, _path));
        return;
    }
    startUpdate();
}

// Changes the metadata in memory, then uploads it. For `ReEncryptMetadata` the user list stays as
// it is: the upload itself is the work, since it stores the document with the keys given for the
// fetch.
void UpdateE2eeFolderUsersMetadataJob::startUpdate()
{
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (_operation == RemoveFolderUser) {
        // The new key is wrapped for every remaining user: each must be vouched for.
        const auto users = metadata->folderUsers();
        // This runs before removeUser(), so a refusal leaves the metadata unchanged. The user
        // being removed is skipped, as a bad certificate of theirs must not block their own
        // removal.
        for (const auto &user : users) {
            if (user.userId != _userId &&
                !_account->e2e()->isCertificateSignedByServer(user.certificatePem, user.userId)) {
                qCWarning(lcUpdateE2eeFolderUsersMetadataJob)
                    << "The certificate of" << user.userId << "is not signed by the server";
                finishOnce(403, tr("The certificate of user %1 is not signed by the server").arg(user.userId));
                return;
            }
        }
    }
    const bool result = _operation == AddFolderUser ? metadata->addUser(_userId, _userCertificate)
        : _operation == RemoveFolderUser            ? metadata->removeUser(_userId)
                                                    : true;
    // A refused change ends the job before anything is uploaded.
    if (!result) {
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Could not perform operation" << _operation << "on metadata";
        finishOnce(-1, errorUpdatingText());
        return;
    }
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &UpdateE2eeFolderUsersMetadataJob::slotUpdateMetadataFinished);
    // A child brings its parent's token here and so writes under the parent's lock. The lock is
    // kept after the upload because nested folders still have to follow and a failure there needs
    // a rollback of this document too.
    _encryptedFolderMetadataHandler->setFolderToken(_folderToken);
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

// The point where top job and child part: a child is done after its upload, while the top job goes
// on to the nested folders or, on an error, to the unlock.
void UpdateE2eeFolderUsersMetadataJob::slotUpdateMetadataFinished(int code, const QString &message)
{
    if (code == 200) {
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Uploading of the metadata success.";
        if (_operation == ReEncryptMetadata) {
            finishOnce(200, QString());
            return;
        }
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Trying to schedule more jobs.";
        // scheduleSubJobs() returns nothing; a nonzero `_pendingErrorCode` is the sign that it
        // failed. Going on regardless would start children, or report success, during the
        // rollback.
        scheduleSubJobs();
        if (_pendingErrorCode != 0)
            return; // scheduling failed and is unlocking
        startNextSubJob();
        return;
    }
    qCWarning(lcUpdateE2eeFolderUsersMetadataJob)
        << "Update metadata error for folder" << _encryptedFolderMetadataHandler->folderId() << "with error" << code
        << message;
    // A child passes the code on as it is and leaves the lock alone; its parent turns zero or
    // negative codes into -1.
    if (_operation == ReEncryptMetadata) {
        finishOnce(code, errorUpdatingText() + QLatin1Char(':') + message);
        return;
    }
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Unlocking the folder.";
    // Zero in `_pendingErrorCode` means no failure, so it must not be stored for one: 409 stays
    // 409, while 0 becomes -1.
    _pendingErrorCode = code > 0 && code != 200 ? code : -1;
    _pendingErrorMessage = errorUpdatingText() + QLatin1Char(':') + message;
    unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
}

// Only builds the children and starts none, so the set is complete before the first one runs.
// Without a journal, or without directories below the path, the set stays empty and
// startNextSubJob() goes straight to the end.
void UpdateE2eeFolderUsersMetadataJob::scheduleSubJobs()
{
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Metadata is invalid. Unlocking the folder.";
        _pendingErrorCode = -1;
        _pendingErrorMessage = errorUpdatingText();
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    if (!_journalDb)
        return;
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_path, _remoteSyncRoot);
    // Files are skipped, as the metadata documents belong to folders.
    _journalDb->getFilesBelowPath(relative.toUtf8(), [this, &metadata](const SyncJournalFileRecord &record) {
        if (record._type != DOdadEnums::ItemTypeDirectory)
            return;
        // The server knows nested folders by their random names only.
        const QString serverPath =
            record._e2eMangledName.isEmpty() ? record.path() : QString::fromUtf8(record._e2eMangledName);
        auto *subJob = new UpdateE2eeFolderUsersMetadataJob(_account, _journalDb, _remoteSyncRoot, ReEncryptMetadata,
            subJobKey(_remoteSyncRoot, serverPath), QString(), QSslCertificate(), nullptr);
        // Taken after the change and upload of the top folder, so a child works with the keys that
        // are now in force. It needs both: one to read its present document, the other to write
        // the new one.
        subJob->setMetadataKeyForEncryption(metadata->metadataKeyForEncryption());
        subJob->setMetadataKeyForDecryption(metadata->metadataKeyForDecryption());
        subJob->setKeyChecksums(metadata->keyChecksums());
        subJob->setRootUserCertificates(metadata->verifiedUserCertificates());
        subJob->setLegacyTree(metadata->isLegacyDocument());
        subJob->setParent(this);
        // The handler's token is used rather than `_folderToken`, which is empty in a top job that
        // was given none and obtained its lock during the upload.
        subJob->setFolderToken(_encryptedFolderMetadataHandler->folderToken());
        _subJobs.insert(subJob);
        connect(subJob, &UpdateE2eeFolderUsersMetadataJob::finished, this,
            &UpdateE2eeFolderUsersMetadataJob::slotSubJobFinished);
    });
}

// Runs one child at a time; slotSubJobFinished() calls back here until the set is empty. The order
// is that of a QSet, hence arbitrary, and no child may depend on another having run.
void UpdateE2eeFolderUsersMetadataJob::startNextSubJob()
{
    if (!_subJobs.isEmpty()) {
        (*_subJobs.begin())->start(false);
        return;
    }
    // With `keepLock`, success is reported now and the unlock is left to the caller. Otherwise
    // finished(200) has to wait for slotFolderUnlocked(), since the unlock can still fail.
    if (_keepLock) {
        finishOnce(200, QString());
        return;
    }
    unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

// The first failing child stops the chain: startNextSubJob() is not called, the remaining children
// never start, and the whole change is rolled back. They are destroyed with this job, their
// parent.
void UpdateE2eeFolderUsersMetadataJob::slotSubJobFinished(int code, const QString &message)
{
    auto *subJob = qobject_cast<UpdateE2eeFolderUsersMetadataJob *>(sender());
    if (code != 200) {
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "sub job finished with error" << message;
        _pendingErrorCode = code > 0 ? code : -1;
        _pendingErrorMessage = message.isEmpty() ? errorUpdatingText() : message;
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    if (!subJob) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "slotSubJobFinished must be invoked by signal";
        finishOnce(-1, errorUpdatingText() + QLatin1Char(':') + message);
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    {
        // The local and remote status get the same value because the upload has just stored that
        // state on the server. A folder without an entry in the hash is passed over.
        QMutexLocker locker(&_subJobSyncItemsMutex);
        const auto it = _subJobSyncItems.find(subJob->path());
        if (it != _subJobSyncItems.end()) {
            const auto status = subJob->encryptionStatus();
            (*it)->_e2eEncryptionStatus = status;
            (*it)->_e2eEncryptionStatusRemote = status;
            (*it)->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
                _account->capabilities().clientSideEncryptionVersion());
            _subJobSyncItems.erase(it);
        }
    }
    // Removed before the next start, or begin() could pick the finished child again. deleteLater()
    // is needed because this slot runs inside the child's own signal, and deleting it directly
    // would destroy the sender during its emit.
    _subJobs.remove(subJob);
    subJob->deleteLater();
    startNextSubJob();
}

// Called by the job itself and, with `keepLock`, from outside. The outcome arrives later in
// slotFolderUnlocked(), so a failure has to be in `_pendingErrorCode` before this call.
void UpdateE2eeFolderUsersMetadataJob::unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result)
{
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Calling Unlock";
    if (!_encryptedFolderMetadataHandler) {
        finishOnce(_pendingErrorCode ? _pendingErrorCode : -1, _pendingErrorMessage);
        return;
    }
    // A repeated call must not add a second connection, which would run slotFolderUnlocked() twice
    // for one unlock.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &UpdateE2eeFolderUsersMetadataJob::slotFolderUnlocked, Qt::UniqueConnection);
    // Not everything was stored: the top folder may hold the new key while a nested folder
    // still holds the old one (or the reverse), and nobody could read the nested folder.
    // The rollback puts back what every folder held before the lock.
    const bool rollback = result == EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure;
    _encryptedFolderMetadataHandler->unlockFolder(result, rollback);
}

// The order of the checks matters: an earlier failure comes first, then `keepLock`, then the
// result of the unlock. With 409 pending and an unlock answered by 200, the job still ends with
// 409.
void UpdateE2eeFolderUsersMetadataJob::slotFolderUnlocked(const QByteArray &folderId, int httpStatus)
{
    // Emitted even when the server refused the unlock. The deleteLater() connected to it in
    // start() waits for the event loop, so the rest of this slot can still use the job.
    emit folderUnlocked();
    if (_pendingErrorCode != 0) {
        // An unlock after a failure does not turn it into success, with or without keepLock.
        finishOnce(_pendingErrorCode, _pendingErrorMessage);
        return;
    }
    // startNextSubJob() has already reported success in this mode.
    if (_keepLock)
        return;
    if (httpStatus != 200) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Failed to unlock a folder" << folderId << httpStatus;
        // The document is stored, but the server keeps the lock: no computer can change the
        // folder until it goes, and its release at the next sync rolls the document back.
        finishOnce(httpStatus,
            tr("Failed to unlock a folder: the folder's new list of users was stored on the server, but the server "
               "did not release the folder's lock (%1). No computer can change the folder until the lock is "
               "released; the next sync releases it, which takes the change back: make it again afterwards.")
                .arg(httpStatus > 0 ? tr("HTTP %1").arg(httpStatus) : tr("no answer")));
        return;
    }
    finishOnce(200, QString());
}

} // namespace TBK
