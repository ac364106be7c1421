/*
 * Keeps file shares in memory and answers the OCS requests that list, create, change and delete
 * them, together with sharee search, generated previews and edit-locally tokens. A request is
 * first tested with a matches function, then given to the handler of the same name. Shares,
 * groups, tags and tokens are guarded by one mutex. shares() holds it while it calls
 * changeShare(), toJson() and displayName(), and also while it runs the user directory and
 * activity callbacks, so these must not wait for another thread that needs this handler. Store
 * lookups are done before the mutex is taken.
 */
#include "sharehandler.h"

#include "ocshandler.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

namespace TBK {

namespace {
// Gives one spelling per path, so that stored and requested paths can be compared as plain
// strings: "docs/" and "/docs" both become "/docs". The size test keeps the root "/" from being
// chopped away, and an empty path becomes "/".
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
    // Works on the raw bytes so that splitting at "&" and "=" happens before decoding; an encoded
    // "%26" inside a value therefore does not end it.
    QByteArray encoded;
    bool found = false;
    const auto take = [&](const QByteArray &pairs) {
        for (const QByteArray &pair : pairs.split('&')) {
            const int eq = pair.indexOf('=');
            // The first pair with the name wins. A name without "=" counts as present with an
            // empty value.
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
    // The body is read only when the query lacks the name. Even an empty value in the query, as in
    // "?note=", hides the one in the body.
    if (!found)
        take(request.body);
    // Plus signs become spaces before the percent decoding, so an encoded plus survives: "a%2Bb+c"
    // gives "a+b c". The result is empty both for a missing and for an empty parameter; hasParam()
    // tells them apart.
    return QUrl::fromPercentEncoding(encoded.replace('+', ' '));
}

} // namespace

// Seven segments address the collection and eight a single share. The method is not tested here,
// so that shares() can answer an unsupported one with 405.
bool ShareHandler::matchesShares(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    return (s.size() == 7 || s.size() == 8) && s[0] == QLatin1String("ocs") &&
        (s[1] == QLatin1String("v1.php") || s[1] == QLatin1String("v2.php")) && s[2] == QLatin1String("apps") &&
        s[3] == QLatin1String("files_sharing") && s[4] == QLatin1String("api") && s[5] == QLatin1String("v1") &&
        s[6] == QLatin1String("shares");
}

bool ShareHandler::matchesSharees(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    return request.method == "GET" && s.size() == 7 && s[0] == QLatin1String("ocs") &&
        (s[1] == QLatin1String("v1.php") || s[1] == QLatin1String("v2.php")) && s[2] == QLatin1String("apps") &&
        s[3] == QLatin1String("files_sharing") && s[4] == QLatin1String("api") && s[5] == QLatin1String("v1") &&
        s[6] == QLatin1String("sharees");
}

// The thumbnail addresses that SearchHandler puts into its file results have this form.
bool ShareHandler::matchesPreview(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    return request.method == "GET" && s.size() == 3 && s[0] == QLatin1String("index.php") &&
        s[1] == QLatin1String("core") && s[2] == QLatin1String("preview");
}

// The function yields pairs of user id and display name. It is called anew for each lookup, with
// the mutex held, so changes among the users show at once.
void ShareHandler::setUserDirectory(std::function<QVector<QPair<QString, QString>>()> users)
{
    QMutexLocker lock(&_mutex);
    _users = std::move(users);
}

// An empty display name falls back to the group id, so clients always have a label to show.
void ShareHandler::addGroup(const QString &group, const QString &displayName)
{
    QMutexLocker lock(&_mutex);
    _groups.append({group, displayName.isEmpty() ? group : displayName});
}

void ShareHandler::setFileTags(qint64 fileId, const QStringList &tags, const QStringList &systemTags)
{
    QMutexLocker lock(&_mutex);
    _tags.insert(fileId, {tags, systemTags});
}

// A file without tags gives two empty lists: first its tags, second its system tags.
QPair<QStringList, QStringList> ShareHandler::fileTags(qint64 fileId) const
{
    QMutexLocker lock(&_mutex);
    return _tags.value(fileId);
}

// The sink is called once for each share created, while the mutex is held; changing or deleting a
// share does not call it.
void ShareHandler::setActivitySink(ActivitySink sink)
{
    QMutexLocker lock(&_mutex);
    _activitySink = std::move(sink);
}

// Called with the mutex held.
QString ShareHandler::displayName(const QString &user) const
{
    // Without a directory, or for a user it does not list, the id itself is the name.
    if (_users) {
        const auto users = _users();
        for (const auto &entry : users) {
            if (entry.first == user)
                return entry.second;
        }
    }
    return user;
}

// Needs the mutex held, because displayName() reads the user directory. The fields that follow the
// common ones depend on the share type: 3 is a public link with token and address, the others name
// a recipient.
QJsonObject ShareHandler::toJson(const Share &share, const QUrl &baseUrl) const
{
    QJsonObject json {{QStringLiteral("id"), QString::number(share.id)},
        {QStringLiteral("share_type"), share.shareType}, {QStringLiteral("uid_owner"), share.owner},
        {QStringLiteral("displayname_owner"), displayName(share.owner)}, {QStringLiteral("path"), share.path},
        {QStringLiteral("permissions"), share.permissions},
        {QStringLiteral("item_type"), share.isDir ? QStringLiteral("folder") : QStringLiteral("file")},
        {QStringLiteral("file_source"), double(share.fileId)}, {QStringLiteral("note"), share.note},
        {QStringLiteral("label"), share.label},
        {QStringLiteral("expiration"),
            share.expiration.isValid() ? QJsonValue(share.expiration.toString(QStringLiteral("yyyy-MM-dd 00:00:00")))
                                       : QJsonValue(QJsonValue::Null)}};
    if (share.shareType == 3) {
        QUrl url = baseUrl;
        // Replaces the whole path of the base address, so links start at the server's root
        // whatever path the base had.
        url.setPath(QStringLiteral("/index.php/s/") + share.token);
        json.insert(QStringLiteral("token"), share.token);
        json.insert(QStringLiteral("url"), url.toString());
        json.insert(QStringLiteral("name"), share.name);
        json.insert(QStringLiteral("hide_download"), share.hideDownload ? 1 : 0);
        // A protected link names its password's hash here, never the password.
        json.insert(QStringLiteral("share_with"),
            share.passwordHash.isEmpty() ? QJsonValue(QJsonValue::Null)
                                         : QJsonValue(QString::fromLatin1(share.passwordHash)));
    } else {
        json.insert(QStringLiteral("share_with"), share.shareWith);
        json.insert(QStringLiteral("share_with_displayname"), share.shareWithDisplayName);
        // Here too only the hash is sent; it is empty when the share has no password.
        json.insert(QStringLiteral("password"), QString::fromLatin1(share.passwordHash));
    }
    return json;
}

// Lists the shares of all owners, without the owner check that shares() applies.
QJsonArray ShareHandler::allShares(const QUrl &baseUrl) const
{
    QMutexLocker lock(&_mutex);
    QJsonArray list;
    for (const auto &share : _shares)
        list.append(toJson(share, baseUrl));
    return list;
}

namespace {
QByteArray passwordHashOf(const QString &password)
{
    // An empty password stays an empty hash instead of being hashed, because the other methods
    // take an empty hash to mean "no password".
    return password.isEmpty() ? QByteArray()
                              : QByteArrayLiteral("sha256:") +
            QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex();
}

bool hasParam(const DevServerRequest &request, const QString &name)
{
    // Looks for the name in both query and body. changeShare() needs this since an empty value is
    // a real change there, such as clearing a note, while an absent parameter leaves the field
    // alone.
    const QString prefix = QUrl::toPercentEncoding(name) + QLatin1Char('=');
    const int q = request.target.indexOf('?');
    const QString query = q < 0 ? QString() : QString::fromUtf8(request.target.mid(q + 1));
    for (const auto &part : query.split(QLatin1Char('&')) + QString::fromUtf8(request.body).split(QLatin1Char('&'))) {
        if (part.startsWith(prefix) || part == name)
            return true;
    }
    return false;
}
} // namespace

// Called with the mutex held, since `share` refers to an element of the stored list and is changed
// in place. Only parameters present in the request are touched.
DevServerReply ShareHandler::changeShare(const DevServerRequest &request, Share &share, bool v2, const QUrl &baseUrl)
{
    const int ok = v2 ? 200 : 100;
    const auto refuse = [v2](int code, const QString &message) {
        // Version 2 repeats the code as HTTP status; version 1 answers HTTP 200 and reports it
        // only in the envelope. A 404 is thus HTTP 404 in version 2 and HTTP 200 with status code
        // 404 in version 1.
        return OcsHandler::envelope(v2 ? code : 200, code, message, QJsonArray());
    };
    if (hasParam(request, QStringLiteral("permissions"))) {
        const int permissions = param(request, QStringLiteral("permissions")).toInt();
        // Text that is not a number reads as 0 and is refused here as well.
        if (permissions < 1 || permissions > 31)
            return refuse(400, QStringLiteral("Wrong or no update parameter given"));
        share.permissions = permissions;
    }
    if (hasParam(request, QStringLiteral("password"))) {
        const QString password = param(request, QStringLiteral("password"));
        // An empty password removes the protection, which is refused only for public links while
        // passwords are enforced.
        if (password.isEmpty() && _enforcePassword && share.shareType == 3)
            return refuse(403, QStringLiteral("Password needs to be set for public link shares"));
        share.passwordHash = passwordHashOf(password);
    }
    if (hasParam(request, QStringLiteral("expireDate"))) {
        const QString text = param(request, QStringLiteral("expireDate"));
        const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
        // Empty text is allowed and yields an invalid date, which means "no expiry" and which
        // toJson() writes as null. Other text has to be a real date: "2024-02-30" is refused.
        if (!text.isEmpty() && !date.isValid())
            return refuse(400, QStringLiteral("Invalid date. Format must be YYYY-MM-DD"));
        share.expiration = date;
    }
    if (hasParam(request, QStringLiteral("note")))
        share.note = param(request, QStringLiteral("note"));
    if (hasParam(request, QStringLiteral("label")))
        share.label = param(request, QStringLiteral("label"));
    if (hasParam(request, QStringLiteral("name")))
        share.name = param(request, QStringLiteral("name"));
    if (hasParam(request, QStringLiteral("hideDownload")))
        share.hideDownload = param(request, QStringLiteral("hideDownload")) == QLatin1String("true");
    return OcsHandler::envelope(200, ok, QStringLiteral("OK"), toJson(share, baseUrl));
}

DevServerReply ShareHandler::shares(const DevServerRequest &request, const QUrl &baseUrl)
{
    const bool v2 = request.segments.value(1) == QLatin1String("v2.php");
    const int ok = v2 ? 200 : 100;
    const auto refuse = [v2](int code, const QString &message) {
        return OcsHandler::envelope(v2 ? code : 200, code, message, QJsonArray());
    };

    // One share: "shares/<id>", only its owner may change or remove it.
    if (request.segments.size() == 8) {
        bool isNumber = false;
        const int id = request.segments[7].toInt(&isNumber);
        // The lock stays until the answer is built, because the iterator and the reference given
        // to changeShare() point into the list.
        QMutexLocker lock(&_mutex);
        auto it = std::find_if(_shares.begin(), _shares.end(),
            [&](const Share &share) { return isNumber && share.id == id && share.owner == request.user; });
        if (it == _shares.end())
            return refuse(404, QStringLiteral("Wrong share ID, share doesn't exist"));
        if (request.method == "DELETE") {
            _shares.erase(it);
            return OcsHandler::envelope(200, ok, QStringLiteral("OK"), QJsonArray());
        }
        if (request.method == "PUT")
            return changeShare(request, *it, v2, baseUrl);
        if (request.method == "GET")
            return OcsHandler::envelope(200, ok, QStringLiteral("OK"), QJsonArray {toJson(*it, baseUrl)});
        return refuse(405, QStringLiteral("Method not allowed"));
    }

    // Handled before the path is read, as this listing spans all owners and needs no path. It
    // holds the shares made directly to the user (type 0).
    if (request.method == "GET" && param(request, QStringLiteral("shared_with_me")) == QLatin1String("true")) {
        QMutexLocker lock(&_mutex);
        QJsonArray list;
        for (const auto &share : qAsConst(_shares)) {
            if (share.shareType == 0 && share.shareWith == request.user)
                list.append(toJson(share, baseUrl));
        }
        return OcsHandler::envelope(200, ok, QStringLiteral("OK"), list);
    }

    const QString path = normalisedPath(param(request, QStringLiteral("path")));
    // The store's paths have no leading slash, so it is cut off for the lookup, while shares keep
    // it. The item must exist for the requesting user, for listing as well as for creating.
    const auto item = _store.item(request.user, path.mid(1));
    if (!item)
        return refuse(404, QStringLiteral("Wrong path, file/folder doesn't exist"));

    QMutexLocker lock(&_mutex);
    if (request.method == "GET") {
        QJsonArray list;
        for (const auto &share : qAsConst(_shares)) {
            // Matches exactly this path; shares of items inside a folder are not included.
            if (share.owner == request.user && share.path == path)
                list.append(toJson(share, baseUrl));
        }
        return OcsHandler::envelope(200, ok, QStringLiteral("OK"), list);
    }
    if (request.method != "POST")
        return refuse(405, QStringLiteral("Method not allowed"));

    Share share;
    share.shareType = param(request, QStringLiteral("shareType")).toInt();
    share.owner = request.user;
    share.path = path;
    share.isDir = item->isDir;
    share.fileId = item->fileId;
    share.label = param(request, QStringLiteral("label"));
    share.name = param(request, QStringLiteral("name"));
    share.passwordHash = passwordHashOf(param(request, QStringLiteral("password")));
    const QString permissions = param(request, QStringLiteral("permissions"));
    // Without the parameter a link gets 1, a folder 31 and a file 19. Given text is converted, so
    // "abc" becomes 0 and fails the range check below.
    share.permissions =
        permissions.isEmpty() ? (share.shareType == 3 ? 1 : (item->isDir ? 31 : 19)) : permissions.toInt();
    if (share.permissions < 1 || share.permissions > 31)
        return refuse(400, QStringLiteral("Invalid permissions"));

    switch (share.shareType) {
    case 3: {
        if (_enforcePassword && share.passwordHash.isEmpty())
            return refuse(403, QStringLiteral("Password needs to be set for public link shares"));
        // Leaves out characters that are easily confused: l, o, I, O, 0 and 1. The token is 15 of
        // these, drawn at random, and becomes the last part of the link's address.
        const QByteArray chars("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
        for (int i = 0; i < 15; ++i)
            share.token.append(QLatin1Char(chars.at(int(QRandomGenerator::global()->bounded(chars.size())))));
        break;
    }
    case 0: {
        share.shareWith = param(request, QStringLiteral("shareWith"));
        // Without a user directory the list is empty, so each share to a user is refused with 404.
        const auto users = _users ? _users() : QVector<QPair<QString, QString>>();
        const auto found = std::find_if(
            users.cbegin(), users.cend(), [&](const QPair<QString, QString> &u) { return u.first == share.shareWith; });
        if (found == users.cend())
            return refuse(404, QStringLiteral("Please specify a valid user"));
        // Tested after the lookup, so a requester missing from the directory gets 404 rather than
        // this 400.
        if (share.shareWith == request.user)
            return refuse(400, QStringLiteral("You cannot share to yourself"));
        share.shareWithDisplayName = found->second;
        break;
    }
    case 1: {
        share.shareWith = param(request, QStringLiteral("shareWith"));
        const auto found = std::find_if(_groups.cbegin(), _groups.cend(),
            [&](const QPair<QString, QString> &g) { return g.first == share.shareWith; });
        if (found == _groups.cend())
            return refuse(404, QStringLiteral("Please specify a valid group"));
        share.shareWithDisplayName = found->second;
        break;
    }
    case 4: {
        share.shareWith = param(request, QStringLiteral("shareWith"));
        // An "@" is all that is asked of an address; the address also serves as the display name.
        if (!share.shareWith.contains(QLatin1Char('@')))
            return refuse(400, QStringLiteral("Please specify a valid e-mail address"));
        share.shareWithDisplayName = share.shareWith;
        break;
    }
    default:
        return refuse(400, QStringLiteral("Unknown share type"));
    }
    // The id is taken only after all checks have passed, so a refused request uses up no number
    // and leaves no share behind.
    share.id = _nextId++;
    _shares.append(share);
    if (_activitySink) {
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        _activitySink(request.user, path.mid(1), item->fileId,
            share.shareType == 3 ? QStringLiteral("You shared %1 via link").arg(name)
                                 : QStringLiteral("You shared %1 with %2").arg(name, share.shareWithDisplayName));
    }
    return OcsHandler::envelope(200, ok, QStringLiteral("OK"), toJson(share, baseUrl));
}

// Sorts possible recipients into exact and partial matches. The entries carry the share type and
// the shareWith value that a client sends back to shares() to create the share.
DevServerReply ShareHandler::sharees(const DevServerRequest &request)
{
    const bool v2 = request.segments.value(1) == QLatin1String("v2.php");
    const QString search = param(request, QStringLiteral("search"));
    const bool lookup = param(request, QStringLiteral("lookup")) == QLatin1String("true");
    QJsonArray users, exactUsers, groups, exactGroups, emails, lookupResults;
    const auto entry = [](const QString &label, const QString &shareWith, int type) {
        return QJsonObject {{QStringLiteral("label"), label},
            {QStringLiteral("value"),
                QJsonObject {{QStringLiteral("shareType"), type}, {QStringLiteral("shareWith"), shareWith}}}};
    };
    QMutexLocker lock(&_mutex);
    // An empty search answers with empty lists rather than with everybody.
    if (!search.isEmpty()) {
        const auto all = _users ? _users() : QVector<QPair<QString, QString>>();
        for (const auto &user : all) {
            // The requester is left out, in line with shares(), which refuses sharing to oneself.
            if (user.first == request.user)
                continue;
            // Only the id makes an exact match. Searching "ann" puts user "Ann" under "exact" and
            // "joanna" under "users"; a user whose display name alone is "ann" also lands under
            // "users". A user never appears in both.
            if (user.first.compare(search, Qt::CaseInsensitive) == 0)
                exactUsers.append(entry(user.second, user.first, 0));
            else if (user.first.contains(search, Qt::CaseInsensitive) ||
                user.second.contains(search, Qt::CaseInsensitive))
                users.append(entry(user.second, user.first, 0));
        }
        for (const auto &group : qAsConst(_groups)) {
            if (group.first.compare(search, Qt::CaseInsensitive) == 0)
                exactGroups.append(entry(group.second, group.first, 1));
            else if (group.first.contains(search, Qt::CaseInsensitive) ||
                group.second.contains(search, Qt::CaseInsensitive))
                groups.append(entry(group.second, group.first, 1));
        }
        // The search text itself is offered as the address, so any text with an "@" gives one
        // result of type 4, the type that shares() accepts for e-mail.
        if (search.contains(QLatin1Char('@')))
            emails.append(entry(search, search, 4));
        // The result is made up from the search text; no outside directory is asked.
        if (lookup)
            lookupResults.append(
                entry(search + QStringLiteral(" (lookup)"), search + QStringLiteral("@lookup.invalid"), 6));
    }
    const QJsonObject data {{QStringLiteral("users"), users}, {QStringLiteral("groups"), groups},
        {QStringLiteral("emails"), emails}, {QStringLiteral("lookup"), lookupResults},
        {QStringLiteral("exact"),
            QJsonObject {{QStringLiteral("users"), exactUsers}, {QStringLiteral("groups"), exactGroups}}}};
    return OcsHandler::envelope(200, v2 ? 200 : 100, QStringLiteral("OK"), data);
}

// Reads no shared state and so takes no lock. It does not look the file up either: any numeric id
// gets a picture.
DevServerReply ShareHandler::preview(const DevServerRequest &request)
{
    // The public id begins with the numeric id.
    const QString publicId = request.query.queryItemValue(QStringLiteral("fileId"));
    int digits = 0;
    // Takes the leading digits only, so "00000012abc" gives 12. Without any digits the conversion
    // fails and the request is refused.
    while (digits < publicId.size() && publicId.at(digits).isDigit())
        ++digits;
    bool ok = false;
    const qint64 fileId = publicId.left(digits).toLongLong(&ok);
    const int width = request.query.queryItemValue(QStringLiteral("x")).toInt();
    const int height = request.query.queryItemValue(QStringLiteral("y")).toInt();
    // A missing or non-numeric size reads as 0 and is refused. The upper bound keeps the image at
    // 2048 x 2048 x 4 bytes, which is 16 MiB, at most.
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
    // The hue depends only on the id, so a file keeps its colour at any size: id 1 gives 37 and id
    // 10 gives 370 % 360 = 10. As 37 and 360 share no factor, 360 consecutive ids get 360
    // different hues.
    image.fill(QColor::fromHsv(int(fileId * 37 % 360), 160, 220));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Accepts only version 2 of the API, so the handler can answer with 200 without looking at the
// version.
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
        // User, path and token must all fit the same entry; a valid token for another file or user
        // gets the 403 below. The entry stays in the list, so the token can be used again.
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
    // Normalised as in openLocalEditor(), so a token added for "docs/a.txt" fits a request for
    // "/docs/a.txt".
    _editTokens.append({user, normalisedPath(path), token});
}

// Takes effect when a link is created or its password is changed afterwards; links that already
// exist without a password stay as they are.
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
