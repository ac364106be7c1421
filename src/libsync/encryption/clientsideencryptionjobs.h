#pragma once

#include "vedurazerlib.h"

#include "networkjobs/abstractnetworkjob.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QPointer>
#include <QSslKey>

namespace TBK {

class SyncJournalDb;

/// Reads a folder's metadata document (and, from API version 2.0 on, its signature).
/// The numeric file id the encryption API takes, from the WebDAV "id" form (a zero-padded
/// number followed by the instance id) or from a plain "fileid".
VEDURAZER_EXPORT QByteArray numericFileId(const QByteArray &fileId);

class VEDURAZER_EXPORT GetMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);
    QByteArray signature() const { return _signature; }

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
    QByteArray _signature;
};

/// Creates a folder's metadata document on the server (POST).
class VEDURAZER_EXPORT StoreMetaDataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &token,
        const QByteArray &b64Metadata, const QByteArray &signature, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
    QByteArray _token;
    QByteArray _b64Metadata;
    QByteArray _signature;
};

/// Replaces a folder's metadata document (PUT).
class VEDURAZER_EXPORT UpdateMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &b64Metadata,
        const QByteArray &lockedToken, const QByteArray &signature, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
    QByteArray _b64Metadata;
    QByteArray _token;
    QByteArray _signature;
};

/// Removes a folder's metadata document.
class VEDURAZER_EXPORT DeleteMetadataApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    DeleteMetadataApiJob(
        const AccountPtr &account, const QByteArray &fileId, const QByteArray &token, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpErrorCode);

private:
    QByteArray _fileId;
    QByteArray _token;
};

/// Locks an encrypted folder; the token it gets is kept in the journal, encrypted with
/// the account's public key, until an unlock reaches the server. A token left from an
/// earlier run is released (with rollback) before the new lock is asked for.
class VEDURAZER_EXPORT LockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// How often a leftover lock whose release got no answer is retried before the
    /// lock is reported as failed.
    static constexpr int maxLeftoverUnlockAttempts = 3;

    LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, SyncJournalDb *journalDb,
        const QSslKey publicKey, QObject *parent = nullptr);
    void setCounter(quint64 counter) { _counter = counter; }

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId, const QByteArray &token);
    void error(const QByteArray &fileId, int httpErrorCode, const QString &errorMessage);

private:
    QByteArray _fileId;
    QPointer<SyncJournalDb> _journalDb;
    QSslKey _publicKey;
    quint64 _counter = 0;
    int _leftoverUnlockAttempts = 0;
};

/// Unlocks an encrypted folder. The journal's token is dropped only once the server
/// confirmed the release (2xx) or said the folder is not locked (404); any other answer, or
/// none, keeps it, so that the next lock of the folder releases it first.
class VEDURAZER_EXPORT UnlockEncryptFolderApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &token,
        SyncJournalDb *journalDb, QObject *parent = nullptr);
    bool shouldRollbackMetadataChanges() const { return _shouldRollbackMetadataChanges; }

public slots:
    void start() override;
    void setShouldRollbackMetadataChanges(bool shouldRollbackMetadataChanges)
    {
        _shouldRollbackMetadataChanges = shouldRollbackMetadataChanges;
    }

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode, const QString &errorMessage);
    void done();

private:
    QByteArray _fileId;
    QByteArray _token;
    QPointer<SyncJournalDb> _journalDb;
    bool _shouldRollbackMetadataChanges = false;
};

/// Sets or clears the server's encrypted flag of a folder.
class VEDURAZER_EXPORT SetEncryptionFlagApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    enum FlagAction { Clear = 0, Set = 1 };
    Q_ENUM(FlagAction)

    SetEncryptionFlagApiJob(
        const AccountPtr &account, const QByteArray &fileId, FlagAction flagAction = Set, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode, const QString &errorMessage);

private:
    QByteArray _fileId;
    FlagAction _flagAction = Set;
};

/// Sends the account's certificate request for the server to sign.
class VEDURAZER_EXPORT SignPublicKeyApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void setCsr(const QByteArray &csr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);

private:
    QBuffer _csr;
};

/// Stores the account's wrapped private key on the server.
class VEDURAZER_EXPORT StorePrivateKeyApiJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void setPrivateKey(const QByteArray &privateKey);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);

private:
    QBuffer _privateKey;
};

} // namespace TBK
