/*
 * Sorts each loopback connection by its first byte, then answers it with a redirect or joins it to
 * the backend port. onClientData() runs whenever bytes arrive and makes that choice once, keeping
 * it as a property on the client socket. Plain connections gather their request in a second
 * property until answerPlain() has all of it; for TLS ones relay() connects a second socket, and
 * its own handlers move the bytes from then on.
 */
#include "httpsupgraderelay.h"

#include <QPointer>
#include <QTcpSocket>

namespace {
const char modeProperty[] = "relayMode"; // empty until the first byte came: "plain" or "tls"
const char bufferProperty[] = "relayBuffer";

QByteArray reasonOf(int status)
{
    switch (status) {
    case 301:
        return "Moved Permanently";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    default:
        return "Found";
    }
}
} // namespace

HttpsUpgradeRelay::HttpsUpgradeRelay(quint16 backendPort, QObject *parent)
    : QTcpServer(parent)
    , _backendPort(backendPort)
{
    connect(this, &QTcpServer::newConnection, this, &HttpsUpgradeRelay::onNewConnection);
}

bool HttpsUpgradeRelay::start()
{
    // Port 0 lets the system pick a free port, so url() gives a usable address only after this has
    // succeeded.
    return listen(QHostAddress::LocalHost, 0);
}

QUrl HttpsUpgradeRelay::url(const QString &scheme) const
{
    QUrl u;
    u.setScheme(scheme);
    u.setHost(QStringLiteral("127.0.0.1"));
    u.setPort(serverPort());
    u.setPath(QStringLiteral("/"));
    return u;
}

void HttpsUpgradeRelay::onNewConnection()
{
    while (auto *client = nextPendingConnection()) {
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onClientData(client); });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

void HttpsUpgradeRelay::onClientData(QTcpSocket *client)
{
    const QByteArray mode = client->property(modeProperty).toByteArray();
    if (mode == "tls") {
        return; // the relay's own connection moves the bytes
    }
    if (mode.isEmpty()) {
        char first = 0;
        // Peeking leaves the byte in the socket, so the backend still receives the handshake from
        // its start.
        if (client->peek(&first, 1) != 1) {
            return;
        }
        // A TLS connection begins with a handshake record (content type 22).
        if (first == 0x16) {
            client->setProperty(modeProperty, QByteArray("tls"));
            relay(client);
            return;
        }
        client->setProperty(modeProperty, QByteArray("plain"));
    }
    answerPlain(client);
}

void HttpsUpgradeRelay::answerPlain(QTcpSocket *client)
{
    // A request may arrive in pieces: each call adds the new bytes to those kept before, and
    // returns until header and body are complete.
    const QByteArray buffer = client->property(bufferProperty).toByteArray() + client->readAll();
    client->setProperty(bufferProperty, buffer);
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    TinyHttpServer::Request request;
    const auto lines = buffer.left(headerEnd).split('\n');
    const auto requestLine = lines.value(0).trimmed().split(' ');
    request.verb = requestLine.value(0);
    request.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0) {
            request.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
        }
    }
    // The whole body is read before the answer, so that the client does not meet a closed
    // connection while it still sends.
    const int contentLength = request.headers.value("content-length").toInt();
    // Without a Content-Length the value is 0 and the blank line ends the request. With headerEnd
    // 50 and a length of 10, the buffer must hold 50 + 4 + 10 = 64 bytes.
    if (buffer.size() < headerEnd + 4 + contentLength) {
        return;
    }
    request.body = buffer.mid(headerEnd + 4, contentLength);
    client->setProperty(bufferProperty, QByteArray());
    _plainRequests.append(request);

    // The "/" that url() sets is removed because the target brings its own; "/a" would otherwise
    // become "//a".
    const QByteArray location = url(QStringLiteral("https")).toEncoded(QUrl::RemovePath) + request.target;
    client->write("HTTP/1.1 " + QByteArray::number(_status) + ' ' + reasonOf(_status) + "\r\nLocation: " + location +
        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    client->disconnectFromHost();
}

void HttpsUpgradeRelay::relay(QTcpSocket *client)
{
    ++_relayed;
    auto *backend = new QTcpSocket(client);
    QPointer<QTcpSocket> guardedClient(client);
    // Bytes that come before the backend is connected wait in the client's read buffer; this sends
    // them in one go, and the next handler forwards only later ones.
    connect(backend, &QTcpSocket::connected, client, [client, backend] { backend->write(client->readAll()); });
    connect(client, &QTcpSocket::readyRead, backend, [client, backend] {
        if (backend->state() == QAbstractSocket::ConnectedState) {
            backend->write(client->readAll());
        }
    });
    connect(backend, &QTcpSocket::readyRead, client, [client, backend] { client->write(backend->readAll()); });
    connect(backend, &QTcpSocket::disconnected, client, [guardedClient] {
        if (guardedClient) {
            guardedClient->disconnectFromHost();
        }
    });
    // A backend that never connected emits no disconnected(), so this handler closes the client
    // when the connection is refused.
    connect(backend, &QAbstractSocket::errorOccurred, client, [guardedClient] {
        if (guardedClient) {
            guardedClient->disconnectFromHost();
        }
    });
    connect(client, &QTcpSocket::disconnected, backend, [backend] { backend->disconnectFromHost(); });
    backend->connectToHost(QHostAddress::LocalHost, _backendPort);
}
