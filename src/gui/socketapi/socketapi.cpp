#include "socketapi/socketapi.h"

#include "accounts/accountstate.h"
#include "config/theme.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "platform/privatesocketfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMetaMethod>

#include <sys/stat.h>
#include <unistd.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcSocketApi, "pellaris.gui.socketapi", QtInfoMsg)

namespace {

// A connection whose socket is gone gets this listener: its replies are dropped.
QSharedPointer<SocketListener> detachedListener()
{
    static const auto listener = QSharedPointer<SocketListener>::create(nullptr);
    return listener;
}

QString nativeFolderPath(const Folder *folder)
{
    QString path = folder->path();
    path.chop(1);
    return socketApiNativePath(path);
}

// Whether `path` is a socket of this user that nobody serves any more. A live server
// (another instance, or a test in another process) is left alone.
bool isStaleOwnSocket(const QString &path, bool *exists)
{
    struct stat st;
    *exists = ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    if (!*exists) {
        return false;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
        return false;
    }
    QLocalSocket probe;
    probe.connectToServer(path);
    const bool live = probe.waitForConnected(1000);
    probe.abort();
    return !live;
}

} // namespace

QString socketApiNativePath(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

SocketApi::SocketApi(QObject *parent)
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
        return;
    }
    const QString name = folder + QStringLiteral("/socketapi");
    bool exists = false;
    if (isStaleOwnSocket(name, &exists)) {
        QLocalServer::removeServer(name);
    } else if (exists) {
        qCWarning(lcSocketApi) << "can't start server" << name << "(in use, or not a socket of this user)";
        return;
    }
    _localServer.setSocketOptions(QLocalServer::UserAccessOption);
    if (!_localServer.listen(name)) {
        qCWarning(lcSocketApi) << "can't start server" << name << _localServer.errorString();
        return;
    }
    ::chmod(QFile::encodeName(name).constData(), 0600);
    _socketPath = name;
    qCInfo(lcSocketApi) << "server started, listening at " << name;

    connect(&_localServer, &QLocalServer::newConnection, this, &SocketApi::slotNewConnection);
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SocketApi::slotUpdateFolderView);
    }
}

SocketApi::~SocketApi()
{
    qCDebug(lcSocketApi) << "dtor";
    _localServer.close();
    _listeners.clear();
}

void SocketApi::slotNewConnection()
{
    while (QLocalSocket *socket = _localServer.nextPendingConnection()) {
        // Another local user must never act on this user's account: the peer is
        // checked before anything of it is read.
        if (!Platform::socketPeerIsThisUser(socket->socketDescriptor())) {
            qCWarning(lcSocketApi) << "Refused a connection from another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        qCDebug(lcSocketApi) << "New connection" << socket;
        connect(socket, &QLocalSocket::readyRead, this, &SocketApi::slotReadSocket);
        connect(socket, &QLocalSocket::disconnected, this, &SocketApi::onLostConnection);
        connect(socket, &QObject::destroyed, this, &SocketApi::slotSocketDestroyed);

        auto listener = QSharedPointer<SocketListener>::create(socket);
        _listeners.insert(socket, listener);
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
}

void SocketApi::onLostConnection()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    qCInfo(lcSocketApi) << "Lost connection " << socket;
    if (!socket) {
        return;
    }
    socket->deleteLater();
    _listeners.remove(socket);
}

void SocketApi::slotSocketDestroyed(QObject *obj)
{
    _listeners.remove(static_cast<QIODevice *>(obj));
}

void SocketApi::slotReadSocket()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket) {
        return;
    }
    const auto listener = _listeners.value(socket, detachedListener());
    // One buffer for every line: reading with a bound into a new array would allocate
    // (and map and unmap) the whole bound for each line a file manager asks.
    static QByteArray lineBuffer;
    if (lineBuffer.size() != maxLineLength + 2) {
        lineBuffer.resize(maxLineLength + 2);
    }
    while (socket->canReadLine()) {
        const qint64 length = socket->readLine(lineBuffer.data(), lineBuffer.size());
        const QByteArray raw = length > 0 ? QByteArray(lineBuffer.constData(), int(length)) : QByteArray();
        if (!raw.endsWith('\n')) {
            qCWarning(lcSocketApi) << "Line too long, dropping the client";
            _listeners.remove(socket);
            socket->abort();
            return;
        }
        processLine(socket, listener, raw);
        if (!_listeners.contains(socket) && listener != detachedListener()) {
            return; // the client went away while the line was handled
        }
    }
    if (socket->bytesAvailable() > maxLineLength) {
        qCWarning(lcSocketApi) << "Line too long, dropping the client";
        _listeners.remove(socket);
        socket->abort();
    }
}

void SocketApi::processLine(QLocalSocket *socket, const QSharedPointer<SocketListener> &listener, const QByteArray &raw)
{
    const QString line = QString::fromUtf8(raw.trimmed()).normalized(QString::NormalizationForm_C);
    qCDebug(lcSocketApi) << "Received SocketAPI message <--" << line << "from" << socket;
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
        method.invoke(this, Qt::DirectConnection, Q_ARG(QString, argument), Q_ARG(SocketListener *, listener.data()));
    }
}

void SocketApi::broadcastToListeners(const QString &message, bool waitForWrite)
{
    // A copy: a write can end a connection and change the map.
    const auto listeners = _listeners;
    for (const auto &listener : listeners) {
        listener->sendMessage(message, waitForWrite);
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
        broadcastToListeners(QStringLiteral("UNREGISTER_PATH:") + nativeFolderPath(folder), true);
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
