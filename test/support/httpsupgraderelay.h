#pragma once

#include "tinyhttpserver.h"

#include <QList>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

/// A loopback port in front of a server that speaks only TLS, as a web server that moves
/// its visitors to https does: a plain HTTP request is answered with a redirect to the same
/// target on https at this very port, and a TLS connection (its first byte is a handshake
/// record) is relayed byte for byte to the backend's port. Every plain request is recorded.
class HttpsUpgradeRelay : public QTcpServer
{
    Q_OBJECT
public:
    explicit HttpsUpgradeRelay(quint16 backendPort, QObject *parent = nullptr);
    bool start();

    /// The status of the redirect (301, 302, 307 or 308); 302 by default.
    void setRedirectStatus(int status) { _status = status; }
    /// This port's address with @p scheme ("http" or "https").
    QUrl url(const QString &scheme = QStringLiteral("http")) const;
    const QList<TinyHttpServer::Request> &plainRequests() const { return _plainRequests; }
    int relayedConnections() const { return _relayed; }

private:
    void onNewConnection();
    void onClientData(QTcpSocket *client);
    void answerPlain(QTcpSocket *client);
    void relay(QTcpSocket *client);

    quint16 _backendPort;
    int _status = 302;
    int _relayed = 0;
    QList<TinyHttpServer::Request> _plainRequests;
};
