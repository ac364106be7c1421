#include "sharehandler.h"

#include "ocshandler.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

namespace TBK {

namespace {
QString normalisedPath(const QString &path)
{
    QString p = path;
    while (p.endsWith(QLatin1Char('/')) && p.size() > 1)
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

// Parameters come in the query or as a form body.
QString param(const DevServerRequest &request, const QString &name)
{
    QByteArray encoded;
    bool found = false;
    const auto take = [&](const QByteArray &pairs) {
        for (const QByteArray &pair : pairs.split('&')) {
            const int eq = pair.indexOf('=');
            if (QString::fromUtf8(eq < 0 ? pair : pair.left(eq)) == name) {
                encoded = eq < 0 ? QByteArray() : pair.mid(eq + 1);
                found = true;
                return;
            }
        }
    };
    const int q = request.target.indexOf('?');
    if (q >= 0)
        take(request.target.mid(q + 1));
    if (!found)
        take(request.body);
    return QUrl::fromPercentEncoding(encoded.replace('+', ' '));
}

} // namespace

bool ShareHandler::matchesShares(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    return s.size() == 7 && s[0] == QLatin1String("ocs") &&
        (s[1] == QLatin1String("v1.php") || s[1] == QLatin1String("v2.php")) && s[2] == QLatin1String("apps") &&
        s[3] == QLatin1String("files_sharing") && s[4] == QLatin1String("api") && s[5] == QLatin1String("v1") &&
        s[6] == QLatin1String("shares");
}

bool ShareHandler::matchesPreview(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    return request.method == "GET" && s.size() == 3 && s[0] == QLatin1String("index.php") &&
        s[1] == QLatin1String("core") && s[2] == QLatin1String("preview");
}

DevServerReply ShareHandler::shares(const DevServerRequest &request, const QUrl &baseUrl)
{
    const bool v2 = request.segments.value(1) == QLatin1String("v2.php");
    const int ok = v2 ? 200 : 100;
    const QString path = normalisedPath(param(request, QStringLiteral("path")));
    const auto item = _store.item(request.user, path.mid(1));
    if (!item)
        return OcsHandler::envelope(
            v2 ? 404 : 200, 404, QStringLiteral("Wrong path, file/folder doesn't exist"), QJsonArray());
    const auto toJson = [&](const Share &share) {
        QUrl url = baseUrl;
        url.setPath(QStringLiteral("/index.php/s/") + share.token);
        return QJsonObject {{QStringLiteral("id"), QString::number(share.id)},
            {QStringLiteral("share_type"), share.shareType}, {QStringLiteral("uid_owner"), share.owner},
            {QStringLiteral("path"), share.path}, {QStringLiteral("label"), share.label},
            {QStringLiteral("token"), share.token}, {QStringLiteral("permissions"), share.permissions},
            {QStringLiteral("item_type"), item->isDir ? QStringLiteral("folder") : QStringLiteral("file")},
            {QStringLiteral("url"), url.toString()}};
    };
    QMutexLocker lock(&_mutex);
    if (request.method == "GET") {
        QJsonArray list;
        for (const auto &share : qAsConst(_shares)) {
            if (share.owner == request.user && share.path == path)
                list.append(toJson(share));
        }
        return OcsHandler::envelope(200, ok, QStringLiteral("OK"), list);
    }
    if (request.method == "POST") {
        const int shareType = param(request, QStringLiteral("shareType")).toInt();
        if (shareType != 3)
            return OcsHandler::envelope(v2 ? 400 : 200, 400, QStringLiteral("Unknown share type"), QJsonArray());
        if (_enforcePassword && param(request, QStringLiteral("password")).isEmpty())
            return OcsHandler::envelope(
                v2 ? 403 : 200, 403, QStringLiteral("Password needs to be set for public link shares"), QJsonArray());
        Share share;
        share.id = _nextId++;
        share.owner = request.user;
        share.path = path;
        share.label = param(request, QStringLiteral("label"));
        const QString permissions = param(request, QStringLiteral("permissions"));
        share.permissions = permissions.isEmpty() ? 1 : permissions.toInt();
        const QByteArray chars("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
        for (int i = 0; i < 15; ++i)
            share.token.append(QLatin1Char(chars.at(int(QRandomGenerator::global()->bounded(chars.size())))));
        _shares.append(share);
        return OcsHandler::envelope(200, ok, QStringLiteral("OK"), toJson(share));
    }
    return OcsHandler::envelope(405, 405, QStringLiteral("Method not allowed"), QJsonArray());
}

DevServerReply ShareHandler::preview(const DevServerRequest &request)
{
    // The public id begins with the numeric id.
    const QString publicId = request.query.queryItemValue(QStringLiteral("fileId"));
    int digits = 0;
    while (digits < publicId.size() && publicId.at(digits).isDigit())
        ++digits;
    bool ok = false;
    const qint64 fileId = publicId.left(digits).toLongLong(&ok);
    const int width = request.query.queryItemValue(QStringLiteral("x")).toInt();
    const int height = request.query.queryItemValue(QStringLiteral("y")).toInt();
    if (!ok || width < 1 || height < 1 || width > 2048 || height > 2048)
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("Bad preview request"));
    DevServerReply reply;
    reply.addHeader("Content-Type", "image/png");
    reply.body = previewImage(fileId, width, height);
    return reply;
}

QByteArray ShareHandler::previewImage(qint64 fileId, int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor::fromHsv(int(fileId * 37 % 360), 160, 220));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

bool ShareHandler::matchesOpenLocalEditor(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    return request.method == "POST" && s.size() == 8 && s[0] == QLatin1String("ocs") &&
        s[1] == QLatin1String("v2.php") && s[2] == QLatin1String("apps") && s[3] == QLatin1String("files") &&
        s[4] == QLatin1String("api") && s[5] == QLatin1String("v1") && s[6] == QLatin1String("openlocaleditor");
}

DevServerReply ShareHandler::openLocalEditor(const DevServerRequest &request)
{
    const QString token = request.segments.value(7);
    // The client encodes the path's separators too.
    const QString path = normalisedPath(param(request, QStringLiteral("path")));
    QMutexLocker lock(&_mutex);
    for (const auto &entry : qAsConst(_editTokens)) {
        if (entry.value(0) == request.user && entry.value(1) == path && entry.value(2) == token)
            return OcsHandler::envelope(200, 200, QStringLiteral("OK"),
                QJsonObject {{QStringLiteral("userId"), request.user}, {QStringLiteral("pathHash"), QString()},
                    {QStringLiteral("token"), token}});
    }
    return OcsHandler::envelope(403, 403, QStringLiteral("Token not valid for this file"), QJsonArray());
}

void ShareHandler::addEditLocallyToken(const QString &user, const QString &path, const QString &token)
{
    QMutexLocker lock(&_mutex);
    _editTokens.append({user, normalisedPath(path), token});
}

void ShareHandler::setEnforcePassword(bool on)
{
    QMutexLocker lock(&_mutex);
    _enforcePassword = on;
}

int ShareHandler::shareCount() const
{
    QMutexLocker lock(&_mutex);
    return _shares.size();
}

} // namespace TBK
