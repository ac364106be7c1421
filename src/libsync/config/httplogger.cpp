#include "config/httplogger.h"

#include "utility.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
    // The lock token of an encrypted folder is as good as the lock itself.
    if (lower == "cookie" || lower == "set-cookie" || lower == "e2e-token") {
        return QByteArrayLiteral("[redacted]");
    }
    return value;
}

// Secrets are recognised by what a body or URL says, never by where it goes: every
// key whose name says it holds a secret has its value replaced.
bool isSecretName(const QString &name)
{
    static const QRegularExpression secretName(
        QStringLiteral("pass|pwd|token|secret|key|credential"), QRegularExpression::CaseInsensitiveOption);
    return secretName.match(name).hasMatch();
}

const QString redacted = QStringLiteral("[redacted]");

// "a=1&password=x" keeps its order and spelling, with each secret value replaced.
QString redactedPairs(const QString &pairs, bool plusIsSpace)
{
    QStringList parts = pairs.split(QLatin1Char('&'));
    for (QString &part : parts) {
        const int equals = part.indexOf(QLatin1Char('='));
        QString name = equals < 0 ? part : part.left(equals);
        if (plusIsSpace)
            name.replace(QLatin1Char('+'), QLatin1Char(' '));
        if (isSecretName(QUrl::fromPercentEncoding(name.toUtf8())))
            part = (equals < 0 ? part : part.left(equals)) + QLatin1Char('=') + redacted;
    }
    return parts.join(QLatin1Char('&'));
}

// Text that is not JSON or XML may still hold "name=value" pairs, joined by "&" or
// one a line (a form sent as text/plain): secret values are replaced in each line.
QString redactedTextPairs(const QString &text)
{
    if (!text.contains(QLatin1Char('=')))
        return text;
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        QStringList parts = line.split(QLatin1Char('&'));
        for (QString &part : parts) {
            const int equals = part.indexOf(QLatin1Char('='));
            if (equals < 0)
                continue;
            QString name = part.left(equals);
            name.replace(QLatin1Char('+'), QLatin1Char(' '));
            if (isSecretName(QUrl::fromPercentEncoding(name.toUtf8())))
                part = part.left(equals + 1) + redacted;
        }
        line = parts.join(QLatin1Char('&'));
    }
    return lines.join(QLatin1Char('\n'));
}

// A URL may carry the login in its user information (the command-line client
// keeps "user:password@" in the account's URL) and tokens in its query: neither shows.
QString loggedUrl(const QUrl &url)
{
    QUrl logged = url;
    if (logged.hasQuery())
        logged.setQuery(redactedPairs(logged.query(QUrl::FullyEncoded), false), QUrl::StrictMode);
    return TBK::Utility::redactedUrl(logged);
}

QJsonValue redactedJson(const QJsonValue &value, bool *changed)
{
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        QStringList secrets;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (isSecretName(it.key())) {
                if (it->isString() && it->toString().size() >= 4)
                    secrets.append(it->toString());
                *it = redacted;
                *changed = true;
            } else {
                *it = redactedJson(*it, changed);
            }
        }
        // A secret also goes where the object repeats it in another text: a share's
        // link carries the share's token.
        for (auto it = object.begin(); it != object.end() && !secrets.isEmpty(); ++it) {
            if (!it->isString())
                continue;
            QString text = it->toString();
            for (const QString &secret : qAsConst(secrets))
                text.replace(secret, redacted);
            if (text != it->toString())
                *it = text;
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = redactedJson(*it, changed);
        return array;
    }
    return value;
}

// A JSON string's text with its escapes resolved: "p\u0061ssword" names a password too.
// An escape cut off at the size limit stays as it is.
QString unescapedJsonString(const QString &escaped)
{
    if (!escaped.contains(QLatin1Char('\\')))
        return escaped;
    QString result;
    result.reserve(escaped.size());
    for (int i = 0; i < escaped.size(); ++i) {
        const QChar c = escaped.at(i);
        if (c != QLatin1Char('\\') || i + 1 >= escaped.size()) {
            result += c;
            continue;
        }
        const QChar next = escaped.at(++i);
        if (next == QLatin1Char('u') && i + 4 < escaped.size()) {
            bool ok = false;
            const ushort code = escaped.mid(i + 1, 4).toUShort(&ok, 16);
            if (ok) {
                result += QChar(code);
                i += 4;
                continue;
            }
        }
        result += next;
    }
    return result;
}

// JSON cut off at the size limit cannot be parsed: its "key": value pairs are
// redacted one by one. False when a secret key holds an object or an array, which
// only a parser could cut out.
bool redactJsonText(QString *text)
{
    static const QRegularExpression pair(
        QStringLiteral(R"re("((?:[^"\\]|\\.)*)"(\s*:\s*)("(?:[^"\\]|\\.)*"?|[^\s,}\]"]+|[\[{]))re"));
    QString result;
    int last = 0;
    auto it = pair.globalMatch(*text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (!isSecretName(unescapedJsonString(m.captured(1))))
            continue;
        if (m.captured(3) == QLatin1String("{") || m.captured(3) == QLatin1String("["))
            return false;
        result += text->midRef(last, m.capturedStart(3) - last);
        result += QLatin1Char('"') + redacted + QLatin1Char('"');
        last = m.capturedEnd(3);
    }
    result += text->midRef(last);
    *text = result;
    return true;
}

// XML elements whose names say they hold a secret keep their names only.
QString redactXmlText(const QString &text)
{
    // The content is plain text or CDATA sections ("<password><![CDATA[...]]></password>");
    // possessive, so that a long body costs no backtracking.
    static const QRegularExpression element(
        QStringLiteral(R"re(<([\w.:-]*(?:pass|pwd|token|secret|key|credential)[\w.:-]*)(\s[^>]*)?>)re"
                       R"re((?:[^<]++|<!\[CDATA\[(?:[^\]]++|\](?!\]>))*+\]\]>)*+</\1\s*>)re"),
        QRegularExpression::CaseInsensitiveOption);
    QString result = text;
    result.replace(element, QStringLiteral("<\\1\\2>[redacted]</\\1>"));
    return result;
}

// The body as it may be logged, or a null string when it must be withheld whole.
QString loggableBody(const QString &contentType, const QByteArray &body, bool complete)
{
    // An app password is withheld with everything around it, whatever the exchange.
    if (body.toLower().contains("apppassword"))
        return QString();
    if (contentType.startsWith(QLatin1String("application/x-www-form-urlencoded")))
        return redactedPairs(QString::fromUtf8(body), true);

    const QByteArray trimmed = body.trimmed();
    if (trimmed.startsWith('{') || trimmed.startsWith('[')) {
        if (complete) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
            if (error.error == QJsonParseError::NoError) {
                bool changed = false;
                const QJsonValue value =
                    redactedJson(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()), &changed);
                if (!changed)
                    return QString::fromUtf8(body);
                return QString::fromUtf8(
                    (value.isObject() ? QJsonDocument(value.toObject()) : QJsonDocument(value.toArray()))
                        .toJson(QJsonDocument::Compact));
            }
        }
        QString text = QString::fromUtf8(body);
        return redactJsonText(&text) ? text : QString();
    }
    if (trimmed.startsWith('<'))
        return redactXmlText(QString::fromUtf8(body));
    // Form pairs sent under another type ("password=..." as text/plain), also one a line.
    return redactedTextPairs(QString::fromUtf8(body));
}

void logHttp(const QByteArray &verb, int httpStatus, const QString &url, const QByteArray &id,
    const QString &contentType, const RawHeaders &header, QIODevice *device)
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
        QString body;
        if (isTextBody(contentType)) {
            if (!device->isOpen()) {
                device->open(QIODevice::ReadOnly);
            }
            body = loggableBody(contentType, device->peek(PeekSize), size <= PeekSize);
        }
        if (!body.isNull()) {
            stream << body;
            if (size > PeekSize) {
                stream << "...(" << (size - PeekSize) << "bytes elided)";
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
    logHttp(requestVerb(operation, request), -1, loggedUrl(request.url()), request.rawHeader(XRequestId),
        request.header(QNetworkRequest::ContentTypeHeader).toString(), header, device);

    QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
        const QNetworkRequest request = reply->request();
        logHttp(requestVerb(reply->operation(), request),
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), loggedUrl(reply->url()),
            request.rawHeader(XRequestId), reply->header(QNetworkRequest::ContentTypeHeader).toString(),
            reply->rawHeaderPairs(), reply);
    });
}

QString redactedUrl(const QUrl &url)
{
    return loggedUrl(url);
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
