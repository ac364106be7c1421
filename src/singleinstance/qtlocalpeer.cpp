#include "qtlocalpeer.h"

#include "platform/locallistener.h"
#include "platform/privatesocketfolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcLocalPeer, "pellaris.gui.singleinstance.peer", QtInfoMsg)

namespace SharedTools {

namespace {
const QByteArray ack = QByteArrayLiteral("ack");
constexpr int retryPauseMs = 250;
// sockaddr_un's sun_path holds 108 bytes with the terminating zero.
constexpr int maxSocketPathLength = 107;

// Opens (or creates) the lock file as a regular file of its own. A link is never
// followed, and a link, an empty folder or anything else but a regular file of this
// user in its place is a leftover that is removed first: it would leave every start
// without the lock, each one then the first instance.
bool openLockFile(QtLockedFile &lockFile, const QString &name)
{
    const QByteArray path = QFile::encodeName(name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        struct stat st
        {
        };
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            return lockFile.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle);
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (::lstat(path.constData(), &st) != 0 || st.st_uid != ::geteuid() || S_ISREG(st.st_mode)) {
            qCWarning(lcLocalPeer) << "Cannot open the single-instance lock file" << name << std::strerror(error);
            return false;
        }
        qCWarning(lcLocalPeer) << "Replacing a leftover that is no file at" << name;
        // Another start removing it at the same moment is no failure.
        if ((S_ISDIR(st.st_mode) ? ::rmdir(path.constData()) : ::unlink(path.constData())) != 0 && errno != ENOENT) {
            qCWarning(lcLocalPeer) << "Cannot remove" << name << std::strerror(errno);
            return false;
        }
    }
    return false;
}
} // namespace

QtLocalPeer::QtLocalPeer(QObject *parent, const QString &appId)
    : QObject(parent)
    , id(appId)
{
    if (id.isEmpty())
        id = QCoreApplication::applicationFilePath();
    socketName = peerNameForId(id);

    QString error;
    folder = socketFolder(&error);
    if (folder.isEmpty()) {
        qCWarning(lcLocalPeer) << "No private folder for the single-instance channel:" << error;
        return;
    }
    if (QFile::encodeName(socketPath()).size() > maxSocketPathLength) {
        qCWarning(lcLocalPeer) << "The single-instance socket path is too long:" << socketPath();
        folder.clear();
        return;
    }
    openLockFile(lockFile, lockFilePath());
}

QtLocalPeer::~QtLocalPeer() = default;

QString QtLocalPeer::socketFolder(QString *error)
{
    return TBK::Platform::privateSocketFolder(QStringLiteral("dravik_raroz"), error);
}

QString QtLocalPeer::peerNameForId(const QString &id)
{
    const QByteArray idc = id.toUtf8();
    const quint16 checksum = qChecksum(idc.constData(), uint(idc.size()));
    // The folder is the user's own: no session part is needed to tell users apart.
    return QStringLiteral("qtsingleapplication-") + QString::number(checksum, 16);
}

QString QtLocalPeer::lockFilePath() const
{
    return folder.isEmpty() ? QString() : socketPath() + QStringLiteral("-lockfile");
}

QString QtLocalPeer::socketPath() const
{
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + socketName;
}

bool QtLocalPeer::isListening() const
{
    return server && server->isListening();
}

qint64 QtLocalPeer::ownerPid() const
{
    QFile file(lockFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qint64 pid = file.read(32).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : -1;
}

bool QtLocalPeer::isClient()
{
    if (lockFile.isLocked())
        return false;
    if (!lockFile.isOpen())
        return false;
    if (!lockFile.lock(QtLockedFile::WriteLock, false))
        return true;

    // This process owns the id from now on.
    lockFile.resize(0);
    lockFile.write(QByteArray::number(qint64(::getpid())) + '\n');
    lockFile.flush();

    // A socket left by an owner that ended without cleaning up is replaced: we hold
    // the lock, so nobody else serves it.
    server = new TBK::Platform::LocalListener(this);
    QString error;
    if (!server->listen(socketPath(), TBK::Platform::LocalListener::Existing::Replace, &error)) {
        qCWarning(lcLocalPeer).noquote()
            << QStringLiteral("QtSingleCoreApplication: listen on local socket failed, %1").arg(error);
    }
    connect(server, &TBK::Platform::LocalListener::newConnection, this, &QtLocalPeer::receiveConnection);
    return false;
}

bool QtLocalPeer::sendMessage(const QString &message, int timeout, bool waitForDisconnect)
{
    if (!isClient())
        return false;

    const QByteArray payload = message.toUtf8();
    if (payload.size() > MaxMessageSize) {
        qCWarning(lcLocalPeer) << "Message too long for the single-instance channel:" << payload.size() << "bytes";
        return false;
    }

    QLocalSocket socket;
    // A first instance that has just taken its lock may not listen yet: try again
    // until the time-out has passed.
    QDeadlineTimer connectDeadline(timeout);
    bool connected = false;
    for (;;) {
        socket.connectToServer(socketPath(), QIODevice::ReadWrite);
        if (socket.waitForConnected(int(qMax<qint64>(1, connectDeadline.remainingTime())))) {
            connected = true;
            break;
        }
        socket.abort();
        if (connectDeadline.remainingTime() <= retryPauseMs)
            break;
        QThread::msleep(retryPauseMs);
    }
    if (!connected)
        return false;
    if (!TBK::Platform::socketPeerIsThisUser(socket.socketDescriptor())) {
        qCWarning(lcLocalPeer) << "The single-instance socket is served by another user; nothing sent";
        socket.abort();
        return false;
    }

    char length[4];
    qToBigEndian<quint32>(quint32(payload.size()), length);
    socket.write(length, sizeof(length));
    socket.write(payload);

    QDeadlineTimer deadline(timeout);
    bool ok = true;
    while (ok && socket.bytesToWrite() > 0)
        ok = socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())));
    deadline.setRemainingTime(timeout);
    while (ok && socket.bytesAvailable() < ack.size())
        ok = socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    ok = ok && socket.read(ack.size()) == ack;

    if (ok && waitForDisconnect) {
        QDeadlineTimer disconnectDeadline(timeout);
        while (socket.state() != QLocalSocket::UnconnectedState && !disconnectDeadline.hasExpired())
            socket.waitForDisconnected(int(qMax<qint64>(1, disconnectDeadline.remainingTime())));
    }
    socket.abort();
    return ok;
}

void QtLocalPeer::receiveConnection(qintptr descriptor)
{
    // The listener has checked the peer: nothing is read from another user, not even
    // the length.
    if (pendingConnections >= MaxPendingConnections) {
        qCWarning(lcLocalPeer) << "Too many single-instance connections at once; one refused";
        ::close(int(descriptor));
        return;
    }
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        qCWarning(lcLocalPeer) << "Could not take a single-instance connection:" << socket->errorString();
        ::close(int(descriptor));
        delete socket;
        return;
    }
    ++pendingConnections;
    connect(socket, &QObject::destroyed, this, [this] { --pendingConnections; });
    // The socket never buffers more than one whole message.
    socket->setReadBufferSize(qint64(sizeof(qint32)) + MaxMessageSize);

    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
        qCWarning(lcLocalPeer) << "QtLocalPeer: Message reception failed"
                               << "(timed out)";
        socket->abort();
        socket->deleteLater();
    });
    timer->start(receiveTimeoutMs);

    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
    readMessage(socket);
}

void QtLocalPeer::readMessage(QLocalSocket *socket)
{
    // A socket that has answered is only waiting to be closed.
    if (socket->property("answered").toBool())
        return;
    if (socket->bytesAvailable() < qint64(sizeof(qint32)))
        return;
    char lengthBytes[4];
    socket->peek(lengthBytes, sizeof(lengthBytes));
    const qint32 length = qFromBigEndian<qint32>(lengthBytes);
    if (length < 0 || length > MaxMessageSize) {
        qCWarning(lcLocalPeer) << "QtLocalPeer: Message reception failed"
                               << "(announced length" << length << ")";
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (socket->bytesAvailable() < qint64(sizeof(qint32)) + length)
        return;

    socket->skip(sizeof(qint32));
    const QString message = QString::fromUtf8(socket->read(length));
    socket->setProperty("answered", true);
    // The answer leaves before the message is handled: handling it may end the program.
    socket->write(ack);
    socket->flush();
    if (socket->bytesToWrite() > 0)
        socket->waitForBytesWritten(1000);

    QPointer<QLocalSocket> guard(socket);
    emit messageReceived(message, socket);
    if (guard) {
        // Closes once "ack" is written; the socket deletes itself on disconnection.
        guard->disconnectFromServer();
    }
}

} // namespace SharedTools
