#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

#include <functional>

/// A loopback HTTP/1.1 server for reply shapes the development server never
/// sends (odd content types, redirect chains, silence). One request per
/// connection; every request is recorded.
class TinyHttpServer : public QTcpServer
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray verb;
        QByteArray target; // path and query as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };
    struct Response
    {
        int status = 200;
        QByteArray reason = "OK";
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        bool silent = false; // never answer
        bool endless = false; // the body is repeated for as long as the client reads
        QByteArray head; // an endless answer's first bytes, sent once before the repeated body
    };
    using Handler = std::function<Response(const Request &)>;

    explicit TinyHttpServer(QObject *parent = nullptr);
    bool start();

    void setHandler(Handler handler) { _handler = std::move(handler); }
    QUrl url(const QString &path = QString()) const;
    const QList<Request> &requests() const { return _requests; }
    // Drops every open connection at once, ending endless answers still being sent.
    void closeConnections();

signals:
    void requestReceived();

private:
    void onNewConnection();
    void serve(QTcpSocket *socket);

    Handler _handler;
    QList<Request> _requests;
};
