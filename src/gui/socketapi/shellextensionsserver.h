#pragma once

#include "platform/locallistener.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QVariantMap>

class QLocalSocket;

namespace TBK {

class Folder;
class SyncJournalFileRecord;

/**
 * Serves the file managers' thumbnail and custom-state (locked, shared) handlers: one
 * JSON request and one JSON reply per connection (VfsShellExtensions::Protocol).
 *
 * Nothing here blocks the GUI thread: requests are read as they arrive, bounded in
 * size, and a client that sends nothing complete within the time-out gets the empty
 * reply and is dropped; replies are flushed in the background and a client that never
 * reads them is dropped after the same time-out. Only connections of this user are
 * served (SO_PEERCRED), at most `maxConnections` at once. A share state older than `shareStateMaxAgeMs` is refreshed by
 * listing the server folder that holds the file; requests that wait for a listing are
 * answered when that listing ends.
 */
class ShellExtensionsServer : public QObject
{
    Q_OBJECT
public:
    struct ThumbnailRequestParams
    {
        QString path;
        QSize size;
        QString folderAlias;
    };
    struct CustomStateRequestInfo
    {
        QString path;
        QString folderAlias;
    };

    static constexpr int maxRequestSize = 64 * 1024;
    static constexpr int maxThumbnailSize = 16 * 1024 * 1024;
    /// Connections served at once; a further one is closed at once.
    static constexpr int maxConnections = 64;

    explicit ShellExtensionsServer(QObject *parent = nullptr);
    ~ShellExtensionsServer() override;

    QString serverPath() const { return _serverPath; }
    bool isListening() const { return localServer.isListening(); }
    /// Tests: a shorter time-out for reading a request and flushing a reply.
    void setTimeoutMs(int ms) { _timeoutMs = ms; }
    void setShareStateMaxAgeMs(int ms) { shareStateMaxAgeMs = ms; }

    static QVariantMap customStateDataFromRecord(const SyncJournalFileRecord &record);
    /// The server folder (relative to the account's root, "/" for the root) that holds
    /// the file at `relativePath` of `folder`.
    static QString listingPathForFile(const Folder *folder, const QString &relativePath);

signals:
    void directoryListingIterationFinished(const QString &folderAlias);

private slots:
    void slotNewConnection(qintptr descriptor);

private:
    struct Waiter
    {
        QPointer<QLocalSocket> socket;
        QString relativePath;
    };

    void readRequest(QLocalSocket *socket);
    void handleRequest(QLocalSocket *socket, const QVariantMap &message);
    void readThumbnailRequest(QLocalSocket *socket, const QVariantMap &message);
    void readCustomStateRequest(QLocalSocket *socket, const QVariantMap &message);
    void serveThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestParams &params);
    void processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info);
    void answerWaiters(const QString &listingKey, const QString &folderAlias);
    void sendReply(QLocalSocket *socket, const QVariantMap &message);
    void replyEmptyAndClose(QLocalSocket *socket);
    void finishConnection(QLocalSocket *socket);

    Platform::LocalListener localServer;
    int _connections = 0;
    QString _serverPath;
    /// Listings running now, as folder alias + "\n" + listing path.
    QStringList listingPathsInProgress;
    /// The sockets waiting for a listing, by the listing's key; a socket waits once.
    QHash<QString, QVector<Waiter>> waitingSockets;
    QHash<QLocalSocket *, QByteArray> _pendingRequests;
    int shareStateMaxAgeMs = 120000;
    int _timeoutMs = 30000;
};

} // namespace TBK
