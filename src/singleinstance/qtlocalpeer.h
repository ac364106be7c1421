#pragma once

#include "qtlockedfile.h"

#include <QObject>
#include <QString>

class QLocalSocket;

namespace TBK {
namespace Platform {
class LocalListener;
}
} // namespace TBK

namespace SharedTools {

/**
 * One end of the single-instance channel: a local socket server plus a lock file
 * that tells whether the server's owner is alive.
 *
 * Both live in the user's private socket folder; a connection is served only when its
 * peer runs as the same user, and a client only talks to a server of the same user.
 *
 * Wire format, one message per connection: the client writes the message's length
 * (4 bytes, big-endian, at most MaxMessageSize) and its UTF-8 bytes, the server answers
 * "ack" and closes. Receiving never blocks: a connection that does not deliver its
 * message within the receive time-out, or announces a negative or over-large length,
 * is closed without an answer.
 */
class QtLocalPeer : public QObject
{
    Q_OBJECT

public:
    static constexpr qint32 MaxMessageSize = 1024 * 1024;
    /// Connections being read at the same time; further ones are closed at once.
    static constexpr int MaxPendingConnections = 16;

    explicit QtLocalPeer(QObject *parent = nullptr, const QString &appId = QString());
    ~QtLocalPeer() override;

    /// True when another process holds this peer's lock (its owner is alive). False when
    /// this process holds it, in which case the peer is (or has just become) the server;
    /// also false when the private folder is unusable (then nobody can be reached).
    bool isClient();

    /// Sends `message` to the owner of the peer: true when it was written and "ack"
    /// came back within `timeout` ms. Connection attempts repeat for up to `timeout` ms,
    /// so a first instance that is still starting its server is reached.
    bool sendMessage(const QString &message, int timeout, bool waitForDisconnect = false);

    /// Process id the owner wrote into the lock file; -1 when unknown.
    qint64 ownerPid() const;

    QString applicationId() const { return id; }
    /// Full path of the socket; empty when the private folder is unusable.
    QString socketPath() const;
    bool isListening() const;

    /// How long a connection may take to deliver its message (default 5000 ms).
    void setReceiveTimeout(int ms) { receiveTimeoutMs = ms; }

    static QString peerNameForId(const QString &id);
    /// The private folder every peer of this user lives in; empty when unusable.
    static QString socketFolder(QString *error = nullptr);

Q_SIGNALS:
    void messageReceived(const QString &message, QObject *socket);

protected Q_SLOTS:
    void receiveConnection(qintptr descriptor);

private:
    void readMessage(QLocalSocket *socket);
    /// The lock file beside the socket; the open file itself no longer knows its name.
    QString lockFilePath() const;

    QString id;
    QString socketName;
    QString folder;
    TBK::Platform::LocalListener *server = nullptr;
    QtLockedFile lockFile;
    int receiveTimeoutMs = 5000;
    int pendingConnections = 0;
};

} // namespace SharedTools
