#pragma once

#include "account/accountfwd.h"

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace TBK {

class EncryptedFolderMetadataHandler;
class GETFileJob;
class SyncJournalDb;
class VfsCfApi;

/// Serves one hydration request of the system: downloads the file and writes its bytes
/// to the local socket that the request's callback thread connects to, and tells that
/// thread on a second socket when the request is cancelled. Owned by the VfsCfApi.
class HydrationJob : public QObject
{
    Q_OBJECT
public:
    enum Status {
        Success = 0,
        Error,
        Cancelled,
    };
    Q_ENUM(Status)

    explicit HydrationJob(QObject *parent = nullptr);
    ~HydrationJob() override;

    /// The socket file of a server name, inside a folder only this user can enter,
    /// created once per process with a random name (DRAVIK_HYDRATION_SOCKET_DIR names
    /// another folder, for tests).
    static QString serverPath(const QString &name);

    void setAccount(const AccountPtr &account);
    void setRemoteSyncRootPath(const QString &path);
    void setLocalPath(const QString &localPath) { _localPath = localPath; }
    void setJournal(SyncJournalDb *journal) { _journal = journal; }
    void setRequestId(const QString &requestId) { _requestId = requestId; }
    void setFolderPath(const QString &folderPath) { _folderPath = folderPath; }
    void setIsEncryptedFile(bool isEncrypted) { _isEncryptedFile = isEncrypted; }
    void setE2eMangledName(const QString &name) { _e2eMangledName = name; }
    /// The size the placeholder announces; a download of another length fails.
    void setExpectedSize(qint64 size) { _expectedSize = size; }
    /// How long the job waits for the callback to connect before it ends with an error.
    void setConnectionTimeout(int ms) { _connectionTimeoutMs = ms; }

    QString requestId() const { return _requestId; }
    QString folderPath() const { return _folderPath; }
    QString errorString() const { return _errorString; }
    Status status() const { return _status; }
    int errorCode() const { return _errorCode; }
    int statusCode() const { return _statusCode; }
    /// Ended because no callback connected: nobody else will finalize it.
    bool connectionTimedOut() const { return _connectionTimedOut; }

    void start();
    void cancel();
    /// Records that the callback side did not get the whole file.
    void markFailed();
    void finalize(VfsCfApi *vfs);

signals:
    void finished(TBK::HydrationJob *job);

private:
    void emitFinished(Status status);
    bool openServer(QLocalServer **server, const QString &name);
    /// The next pending connection of a server that comes from this user; others are closed unread.
    QLocalSocket *nextOwnConnection(QLocalServer *server);
    void onDataServerConnection();
    void handleNewConnection();
    void handleNewConnectionForEncryptedFile();
    void onCancellationServerNewConnection();
    void onGetFinished();

    AccountPtr _account;
    QString _remoteSyncRootPath;
    QString _localPath;
    SyncJournalDb *_journal = nullptr;
    bool _isCancelled = false;
    bool _hasFinished = false;
    QString _requestId;
    QString _folderPath;
    bool _isEncryptedFile = false;
    QString _e2eMangledName;
    QByteArray _plaintextChecksumHeader; // of an encrypted file hydrated in full
    qint64 _expectedSize = -1;
    int _connectionTimeoutMs = 60000;
    bool _connectionTimedOut = false;
    QLocalServer *_dataServer = nullptr;
    QLocalServer *_cancellationServer = nullptr;
    QLocalSocket *_dataSocket = nullptr;
    QLocalSocket *_cancellationSocket = nullptr;
    GETFileJob *_job = nullptr;
    QByteArray _hydratedChecksum; // of the bytes written; empty when none was taken
    qint64 _hydratedChecksumLength = -1;
    EncryptedFolderMetadataHandler *_metadataHandler = nullptr; // a child, for encrypted files
    Status _status = Success;
    int _errorCode = 0;
    int _statusCode = 0;
    QString _errorString;
};

} // namespace TBK
