#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"
#include "items/syncfileitem.h"
#include "networkjobs/httperror.h"
#include "remotepermissions.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVector>

class QNetworkReply;

namespace TBK {

class LsColJob;
class EncryptedFolderMetadataHandler;

/// One entry of a server listing.
struct RemoteInfo
{
    QString name; // one path segment, already checked to be a usable local name
    QByteArray etag;
    QByteArray fileId;
    QByteArray checksumHeader;
    RemotePermissions remotePerm;
    qint64 modtime = 0;
    qint64 size = 0; // -1: the server sent no size
    qint64 sizeOfFolder = 0;
    bool isDirectory = false;
    bool isE2eEncrypted = false;
    QString e2eMangledName;
    bool sharedByMe = false;

    QString directDownloadUrl;
    QString directDownloadCookies;

    SyncFileItem::LockStatus locked = SyncFileItem::UnlockedItem;
    QString lockOwnerDisplayName;
    QString lockOwnerId;
    SyncFileItem::LockOwnerType lockOwnerType = SyncFileItem::UserLock;
    QString lockEditorApp;
    qint64 lockTime = 0;
    qint64 lockTimeout = 0;

    bool isValid() const { return !name.isNull(); }
};

/// An entry the server listed under a name that can never become a local path (empty,
/// ".", "..", containing "/" or NUL, or not inside the listed folder). Discovery refuses it.
struct RefusedRemoteName
{
    QString name; // as the server sent it, for the error message
    QString reason;
};

/// Lists one remote directory for discovery with one PROPFIND of depth 1. Ends exactly
/// once with finished() (entries or an HttpError), then deletes itself.
class VEDURAZER_EXPORT DiscoverySingleDirectoryJob : public QObject
{
    Q_OBJECT
public:
    /// `path` is relative to the remote root folder `remoteRootFolderPath` (which begins
    /// and ends with "/").
    explicit DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path,
        const QString &remoteRootFolderPath, const QSet<QString> &topLevelE2eeFolderPaths, QObject *parent = nullptr);
    ~DiscoverySingleDirectoryJob() override;

    void setIsRootPath() { _isRootPath = true; }
    /// The folder is known as end-to-end encrypted: a listing that says otherwise fails.
    void setExpectEncrypted(bool expect) { _expectEncrypted = expect; }
    void start();
    void abort();

    bool isFileDropDetected() const { return _isFileDropDetected; }
    bool encryptedMetadataNeedUpdate() const { return _encryptedMetadataNeedUpdate; }
    EncryptionStatusEnums::ItemEncryptionStatus currentEncryptionStatus() const { return _currentEncryptionStatus; }
    EncryptionStatusEnums::ItemEncryptionStatus requiredEncryptionStatus() const { return _requiredEncryptionStatus; }
    QByteArray dataFingerprint() const { return _dataFingerprint; }
    /// Whether the listed path is a folder, by the type of its own entry: a file answers
    /// a listing with itself alone, which reads as an empty folder.
    bool listedAsFolder() const { return _listedAsFolder; }
    /// Names refused while parsing; read after finished().
    const QVector<RefusedRemoteName> &refusedNames() const { return _refusedNames; }
    /// Entries of an encrypted folder that its metadata does not map, under their names as
    /// listed: unfinished uploads, or files put there in the clear (by a client that did not
    /// know the folder was being encrypted). Never synced as they are; read after finished().
    const QVector<RemoteInfo> &unmappedEntries() const { return _unmappedEntries; }
    /// After a failed listing: why the folder is blocked (it lists a user whose certificate
    /// changed); only this folder stays as it is, the run goes on. Empty otherwise.
    QString blockedReason() const { return _blockedReason; }

    /// The PROPFIND property list of discovery for this account.
    static QList<QByteArray> discoveryProperties(const AccountPtr &account, bool isRootPath);

    /// Fills `result` from one entry's property map (keys are property local names).
    static void propertyMapToRemoteInfo(const QMap<QString, QString> &properties,
        RemotePermissions::MountedPermissionAlgorithm algorithm, RemoteInfo &result);

signals:
    void firstDirectoryPermissions(const TBK::RemotePermissions &permissions);
    void etag(const QByteArray &etag, const QDateTime &time);
    void finished(const TBK::HttpResult<QVector<TBK::RemoteInfo>> &result);

private slots:
    void directoryListingIteratedSlot(const QString &path, const QMap<QString, QString> &properties);
    void lsJobFinishedWithoutErrorSlot();
    void lsJobFinishedWithErrorSlot(QNetworkReply *reply);

private:
    void finish(const HttpResult<QVector<RemoteInfo>> &result);
    /// Encrypted folder: reads its metadata and turns the random server names into
    /// the plain names (each entry keeps its server path as `e2eMangledName`).
    void fetchE2eMetadata();
    void e2eMetadataFetched(int statusCode, const QString &message);
    QPointer<EncryptedFolderMetadataHandler> _metadataHandler;

    QVector<RemoteInfo> _results;
    QVector<RefusedRemoteName> _refusedNames;
    QVector<RemoteInfo> _unmappedEntries;
    QString _subPath;
    QString _remoteRootFolderPath;
    QString _expectedDirPath; // decoded URL path of the listed folder, without trailing "/"
    QByteArray _firstEtag;
    QByteArray _fileId;
    QByteArray _localFileId;
    AccountPtr _account;
    bool _ignoredFirst = false;
    bool _isRootPath = false;
    bool _listedAsFolder = false;
    bool _expectEncrypted = false;
    bool _finished = false;
    EncryptionStatusEnums::ItemEncryptionStatus _currentEncryptionStatus =
        EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    bool _isFileDropDetected = false;
    bool _encryptedMetadataNeedUpdate = false;
    EncryptionStatusEnums::ItemEncryptionStatus _requiredEncryptionStatus =
        EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    QPointer<LsColJob> _lsColJob;
    QSet<QString> _topLevelE2eeFolderPaths;
    QByteArray _dataFingerprint;
    QString _blockedReason;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::RemoteInfo)
