#include "socketapi/socketlistener.h"

#include <QLocalSocket>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcSocketListener, "pellaris.gui.socketapi.listener", QtInfoMsg)

namespace {
constexpr int filterBits = 1024;
constexpr int writeWaitMs = 1000;
} // namespace

SocketListener::SocketListener(QIODevice *socket)
    : socket(socket)
    , watchedDirectories(filterBits)
{ }

void SocketListener::sendMessage(const QString &message, bool waitForWrite) const
{
    if (!socket) {
        qCWarning(lcSocketListener) << "Not sending message to dead socket:" << message;
        return;
    }
    qCDebug(lcSocketListener) << "Sending SocketAPI message -->" << message << "to" << socket.data();
    QString line = message;
    if (!line.endsWith(QLatin1Char('\n'))) {
        line.append(QLatin1Char('\n'));
    }
    const QByteArray bytes = line.toUtf8();
    const qint64 sent = socket->write(bytes);
    if (waitForWrite) {
        if (auto *local = qobject_cast<QLocalSocket *>(socket.data())) {
            local->waitForBytesWritten(writeWaitMs);
        } else {
            socket->waitForBytesWritten(writeWaitMs);
        }
    }
    if (sent != bytes.size()) {
        qCWarning(lcSocketListener) << "Could not send all data on socket for " << message;
    }
}

void SocketListener::watchDirectory(uint hash)
{
    watchedDirectories.setBit(int(hash & 0x3FF));
    watchedDirectories.setBit(int((hash >> 16) & 0x3FF));
}

bool SocketListener::isWatchingDirectory(uint hash) const
{
    return watchedDirectories.testBit(int(hash & 0x3FF)) && watchedDirectories.testBit(int((hash >> 16) & 0x3FF));
}

} // namespace TBK
