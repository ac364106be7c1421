#include "socketapi/socketapi.h"

#include "accounts/accountstate.h"
#include "config/theme.h"
#include "engine/syncengine.h"
#include "engine/syncfilestatustracker.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "platform/privatesocketfolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QTimer>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcSocketApi, "pellaris.gui.socketapi", QtInfoMsg)

namespace {

QString nativeFolderPath(const Folder *folder)
{
    QString path = folder->path();
    path.chop(1);
    return socketApiNativePath(path);
}

/// Whether the peer of a connection has closed its end. The kernel says so at once, also
/// while what the client sent before is still to be read; the socket's own state says so
/// only once it has read all of that, which waits for the client's lines to be handled.
bool peerHasClosed(qintptr descriptor)
{
    pollfd entry {int(descriptor), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

/// A client is gone once it has closed, whatever of its lines still waits.
bool clientHasClosed(const SocketListener &listener)
{
    const auto *socket = qobject_cast<const QLocalSocket *>(listener.socket.data());
    return !socket || socket->state() != QLocalSocket::ConnectedState || peerHasClosed(socket->socketDescriptor());
}

} // namespace

QString socketApiNativePath(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

SocketApi::SocketApi(FolderMan *folderMan, QObject *parent)
    : QObject(parent)
{
    // The dispatcher looks methods up by text with the unqualified type names, and
    // queued requests need the types registered under those names.
    qRegisterMetaType<SocketListener *>("SocketListener*");
    qRegisterMetaType<QSharedPointer<SocketApiJob>>("QSharedPointer<SocketApiJob>");
    qRegisterMetaType<QSharedPointer<SocketApiJobV2>>("QSharedPointer<SocketApiJobV2>");

    QString error;
    const QString folder = Platform::privateSocketFolder(QStringLiteral("dravik_raroz"), &error);
    if (folder.isEmpty()) {
        qCWarning(lcSocketApi) << "can't start server: no private socket folder:" << error;
        _startError = error;
        return;
    }
    const QString name = folder + QStringLiteral("/socketapi");
    if (!_localServer.listen(name, Platform::LocalListener::Existing::ReplaceIfStale, &error)) {
        qCWarning(lcSocketApi) << "can't start server" << name << error;
        _startError = error;
        return;
    }
    _socketPath = name;
    qCInfo(lcSocketApi) << "server started, listening at " << name;

    connect(&_localServer, &Platform::LocalListener::newConnection, this, &SocketApi::slotNewConnection);
    if (folderMan) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SocketApi::slotUpdateFolderView);
        connect(&folderMan->scheduler(), &SyncScheduler::folderNotReadyToSync, this, &SocketApi::slotUpdateFolderView);
        connect(folderMan, &FolderMan::folderLoaded, this, &SocketApi::serveFolder);
        connect(folderMan, &FolderMan::folderUnloading, this, &SocketApi::stopServingFolder);
        connect(folderMan, &FolderMan::folderWithdrawn, this, &SocketApi::slotUnregisterPath);
        connect(&folderMan->scheduler(), &SyncScheduler::folderMayBeReadyToSync, this, &SocketApi::registerPathIfReady);
        connect(&folderMan->scheduler(), &SyncScheduler::folderCanSyncChanged, this, &SocketApi::followCanSync);
        for (auto *folder : folderMan->map()) {
            serveFolder(folder);
        }
    }
}

void SocketApi::serveFolder(Folder *folder)
{
    connect(&folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, this,
        &SocketApi::broadcastStatusPushMessage);
    registerPathIfReady(folder);
}

void SocketApi::stopServingFolder(Folder *folder)
{
    slotUnregisterPath(folder->alias());
    disconnect(&folder->syncEngine().syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, this,
        &SocketApi::broadcastStatusPushMessage);
}

void SocketApi::registerPathIfReady(Folder *folder)
{
    // A folder whose local folder is missing has nothing a file manager could show.
    if (QDir(folder->path()).exists() && folder->canSync()) {
        slotRegisterPath(folder->alias());
    }
}

void SocketApi::followCanSync(Folder *folder)
{
    // A folder that cannot sync (paused, its account offline) shows no states or menu
    // until it can again.
    if (folder->canSync()) {
        slotRegisterPath(folder->alias());
    } else {
        slotUnregisterPath(folder->alias());
    }
}

SocketApi::~SocketApi()
{
    qCDebug(lcSocketApi) << "dtor";
    _localServer.close();
    const auto sockets = findChildren<QLocalSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (auto *socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
    _listeners.clear();
}

void SocketApi::slotNewConnection(qintptr descriptor)
{
    // Connections that spoke once and went quiet must not keep every newcomer out; those
    // that have closed take no place (one that closed before it was taken neither).
    if (!peerHasClosed(descriptor) && countClients(true) >= maxConnections && !dropLongestIdleClient()) {
        if (!_refusingConnections) {
            qCWarning(lcSocketApi) << "Already" << maxConnections << "clients, all busy; refusing further connections";
        }
        _refusingConnections = true;
        ::close(int(descriptor));
        return;
    }
    _refusingConnections = false;
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        qCWarning(lcSocketApi) << "Could not take a connection:" << socket->errorString();
        ::close(int(descriptor));
        delete socket;
        return;
    }
    // The socket reads little ahead; the lines wait in the listener's buffer.
    socket->setReadBufferSize(readAheadBytes);
    qCDebug(lcSocketApi) << "New connection" << socket;
    connect(socket, &QLocalSocket::readyRead, this, &SocketApi::slotReadSocket);
    connect(socket, &QLocalSocket::disconnected, this, &SocketApi::onLostConnection);
    connect(socket, &QObject::destroyed, this, &SocketApi::slotSocketDestroyed);

    auto listener = QSharedPointer<SocketListener>::create(socket, _output);
    listener->lastHeard = ++_heardCount;
    _listeners.insert(socket, listener);
    // Runs until the client's first line, and again while a line is unfinished.
    listener->lineTimer = new QTimer(socket);
    listener->lineTimer->setSingleShot(true);
    listener->lineTimer->setInterval(_timeoutMs);
    connect(listener->lineTimer, &QTimer::timeout, this, [this, socket] { lineTimedOut(socket); });
    listener->lineTimer->start();
    enforceClosedClientBound();
    // The greeting below finds a client gone when it sent its line and closed at once;
    // the line is still handled (SocketListener never lets a failed write take it).
    if (auto *folderMan = FolderMan::instance()) {
        for (auto *folder : folderMan->map()) {
            if (folder->canSync()) {
                const QString message = QStringLiteral("REGISTER_PATH:") + nativeFolderPath(folder);
                qCDebug(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << message << "to"
                                     << socket;
                listener->sendMessage(message);
            }
        }
    }
}

int SocketApi::connectionCount() const
{
    return countClients(true);
}

int SocketApi::countClients(bool stillConnected) const
{
    int count = 0;
    for (const auto &listener : _listeners) {
        count += clientHasClosed(*listener) != stillConnected ? 1 : 0;
    }
    return count;
}

void SocketApi::enforceClosedClientBound()
{
    while (countClients(false) > maxClosedClients) {
        QLocalSocket *oldest = nullptr;
        quint64 oldestHeard = 0;
        for (auto it = _listeners.cbegin(); it != _listeners.cend(); ++it) {
            auto *socket = qobject_cast<QLocalSocket *>(it.value()->socket.data());
            if (socket && clientHasClosed(*it.value()) && (!oldest || it.value()->lastHeard < oldestHeard)) {
                oldest = socket;
                oldestHeard = it.value()->lastHeard;
            }
        }
        if (!oldest) {
            return;
        }
        dropClient(oldest, "Too many clients closed with lines not yet handled; giving up the rest of the oldest");
    }
}

void SocketApi::onLostConnection()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    qCInfo(lcSocketApi) << "Lost connection " << socket;
    if (!socket) {
        return;
    }
    // The socket has read everything up to the client's close, and keeps it readable:
    // what the client sent before it closed is handled as if it were still there.
    const auto listener = _listeners.value(socket);
    if (listener && !listener->dropped &&
        (listener->handlingLines || listener->linesScheduled || listener->unhandledBytes() > 0)) {
        if (listener->lineTimer) {
            listener->lineTimer->stop();
        }
        scheduleLines(listener);
        return;
    }
    socket->deleteLater();
    _listeners.remove(socket);
}

void SocketApi::forgetClosedClient(QLocalSocket *socket)
{
    if (const auto listener = _listeners.take(socket)) {
        if (listener->unhandledBytes() > 0) {
            qCInfo(lcSocketApi) << "The client closed in the middle of a line; the unfinished line is dropped";
        }
    }
    socket->deleteLater();
}

void SocketApi::slotSocketDestroyed(QObject *obj)
{
    _listeners.remove(static_cast<QIODevice *>(obj));
}

void SocketApi::dropClient(QLocalSocket *socket, const char *reason)
{
    qCWarning(lcSocketApi) << reason << "- dropping the client";
    if (const auto listener = _listeners.take(socket)) {
        listener->dropped = true;
    }
    socket->abort();
    // A client that had closed already is told nothing by the abort.
    socket->deleteLater();
}

bool SocketApi::dropLongestIdleClient()
{
    QLocalSocket *idlest = nullptr;
    quint64 idlestHeard = 0;
    for (auto it = _listeners.cbegin(); it != _listeners.cend(); ++it) {
        const auto &listener = it.value();
        auto *socket = qobject_cast<QLocalSocket *>(listener->socket.data());
        // A client whose lines wait or run (a box may be open for it) is not idle; one that
        // has closed holds no place to give.
        if (!socket || listener->handlingLines || listener->linesScheduled || clientHasClosed(*listener)) {
            continue;
        }
        if (!idlest || listener->lastHeard < idlestHeard) {
            idlest = socket;
            idlestHeard = listener->lastHeard;
        }
    }
    if (!idlest) {
        return false;
    }
    dropClient(idlest, "The table of clients is full; giving up the one idle the longest");
    return true;
}

void SocketApi::slotReadSocket()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket) {
        return;
    }
    const auto listener = _listeners.value(socket);
    if (!listener) {
        // Data that arrived after the connection was given up.
        socket->readAll();
        return;
    }
    listener->lastHeard = ++_heardCount;
    if (!receive(*listener, socket)) {
        return;
    }
    enforceBufferBound();
    if (!_listeners.contains(socket)) {
        return;
    }
    if (listener->hasCompleteLine()) {
        scheduleLines(listener);
    } else if (listener->lineTimer && !listener->lineTimer->isActive() &&
        socket->state() == QLocalSocket::ConnectedState) {
        listener->lineTimer->start();
    }
}

bool SocketApi::receive(SocketListener &listener, QLocalSocket *socket)
{
    listener.receive(maxLineLength);
    if (listener.lineTooLong(maxLineLength)) {
        dropClient(socket, "Line too long");
        return false;
    }
    return true;
}

void SocketApi::lineTimedOut(QLocalSocket *socket)
{
    const auto listener = _listeners.value(socket);
    if (!listener) {
        return;
    }
    // Whole lines wait for this server (a command may hold a box open), or the client
    // has closed and only its lines are left: the client is not late. Its lines are
    // looked at again when they have been handled.
    if (listener->handlingLines || listener->linesScheduled || socket->state() != QLocalSocket::ConnectedState) {
        return;
    }
    if (!receive(*listener, socket)) {
        return;
    }
    if (listener->hasCompleteLine()) {
        scheduleLines(listener);
        return;
    }
    // What the client sent is still in the kernel: this program is behind, not the client.
    int waiting = 0;
    if (::ioctl(int(socket->socketDescriptor()), FIONREAD, &waiting) == 0 && waiting > 0) {
        listener->lineTimer->start();
        return;
    }
    dropClient(socket, "No complete line in time");
}

void SocketApi::enforceBufferBound()
{
    for (;;) {
        qint64 total = 0;
        QLocalSocket *largest = nullptr;
        qint64 largestBytes = -1;
        for (auto it = _listeners.cbegin(); it != _listeners.cend(); ++it) {
            auto *socket = qobject_cast<QLocalSocket *>(it.value()->socket.data());
            if (!socket) {
                continue;
            }
            const qint64 bytes = it.value()->unhandledBytes();
            total += bytes;
            if (bytes > largestBytes) {
                largest = socket;
                largestBytes = bytes;
            }
        }
        if (total <= maxBufferedBytes || !largest) {
            return;
        }
        dropClient(largest, "The clients hold too much unhandled data");
    }
}

void SocketApi::scheduleLines(const QSharedPointer<SocketListener> &listener)
{
    if (listener->handlingLines || listener->linesScheduled) {
        return;
    }
    listener->linesScheduled = true;
    QMetaObject::invokeMethod(
        this, [this, listener] { handleLines(listener); }, Qt::QueuedConnection);
}

void SocketApi::handleLines(const QSharedPointer<SocketListener> &listener)
{
    listener->linesScheduled = false;
    // A command still waiting in a box handles the rest when it returns.
    if (listener->handlingLines) {
        return;
    }
    listener->handlingLines = true;
    // The socket is looked up again for every line: it may be gone after a command (the
    // client was given up meanwhile). A client that closed keeps its socket until its
    // lines are handled.
    bool handledALine = false;
    // One turn is bounded; the rest of the client's lines wait for the next turn, behind
    // the other clients and the GUI's own events.
    int linesThisTurn = 0;
    QElapsedTimer turn;
    turn.start();
    bool yielded = false;
    while (auto *socket = qobject_cast<QLocalSocket *>(listener->socket.data())) {
        if (listener->dropped || !receive(*listener, socket) || !listener->hasCompleteLine()) {
            break;
        }
        if (linesThisTurn >= maxLinesPerTurn || turn.elapsed() >= maxTurnMs) {
            yielded = true;
            break;
        }
        ++linesThisTurn;
        handledALine = true;
        processLine(listener, listener->takeLine());
    }
    listener->handlingLines = false;
    if (listener->dropped) {
        return;
    }
    if (yielded) {
        // Whole lines wait for this server, not for the client: its time-out stays off.
        if (listener->lineTimer) {
            listener->lineTimer->stop();
        }
        scheduleLines(listener);
        return;
    }
    // A client that has spoken waits for nothing, unless it has begun another line,
    // which has the whole time-out from the last line that ended.
    auto *socket = qobject_cast<QLocalSocket *>(listener->socket.data());
    if (!socket) {
        return;
    }
    if (socket->state() != QLocalSocket::ConnectedState) {
        forgetClosedClient(socket);
        return;
    }
    if (listener->lineTimer) {
        if (listener->unhandledBytes() > 0) {
            if (handledALine || !listener->lineTimer->isActive()) {
                listener->lineTimer->start();
            }
        } else if (handledALine) {
            listener->lineTimer->stop();
        }
    }
}

void SocketApi::processLine(const QSharedPointer<SocketListener> &listener, const QByteArray &raw)
{
    const QString line = QString::fromUtf8(raw.trimmed()).normalized(QString::NormalizationForm_C);
    qCDebug(lcSocketApi) << "Received SocketAPI message <--" << line << "from" << listener->socket.data();
    const int colon = line.indexOf(QLatin1Char(':'));
    const QByteArray command = (colon < 0 ? line : line.left(colon)).toUtf8().toUpper();
    const QString argument = colon < 0 ? QString() : line.mid(colon + 1);

    const bool isAsync = command.startsWith("ASYNC_");
    const bool isV2 = command.startsWith("V2/");
    QByteArray signature;
    if (isAsync) {
        signature = "command_" + command + "(QSharedPointer<SocketApiJob>)";
    } else if (isV2) {
        signature = "command_V2_" + command.mid(3) + "(QSharedPointer<SocketApiJobV2>)";
    } else {
        signature = "command_" + command + "(QString,SocketListener*)";
    }
    const int index = staticMetaObject.indexOfMethod(signature.constData());
    if (index < 0) {
        listener->sendErrorMessage(QStringLiteral("Function %1 not found").arg(QString::fromUtf8(signature)));
        qCWarning(lcSocketApi) << "Function not found:" << signature;
    }
    const QMetaMethod method = index < 0 ? QMetaMethod() : staticMetaObject.method(index);

    if (isAsync) {
        const QStringList parts = argument.split(QLatin1Char('|'));
        if (parts.size() != 2) {
            // Only this line is refused; the lines behind it are still served.
            listener->sendErrorMessage(QStringLiteral("argument count is wrong"));
            return;
        }
        const QJsonObject arguments = QJsonDocument::fromJson(parts.at(1).toUtf8()).object();
        QSharedPointer<SocketApiJob> job(new SocketApiJob(parts.at(0), listener, arguments), &QObject::deleteLater);
        if (index >= 0) {
            method.invoke(this, Qt::QueuedConnection, Q_ARG(QSharedPointer<SocketApiJob>, job));
        } else {
            qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << command
                                   << "with argument:" << argument;
            listener->sendMessage(QStringLiteral("REJECT|") + parts.at(0) + QStringLiteral("|command not found"));
        }
        return;
    }
    if (isV2) {
        QJsonParseError error;
        const auto json = QJsonDocument::fromJson(argument.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            qCWarning(lcSocketApi) << "Invalid json" << argument << error.errorString();
            listener->sendErrorMessage(error.errorString());
            return;
        }
        auto job = QSharedPointer<SocketApiJobV2>::create(listener, command, json.object());
        if (index >= 0) {
            method.invoke(this, Qt::QueuedConnection, Q_ARG(QSharedPointer<SocketApiJobV2>, job));
        } else {
            qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << command
                                   << "with argument:" << argument;
            job->sendFailure(QStringLiteral("command not found"));
        }
        return;
    }
    if (index >= 0) {
        // The caller holds the listener for as long as the command runs.
        method.invoke(this, Qt::DirectConnection, Q_ARG(QString, argument), Q_ARG(SocketListener *, listener.data()));
    }
}

void SocketApi::broadcastToListeners(const QString &message)
{
    // A copy: a write can end a connection and change the map.
    const auto listeners = _listeners;
    for (const auto &listener : listeners) {
        listener->sendMessage(message);
    }
}

void SocketApi::slotRegisterPath(const QString &alias)
{
    if (registeredFolderAliases.contains(alias)) {
        return;
    }
    auto *folderMan = FolderMan::instance();
    if (auto *folder = folderMan ? folderMan->folder(alias) : nullptr) {
        const QString message = QStringLiteral("REGISTER_PATH:") + nativeFolderPath(folder);
        const auto listeners = _listeners;
        for (const auto &listener : listeners) {
            qCInfo(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << message << "to"
                                << listener->socket.data();
            listener->sendMessage(message);
        }
    }
    registeredFolderAliases.insert(alias);
}

void SocketApi::slotUnregisterPath(const QString &alias)
{
    if (!registeredFolderAliases.contains(alias)) {
        return;
    }
    auto *folderMan = FolderMan::instance();
    if (auto *folder = folderMan ? folderMan->folder(alias) : nullptr) {
        broadcastToListeners(QStringLiteral("UNREGISTER_PATH:") + nativeFolderPath(folder));
    }
    registeredFolderAliases.remove(alias);
}

void SocketApi::broadcastStatusPushMessage(const QString &systemPath, SyncFileStatus fileStatus)
{
    QString message = QStringLiteral("STATUS");
    const QString word = fileStatus.toSocketAPIString();
    if (!word.isEmpty()) {
        message += QLatin1Char(':') + word;
    }
    if (!systemPath.isEmpty()) {
        message += QLatin1Char(':') + QDir::toNativeSeparators(systemPath);
    }
    const int slash = systemPath.lastIndexOf(QLatin1Char('/'));
    const uint directoryHash = qHash(slash < 0 ? systemPath : systemPath.left(slash), 0);
    const auto listeners = _listeners;
    for (const auto &listener : listeners) {
        if (listener->isWatchingDirectory(directoryHash)) {
            listener->sendMessage(message);
        }
    }
}

void SocketApi::command_VERSION(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("VERSION:%1:1.1").arg(Theme::instance()->version()));
}

} // namespace TBK
