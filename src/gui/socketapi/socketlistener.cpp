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
    dropped = true;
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

void SocketListener::receive(qint64 maxLineLength)
{
    if (!socket || hasCompleteLine()) {
        return;
    }
    if (_receivedPos > 0) {
        _received.remove(0, _receivedPos);
        _noLineEndBefore = qMax(0, _noLineEndBefore - _receivedPos);
        _receivedPos = 0;
    }
    const qint64 room = maxLineLength + 1 - _received.size();
    if (room <= 0) {
        return;
    }
    // One byte more than the socket holds: reading past its buffer is what lets a
    // socket with a bounded buffer read on from the kernel.
    const qint64 wanted = qMin(room, socket->bytesAvailable() + 1);
    const int before = _received.size();
    _received.resize(before + int(wanted));
    const qint64 got = socket->read(_received.data() + before, wanted);
    _received.resize(before + int(qMax<qint64>(0, got)));
}

int SocketListener::lineEnd() const
{
    const int end = _received.indexOf('\n', qMax(_receivedPos, _noLineEndBefore));
    if (end < 0) {
        _noLineEndBefore = _received.size();
    }
    return end;
}

bool SocketListener::lineTooLong(qint64 maxLineLength) const
{
    // A line may take `maxLineLength` bytes and its line feed.
    const int end = lineEnd();
    return end >= 0 ? end - _receivedPos > maxLineLength : _received.size() - _receivedPos > maxLineLength;
}

QByteArray SocketListener::takeLine()
{
    const int end = lineEnd();
    if (end < 0) {
        return QByteArray();
    }
    const QByteArray line = _received.mid(_receivedPos, end + 1 - _receivedPos);
    _receivedPos = end + 1;
    if (_receivedPos == _received.size()) {
        _received.clear();
        _receivedPos = 0;
        _noLineEndBefore = 0;
    }
    return line;
}

qint64 SocketListener::unhandledBytes() const
{
    return _received.size() - _receivedPos + (socket ? socket->bytesAvailable() : 0);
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
