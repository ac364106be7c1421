#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QObject;
class QThread;
class QWebSocketServer;

namespace TBK {

/// The push-notification WebSocket endpoint: a second loopback port served from a thread
/// of its own. A client sends its user name and password as the first two text frames
/// and, once "authenticated", receives the words sent to its user.
class DevServerPush
{
public:
    /// Checks a log-in; sets the id of the app password used (empty for the password).
    using Authenticator = std::function<bool(const QString &user, const QString &password, QByteArray *appPasswordId)>;

    explicit DevServerPush(Authenticator authenticator);
    ~DevServerPush();
    DevServerPush(const DevServerPush &) = delete;
    DevServerPush &operator=(const DevServerPush &) = delete;

    /// Listens on `host` (any free port); with PEM certificate and key it speaks TLS.
    bool start(const QString &host, const QByteArray &certPem, const QByteArray &keyPem, QString *error);
    void stop();
    quint16 port() const { return _port; }
    bool isRunning() const { return _thread != nullptr; }

    /// Sends `message` to every authenticated connection of `user`; thread-safe.
    void send(const QString &user, const QString &message);
    /// Closes the connections that logged in with the app password `id`, which was
    /// revoked; thread-safe.
    void closeAppPassword(const QByteArray &id);
    /// Takes the endpoint down as a failing push service would (every connection dropped,
    /// new ones refused) or brings it back on the same port; thread-safe.
    bool setAvailable(bool on);
    bool isAvailable() const { return _available; }
    /// How many authenticated connections `user` has; thread-safe.
    int connections(const QString &user) const;

private:
    struct State;
    Authenticator _authenticator;
    QThread *_thread = nullptr;
    QObject *_context = nullptr; // lives in the thread; owns the server and its sockets
    QWebSocketServer *_server = nullptr;
    std::shared_ptr<State> _state;
    quint16 _port = 0;
    std::atomic<bool> _available {true};
    QString _host;
};

} // namespace TBK
