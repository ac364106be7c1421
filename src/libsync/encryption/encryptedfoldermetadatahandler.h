#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include "encryption/rootencryptedfolderinfo.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <optional>
#include <utility>

namespace TBK {

class FolderMetadata;
class SyncJournalDb;

/// The server cycle around one encrypted folder's metadata: find the folder's id, fetch
/// and verify the metadata, lock, store or update, unlock. One handler serves one
/// fetch-then-upload cycle of one folder; its owner deletes it.
class VEDURAZER_EXPORT EncryptedFolderMetadataHandler : public QObject
{
    Q_OBJECT
public:
    enum class FetchMode { NonEmptyMetadata = 0, AllowEmptyMetadata = 1 };
    Q_ENUM(FetchMode)
    enum class UploadMode { DoNotKeepLock = 0, KeepLock = 1 };
    Q_ENUM(UploadMode)
    enum class UnlockFolderWithResult { Success = 0, Failure = 1 };
    Q_ENUM(UnlockFolderWithResult)

    EncryptedFolderMetadataHandler(const AccountPtr &account, const QString &folderFullRemotePath,
        const QString &remoteFolderRoot, SyncJournalDb *const journalDb, const QString &pathForTopLevelFolder,
        QObject *parent = nullptr);
    ~EncryptedFolderMetadataHandler() override;

    void fetchMetadata(
        const RootEncryptedFolderInfo &rootEncryptedFolderInfo, FetchMode fetchMode = FetchMode::NonEmptyMetadata);
    void fetchMetadata(FetchMode fetchMode = FetchMode::NonEmptyMetadata);
    void setPrefetchedMetadataAndId(const QSharedPointer<FolderMetadata> &metadata, const QByteArray &id);
    void uploadMetadata(UploadMode uploadMode = UploadMode::DoNotKeepLock);
    /// With `rollback` the server drops what was written under the lock and puts the
    /// folder's document from before it back.
    void unlockFolder(UnlockFolderWithResult result = UnlockFolderWithResult::Success, bool rollback = false);
    void setFolderToken(const QByteArray &token) { _folderToken = token; }

    const QByteArray &folderId() const { return _folderId; }
    const QByteArray &folderToken() const { return _folderToken; }
    QSharedPointer<FolderMetadata> folderMetadata() const { return _folderMetadata; }
    bool isFolderLocked() const { return _isFolderLocked; }
    /// After a refused fetch: the user the folder lists with a certificate whose key is
    /// not the one this client knew (the folder stays blocked until the user accepts it).
    QString changedCertificateUserId() const { return _changedCertificateUserId; }
    bool isUnlockRunning() const { return _isUnlockRunning; }

signals:
    void fetchFinished(int code, const QString &message = {});
    void uploadFinished(int code, const QString &message = {});
    void folderUnlocked(const QByteArray &folderId, int httpStatus);

private:
    void startFetchMetadata();
    void fetchFolderEncryptedId();
    void slotFolderEncryptedIdReceived(const QStringList &list);
    void slotFetchMetadata(const QByteArray &metadataReply, int statusCode, const QByteArray &signature);
    void lockFolder();
    void slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token);
    void slotFolderLockedError(const QByteArray &folderId, int httpErrorCode, const QString &reason);
    void startUploadMetadata();
    void slotUploadMetadataSuccess(const QByteArray &folderId);
    void slotUploadMetadataError(const QByteArray &folderId, int httpReturnCode);
    void emitUploadAfterUnlock(UnlockFolderWithResult result);

    AccountPtr _account;
    QPointer<SyncJournalDb> _journalDb;
    QString _folderFullRemotePath;
    QString _remoteFolderRoot;
    QByteArray _folderId;
    QByteArray _folderToken;
    QSharedPointer<FolderMetadata> _folderMetadata;
    QSharedPointer<FolderMetadata> _pendingMetadata; // being set up
    RootEncryptedFolderInfo _rootEncryptedFolderInfo;
    int _uploadErrorCode = 200;
    FetchMode _fetchMode = FetchMode::NonEmptyMetadata;
    bool _isFolderLocked = false;
    bool _isUnlockRunning = false;
    bool _isNewMetadataCreated = false;
    UploadMode _uploadMode = UploadMode::DoNotKeepLock;
    // The one upload result pending on the next unlock, if any.
    bool _uploadAfterUnlockPending = false;
    UnlockFolderWithResult _uploadAfterUnlockResult = UnlockFolderWithResult::Success;
    // What a metadata write under our own lock made the folder (version 2?, counter):
    // remembered as seen only once the unlock committed it.
    std::optional<std::pair<bool, quint64>> _freshnessToCommit;
    QString _changedCertificateUserId;
};

} // namespace TBK
