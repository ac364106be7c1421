/*
 * Runs a WebSocket server on its own thread and pushes text messages to logged-in users. The
 * server, its sockets and the client table belong to that thread; the public methods reach them by
 * posting lambdas to _context, which lives there. A connection sends two frames, goes through the
 * authenticator and is then counted per user under countMutex, so connections() can answer without
 * visiting the thread. start() must succeed before send(), closeAppPassword() or setAvailable()
 * have an effect, and stop() takes everything down again.
 */
#include "devserverpush.h"

#include <QCoreApplication>
#include <QHash>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <mutex>

Q_LOGGING_CATEGORY(lcDevServerPush, "dravik.devserver.push", QtInfoMsg)

namespace TBK {

namespace {
struct Client
{
    int framesSeen = 0;
    QString user;
    QByteArray appPasswordId; // empty: logged in with the password
    bool authenticated = false;
};
} // namespace

// Held by shared_ptr and captured by the handlers and the posted lambdas, so the table outlives
// whichever of them runs last.
struct DevServerPush::State
{
    QHash<QWebSocket *, Client> clients; // touched only on the push thread
    mutable std::mutex countMutex;
    QHash<QString, int> authenticated; // per user, read from any thread
};

DevServerPush::DevServerPush(Authenticator authenticator)
    : _authenticator(std::move(authenticator))
    , _state(std::make_shared<State>())
{ }

DevServerPush::~DevServerPush()
{
    stop();
}

bool DevServerPush::start(const QString &host, const QByteArray &certPem, const QByteArray &keyPem, QString *error)
{
    if (_thread)
        return true;
    if (!QCoreApplication::instance()) {
        *error = QStringLiteral("Push notifications need a QCoreApplication");
        return false;
    }
    _thread = new QThread;
    _thread->setObjectName(QStringLiteral("devserver-push"));
    _context = new QObject;
    _context->moveToThread(_thread);
    _thread->start();

    bool ok = false;
    // The blocking call is what allows capturing by reference: ok, error and the certificate stay
    // alive until the lambda has run. It would deadlock if called from the push thread itself,
    // which also rules out calling stop() or setAvailable() from the authenticator.
    QMetaObject::invokeMethod(
        _context,
        [&] {
            const bool tls = !certPem.isEmpty();
            _server = new QWebSocketServer(QStringLiteral("dravik-devserver"),
                tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, _context);
            if (tls) {
                QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
                ssl.setLocalCertificate(QSslCertificate(certPem));
                QSslKey key(keyPem, QSsl::Rsa);
                // The key's algorithm must be named when loading, so RSA is tried first and EC
                // when that gives a null key.
                if (key.isNull())
                    key = QSslKey(keyPem, QSsl::Ec);
                ssl.setPrivateKey(key);
                ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
                _server->setSslConfiguration(ssl);
            }
            if (!_server->listen(QHostAddress(host), 0)) {
                *error = _server->errorString();
                return;
            }
            _port = _server->serverPort();
            _host = host;
            auto state = _state;
            Authenticator authenticate = _authenticator;
            QObject::connect(_server, &QWebSocketServer::newConnection, _context, [this, state, authenticate] {
                while (QWebSocket *socket = _server->nextPendingConnection()) {
                    // A pending socket is a child of the server; moving it to _context makes its
                    // lifetime independent of the server object.
                    socket->setParent(_context);
                    state->clients.insert(socket, Client());
                    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                        [socket, state, authenticate](const QString &text) {
                            auto it = state->clients.find(socket);
                            if (it == state->clients.end() || it->authenticated)
                                return; // after the log-in the server only talks
                            // Frames are counted to tell the user name from the password: the
                            // first is stored, the second is checked. After a refusal the count
                            // returns to 0, so "bob", "wrong", "bob", "right" ends authenticated
                            // on the same connection.
                            if (it->framesSeen++ == 0) {
                                it->user = text;
                                return;
                            }
                            if (!authenticate(it->user, text, &it->appPasswordId)) {
                                qCInfo(lcDevServerPush) << "refused push log-in of" << it->user;
                                it->framesSeen = 0;
                                socket->sendTextMessage(QStringLiteral("err: Invalid credentials"));
                                return;
                            }
                            it->authenticated = true;
                            {
                                std::lock_guard<std::mutex> lock(state->countMutex);
                                state->authenticated[it->user] += 1;
                            }
                            socket->sendTextMessage(QStringLiteral("authenticated"));
                        });
                    QObject::connect(socket, &QWebSocket::disconnected, socket, [socket, state] {
                        // take() yields a default Client when the socket is no longer in the
                        // table, and its false flag keeps the count from being lowered for a
                        // connection that was not counted.
                        const Client client = state->clients.take(socket);
                        if (client.authenticated) {
                            std::lock_guard<std::mutex> lock(state->countMutex);
                            state->authenticated[client.user] -= 1;
                        }
                        socket->deleteLater();
                    });
                }
            });
            ok = true;
        },
        Qt::BlockingQueuedConnection);
    // A failed listen leaves a running thread and a server object behind; stop() removes both, so
    // start() can be tried again.
    if (!ok)
        stop();
    return ok;
}

void DevServerPush::stop()
{
    if (!_thread)
        return;
    auto state = _state;
    QMetaObject::invokeMethod(
        _context,
        [this, state] {
            // Aborting emits disconnected, whose handler changes the table: work on a copy.
            const QList<QWebSocket *> sockets = state->clients.keys();
            state->clients.clear();
            for (QWebSocket *socket : sockets) {
                // With its signals cut, the abort no longer runs the disconnected handler; the
                // socket is deleted below with the other children of _context.
                socket->disconnect();
                socket->abort();
            }
            qDeleteAll(_context->children()); // the server and every socket
            _server = nullptr;
        },
        Qt::BlockingQueuedConnection);
    // The order matters: the thread must have finished before the context and the thread object
    // are deleted.
    _thread->quit();
    _thread->wait();
    delete _context; // its thread has ended, so nothing can be delivering to it
    _context = nullptr;
    delete _thread;
    _thread = nullptr;
    _port = 0;
    std::lock_guard<std::mutex> lock(state->countMutex);
    // The disconnected handlers did not run for these sockets, so the counts are cleared here
    // instead of being lowered one by one.
    state->authenticated.clear();
}

void DevServerPush::send(const QString &user, const QString &message)
{
    if (!_thread || !_context)
        return;
    auto state = _state;
    // Queued, so the caller does not wait for the network; the message and user are captured by
    // value because the lambda runs after send() has returned.
    QMetaObject::invokeMethod(
        _context,
        [state, user, message] {
            for (auto it = state->clients.cbegin(); it != state->clients.cend(); ++it) {
                if (it->authenticated && it->user == user)
                    it.key()->sendTextMessage(message);
            }
        },
        Qt::QueuedConnection);
}

void DevServerPush::closeAppPassword(const QByteArray &id)
{
    // An empty id marks log-ins made with the password, so letting it through would close all of
    // those.
    if (!_thread || !_context || id.isEmpty())
        return;
    auto state = _state;
    QMetaObject::invokeMethod(
        _context,
        [state, id] {
            // Gathered first, so that the table is not changed while it is being walked.
            QList<QWebSocket *> revoked;
            for (auto it = state->clients.cbegin(); it != state->clients.cend(); ++it) {
                if (it->authenticated && it->appPasswordId == id)
                    revoked.append(it.key());
            }
            qCInfo(lcDevServerPush) << "closing" << revoked.size() << "connections of a revoked app password";
            // Closing ends in disconnected, which takes the connection off the table.
            for (QWebSocket *socket : revoked)
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("App password revoked"));
        },
        Qt::QueuedConnection);
}

bool DevServerPush::setAvailable(bool on)
{
    if (!_thread || !_context)
        return false;
    auto state = _state;
    bool ok = false;
    QMetaObject::invokeMethod(
        _context,
        [this, state, on, &ok] {
            if (!_server)
                return;
            if (!on) {
                _server->close();
                // keys() returns a copy, which stays valid while the disconnected handlers shrink
                // the table.
                const QList<QWebSocket *> sockets = state->clients.keys();
                qCInfo(lcDevServerPush) << "push endpoint down, dropping" << sockets.size() << "connections";
                // Aborting ends in disconnected, which takes the connection off the table.
                for (QWebSocket *socket : sockets)
                    socket->abort();
                ok = true;
                return;
            }
            // Listens on the remembered port, so clients can reconnect to the address they know.
            // Asking for "on" while already listening counts as success.
            ok = _server->isListening() || _server->listen(QHostAddress(_host), _port);
            if (!ok)
                qCWarning(lcDevServerPush) << "push endpoint could not listen again:" << _server->errorString();
        },
        Qt::BlockingQueuedConnection);
    // The flag follows only a change that worked, so isAvailable() keeps its old answer after a
    // failed listen.
    if (ok)
        _available = on;
    return ok;
}

int DevServerPush::connections(const QString &user) const
{
    std::lock_guard<std::mutex> lock(_state->countMutex);
    return _state->authenticated.value(user);
}

} // namespace TBK
