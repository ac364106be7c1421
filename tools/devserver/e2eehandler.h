#pragma once

#include "devserverexchange.h"
#include "devserverstore.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <mutex>
#include <optional>

namespace TBK {

/// The server side of end-to-end encryption: the users' certificates (signed with the
/// server's own key) and wrapped private keys, the metadata documents of encrypted
/// folders with their signatures, folder locks with their tokens and counters, and the
/// encrypted flag. Kept in memory; thread-safe.
class E2eeHandler
{
public:
    explicit E2eeHandler(DevServerStore &store);
    ~E2eeHandler();

    /// "2.0", "1.2", ...; empty switches the API off (its requests answer 404).
    void setApiVersion(const QString &version);
    QString apiVersion() const;
    /// The capability block to announce, or an empty object when off.
    QJsonObject capability() const;

    /// Requests under /ocs/v{1,2}.php/apps/end_to_end_encryption/api/.
    static bool matches(const QStringList &segments);
    DevServerReply handle(const DevServerRequest &request);

    /// Refuses a WebDAV write (PUT, MKCOL, DELETE, MOVE, COPY) into a locked encrypted
    /// folder unless the request carries that lock's token in "e2e-token".
    std::optional<DevServerReply> checkWrite(
        const DevServerRequest &request, const QString &user, const QString &relPath);
    bool isEncrypted(qint64 fileId) const;
    /// Sets or clears the encrypted flag whatever the folder holds, as a hostile or broken
    /// server could (the API flags only an empty folder).
    void setEncrypted(qint64 fileId, bool encrypted);

    /// The control interface: what a hostile server could read and change.
    DevServerReply admin(const DevServerRequest &request, const QStringList &segments);
    QByteArray serverPublicKeyPem();
    QByteArray certificate(const QString &user) const;
    void setCertificate(const QString &user, const QByteArray &pem);
    QByteArray privateKey(const QString &user) const;
    void setPrivateKey(const QString &user, const QByteArray &wrapped);
    struct Metadata
    {
        QByteArray document;
        QByteArray signature;
    };
    std::optional<Metadata> metadata(qint64 fileId) const;
    void setMetadata(qint64 fileId, const Metadata &metadata);
    QByteArray lockToken(qint64 fileId) const;
    /// Signs a certificate request (PEM) for `user` with the server's key; empty when the
    /// request is malformed, not self-signed or not issued to that user.
    QByteArray signRequest(const QString &user, const QByteArray &csrPem);
    /// The last certificate request `user` sent, as it arrived.
    QByteArray lastCertificateRequest(const QString &user) const;

private:
    struct Folder
    {
        QString owner;
        QString path;
        bool encrypted = false;
        std::optional<Metadata> metadata;
        QByteArray lockToken;
        quint64 counter = 0; // committed by a metadata write under a lock
        quint64 lockCounter = 0; // announced with the lock
        std::optional<Metadata> snapshot; // the metadata when the lock was taken
        quint64 snapshotCounter = 0; // the committed counter when the lock was taken
        // Of the nested folders written under this folder's lock: their metadata from
        // before the first write, put back with this folder's on a rollback.
        QHash<qint64, std::optional<Metadata>> nestedSnapshots;
    };

    DevServerReply keys(const DevServerRequest &request, const QString &endpoint);
    DevServerReply folderRequest(const DevServerRequest &request, const QString &endpoint, const QString &id, bool v2);
    std::optional<DavItem> itemById(const QString &user, qint64 fileId);
    QByteArray serverKeyPemLocked();
    QByteArray requestToken(const DevServerRequest &request, bool v2) const;
    /// Ends the folder's lock, keeping what was written under it or putting back what was
    /// there before; the caller holds the mutex.
    void releaseLock(Folder &folder, bool rollback);

    DevServerStore &_store;
    mutable std::mutex _mutex;
    QString _apiVersion;
    void *_serverKey = nullptr; // EVP_PKEY: a reference to the key every server of the process shares
    QByteArray _serverKeyPem;
    QHash<QString, QByteArray> _certificates;
    QHash<QString, QByteArray> _privateKeys;
    QHash<QString, QByteArray> _lastRequests;
    QHash<qint64, Folder> _folders;
};

} // namespace TBK
