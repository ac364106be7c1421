#pragma once

#include "vedurazerlib.h"

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QTimer>

class QWebSocket;

namespace TBK {

class Account;

/// One WebSocket connection per account to the server's push endpoint: logs
/// in on it and turns the server's words into change signals. A ping every
/// 30 seconds watches the connection; a rejected login is retried twice.
class VEDURAZER_EXPORT PushNotifications : public QObject
{
    Q_OBJECT
public:
    explicit PushNotifications(Account *account, QObject *parent = nullptr);
    ~PushNotifications() override;

    /// Starts or restarts the connection.
    void setup();
    bool isReady() const;

    void setReconnectTimerInterval(uint32_t interval);
    void setPingInterval(int timeoutInterval);
    /// Bound, in milliseconds, on each step of getting ready: the WebSocket
    /// handshake, then the server's answer to the credentials. A step that takes
    /// longer ends in `connectionLost`.
    void setHandshakeTimeout(int timeoutInterval);

signals:
    void ready();
    void filesChanged(TBK::Account *account);
    void activitiesChanged(TBK::Account *account);
    void notificationsChanged(TBK::Account *account);
    void authenticationFailed();
    void connectionLost();

private slots:
    void onWebSocketConnected();
    void onWebSocketDisconnected();
    void onWebSocketTextMessageReceived(const QString &message);
    void onWebSocketError(QAbstractSocket::SocketError error);
    void onWebSocketSslErrors(const QList<QSslError> &errors);
    void onWebSocketPongReceived(quint64 elapsedTime, const QByteArray &payload);
    void onPingTimedOut();
    void onHandshakeTimedOut();

private:
    void openWebSocket();
    void closeWebSocket();
    void reconnectToWebSocket();
    void authenticateOnWebSocket();
    bool tryReconnectToWebSocket();
    void handleAuthenticated();
    void handleInvalidCredentials();
    void handleNotifyFile();
    void handleNotifyActivity();
    void handleNotifyNotification();
    void pingWebSocketServer();
    void startPingTimer();
    void startPingTimedOutTimer();
    void emitFilesChanged();
    void emitActivitiesChanged();
    void emitNotificationsChanged();
    /// Whether the credentials may be sent to @p url: the account's own host,
    /// and encrypted whenever the account itself is.
    bool isTrustedEndpoint(const QUrl &url) const;

    Account *_account = nullptr;
    QWebSocket *_webSocket;
    uint8_t _failedAuthenticationAttemptsCount = 0;
    QTimer *_reconnectTimer = nullptr;
    uint32_t _reconnectTimerInterval = 20 * 1000;
    bool _isReady = false;
    QTimer _pingTimer;
    QTimer _pingTimedOutTimer;
    QTimer _handshakeTimer;
    bool _pongReceivedFromWebSocketServer = false;
};

} // namespace TBK
