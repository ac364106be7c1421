#pragma once

#include <QBitArray>
#include <QByteArray>
#include <QIODevice>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>

class QSocketNotifier;
class QTimer;

namespace TBK {

class SocketListener;

/// The output all clients of one server may have queued together, and who they are.
/// Shared by the server and its listeners; GUI thread only.
struct SocketOutputBound
{
    explicit SocketOutputBound(qint64 maxBytes)
        : maxBytes(maxBytes)
    { }
    const qint64 maxBytes;
    QSet<const SocketListener *> listeners;
};

/**
 * One client of the socket API: its socket and the directories it has shown, so that
 * status pushes reach only clients that can use them. Always held by QSharedPointer.
 *
 * `watchedDirectories` is a two-bit-per-entry membership filter over directory hashes:
 * it may claim a directory that was never watched, never misses one that was, and bits
 * are only ever set for the life of the connection.
 *
 * Output never waits for the client: a message goes to the socket at once as far as
 * the socket takes it, the rest is queued and written when the client reads. A client
 * that lets more than `maxPendingOutput` bytes pile up is dropped, and so is the one
 * holding the most when the clients of a server together hold more than their shared
 * bound. A client that has stopped reading for good (its end is closed) gets nothing
 * more, but what it sent before stays to be read and handled.
 */
class SocketListener
{
public:
    /// Queued output beyond this drops the client: as much as it may send in one line.
    static constexpr qint64 maxPendingOutput = 4 * 1024 * 1024;

    /// `bound`, when given, is shared with the other clients of the same server.
    explicit SocketListener(QIODevice *socket, const QSharedPointer<SocketOutputBound> &bound = {});
    ~SocketListener();
    SocketListener(const SocketListener &) = delete;
    SocketListener &operator=(const SocketListener &) = delete;

    /// Writes one line without ever blocking. A listener whose socket is gone drops the
    /// message.
    void sendMessage(const QString &message) const;
    void sendErrorMessage(const QString &text) const { sendMessage(QStringLiteral("ERROR:") + text); }

    void watchDirectory(uint hash);
    bool isWatchingDirectory(uint hash) const;

    /// Output queued for a client that has not read it yet.
    qint64 pendingOutputBytes() const { return _pendingOutput.size(); }

    QPointer<QIODevice> socket;
    QBitArray watchedDirectories;
    /// The client's lines are being handled (a command may be waiting in a modal box).
    bool handlingLines = false;
    /// A turn of the event loop is to handle the client's lines.
    bool linesScheduled = false;
    /// The server gave the client up (a bound was broken): nothing more of it is handled.
    bool dropped = false;
    /// The server's time-out for the client's next line (a child of the socket).
    QPointer<QTimer> lineTimer;
    /// When the server last heard from the client, in the server's own order of events:
    /// the smallest is the connection idle the longest.
    quint64 lastHeard = 0;

private:
    /// Writes queued output as far as the socket takes it now.
    void flushOutput() const;
    /// Ends the connection of a client that does not read; nothing more is queued.
    void giveUpUnreadOutput(const char *reason) const;
    /// Gives up the clients holding the most output until the shared bound holds.
    void enforceSharedBound() const;
    void stopWriteNotifier() const;

    // Output state, changed by the const sends: sending does not change which client
    // this is. The notifier watches the socket's descriptor only while output is
    // queued, and never outlives the descriptor (see stopWriteNotifier's callers).
    mutable QByteArray _pendingOutput;
    mutable QPointer<QSocketNotifier> _writeNotifier;
    mutable bool _outputClosed = false;
    QSharedPointer<SocketOutputBound> _bound;
};

} // namespace TBK
