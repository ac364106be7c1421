/*
 * Builds the JSON answers of the status and OCS endpoints and the avatar image. The caller passes
 * in a snapshot of the server's state, so nothing here keeps state or takes a lock; only the used
 * space is read live from the store. ocs() picks the endpoint by path and wraps its data with
 * envelope(), while status() sends a bare object.
 */
#include "ocshandler.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>

namespace TBK {

namespace {
QByteArray ocsCompact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString versionString(const QString &version)
{
    return version.section(QLatin1Char('.'), 0, 2);
}

} // namespace

// The HTTP status and the OCS status are separate, because version 1 of the API reports its result
// only in the envelope. Both success codes, 100 for v1 and 200 for v2, give "ok"; any other code
// gives "failure".
DevServerReply OcsHandler::envelope(int httpStatus, int ocsStatus, const QString &message, const QJsonValue &data)
{
    const QJsonObject meta {
        {QStringLiteral("status"),
            ocsStatus == 100 || ocsStatus == 200 ? QStringLiteral("ok") : QStringLiteral("failure")},
        {QStringLiteral("statuscode"), ocsStatus}, {QStringLiteral("message"), message},
        {QStringLiteral("totalitems"), QString()}, {QStringLiteral("itemsperpage"), QString()}};
    return DevServerReply::json(httpStatus,
        ocsCompact(QJsonObject {
            {QStringLiteral("ocs"), QJsonObject {{QStringLiteral("meta"), meta}, {QStringLiteral("data"), data}}}}));
}
QJsonObject OcsHandler::defaultCapabilities()
{
    // What this server announces unless told otherwise: plain uploads (chunked and bulk
    // uploads work but are not announced), server-side checksums, no sharing, no
    // encryption; locks and push notifications are announced through their switches.
    const QByteArray json = R"({
        "core": {"pollinterval": 60, "webdav-root": "remote.php/webdav"},
        "dav": {"chunkingParallelUploadDisabled": false, "httpErrorCodesThatResetFailingChunkedUploads": []},
        "files": {"bigfilechunking": false, "blacklisted_files": [".htaccess"], "privateLinks": true,
                  "undelete": false, "versioning": false},
        "checksums": {"supportedTypes": ["SHA1", "MD5", "Adler32", "SHA256", "SHA3-256"], "preferredUploadType": "SHA1"},
        "files_sharing": {"api_enabled": false, "public": {"enabled": false}, "resharing": false, "default_permissions": 31},
        "end-to-end-encryption": {"enabled": false, "api-version": "2.0"},
        "user_status": {"enabled": false, "supports_emoji": false},
        "theming": {"name": "Dravik development server", "color": "#2f6f9f", "color-text": "#ffffff", "url": "", "slogan": ""},
        "uploadConflictFiles": false
    })";
    // A syntax error in the literal above would not be reported: the parse would yield an empty
    // object and the server would announce no capabilities by default.
    return QJsonDocument::fromJson(json).object();
}

// Returns a changed copy with `value` at the nested `path`, leaving its siblings in place. With
// the path dav, chunking it takes the "dav" object, sets "chunking" in it and puts it back. A
// missing or non-object step on the way counts as an empty object, and an empty path changes
// nothing.
QJsonObject OcsHandler::withValue(QJsonObject object, const QStringList &path, const QJsonValue &value)
{
    if (path.isEmpty())
        return object;
    const QString key = path.first();
    if (path.size() == 1) {
        // An undefined value removes the key, which is how a capability can be taken away; a JSON
        // null is stored like other values.
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
        return object;
    }
    object.insert(key, withValue(object.value(key).toObject(), path.mid(1), value));
    return object;
}

DevServerReply OcsHandler::status(const Snapshot &s)
{
    return DevServerReply::json(200,
        ocsCompact(QJsonObject {{QStringLiteral("installed"), true}, {QStringLiteral("maintenance"), s.maintenance},
            {QStringLiteral("needsDbUpgrade"), false}, {QStringLiteral("version"), s.version},
            {QStringLiteral("versionstring"), versionString(s.version)}, {QStringLiteral("edition"), QString()},
            {QStringLiteral("productname"), QStringLiteral("Dravik development server")},
            {QStringLiteral("extendedSupport"), false}}));
}

DevServerReply OcsHandler::ocs(const DevServerRequest &request, const Snapshot &s, DevServerStore &store)
{
    const QStringList &seg = request.segments;
    // For /ocs/v2.php/cloud/user segment 1 is "v2.php" and the rest joins to "cloud/user". value()
    // gives an empty string when the path is too short, and whatever is not "v2.php" gets the v1
    // codes.
    const bool v2 = seg.value(1) == QLatin1String("v2.php");
    const int okCode = v2 ? 200 : 100;
    const QString api = seg.mid(2).join(QLatin1Char('/'));
    if (request.method == "GET" && api == QLatin1String("cloud/capabilities")) {
        QJsonObject caps = s.capabilities;
        const QStringList parts = s.version.split(QLatin1Char('.'));
        // Merged in per request, so that this status follows the reported version. The other
        // "core" entries, such as the poll interval, stay.
        caps = withValue(caps, {QStringLiteral("core"), QStringLiteral("status")},
            QJsonObject {{QStringLiteral("installed"), true}, {QStringLiteral("version"), s.version},
                {QStringLiteral("versionstring"), versionString(s.version)}});
        // Missing parts count as 0: version "28" gives major 28, minor 0 and micro 0.
        const QJsonObject version {{QStringLiteral("major"), parts.value(0).toInt()},
            {QStringLiteral("minor"), parts.value(1).toInt()}, {QStringLiteral("micro"), parts.value(2).toInt()},
            {QStringLiteral("string"), versionString(s.version)}, {QStringLiteral("edition"), QString()},
            {QStringLiteral("extendedSupport"), false}};
        return envelope(200, okCode, QStringLiteral("OK"),
            QJsonObject {{QStringLiteral("version"), version}, {QStringLiteral("capabilities"), caps}});
    }
    if (request.method == "GET" && api == QLatin1String("cloud/user")) {
        const auto root = store.item(s.user, QString());
        const qint64 used = root ? root->size : 0;
        // The free space is a fixed 1 TiB (2^40 bytes) however much is stored, and the total is
        // that plus the used bytes, so the figures add up. With 1000 bytes used the total is
        // 1099511628776.
        const QJsonObject quota {{QStringLiteral("free"), double(1LL << 40)}, {QStringLiteral("used"), double(used)},
            {QStringLiteral("total"), double((1LL << 40) + used)}, {QStringLiteral("relative"), 0.0},
            {QStringLiteral("quota"), -3}};
        // The reported id can differ from the login name, so a client may not assume that they are
        // equal; the mail address still uses the login name.
        return envelope(200, okCode, QStringLiteral("OK"),
            QJsonObject {{QStringLiteral("id"), s.reportedUserId.isEmpty() ? s.user : s.reportedUserId},
                {QStringLiteral("display-name"), s.displayName}, {QStringLiteral("displayname"), s.displayName},
                {QStringLiteral("email"), QString(s.user + QStringLiteral("@localhost"))},
                {QStringLiteral("enabled"), true}, {QStringLiteral("quota"), quota}});
    }
    if (request.method == "GET" && api == QLatin1String("apps/files/api/v1/directEditing")) {
        // No editors: files open in the applications of the user's computer.
        return envelope(200, okCode, QStringLiteral("OK"),
            QJsonObject {{QStringLiteral("editors"), QJsonObject()}, {QStringLiteral("creators"), QJsonObject()}});
    }
    // Reached by unknown paths and by methods other than GET. A v1 client gets HTTP 200 and must
    // look for 998 in the envelope; a v2 client sees 404 in both places.
    return envelope(
        v2 ? 404 : 200, v2 ? 404 : 998, QStringLiteral("Invalid query, please check the syntax."), QJsonArray());
}

DevServerReply OcsHandler::avatar(const Snapshot &s, int size)
{
    // The upper limit bounds the memory one request can claim: 2048 x 2048 pixels at 4 bytes are
    // 16 MiB.
    if (!s.userExists || size <= 0 || size > 2048)
        return DevServerReply::error(
            404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No avatar for this user and size"));
    // A plain coloured square with the user's initial, the colour derived from the name.
    QImage image(size, size, QImage::Format_ARGB32);
    // The remainder lies in 0 to 359, the range fromHsv() takes for a hue. Saturation and value
    // are fixed, so users differ in hue alone.
    const uint hue = qHash(s.user) % 360;
    image.fill(QColor::fromHsv(int(hue), 120, 200));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file extension to tell it from. The bytes land
    // in `png`, which the buffer writes to directly.
    image.save(&buffer, "PNG");
    DevServerReply reply;
    reply.addHeader("Content-Type", "image/png");
    reply.body = png;
    return reply;
}

} // namespace TBK
