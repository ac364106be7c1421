#pragma once

#include <QBitArray>
#include <QIODevice>
#include <QPointer>
#include <QString>

namespace TBK {

/**
 * One client of the socket API: its socket and the directories it has shown, so that
 * status pushes reach only clients that can use them. Always held by QSharedPointer.
 *
 * `watchedDirectories` is a two-bit-per-entry membership filter over directory hashes:
 * it may claim a directory that was never watched, never misses one that was, and bits
 * are only ever set for the life of the connection.
 */
class SocketListener
{
public:
    explicit SocketListener(QIODevice *socket);

    /// Writes one line; with `waitForWrite` blocks until written or 1000 ms passed.
    /// A listener whose socket is gone drops the message.
    void sendMessage(const QString &message, bool waitForWrite = false) const;
    void sendErrorMessage(const QString &text, bool waitForWrite = false) const
    {
        sendMessage(QStringLiteral("ERROR:") + text, waitForWrite);
    }

    void watchDirectory(uint hash);
    bool isWatchingDirectory(uint hash) const;

    QPointer<QIODevice> socket;
    QBitArray watchedDirectories;
    /// The client's lines are being handled (a command may be waiting in a modal box).
    bool handlingLines = false;
    /// A turn of the event loop is to handle the client's lines.
    bool linesScheduled = false;
    /// The server gave the client up (a bound was broken): nothing more of it is handled.
    bool dropped = false;
};

} // namespace TBK
