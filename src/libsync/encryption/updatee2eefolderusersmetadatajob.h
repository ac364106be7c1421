#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "items/syncfileitem.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QSslCertificate>

#include <memory>

namespace TBK {

class SyncJournalDb;
class Sharee; // the sharing code's recipient record; only carried here, never read

/// Changes who may read a top encrypted folder: adds or removes a user (a new metadata
/// key wrapped for every remaining user), then re-encrypts every nested encrypted folder
/// under the new key with one sub-job each, all under one folder lock. A user's
/// certificate is used only when the server's key signed it for that user.
class VEDURAZER_EXPORT UpdateE2eeFolderUsersMetadataJob : public QObject
{
    Q_OBJECT
public:
    enum Operation { AddFolderUser = 0, RemoveFolderUser = 1, ReEncryptMetadata = 2 };
    Q_ENUM(Operation)

    struct UserData
    {
        QSharedPointer<Sharee> sharee;
        int desiredPermissions = 0;
        QString password;
    };

    UpdateE2eeFolderUsersMetadataJob(const AccountPtr &account, SyncJournalDb *journalDb, const QString &remoteSyncRoot,
        const Operation operation, const QString &path = {}, const QString &userId = {},
        const QSslCertificate &certificate = QSslCertificate {}, QObject *parent = nullptr);
    ~UpdateE2eeFolderUsersMetadataJob() override;

    /// The key of a sub-job item: the folder's full server path (random names below the
    /// top folder), without leading "/", as the sub-job's path() holds it.
    static QString subJobKey(const QString &remoteSyncRoot, const QString &encryptedPathBelowRoot);

public slots:
    void start(const bool keepLock = false);
    void setUserData(const UserData &userData) { _userData = userData; }
    void setFolderToken(const QByteArray &folderToken) { _folderToken = folderToken; }
    void setMetadataKeyForEncryption(const QByteArray &key) { _metadataKeyForEncryption = key; }
    void setMetadataKeyForDecryption(const QByteArray &key) { _metadataKeyForDecryption = key; }
    void setKeyChecksums(const QSet<QByteArray> &keyChecksums) { _keyChecksums = keyChecksums; }
    /// The top folder's verified users (PEM): who may have signed a nested folder's metadata.
    void setRootUserCertificates(const QVector<QByteArray> &certificates) { _rootUserCertificates = certificates; }
    /// The top folder was read in a legacy form (it is being migrated): a nested folder's
    /// legacy document is read too.
    void setLegacyTree(bool legacyTree) { _legacyTree = legacyTree; }
    void setSubJobSyncItems(const QHash<QString, SyncFileItemPtr> &subJobSyncItems);

public:
    /// Unlocks the folder; `Failure` rolls back everything written under the lock, in the
    /// nested folders too.
    void unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result);
    const QString &path() const { return _path; }
    const UserData &userData() const { return _userData; }
    QByteArray folderToken() const;
    /// The file id the top folder is locked under; empty before the lock.
    QByteArray folderId() const;
    /// Whether the server still holds the folder's lock for this job (its unlock failed
    /// or has not run); the journal then keeps the token for the next sync to release.
    bool isFolderLocked() const;
    EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus() const;

signals:
    void certificateReady();
    void finished(int code, const QString &message = {});
    void folderUnlocked();

private slots:
    void slotStartE2eeMetadataJobs();
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void slotSubJobFinished(int code, const QString &message);
    void slotFolderUnlocked(const QByteArray &folderId, int httpStatus);
    void slotUpdateMetadataFinished(int code, const QString &message);
    void slotCertificatesFetchedFromServer(const QHash<QString, QSslCertificate> &results);
    void slotCertificateFetchedFromKeychain(const QSslCertificate &certificate);

private:
    void startUpdate();
    void scheduleSubJobs();
    void startNextSubJob();
    void finishOnce(int code, const QString &message);
    QString errorUpdatingText() const;

    AccountPtr _account;
    QPointer<SyncJournalDb> _journalDb;
    QString _remoteSyncRoot;
    Operation _operation = ReEncryptMetadata;
    QString _path;
    QString _userId;
    QSslCertificate _userCertificate;
    QByteArray _folderToken;
    QByteArray _metadataKeyForEncryption;
    QByteArray _metadataKeyForDecryption;
    QSet<QByteArray> _keyChecksums;
    QVector<QByteArray> _rootUserCertificates;
    bool _legacyTree = false;
    QSet<UpdateE2eeFolderUsersMetadataJob *> _subJobs;
    UserData _userData;
    QHash<QString, SyncFileItemPtr> _subJobSyncItems;
    QMutex _subJobSyncItemsMutex;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    bool _keepLock = false;
    // An earlier failure that the unlock after it must not turn into success.
    int _pendingErrorCode = 0;
    QString _pendingErrorMessage;
    bool _finishedEmitted = false;
};

} // namespace TBK
