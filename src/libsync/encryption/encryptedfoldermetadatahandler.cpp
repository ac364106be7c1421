/*
 * Runs the request chain that reads or writes the metadata document of one encrypted folder. A
 * fetch resolves the folder's id, downloads the document, lets FolderMetadata set itself up,
 * checks its freshness and only then publishes it in _folderMetadata. An upload takes that object,
 * or one handed in ready-made, locks the folder unless a token is already present, stores or
 * updates the document and, depending on the upload mode, unlocks again. The steps are joined by
 * job signals and share the id, token, lock flag and error code kept in members, so a handler can
 * carry one such chain at a time. Results reach the owner through signals.
 */
#include "encryption/encryptedfoldermetadatahandler.h"

#include "account/account.h"
#include "account/clientstatusreportingcommon.h"
#include "common/davnamespaces.h"
#include "encryption/clientsideencryption.h"
#include "encryption/clientsideencryptionjobs.h"
#include "encryption/foldermetadata.h"
#include "networkjobs/lscoljob.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTimer>

// With the QtInfoMsg threshold the qCDebug lines of this category stay silent unless logging rules
// enable them; the qCWarning lines appear by default.
Q_LOGGING_CATEGORY(
    lcFetchAndUploadE2eeFolderMetadataJob, "pellaris.sync.propagator.encryptedfoldermetadatahandler", QtInfoMsg)

namespace TBK {

// Both paths lose their outer slashes so that fetchMetadata can compare them as prefixes:
// "/Docs/Secret/" becomes "Docs/Secret" and the root "/Docs" becomes "Docs". The root "/" is kept
// as it stands, because the code compares against exactly that string to recognise the whole
// remote tree.
EncryptedFolderMetadataHandler::EncryptedFolderMetadataHandler(const AccountPtr &account,
    const QString &folderFullRemotePath, const QString &remoteFolderRoot, SyncJournalDb *const journalDb,
    const QString &pathForTopLevelFolder, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journalDb(journalDb)
    , _folderFullRemotePath(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(folderFullRemotePath)))
    , _remoteFolderRoot(remoteFolderRoot == QLatin1String("/")
              ? remoteFolderRoot
              : Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(remoteFolderRoot)))
{
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_folderFullRemotePath, _remoteFolderRoot);
    // This root info serves the fetchMetadata overload that takes only a mode; the other overload
    // replaces it with the caller's.
    _rootEncryptedFolderInfo =
        RootEncryptedFolderInfo(RootEncryptedFolderInfo::createRootPath(relative, pathForTopLevelFolder));
}

EncryptedFolderMetadataHandler::~EncryptedFolderMetadataHandler() = default;

void EncryptedFolderMetadataHandler::fetchMetadata(
    const RootEncryptedFolderInfo &rootEncryptedFolderInfo, FetchMode fetchMode)
{
    if (rootEncryptedFolderInfo.path.isEmpty()) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob)
            << "Error fetching metadata for" << _folderFullRemotePath << ". Invalid rootEncryptedFolderInfo!";
        emit fetchFinished(-1, tr("Error fetching metadata."));
        return;
    }
    _rootEncryptedFolderInfo = rootEncryptedFolderInfo;
    // Below a root other than "/", the folder path has to begin with that root, otherwise the two
    // arguments given to the constructor do not belong together and no request is sent.
    if (_remoteFolderRoot != QLatin1String("/") && !_folderFullRemotePath.startsWith(_remoteFolderRoot)) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob)
            << "Error fetching metadata for" << _folderFullRemotePath << " and remote root" << _remoteFolderRoot
            << ". Invalid _remoteFolderRoot or _folderFullRemotePath!";
        emit fetchFinished(-1, tr("Error fetching metadata."));
        return;
    }
    _fetchMode = fetchMode;
    startFetchMetadata();
}

void EncryptedFolderMetadataHandler::fetchMetadata(FetchMode fetchMode)
{
    _fetchMode = fetchMode;
    startFetchMetadata();
}

void EncryptedFolderMetadataHandler::startFetchMetadata()
{
    // Without the memory of what was seen, no document can be told from an older one.
    QString memoryError;
    if (!_account->e2e()->isMetadataMemoryUsable(_account, &memoryError)) {
        _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
        // Answered from the event loop, as every fetch is: callers connect after starting.
        QTimer::singleShot(0, this, [this, memoryError] { emit fetchFinished(-1, memoryError); });
        return;
    }
    fetchFolderEncryptedId();
}

void EncryptedFolderMetadataHandler::fetchFolderEncryptedId()
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Folder is encrypted, let's get the Id from it.";
    auto *job = new LsColJob(_account, _folderFullRemotePath);
    // The fileid property lives in the server's own DAV namespace, so its name carries that
    // prefix, while resourcetype is asked for without one.
    job->setProperties({QByteArrayLiteral("resourcetype"), QByteArray(DavNamespaces::server) + ":fileid"});
    // The id is taken from the first entry of the listing. It is stored before the slot runs,
    // since the slot reads _folderId and ignores its list argument; an empty listing clears the
    // id, and the slot then ends the fetch with -1.
    connect(job, &LsColJob::directoryListingSubfolders, this, [this, job](const QStringList &list) {
        _folderId = list.isEmpty() ? QByteArray() : job->folderInfos.value(list.first()).fileId;
        slotFolderEncryptedIdReceived(list);
    });
    // The reply can be null here, in which case there is no HTTP status to pass on and -1 stands
    // in for it.
    connect(job, &LsColJob::finishedWithError, this, [this](QNetworkReply *reply) {
        if (reply) {
            emit fetchFinished(
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->errorString());
        } else {
            emit fetchFinished(-1, tr("Error fetching encrypted folder ID."));
        }
    });
    job->start();
}

void EncryptedFolderMetadataHandler::slotFolderEncryptedIdReceived(const QStringList &)
{
    // Without an id the request names no folder, and its 404 would pass for an empty new document.
    if (_folderId.isEmpty()) {
        emit fetchFinished(-1, tr("Error fetching encrypted folder ID."));
        return;
    }
    auto *job = new GetMetadataApiJob(_account, _folderId);
    // The signature comes from the job and not from the JSON body, so it has to be picked up here
    // and travel along with the document.
    connect(job, &GetMetadataApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int status) {
        slotFetchMetadata(json.toJson(QJsonDocument::Compact), status, job->signature());
    });
    connect(job, &GetMetadataApiJob::error, this, [this](const QByteArray &, int status) {
        // In AllowEmptyMetadata mode the failure is passed on as an empty reply with its status.
        // slotFetchMetadata lets only a 404 continue as a new document, so a 500, for example,
        // still ends in an error there.
        if (_fetchMode == FetchMode::AllowEmptyMetadata) {
            _isNewMetadataCreated = true;
            slotFetchMetadata(QByteArray(), status, QByteArray());
            return;
        }
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Error Getting the encrypted metadata.";
        emit fetchFinished(status, tr("Error fetching metadata."));
    });
    job->start();
}

void EncryptedFolderMetadataHandler::slotFetchMetadata(
    const QByteArray &metadataReply, int statusCode, const QByteArray &signature)
{
    // Permission to accept a missing document covers one reply; each fetchMetadata call sets the
    // mode anew.
    _fetchMode = FetchMode::NonEmptyMetadata;
    QByteArray metadata;
    // A 200 keeps the body and a 404 leaves metadata empty, which later means a document to be
    // created. Any other status ends the fetch before any member holding metadata is touched.
    if (statusCode == 200) {
        metadata = metadataReply;
    } else if (statusCode != 404) {
        emit fetchFinished(statusCode, tr("Error fetching metadata."));
        return;
    }
    // A reply counts as having no document when the body is empty and also when ocs, data or
    // meta-data is absent or not a string, since each failed JSON lookup yields an empty value. A
    // 200 with a hollow body is therefore treated like a 404 in the check below.
    const bool noDocument = metadata.isEmpty() ||
        QJsonDocument::fromJson(metadata)
            .object()
            .value(QStringLiteral("ocs"))
            .toObject()
            .value(QStringLiteral("data"))
            .toObject()
            .value(QStringLiteral("meta-data"))
            .toString()
            .isEmpty();
    // A folder whose metadata we read before never becomes an empty one on the server's
    // word: that would make its files look deleted.
    if (noDocument && _account->e2e()->isMetadataRemembered(_account, _folderFullRemotePath, _folderId)) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob)
            << "No metadata for" << _folderFullRemotePath << "though it had some before; status" << statusCode;
        _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
        emit fetchFinished(-1,
            tr("Error fetching metadata.") + QLatin1Char(' ') +
                tr("The server has no metadata for a folder that had some before."));
        return;
    }
    // Held here, not by the connection, so that the metadata does not keep itself alive.
    _pendingMetadata = QSharedPointer<FolderMetadata>::create(
        _account, _remoteFolderRoot, metadata, _rootEncryptedFolderInfo, signature);
    const FolderMetadata *pending = _pendingMetadata.data();
    // The connection is made after the object is constructed, so it depends on setupComplete being
    // emitted later and not from within the constructor.
    connect(pending, &FolderMetadata::setupComplete, this, [this, pending, metadata] {
        if (_pendingMetadata.data() != pending) {
            return; // a newer fetch replaced it
        }
        // Emptying the member marks the set-up as over, while the local pointer keeps the object
        // alive for the rest of this handler. On the early returns below it is let go and
        // _folderMetadata keeps its former value.
        const auto folderMetadata = std::exchange(_pendingMetadata, {});
        _changedCertificateUserId = folderMetadata->changedCertificateUserId();
        // This comes before the validity check so that a changed certificate is reported even when
        // the metadata is refused.
        if (!_changedCertificateUserId.isEmpty()) {
            _account->e2e()->reportChangedUserCertificate(
                _changedCertificateUserId, folderMetadata->changedCertificatePem(), _folderFullRemotePath);
        }
        if (!folderMetadata->isValid()) {
            emit fetchFinished(
                -1, tr("Error parsing or decrypting metadata.") + QLatin1Char(' ') + folderMetadata->errorString());
            return;
        }
        // A server must not hand out an older state of the folder than we have seen.
        QString refusal;
        // An empty metadata means the server sent no document, so there is no received counter to
        // compare and the check is skipped.
        if (!metadata.isEmpty() &&
            !_account->e2e()->acceptMetadataFreshness(_account, _folderFullRemotePath, _folderId,
                folderMetadata->isVersion2AndUp(), folderMetadata->counter(), &refusal)) {
            _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
            emit fetchFinished(-1, tr("Error parsing or decrypting metadata.") + QLatin1Char(' ') + refusal);
            return;
        }
        _folderMetadata = folderMetadata;
        // Code 200 stands for usable metadata, not for the server's status: a permitted 404 that
        // produced a new empty document is reported as 200 too.
        emit fetchFinished(200);
    });
}

void EncryptedFolderMetadataHandler::setPrefetchedMetadataAndId(
    const QSharedPointer<FolderMetadata> &metadata, const QByteArray &id)
{
    // Bad arguments are dropped without a signal and without changing any member. If no metadata
    // was set before, the caller learns of it from the next uploadMetadata, where lockFolder
    // reports -1.
    if (!metadata || !metadata->isValid()) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "invalid metadata argument";
        return;
    }
    if (id.isEmpty()) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "invalid id argument";
        return;
    }
    _folderId = id;
    _folderMetadata = metadata;
    // Metadata that did not start from an existing document has nothing to update on the server,
    // so this flag sends the upload through the store request.
    _isNewMetadataCreated = metadata->initialMetadata().isEmpty();
}

void EncryptedFolderMetadataHandler::uploadMetadata(UploadMode uploadMode)
{
    _uploadMode = uploadMode;
    // A token may come from setFolderToken or from an earlier upload that kept its lock. In the
    // first case _isFolderLocked stays false, which is how the result slots know that the lock is
    // someone else's and must not be released here.
    if (!_folderToken.isEmpty()) {
        startUploadMetadata();
        return;
    }
    lockFolder();
}

void EncryptedFolderMetadataHandler::lockFolder()
{
    if (_isFolderLocked) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Error locking folder" << _folderId << "already locked";
        emit uploadFinished(-1, tr("Error locking folder."));
        return;
    }
    // The metadata is checked before the request, because the counter below is read from it and a
    // lock taken for nothing would have to be released again.
    if (!_folderMetadata || !_folderMetadata->isValid()) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob)
            << "Error locking folder" << _folderId << "invalid or null metadata";
        emit uploadFinished(-1, tr("Error locking folder."));
        return;
    }
    auto *job = new LockEncryptFolderApiJob(_account, _folderId, _journalDb, _account->e2e()->publicKey, this);
    // From version 2.0 on, the lock request announces the counter that the new document will
    // carry; below that no counter is sent.
    if (_account->capabilities().clientSideEncryptionVersion() >= 2.0) {
        job->setCounter(_folderMetadata->newCounter());
    }
    connect(
        job, &LockEncryptFolderApiJob::success, this, &EncryptedFolderMetadataHandler::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this,
        [this](const QByteArray &folderId, int status, const QString &reason) {
            slotFolderLockedError(folderId, status, reason);
        });
    job->start();
}

void EncryptedFolderMetadataHandler::slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token)
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob)
        << "Folder" << folderId << "Locked Successfully for Upload, Fetching Metadata";
    // Both members are set before the upload starts: the token goes into the store or update
    // request, and the flag marks the lock as our own, so that the result slots release it. This
    // is the only place that raises the flag.
    _folderToken = token;
    _isFolderLocked = true;
    startUploadMetadata();
}

// The token and lock flag stay as they were, so a later uploadMetadata asks for the lock again.
void EncryptedFolderMetadataHandler::slotFolderLockedError(
    const QByteArray &folderId, int httpErrorCode, const QString &reason)
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Error locking folder" << folderId << reason;
    // The lock job says why (an earlier lock still waits for its release, the server's
    // answer): the user is to read it, not only that the lock failed.
    emit fetchFinished(httpErrorCode,
        reason.isEmpty() ? tr("Error locking folder.") : tr("Error locking folder.") + QLatin1Char(' ') + reason);
}

void EncryptedFolderMetadataHandler::startUploadMetadata()
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Metadata created, sending to the server.";
    // Starting from 200 keeps the code of an earlier failed upload from being reported for this
    // one; slotUploadMetadataError overwrites it when needed.
    _uploadErrorCode = 200;
    const QByteArray encrypted =
        _folderMetadata && _folderMetadata->isValid() ? _folderMetadata->encryptedMetadata() : QByteArray();
    // Metadata that cannot be encrypted takes the same path as a failed request, with -1 as its
    // code, so that a lock taken for this upload is released.
    if (encrypted.isEmpty()) {
        slotUploadMetadataError(_folderId, -1);
        return;
    }
    const QByteArray signature = _folderMetadata->metadataSignature();
    // The two jobs take their arguments in different orders: store wants the token before the
    // document, update wants it after. Both are QByteArray, so the compiler does not notice a
    // swap.
    if (_isNewMetadataCreated) {
        auto *job = new StoreMetaDataApiJob(_account, _folderId, _folderToken, encrypted, signature);
        connect(job, &StoreMetaDataApiJob::success, this, &EncryptedFolderMetadataHandler::slotUploadMetadataSuccess);
        connect(job, &StoreMetaDataApiJob::error, this, &EncryptedFolderMetadataHandler::slotUploadMetadataError);
        job->start();
        return;
    }
    auto *job = new UpdateMetadataApiJob(_account, _folderId, encrypted, _folderToken, signature);
    connect(job, &UpdateMetadataApiJob::success, this, &EncryptedFolderMetadataHandler::slotUploadMetadataSuccess);
    connect(job, &UpdateMetadataApiJob::error, this, &EncryptedFolderMetadataHandler::slotUploadMetadataError);
    job->start();
}

void EncryptedFolderMetadataHandler::slotUploadMetadataSuccess(const QByteArray &folderId)
{
    Q_UNUSED(folderId)
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Uploading of the metadata success.";
    // What we wrote becomes the newest state we know of only once the unlock commits it:
    // a lock left behind is released with rollback, the server puts the document from
    // before it back, and a memory raised already would refuse that document for good.
    // Written under another folder's lock, it is remembered when it is next read.
    _freshnessToCommit.reset();
    if (_folderMetadata && _isFolderLocked) {
        const bool version2 = _account->capabilities().clientSideEncryptionVersion() >= 2.0;
        // The pair mirrors the capability: version 1.2 gives (false, 0), while 2.0 gives (true,
        // newCounter()).
        _freshnessToCommit = std::make_pair(version2, version2 ? _folderMetadata->newCounter() : quint64(0));
    }
    // The document now exists on the server, so another upload by this handler has to update it
    // instead of storing it.
    _isNewMetadataCreated = false;
    // When the lock is to be kept or is not ours, the result goes out at once and releasing the
    // lock is left to the caller. Otherwise uploadFinished waits until the unlock has been
    // answered.
    if (_uploadMode == UploadMode::KeepLock || !_isFolderLocked) {
        emit uploadFinished(_uploadErrorCode);
        return;
    }
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Unlocking the folder.";
    unlockFolder(UnlockFolderWithResult::Success);
}

void EncryptedFolderMetadataHandler::slotUploadMetadataError(const QByteArray &folderId, int httpReturnCode)
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob)
        << "Update metadata error for folder" << folderId << "with error" << httpReturnCode;
    _uploadErrorCode = httpReturnCode;
    if (_uploadMode == UploadMode::KeepLock || !_isFolderLocked) {
        emit uploadFinished(_uploadErrorCode);
        return;
    }
    unlockFolder(UnlockFolderWithResult::Failure);
}

// Emits nothing itself: it notes the result that finishUnlock in unlockFolder sends later. There
// is a single slot for it, so a second call replaces the first.
void EncryptedFolderMetadataHandler::emitUploadAfterUnlock(UnlockFolderWithResult result)
{
    _uploadAfterUnlockPending = true;
    _uploadAfterUnlockResult = result;
}

// The result decides only how a waiting upload is reported; what happens to the document on the
// server depends on rollback alone. A failed upload thus unlocks with Failure but without
// rollback. A call during a running unlock returns without any signal.
void EncryptedFolderMetadataHandler::unlockFolder(UnlockFolderWithResult result, bool rollback)
{
    if (_isUnlockRunning) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Double-call to unlockFolder.";
        return;
    }
    // Without a lock of our own no request is sent, and the caller gets folderUnlocked with 204
    // but no uploadFinished.
    if (!_isFolderLocked) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Folder is not locked.";
        emit folderUnlocked(_folderId, 204);
        return;
    }
    // _uploadMode is the one given to the last uploadMetadata. After KeepLock the upload was
    // already reported, so unlocking then emits folderUnlocked alone.
    if (_uploadMode == UploadMode::DoNotKeepLock) {
        emitUploadAfterUnlock(result);
    }
    // folderUnlocked goes first and carries the unlock status; uploadFinished follows with the
    // upload's own code. An upload refused with 500 and then unlocked gives folderUnlocked(id,
    // 200) and uploadFinished(500, message). The pending mark is cleared before emitting, so that
    // one upload is reported once.
    auto finishUnlock = [this](int status) {
        emit folderUnlocked(_folderId, status);
        if (_uploadAfterUnlockPending) {
            _uploadAfterUnlockPending = false;
            if (_uploadAfterUnlockResult == UnlockFolderWithResult::Success) {
                emit uploadFinished(_uploadErrorCode);
            } else {
                emit uploadFinished(_uploadErrorCode, tr("Failed to upload metadata"));
            }
        }
    };
    if (_folderToken.isEmpty()) {
        finishUnlock(200);
        return;
    }
    _isUnlockRunning = true;
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Calling Unlock";
    auto *job = new UnlockEncryptFolderApiJob(_account, _folderId, _folderToken, _journalDb, this);
    job->setShouldRollbackMetadataChanges(rollback);
    if (rollback)
        _freshnessToCommit.reset(); // what was written under the lock is dropped
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this, finishUnlock](const QByteArray &) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Successfully Unlocked";
        // Lock flag, token and running mark are cleared before the signals, so a slot that starts
        // a new upload finds the handler ready to lock again.
        _isFolderLocked = false;
        _folderToken.clear();
        _isUnlockRunning = false;
        // Unlocked without rollback: what was written under the lock is the folder's state.
        if (const auto committed = std::exchange(_freshnessToCommit, std::nullopt)) {
            QString ignored;
            // The lock has already been released, so the answer changes nothing here and its
            // message is dropped.
            _account->e2e()->acceptMetadataFreshness(
                _account, _folderFullRemotePath, _folderId, committed->first, committed->second, &ignored);
        }
        finishUnlock(200);
    });
    connect(job, &UnlockEncryptFolderApiJob::error, this,
        [this, finishUnlock](const QByteArray &, int status, const QString &) {
            qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Unlock Error";
            // The lock flag and token are kept, so unlockFolder can be called again after a failed
            // attempt.
            _isUnlockRunning = false;
            _freshnessToCommit.reset(); // whether the server kept the document is not known
            finishUnlock(status);
        });
    job->start();
}

} // namespace TBK
