#pragma once
// What the development server's tests need of an HTTP client: one request at a time,
// waited for, with status, headers and body; and readers for the answers' formats.

#include "devserver.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QXmlStreamReader>

#include <memory>

namespace DevServerClient {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Result
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers; // names in lower case
};

inline QByteArray basic(const QString &user, const QString &password)
{
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

/// Waits for a reply and collects what it brought; the reply is deleted later.
inline Result finish(QNetworkReply *reply)
{
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        done.wait(30000);
    Result r;
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.error = reply->error();
    r.body = reply->readAll();
    for (const auto &h : reply->rawHeaderPairs())
        r.headers.insert(h.first.toLower(), h.second);
    reply->deleteLater();
    return r;
}

inline Result send(
    QNetworkAccessManager &nam, const QUrl &url, const QByteArray &verb, const QByteArray &body, const Headers &headers)
{
    QNetworkRequest req(url);
    for (const auto &h : headers)
        req.setRawHeader(h.first, h.second);
    auto *buffer = new QBuffer;
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    // HEAD goes through head(): as a custom verb the client would wait for a body.
    QNetworkReply *reply = verb == "HEAD" ? nam.head(req) : nam.sendCustomRequest(req, verb, buffer);
    buffer->setParent(reply);
    return finish(reply);
}

/// A started server that speaks HTTPS with a certificate of its own making.
inline std::unique_ptr<TBK::DevServer> startHttpsServer(const QString &user, const QString &password, QString *error)
{
    TBK::DevServerOptions options;
    options.https = true;
    auto server = std::make_unique<TBK::DevServer>(options);
    server->addUser(user, password);
    return server->start(error) ? std::move(server) : nullptr;
}

/// TLS settings that trust exactly the server's certificate.
inline QSslConfiguration trusting(const TBK::DevServer &server)
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(QSslCertificate::fromData(server.certificatePem()));
    return ssl;
}

struct Entry
{
    QString href;
    QMap<QString, QString> props; // local name -> text, from the 200 propstat
    QStringList missing; // local names from the 404 propstat
};

inline QVector<Entry> parseMultistatus(const QByteArray &body)
{
    QVector<Entry> entries;
    QXmlStreamReader r(body);
    Entry current;
    int status = 0;
    QMap<QString, QString> props;
    bool inProp = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            if (r.name() == QLatin1String("href")) {
                current.href = r.readElementText();
            } else if (r.name() == QLatin1String("prop")) {
                inProp = true;
                props.clear();
            } else if (r.name() == QLatin1String("status")) {
                status = r.readElementText().section(QLatin1Char(' '), 1, 1).toInt();
            } else if (inProp) {
                const QString name = r.name().toString();
                QString text;
                int depth = 0;
                while (!r.atEnd()) {
                    r.readNext();
                    if (r.isStartElement()) {
                        text += QLatin1Char('<') + r.name() + QLatin1Char('>');
                        ++depth;
                    } else if (r.isEndElement()) {
                        if (depth-- == 0)
                            break;
                        text += QStringLiteral("</") + r.name() + QLatin1Char('>');
                    } else if (r.isCharacters()) {
                        text += r.text();
                    }
                }
                props.insert(name, text);
            }
        } else if (r.isEndElement()) {
            if (r.name() == QLatin1String("prop")) {
                inProp = false;
            } else if (r.name() == QLatin1String("propstat")) {
                if (status == 200)
                    current.props.insert(props);
                else
                    current.missing += props.keys();
            } else if (r.name() == QLatin1String("response")) {
                entries.append(current);
                current = Entry();
            }
        }
    }
    return entries;
}

inline QJsonObject jsonAt(const QByteArray &body, const QStringList &path)
{
    QJsonObject o = QJsonDocument::fromJson(body).object();
    for (const QString &key : path)
        o = o.value(key).toObject();
    return o;
}

} // namespace DevServerClient
