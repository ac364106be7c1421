/*
 * Keeps a WebSocket open to the push endpoint named in the account's capabilities and turns its
 * text messages into signals. setup() closes the old connection and opens a new one; once
 * connected, user name and password are sent, and the answer "authenticated" makes the object
 * ready. One single-shot timer bounds the handshake and the login, one spaces the pings and one
 * waits for the pong. A fourth, created on demand, delays the retry after rejected credentials.
 * closeWebSocket() stops all four and clears the ready flag, so giving up and reconnecting both go
 * through it.
 */
#include "services/pushnotifications.h"

#include "account/abstractcredentials.h"
#include "account/account.h"

#include <QLoggingCategory>
#include <QWebSocket>

namespace TBK {

Q_LOGGING_CATEGORY(lcPushNotifications, "pellaris.sync.pushnotifications", QtInfoMsg)

namespace {
// Shared by the ping, pong and handshake timers. A dead connection is noticed about 60 s after the
// last pong: 30 s until the next ping, then 30 s without an answer.
constexpr int defaultPingTimeoutMs = 30 * 1000;
// Counts rejections, not retries: the first and second schedule another try, the third gives up.
constexpr int maxAllowedFailedAuthenticationAttempts = 3;
} // namespace

PushNotifications::PushNotifications(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _webSocket(new QWebSocket(QString(), QWebSocketProtocol::Version13, this))
{
    // openWebSocket() connects the two error signals again. That makes no duplicates, because its
    // one caller runs closeWebSocket() first, which drops them.
    connect(_webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &PushNotifications::onWebSocketError);
    connect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors);
    connect(_webSocket, &QWebSocket::connected, this, &PushNotifications::onWebSocketConnected);
    connect(_webSocket, &QWebSocket::disconnected, this, &PushNotifications::onWebSocketDisconnected);
    connect(_webSocket, &QWebSocket::pong, this, &PushNotifications::onWebSocketPongReceived);

    connect(&_pingTimer, &QTimer::timeout, this, &PushNotifications::pingWebSocketServer);
    // One shot per ping: the next ping is scheduled by the pong, not by the clock, so pings can't
    // pile up behind a silent server.
    _pingTimer.setSingleShot(true);
    _pingTimer.setInterval(defaultPingTimeoutMs);

    connect(&_pingTimedOutTimer, &QTimer::timeout, this, &PushNotifications::onPingTimedOut);
    _pingTimedOutTimer.setSingleShot(true);
    _pingTimedOutTimer.setInterval(defaultPingTimeoutMs);

    // An endpoint that takes the connection and then says nothing would leave the
    // client waiting forever, and the account's reconnect timer never started.
    connect(&_handshakeTimer, &QTimer::timeout, this, &PushNotifications::onHandshakeTimedOut);
    _handshakeTimer.setSingleShot(true);
    _handshakeTimer.setInterval(defaultPingTimeoutMs);
}

PushNotifications::~PushNotifications()
{
    // The socket is a child object and the timers belong to this one, so they still exist here.
    // The account must exist too, as its URL is logged.
    closeWebSocket();
}

void PushNotifications::setup()
{
    qCInfo(lcPushNotifications) << "Setup push notifications";
    // A fresh start gets the full number of login tries; the retry path calls
    // reconnectToWebSocket() directly and so keeps the count.
    _failedAuthenticationAttemptsCount = 0;
    reconnectToWebSocket();
}

void PushNotifications::reconnectToWebSocket()
{
    closeWebSocket();
    openWebSocket();
}

void PushNotifications::closeWebSocket()
{
    qCInfo(lcPushNotifications) << "Close websocket for account" << _account->url();

    _pingTimer.stop();
    _pingTimedOutTimer.stop();
    _handshakeTimer.stop();
    _isReady = false;

    // A retry still pending would otherwise fire later and replace whatever connection the caller
    // opens next.
    if (_reconnectTimer) {
        _reconnectTimer->stop();
    }

    // Errors raised while closing are of no interest.
    disconnect(_webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &PushNotifications::onWebSocketError);
    disconnect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors);

    _webSocket->close();
}

bool PushNotifications::isTrustedEndpoint(const QUrl &url) const
{
    const QUrl accountUrl = _account->url();
    // An empty host is refused even when the account's host is empty too, since two empty strings
    // compare equal.
    if (url.host().compare(accountUrl.host(), Qt::CaseInsensitive) != 0 || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("wss")) {
        return true;
    }
    // Plain ws passes for an http account and is refused for an https one. Schemes other than ws
    // and wss end here as false as well.
    return scheme == QLatin1String("ws") && accountUrl.scheme().toLower() == QLatin1String("http");
}

void PushNotifications::openWebSocket()
{
    const auto capabilities = _account->capabilities();
    const auto webSocketUrl = capabilities.pushNotificationsWebSocketUrl();

    qCInfo(lcPushNotifications) << "Open connection to websocket on" << webSocketUrl << "for account"
                                << _account->url();

    if (!isTrustedEndpoint(webSocketUrl)) {
        // The user name and password go out on this connection: never to
        // another host, never in clear for an encrypted account.
        qCWarning(lcPushNotifications) << "Refusing websocket endpoint" << webSocketUrl << "for account"
                                       << _account->url();
        // Emitted while setup() is still running, so a directly connected slot is called before
        // setup() returns. No timer is active at this point.
        emit connectionLost();
        return;
    }

    connect(_webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &PushNotifications::onWebSocketError);
    connect(_webSocket, &QWebSocket::sslErrors, this, &PushNotifications::onWebSocketSslErrors);
    // Started before open(), so it covers the time to connect; onWebSocketConnected() starts it
    // again for the login step.
    _handshakeTimer.start();
    _webSocket->open(webSocketUrl);
}

void PushNotifications::onWebSocketConnected()
{
    qCInfo(lcPushNotifications) << "Connected to websocket for account" << _account->url();

    // The same socket object serves all reconnects, so this line runs once per connect. Without
    // the unique connection a message would be handled several times after a reconnect.
    connect(_webSocket, &QWebSocket::textMessageReceived, this, &PushNotifications::onWebSocketTextMessageReceived,
        Qt::UniqueConnection);

    // The next step: the server's answer to the credentials.
    _handshakeTimer.start();
    authenticateOnWebSocket();
}

void PushNotifications::authenticateOnWebSocket()
{
    const auto credentials = _account->credentials();
    const auto username = credentials ? credentials->user() : QString();
    const auto password = credentials ? credentials->password() : QString();

    // Two separate messages, user name first. Without a credentials object both are empty strings.
    _webSocket->sendTextMessage(username);
    _webSocket->sendTextMessage(password);
}

void PushNotifications::onWebSocketDisconnected()
{
    qCInfo(lcPushNotifications) << "Disconnected from websocket for account" << _account->url();
}

void PushNotifications::onWebSocketTextMessageReceived(const QString &message)
{
    qCInfo(lcPushNotifications) << "Received push notification:" << message;

    // The matches are exact and case-sensitive; text that fits none of them is logged and dropped.
    if (message == QLatin1String("notify_file")) {
        handleNotifyFile();
    } else if (message == QLatin1String("notify_activity")) {
        handleNotifyActivity();
    } else if (message == QLatin1String("notify_notification")) {
        handleNotifyNotification();
    } else if (message == QLatin1String("authenticated")) {
        handleAuthenticated();
    } else if (message == QLatin1String("err: Invalid credentials")) {
        handleInvalidCredentials();
    }
}

void PushNotifications::onWebSocketError(QAbstractSocket::SocketError error)
{
    // Reported when a new open overlaps the close of the previous connection;
    // the new connection goes on regardless.
    if (error == QAbstractSocket::UnfinishedSocketOperationError) {
        return;
    }

    qCWarning(lcPushNotifications) << "Websocket error on with account" << _account->url() << error;
    // Closed before the signal goes out: a slot that calls setup() would otherwise have its new
    // connection closed again here.
    closeWebSocket();
    emit connectionLost();
}

bool PushNotifications::tryReconnectToWebSocket()
{
    ++_failedAuthenticationAttemptsCount;
    // The count was raised just before: 1 and 2 pass, 3 stops. handleAuthenticated() and setup()
    // set it back to 0.
    if (_failedAuthenticationAttemptsCount >= maxAllowedFailedAuthenticationAttempts) {
        qCInfo(lcPushNotifications) << "Max authentication attempts reached";
        return false;
    }

    if (!_reconnectTimer) {
        _reconnectTimer = new QTimer(this);
    }

    // Read when the retry is scheduled, so a changed interval applies from the next retry on. The
    // default of 20 * 1000 waits 20 seconds.
    _reconnectTimer->setInterval(int(_reconnectTimerInterval));
    _reconnectTimer->setSingleShot(true);
    // The timer object is reused for later retries, so a plain connect would make one timeout
    // reconnect several times.
    connect(_reconnectTimer, &QTimer::timeout, this, &PushNotifications::reconnectToWebSocket, Qt::UniqueConnection);
    _reconnectTimer->start();

    return true;
}

void PushNotifications::onWebSocketSslErrors(const QList<QSslError> &errors)
{
    qCWarning(lcPushNotifications) << "Websocket ssl errors on with account" << _account->url() << "(" << errors << ")";
    // Ends the attempt at once; unlike rejected credentials, SSL errors lead to no retry from
    // here.
    closeWebSocket();
    emit authenticationFailed();
}

void PushNotifications::handleAuthenticated()
{
    qCInfo(lcPushNotifications) << "Authenticated successful on websocket";
    _handshakeTimer.stop();
    _failedAuthenticationAttemptsCount = 0;
    // Set before ready() is emitted, so that a slot asking isReady() gets true.
    _isReady = true;
    startPingTimer();
    emit ready();

    // Changes made while we were not connected were never announced.
    emitFilesChanged();
    emitNotificationsChanged();
    emitActivitiesChanged();
}

void PushNotifications::handleNotifyFile()
{
    qCInfo(lcPushNotifications) << "Files push notification arrived";
    emitFilesChanged();
}

void PushNotifications::handleInvalidCredentials()
{
    qCInfo(lcPushNotifications) << "Invalid credentials submitted to websocket";
    // The server has answered, so the step timer must not report a lost connection while the retry
    // delay runs.
    _handshakeTimer.stop();
    if (!tryReconnectToWebSocket()) {
        closeWebSocket();
        emit authenticationFailed();
    }
}

void PushNotifications::handleNotifyNotification()
{
    qCInfo(lcPushNotifications) << "Push notification arrived";
    emitNotificationsChanged();
}

void PushNotifications::handleNotifyActivity()
{
    qCInfo(lcPushNotifications) << "Push activity arrived";
    emitActivitiesChanged();
}

void PushNotifications::onWebSocketPongReceived(quint64 elapsedTime, const QByteArray &payload)
{
    Q_UNUSED(elapsedTime)
    Q_UNUSED(payload)
    qCDebug(lcPushNotifications) << "Pong received in time";
    // Any pong shows the server alive; its payload is irrelevant.
    _pongReceivedFromWebSocketServer = true;
    // Closes the cycle: the wait for this pong is cancelled and the next ping scheduled.
    startPingTimer();
}

void PushNotifications::startPingTimer()
{
    _pingTimedOutTimer.stop();
    _pingTimer.start();
}

void PushNotifications::startPingTimedOutTimer()
{
    _pingTimedOutTimer.start();
}

void PushNotifications::pingWebSocketServer()
{
    qCDebug(lcPushNotifications) << "Ping websocket server";

    _pongReceivedFromWebSocketServer = false;

    _webSocket->ping({});
    startPingTimedOutTimer();
}

void PushNotifications::onPingTimedOut()
{
    // A timeout that fires although a pong has come in leads to no reconnect.
    if (_pongReceivedFromWebSocketServer) {
        qCDebug(lcPushNotifications) << "Websocket respond with a pong in time.";
        return;
    }

    qCInfo(lcPushNotifications) << "Websocket did not respond with a pong in time. Try to reconnect.";
    // Silence says nothing about the credentials, so this reconnects without the retry delay and
    // with the rejection count back at 0.
    setup();
}

void PushNotifications::onHandshakeTimedOut()
{
    qCWarning(lcPushNotifications) << "Websocket did not get ready in time for account" << _account->url();
    closeWebSocket();
    emit connectionLost();
}

void PushNotifications::setHandshakeTimeout(int timeoutInterval)
{
    // A running step is timed anew with the new bound.
    _handshakeTimer.setInterval(timeoutInterval);
}

void PushNotifications::setReconnectTimerInterval(uint32_t interval)
{
    _reconnectTimerInterval = interval;
}

bool PushNotifications::isReady() const
{
    return _isReady;
}

void PushNotifications::emitFilesChanged()
{
    emit filesChanged(_account);
}

void PushNotifications::emitNotificationsChanged()
{
    emit notificationsChanged(_account);
}

void PushNotifications::emitActivitiesChanged()
{
    emit activitiesChanged(_account);
}

void PushNotifications::setPingInterval(int timeoutInterval)
{
    // QTimer starts a running timer anew when its interval changes, so a wait in progress begins
    // again. Both waits get the same value: with 1000, silence is noticed after about 2 s.
    _pingTimer.setInterval(timeoutInterval);
    _pingTimedOutTimer.setInterval(timeoutInterval);
}

} // namespace TBK
