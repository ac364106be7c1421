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
 *
 * Input is moved from the socket's small buffer into the listener's own as lines are
 * needed, at most one line's bound ahead: the kernel holds the rest and a client that
 * sends faster than its lines are handled waits, but nothing it sent is left unread
 * once its buffered lines are handled.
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

    /// Moves what the socket holds into the client's own line buffer, unless a whole line
    /// is buffered already, and never beyond `maxLineLength` + 1 bytes in the buffer.
    /// Asking the socket for more than it holds lets it read on from the kernel: a
    /// socket whose bounded buffer once filled stops reading until it is emptied.
    void receive(qint64 maxLineLength);
    bool hasCompleteLine() const { return lineEnd() >= 0; }
    /// No line end within the first `maxLineLength` + 1 unhandled bytes.
    bool lineTooLong(qint64 maxLineLength) const;
    /// The next whole line, with its line feed; empty when none is buffered.
    QByteArray takeLine();
    /// What the client sent and has not had handled: the line buffer and the socket's.
    qint64 unhandledBytes() const;

    QPointer<QIODevice> socket;
    QBitArray watchedDirectories;
    /// The client's lines are being handled (a command may be waiting in a modal box).
    bool handlingLines = false;
    /// A turn of the event loop is to handle the client's lines.
    bool linesScheduled = false;
    /// The server gave the client up (a bound was broken): nothing more of it is handled.
    /// Mutable: a send that finds the client's answers piling up gives it up.
    mutable bool dropped = false;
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
    /// Where the next line ends in `_received`; -1 while it has not ended.
    int lineEnd() const;

    // Input read from the socket; the bytes before `_receivedPos` are handled, and none
    // before `_noLineEndBefore` ends a line (a long line is searched once, not per read).
    QByteArray _received;
    int _receivedPos = 0;
    mutable int _noLineEndBefore = 0;
};

} // namespace TBK
