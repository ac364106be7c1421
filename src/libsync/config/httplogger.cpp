#include "config/httplogger.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

Q_LOGGING_CATEGORY(lcNetworkHttp, "sync.httplogger", QtWarningMsg)

constexpr qint64 PeekSize = 1024 * 1024;
const QByteArray XRequestId = QByteArrayLiteral("X-Request-ID");

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

bool isTextBody(const QString &contentType)
{
    static const QRegularExpression rx(
        QStringLiteral("^(text/.*|(application/(xml|json|x-www-form-urlencoded)(;|$)))"));
    return rx.match(contentType).hasMatch();
}

QByteArray redactedHeaderValue(const QByteArray &name, const QByteArray &value)
{
    const QByteArray lower = name.toLower();
    if (lower == "authorization" || lower == "proxy-authorization") {
        return value.startsWith("Bearer ") ? QByteArrayLiteral("Bearer [redacted]")
                                           : QByteArrayLiteral("Basic [redacted]");
    }
    if (lower == "cookie" || lower == "set-cookie") {
        return QByteArrayLiteral("[redacted]");
    }
    return value;
}

// Exchanges whose bodies hold login tokens, app passwords or wipe tokens.
bool isCredentialEndpoint(const QUrl &url)
{
    static const char *const paths[] = {
        "/login/v2",
        "/login/flow",
        "/core/getapppassword",
        "/core/apppassword",
        "/core/wipe/",
    };
    const QString path = url.path();
    for (const char *p : paths) {
        if (path.contains(QLatin1String(p))) {
            return true;
        }
    }
    return false;
}

// A URL may carry the login in its user information (the command-line client
// keeps "user:password@" in the account's URL): the password never shows.
QString loggedUrl(const QUrl &url)
{
    return url.toString(QUrl::RemovePassword);
}

// Form bodies that carry a password or a token.
bool isSecretForm(const QString &contentType, QIODevice *device)
{
    if (!contentType.startsWith(QLatin1String("application/x-www-form-urlencoded"))) {
        return false;
    }
    const QUrlQuery query(QString::fromUtf8(device->peek(PeekSize)));
    static const QRegularExpression secretName(
        QStringLiteral("pass|token|secret"), QRegularExpression::CaseInsensitiveOption);
    const auto items = query.queryItems();
    for (const auto &item : items) {
        if (secretName.match(item.first).hasMatch()) {
            return true;
        }
    }
    return false;
}

void logHttp(const QByteArray &verb, int httpStatus, const QString &url, const QByteArray &id,
    const QString &contentType, const RawHeaders &header, QIODevice *device, bool withholdBody)
{
    QString msg;
    QTextStream stream(&msg);
    stream << QString::fromUtf8(id) << ": ";
    if (httpStatus >= 0) {
        stream << "Response: " << QString::fromLatin1(verb) << " " << httpStatus;
    } else {
        stream << "Request: " << QString::fromLatin1(verb);
    }
    stream << " " << url << " Header: { ";
    for (const auto &it : header) {
        stream << QString::fromUtf8(it.first) << ": " << QString::fromUtf8(redactedHeaderValue(it.first, it.second))
               << ", ";
    }
    stream << "} Data: [";
    const qint64 size = device ? device->size() : 0;
    if (size > 0) {
        if (!withholdBody && isTextBody(contentType)) {
            if (!device->isOpen()) {
                device->open(QIODevice::ReadOnly);
            }
            if (!isSecretForm(contentType, device)) {
                stream << QString::fromUtf8(device->peek(PeekSize));
                if (size > PeekSize) {
                    stream << "...(" << (size - PeekSize) << "bytes elided)";
                }
            } else {
                stream << size << " bytes of " << contentType << " data";
            }
        } else {
            stream << size << " bytes of " << contentType << " data";
        }
    }
    stream << "]";
    stream.flush();
    qCInfo(lcNetworkHttp) << msg;
}

} // namespace

namespace TBK {
namespace HttpLogger {

void logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device)
{
    if (!lcNetworkHttp().isInfoEnabled()) {
        return;
    }
    const QNetworkRequest request = reply->request();
    RawHeaders header;
    const auto headerNames = request.rawHeaderList();
    header.reserve(headerNames.size());
    for (const auto &name : headerNames) {
        header.append({name, request.rawHeader(name)});
    }
    const bool withhold = isCredentialEndpoint(request.url());
    logHttp(requestVerb(operation, request), -1, loggedUrl(request.url()), request.rawHeader(XRequestId),
        request.header(QNetworkRequest::ContentTypeHeader).toString(), header, device, withhold);

    QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
        const QNetworkRequest request = reply->request();
        logHttp(requestVerb(reply->operation(), request),
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), loggedUrl(reply->url()),
            request.rawHeader(XRequestId), reply->header(QNetworkRequest::ContentTypeHeader).toString(),
            reply->rawHeaderPairs(), reply, isCredentialEndpoint(request.url()) || isCredentialEndpoint(reply->url()));
    });
}

QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request)
{
    switch (operation) {
    case QNetworkAccessManager::HeadOperation:
        return QByteArrayLiteral("HEAD");
    case QNetworkAccessManager::GetOperation:
        return QByteArrayLiteral("GET");
    case QNetworkAccessManager::PutOperation:
        return QByteArrayLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QByteArrayLiteral("POST");
    case QNetworkAccessManager::DeleteOperation:
        return QByteArrayLiteral("DELETE");
    case QNetworkAccessManager::CustomOperation:
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    case QNetworkAccessManager::UnknownOperation:
        break;
    }
    return QByteArrayLiteral("UNKNOWN");
}

} // namespace HttpLogger
} // namespace TBK
