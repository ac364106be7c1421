#include "socketapi/socketlistener.h"

#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcSocketListener, "pellaris.gui.socketapi.listener", QtInfoMsg)

namespace {
constexpr int filterBits = 1024;
} // namespace

SocketListener::SocketListener(QIODevice *socket, const QSharedPointer<SocketOutputBound> &bound)
    : socket(socket)
    , watchedDirectories(filterBits)
    , _bound(bound)
{
    if (_bound) {
        _bound->listeners.insert(this);
    }
}

SocketListener::~SocketListener()
{
    if (_bound) {
        _bound->listeners.remove(this);
    }
    // Its callbacks reach this listener.
    delete _writeNotifier;
}

void SocketListener::sendMessage(const QString &message) const
{
    if (!socket) {
        qCWarning(lcSocketListener) << "Not sending message to dead socket:" << message;
        return;
    }
    if (_outputClosed) {
        qCDebug(lcSocketListener) << "Not sending message to a client that no longer reads:" << message;
        return;
    }
    qCDebug(lcSocketListener) << "Sending SocketAPI message -->" << message << "to" << socket.data();
    QString line = message;
    if (!line.endsWith(QLatin1Char('\n'))) {
        line.append(QLatin1Char('\n'));
    }
    _pendingOutput.append(line.toUtf8());
    flushOutput();
    if (_pendingOutput.size() > maxPendingOutput) {
        giveUpUnreadOutput("The client does not read its answers");
    } else if (_bound && !_pendingOutput.isEmpty()) {
        enforceSharedBound();
    }
}

void SocketListener::giveUpUnreadOutput(const char *reason) const
{
    qCWarning(lcSocketListener) << reason << "- dropping the client";
    _pendingOutput.clear();
    stopWriteNotifier();
    // The server forgets the client on its disconnection; this listener lives on with
    // its holders, but nothing of it is touched here any more.
    if (auto *local = qobject_cast<QLocalSocket *>(socket.data())) {
        local->abort();
    } else if (socket) {
        socket->close();
    }
}

void SocketListener::enforceSharedBound() const
{
    // At most as many rounds as there are clients: each gives one of them up.
    for (;;) {
        qint64 total = 0;
        const SocketListener *largest = nullptr;
        for (const auto *listener : qAsConst(_bound->listeners)) {
            total += listener->pendingOutputBytes();
            if (!largest || listener->pendingOutputBytes() > largest->pendingOutputBytes()) {
                largest = listener;
            }
        }
        if (total <= _bound->maxBytes || !largest || largest->pendingOutputBytes() == 0) {
            return;
        }
        largest->giveUpUnreadOutput("The clients together hold too many unread answers");
    }
}

void SocketListener::flushOutput() const
{
    auto *local = qobject_cast<QLocalSocket *>(socket.data());
    if (!local) {
        if (socket) {
            socket->write(_pendingOutput);
        }
        _pendingOutput.clear();
        return;
    }
    // Written here rather than through the socket, which would wait for its event loop
    // and, when the client's end is closed, throw away the client's unread lines with
    // its own connection.
    const qintptr fd = local->socketDescriptor();
    if (local->state() != QLocalSocket::ConnectedState || fd < 0) {
        _pendingOutput.clear();
        stopWriteNotifier();
        return;
    }
    qint64 written = 0;
    while (written < _pendingOutput.size()) {
        const ssize_t sent = ::send(int(fd), _pendingOutput.constData() + written,
            size_t(_pendingOutput.size() - written), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += sent;
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        qCInfo(lcSocketListener) << "The client no longer reads:" << std::strerror(errno);
        _outputClosed = true;
        _pendingOutput.clear();
        stopWriteNotifier();
        return;
    }
    _pendingOutput.remove(0, int(written));
    if (_pendingOutput.isEmpty()) {
        stopWriteNotifier();
        return;
    }
    if (!_writeNotifier) {
        _writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, local);
        QObject::connect(_writeNotifier, &QSocketNotifier::activated, _writeNotifier, [this] { flushOutput(); });
        // The socket closes its descriptor before it tells it is unconnected; the
        // notifier stops with that news, before the descriptor can be reused.
        QObject::connect(
            local, &QLocalSocket::stateChanged, _writeNotifier, [this](QLocalSocket::LocalSocketState state) {
                if (state != QLocalSocket::ConnectedState) {
                    _pendingOutput.clear();
                    stopWriteNotifier();
                }
            });
    }
    _writeNotifier->setEnabled(true);
}

void SocketListener::stopWriteNotifier() const
{
    if (_writeNotifier) {
        _writeNotifier->setEnabled(false);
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
