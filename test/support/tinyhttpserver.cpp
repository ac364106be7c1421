/*
 * Gathers one HTTP request per connection, records it and lets the handler's Response decide
 * whether the answer is plain, withheld or endless. serve() runs again whenever bytes arrive, so
 * what it has read so far and whether it has answered are kept as properties on the socket. The
 * system picks the port in start(), so url() is usable only after that.
 */
#include "tinyhttpserver.h"

#include <QTcpSocket>

TinyHttpServer::TinyHttpServer(QObject *parent)
    : QTcpServer(parent)
    , _handler([](const Request &) { return Response(); })
{
    connect(this, &QTcpServer::newConnection, this, &TinyHttpServer::onNewConnection);
}

bool TinyHttpServer::start()
{
    return listen(QHostAddress::LocalHost, 0);
}

QUrl TinyHttpServer::url(const QString &path) const
{
    QUrl u;
    u.setScheme(QStringLiteral("http"));
    u.setHost(QStringLiteral("127.0.0.1"));
    u.setPort(serverPort());
    u.setPath(path);
    return u;
}

void TinyHttpServer::onNewConnection()
{
    while (auto socket = nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void TinyHttpServer::closeConnections()
{
    // abort() makes the socket emit disconnected, but deleteLater() puts off its deletion, so the
    // pointers in this list stay valid through the loop.
    for (auto *socket : findChildren<QTcpSocket *>()) {
        socket->abort();
    }
}

void TinyHttpServer::serve(QTcpSocket *socket)
{
    const QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    // Incomplete headers wait for the next readyRead; bytes after an answered request never reach
    // the handler.
    if (headerEnd < 0 || socket->property("served").toBool()) {
        return;
    }

    Request request;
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
    // A missing Content-Length counts as 0. With headerEnd at 40 and a length of 10, 54 bytes must
    // have arrived.
    const int contentLength = request.headers.value("content-length").toInt();
    if (buffer.size() < headerEnd + 4 + contentLength) {
        return;
    }
    request.body = buffer.mid(headerEnd + 4, contentLength);
    socket->setProperty("served", true);
    _requests.append(request);

    const auto response = _handler(request);
    emit requestReceived();
    if (response.silent) {
        return;
    }

    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    for (const auto &header : response.headers) {
        out += header.first + ": " + header.second + "\r\n";
    }
    if (response.endless) {
        // No length: the body ends only when the connection does, which the client decides.
        socket->write(out + "Connection: close\r\n\r\n" + response.head);
        const QByteArray chunk = response.body.isEmpty() ? QByteArray(64 * 1024, 'x') : response.body;
        // Keeps about four chunks queued, 256 KiB by default; each bytesWritten tops the queue up
        // until the client leaves.
        const auto refill = [socket, chunk] {
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * chunk.size()) {
                socket->write(chunk);
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, refill);
        refill();
        return;
    }
    out +=
        "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
    socket->write(out);
    // Closes only after the queued bytes are written.
    socket->disconnectFromHost();
}
