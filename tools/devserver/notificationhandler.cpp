/*
 * Turns the store's JSON answer into the one the client gets. finish() first converts the body to
 * XML unless JSON was asked for, then puts an ETag over the result or replaces it with a 304. Only
 * the counter of 304 answers is shared between threads, so the mutex covers nothing else.
 */
#include "notificationhandler.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

namespace TBK {

namespace {
bool wantsJson(const DevServerRequest &request)
{
    return request.query.queryItemValue(QStringLiteral("format")) == QLatin1String("json") ||
        request.header("Accept").contains("application/json");
}

// Recurses through the value: object keys become tags, array entries become "element" tags, true
// is "1", and false and null leave the tag empty. For example [5, true] under "data" gives
// <data><element>5</element><element>1</element></data>. Seventeen digits keep whole numbers up to
// 2^53 exact.
void appendXml(QByteArray &out, const QString &name, const QJsonValue &value)
{
    out += '<' + xmlEscape(name) + '>';
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        for (auto it = o.constBegin(); it != o.constEnd(); ++it)
            appendXml(out, it.key(), it.value());
    } else if (value.isArray()) {
        for (const auto &element : value.toArray())
            appendXml(out, QStringLiteral("element"), element);
    } else if (value.isBool()) {
        out += value.toBool() ? "1" : "";
    } else if (value.isDouble()) {
        out += QByteArray::number(value.toDouble(), 'g', 17);
    } else {
        out += xmlEscape(value.toString());
    }
    out += "</" + xmlEscape(name) + '>';
}
} // namespace

QByteArray NotificationHandler::ocsXml(const QByteArray &json)
{
    const QJsonObject ocs = QJsonDocument::fromJson(json).object().value(QStringLiteral("ocs")).toObject();
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ocs>";
    appendXml(out, QStringLiteral("meta"), ocs.value(QStringLiteral("meta")));
    appendXml(out, QStringLiteral("data"), ocs.value(QStringLiteral("data")));
    out += "</ocs>\n";
    return out;
}

DevServerReply NotificationHandler::finish(const DevServerRequest &request, DevServerReply reply)
{
    if (!wantsJson(request)) {
        reply.body = ocsXml(reply.body);
        for (auto &header : reply.headers) {
            if (qstricmp(header.first.constData(), "Content-Type") == 0)
                header.second = "application/xml; charset=utf-8";
        }
    }
    const bool isList = request.segments.size() == 7 && request.method == "GET" && reply.status == 200;
    if (isList) {
        // Hashed after the conversion, so the JSON and XML forms of one list carry different tags.
        // The quotes belong to the tag and thus to the comparison below, which needs the header to
        // equal it exactly.
        const QByteArray etag =
            '"' + QCryptographicHash::hash(reply.body, QCryptographicHash::Sha256).toHex().left(32) + '"';
        if (request.header("If-None-Match") == etag) {
            QMutexLocker lock(&_mutex);
            ++_notModified;
            DevServerReply notModified;
            notModified.status = 304;
            notModified.addHeader("ETag", etag);
            return notModified;
        }
        reply.addHeader("ETag", etag);
    }
    return reply;
}

int NotificationHandler::notModifiedCount() const
{
    QMutexLocker lock(&_mutex);
    return _notModified;
}

} // namespace TBK
