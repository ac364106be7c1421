/*
 * Keeps per-user activities and notifications in memory and answers OCS requests about them, while
 * admin() and the add methods fill them. The static matchers look only at the path, apart from the
 * icon one, which also wants GET; they vouch for the segments the answering methods then index
 * without checking. Entries are stored as JSON objects with server-relative links, which
 * withAbsoluteLinks() completes at answer time. One non-recursive mutex guards the lists, the
 * counters and the record of remote share actions, so a method holding it must not call another
 * public method that locks.
 */
#include "activityhandler.h"

#include <QJsonDocument>
#include <QMimeDatabase>
#include <QMutexLocker>
#include <QUrl>

#include <algorithm>

namespace TBK {

namespace {
QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

DevServerReply envelope(int httpStatus, int ocsStatus, const QString &message, const QJsonValue &data)
{
    const QJsonObject meta {
        {QStringLiteral("status"),
            ocsStatus == 100 || ocsStatus == 200 ? QStringLiteral("ok") : QStringLiteral("failure")},
        {QStringLiteral("statuscode"), ocsStatus}, {QStringLiteral("message"), message}};
    return DevServerReply::json(httpStatus,
        compact(QJsonObject {
            {QStringLiteral("ocs"), QJsonObject {{QStringLiteral("meta"), meta}, {QStringLiteral("data"), data}}}}));
}

bool isOcs(const QStringList &s)
{
    return s.size() >= 2 && s[0] == QLatin1String("ocs") &&
        (s[1] == QLatin1String("v1.php") || s[1] == QLatin1String("v2.php"));
}

// A stored "/..." address becomes one on this server.
QJsonValue absolute(const QJsonValue &value, const QByteArray &baseUrl)
{
    const QString s = value.toString();
    if (!value.isString() || !s.startsWith(QLatin1Char('/')))
        return value;
    return QJsonValue(QString(QString::fromLatin1(baseUrl.left(baseUrl.size() - 1)) + s));
}

QJsonObject withAbsoluteLinks(QJsonObject a, const QByteArray &baseUrl)
{
    a[QStringLiteral("link")] = absolute(a.value(QStringLiteral("link")), baseUrl);
    a[QStringLiteral("icon")] = absolute(a.value(QStringLiteral("icon")), baseUrl);
    QJsonArray previews;
    for (const auto &p : a.value(QStringLiteral("previews")).toArray()) {
        QJsonObject preview = p.toObject();
        preview[QStringLiteral("source")] = absolute(preview.value(QStringLiteral("source")), baseUrl);
        preview[QStringLiteral("link")] = absolute(preview.value(QStringLiteral("link")), baseUrl);
        previews.append(preview);
    }
    // The rebuilt array is written back only if the entry had one, so a notification without
    // previews does not gain an empty list. The same goes for the actions below.
    if (a.contains(QStringLiteral("previews")))
        a[QStringLiteral("previews")] = previews;
    QJsonArray actions;
    for (const auto &v : a.value(QStringLiteral("actions")).toArray()) {
        QJsonObject action = v.toObject();
        action[QStringLiteral("link")] = absolute(action.value(QStringLiteral("link")), baseUrl);
        actions.append(action);
    }
    if (a.contains(QStringLiteral("actions")))
        a[QStringLiteral("actions")] = actions;
    return a;
}

// Going through QVariant accepts an id stored as a number or as text, so 42 and "42" both give 42.
// A missing key gives 0, which the add methods take to mean that no id was chosen.
qint64 idOf(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toVariant().toLongLong();
}
} // namespace

bool ActivityHandler::matchesActivities(const DevServerRequest &r)
{
    const QStringList &s = r.segments;
    // Longer paths match too, which lets ".../api/v2/activity/filter" with its eight segments
    // reach activities(). value(6) gives an empty string when there are only six segments, where
    // an index would be out of range.
    return isOcs(s) && s.size() >= 6 && s[2] == QLatin1String("apps") && s[3] == QLatin1String("activity") &&
        s[4] == QLatin1String("api") && s[5] == QLatin1String("v2") && s.value(6) == QLatin1String("activity");
}

bool ActivityHandler::matchesNotifications(const DevServerRequest &r)
{
    const QStringList &s = r.segments;
    // Further segments are let through: the plain list has seven, a single notification has its id
    // as the eighth, and notifications() answers other lengths with 405.
    return isOcs(s) && s.size() >= 6 && s[2] == QLatin1String("apps") && s[3] == QLatin1String("notifications") &&
        s[4] == QLatin1String("api") && s[5] == QLatin1String("v2") && s.value(6) == QLatin1String("notifications");
}

bool ActivityHandler::matchesRemoteShareAction(const DevServerRequest &r)
{
    const QStringList &s = r.segments;
    // Exactly nine segments are required because remoteShareAction() reads the share's id from
    // segments[8], right after "pending".
    return isOcs(s) && s.size() == 9 && s[2] == QLatin1String("apps") && s[3] == QLatin1String("files_sharing") &&
        s[4] == QLatin1String("api") && s[5] == QLatin1String("v1") && s[6] == QLatin1String("remote_shares") &&
        s[7] == QLatin1String("pending");
}

bool ActivityHandler::matchesIcon(const DevServerRequest &r)
{
    const QStringList &s = r.segments;
    // Every app's icons (the activities' and the navigation apps' alike) are small circles.
    return r.method == "GET" && s.size() == 4 && s[0] == QLatin1String("apps") && !s[1].isEmpty() &&
        s[2] == QLatin1String("img") && s[3].endsWith(QLatin1String(".svg"));
}

DevServerReply ActivityHandler::icon(const DevServerRequest &request)
{
    // The index relies on matchesIcon() having accepted the request, which guarantees four
    // segments. Names other than the two below get the default colour.
    const QString name = request.segments[3];
    QByteArray colour = "#0082c9";
    if (name == QLatin1String("add-color.svg"))
        colour = "#46ba61";
    else if (name == QLatin1String("delete-color.svg"))
        colour = "#e9322d";
    DevServerReply reply;
    reply.addHeader("Content-Type", "image/svg+xml");
    reply.body = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
                 "<circle cx=\"8\" cy=\"8\" r=\"7\" fill=\"" +
        colour + "\"/></svg>";
    return reply;
}

// Checks the parameters, copies the user's list under the lock, then sorts, pages and completes
// the copy without it. A path ending in "filter" is handed to fileActivities() before "since" and
// "limit" are looked at.
DevServerReply ActivityHandler::activities(const DevServerRequest &request, const QByteArray &baseUrl) const
{
    if (request.method != "GET")
        return envelope(405, 405, QStringLiteral("The activity list is read with GET"), QJsonArray());
    if (request.segments.size() == 8 && request.segments[7] == QLatin1String("filter"))
        return fileActivities(request, baseUrl);
    bool sinceOk = true;
    const QString sinceText = request.query.queryItemValue(QStringLiteral("since"));
    // An empty or absent "since" means 0, which is no lower bound on the page, and an absent
    // "limit" means 50. Text that is no number, a negative "since" or a limit below 1 gets a 400,
    // while a limit of 500 is accepted and cut to maxLimit further down.
    const qint64 since = sinceText.isEmpty() ? 0 : sinceText.toLongLong(&sinceOk);
    bool limitOk = true;
    const QString limitText = request.query.queryItemValue(QStringLiteral("limit"));
    const int limit = limitText.isEmpty() ? 50 : limitText.toInt(&limitOk);
    if (!sinceOk || !limitOk || since < 0 || limit < 1)
        return envelope(400, 400, QStringLiteral("Bad \"since\" or \"limit\""), QJsonArray());
    const bool previews = request.query.queryItemValue(QStringLiteral("previews")) == QLatin1String("true");

    QVector<QJsonObject> list;
    {
        // The lock is needed only for this copy. Sorting and building the page work on the copy,
        // so other threads can add activities meanwhile without disturbing it.
        QMutexLocker lock(&_mutex);
        list = _activities.value(request.user);
    }
    // Newest first; "since" names the last activity the client has, the page goes on below it.
    std::sort(list.begin(), list.end(),
        [](const QJsonObject &a, const QJsonObject &b) { return idOf(a, "activity_id") > idOf(b, "activity_id"); });
    QJsonArray page;
    for (const auto &activity : qAsConst(list)) {
        // "since" itself is left out: with ids 9, 8 and 7 and since=8, only 7 is answered. Because
        // the list is sorted by falling id, a client can pass the last id of one page to get the
        // next without overlap.
        if (since > 0 && idOf(activity, "activity_id") >= since)
            continue;
        QJsonObject answered = withAbsoluteLinks(activity, baseUrl);
        // Without previews=true the key stays in the answer but holds an empty array, whatever the
        // stored activity has.
        if (!previews)
            answered[QStringLiteral("previews")] = QJsonArray();
        page.append(answered);
        // Checked after the append, which is correct because limit is at least 1 here. Activities
        // skipped by "since" do not count towards the page.
        if (page.size() >= std::min(limit, maxLimit))
            break;
    }
    // An empty page is answered without an envelope or body. This covers both a client that has
    // reached the oldest activity and a user who has none at all.
    if (page.isEmpty()) {
        DevServerReply reply;
        reply.status = 304; // the activity app's "nothing more"
        return reply;
    }
    return envelope(200, request.segments[1] == QLatin1String("v2.php") ? 200 : 100, QStringLiteral("OK"), page);
}

// Lists the activities of one file. There is no paging by "since" or "limit" here, and a file
// without activities gives a 200 with an empty array, not the 304 of activities().
DevServerReply ActivityHandler::fileActivities(const DevServerRequest &request, const QByteArray &baseUrl) const
{
    const int ok = request.segments[1] == QLatin1String("v2.php") ? 200 : 100;
    bool isNumber = false;
    const qint64 fileId = request.query.queryItemValue(QStringLiteral("object_id")).toLongLong(&isNumber);
    // A missing object_id fails the number check as well. The error shows in the HTTP status only
    // for v2.php; a v1.php request gets HTTP 200 with 400 as the statuscode in the envelope.
    if (!isNumber || request.query.queryItemValue(QStringLiteral("object_type")) != QLatin1String("files"))
        return envelope(ok == 200 ? 400 : 200, 400, QStringLiteral("Invalid filter"), QJsonArray());
    const bool previews = request.query.queryItemValue(QStringLiteral("previews")) == QLatin1String("true");
    const bool ascending = request.query.queryItemValue(QStringLiteral("sort")) == QLatin1String("asc");
    QVector<QJsonObject> list;
    {
        QMutexLocker lock(&_mutex);
        for (const auto &activity : _activities.value(request.user)) {
            // The type is compared along with the id, since an object of another type may carry
            // the same number.
            if (activity.value(QStringLiteral("object_type")).toString() == QLatin1String("files") &&
                idOf(activity, "object_id") == fileId)
                list.append(activity);
        }
    }
    // Sorting comes before the cut at maxLimit, so the order decides which entries survive. Of 250
    // activities, "asc" answers the 200 oldest and any other value the 200 newest.
    std::sort(list.begin(), list.end(), [ascending](const QJsonObject &a, const QJsonObject &b) {
        return ascending ? idOf(a, "activity_id") < idOf(b, "activity_id")
                         : idOf(a, "activity_id") > idOf(b, "activity_id");
    });
    QJsonArray answered;
    for (const auto &activity : qAsConst(list)) {
        QJsonObject a = withAbsoluteLinks(activity, baseUrl);
        if (!previews)
            a[QStringLiteral("previews")] = QJsonArray();
        answered.append(a);
        if (answered.size() >= maxLimit)
            break;
    }
    return envelope(200, ok, QStringLiteral("OK"), answered);
}

// Tells listing, clearing and dismissing apart by segment count and method: seven segments address
// the whole list, eight a single notification.
DevServerReply ActivityHandler::notifications(const DevServerRequest &request, const QByteArray &baseUrl)
{
    const int ok = request.segments[1] == QLatin1String("v2.php") ? 200 : 100;
    const QStringList &s = request.segments;
    // Held until the return, because `list` refers into the hash itself and is both read and
    // changed below. The [] on the next line also creates an empty list for a user not seen
    // before, which keeps the reference valid.
    QMutexLocker lock(&_mutex);
    auto &list = _notifications[request.user];
    if (s.size() == 7 && request.method == "GET") {
        QJsonArray data;
        // Walks backwards so that the notification added last comes first. The order is that of
        // adding, not of ids, unlike the activities, which are sorted by id.
        for (auto it = list.crbegin(); it != list.crend(); ++it)
            data.append(withAbsoluteLinks(*it, baseUrl));
        return envelope(200, ok, QStringLiteral("OK"), data);
    }
    if (s.size() == 7 && request.method == "DELETE") {
        list.clear();
        return envelope(200, ok, QStringLiteral("OK"), QJsonArray());
    }
    if (s.size() == 8 && request.method == "DELETE") {
        bool idOk = false;
        const qint64 id = s[7].toLongLong(&idOk);
        const auto it = std::find_if(
            list.begin(), list.end(), [id](const QJsonObject &n) { return idOf(n, "notification_id") == id; });
        // An eighth segment that is no number is answered like an id nobody has, with 404. The
        // iterator must not be erased when it is the end of the list.
        if (!idOk || it == list.end())
            return envelope(404, 404, QStringLiteral("Notification not found"), QJsonArray());
        list.erase(it);
        return envelope(200, ok, QStringLiteral("OK"), QJsonArray());
    }
    return envelope(405, 405, QStringLiteral("Not supported"), QJsonArray());
}

// Only counts what arrived, for remoteShareActions() to report later. The id is not checked
// against any list of shares, so a request with any numeric id succeeds.
DevServerReply ActivityHandler::remoteShareAction(const DevServerRequest &request)
{
    const int ok = request.segments[1] == QLatin1String("v2.php") ? 200 : 100;
    bool idOk = false;
    const qint64 id = request.segments[8].toLongLong(&idOk);
    if (!idOk || (request.method != "POST" && request.method != "DELETE"))
        return envelope(400, 400, QStringLiteral("Accept with POST, decline with DELETE"), QJsonArray());
    QMutexLocker lock(&_mutex);
    // The key joins method and id, such as "POST 12", and remoteShareActions() must build it in
    // the same way. A key seen for the first time starts from 0.
    ++_remoteShareActions[QString::fromLatin1(request.method) + QLatin1Char(' ') + QString::number(id)];
    return envelope(200, ok, QStringLiteral("OK"), QJsonArray());
}

// Completes the object and appends it to the user's list; the values the caller set for id, time
// and user are kept.
qint64 ActivityHandler::addActivity(const QString &user, QJsonObject activity)
{
    QMutexLocker lock(&_mutex);
    qint64 id = idOf(activity, "activity_id");
    if (id <= 0) {
        id = _nextActivityId++;
        activity[QStringLiteral("activity_id")] = double(id);
    } else {
        // A chosen id moves the counter past itself so that later given ids do not collide with
        // it. With the counter at 7, id 40 makes the next one 41, while id 5 leaves it at 7. The
        // counter is shared by all users.
        _nextActivityId = std::max(_nextActivityId, id + 1);
    }
    if (!activity.contains(QStringLiteral("datetime")))
        activity[QStringLiteral("datetime")] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    if (!activity.contains(QStringLiteral("user")))
        activity[QStringLiteral("user")] = user;
    _activities[user].append(activity);
    return id;
}

// Builds the activity from the path and type and leaves the id to addActivity(). Links are stored
// relative to the server and completed when the activity is answered.
qint64 ActivityHandler::addFileActivity(const QString &user, const QString &type, const QString &path,
    const QDateTime &when, qint64 fileId, const QString &mimeType)
{
    // "docs/a.txt" splits into the name "a.txt" and the folder "/docs"; a plain "a.txt" gives the
    // folder "/". A leading "/" in `path` would double the slash in the folder and the object
    // name.
    const QString fileName = path.section(QLatin1Char('/'), -1);
    const QString dir = QLatin1Char('/') + path.section(QLatin1Char('/'), 0, -2);
    const QString objectName = QLatin1Char('/') + path;
    // "changed" and its icon are the fallback for unknown types. A rename replaces only the verb
    // and keeps this icon.
    QString verb = QStringLiteral("changed");
    QString icon = QStringLiteral("/apps/files/img/change.svg");
    if (type == QLatin1String("file_created")) {
        verb = QStringLiteral("created");
        icon = QStringLiteral("/apps/files/img/add-color.svg");
    } else if (type == QLatin1String("file_deleted")) {
        verb = QStringLiteral("deleted");
        icon = QStringLiteral("/apps/files/img/delete-color.svg");
    } else if (type == QLatin1String("file_renamed")) {
        verb = QStringLiteral("renamed");
    }
    const QString link =
        QStringLiteral("/index.php/apps/files/?dir=") + QString::fromLatin1(QUrl::toPercentEncoding(dir));
    // The subject is given twice, as plain text and as a template whose {file} is described by the
    // "file" key beside it; the two names must agree. arg() takes verb and name in one call, so a
    // "%1" inside a file name is not replaced in turn.
    QJsonObject activity {{QStringLiteral("app"), QStringLiteral("files")}, {QStringLiteral("type"), type},
        {QStringLiteral("user"), user}, {QStringLiteral("affecteduser"), user},
        {QStringLiteral("subject"), QStringLiteral("You %1 %2").arg(verb, fileName)},
        {QStringLiteral("subject_rich"),
            QJsonArray {QStringLiteral("You %1 {file}").arg(verb),
                QJsonObject {{QStringLiteral("file"),
                    QJsonObject {{QStringLiteral("type"), QStringLiteral("file")},
                        {QStringLiteral("id"), QString::number(fileId)}, {QStringLiteral("name"), fileName},
                        {QStringLiteral("path"), path}, {QStringLiteral("link"), link}}}}}},
        {QStringLiteral("message"), QString()}, {QStringLiteral("icon"), icon}, {QStringLiteral("link"), link},
        {QStringLiteral("object_type"), QStringLiteral("files")}, {QStringLiteral("object_id"), double(fileId)},
        {QStringLiteral("object_name"), objectName},
        {QStringLiteral("objects"), QJsonObject {{QString::number(fileId), objectName}}},
        {QStringLiteral("datetime"), when.toUTC().toString(Qt::ISODate)}};
    // An id of 0 means the file is not known by id, and the preview address could not name it. The
    // type is taken from the extension alone when none is given, because only a name is at hand
    // here, not the file's content.
    if (fileId > 0) {
        const QString mime = mimeType.isEmpty()
            ? QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name()
            : mimeType;
        activity[QStringLiteral("previews")] = QJsonArray {QJsonObject {{QStringLiteral("link"), link},
            {QStringLiteral("source"),
                QStringLiteral("/index.php/core/preview?fileId=%1&x=250&y=250&a=true").arg(fileId)},
            {QStringLiteral("mimeType"), mime}, {QStringLiteral("fileId"), double(fileId)},
            {QStringLiteral("view"), QStringLiteral("files")}, {QStringLiteral("isMimeTypeIcon"), false},
            {QStringLiteral("filename"), fileName}}};
    }
    return addActivity(user, activity);
}

qint64 ActivityHandler::addFileActivityWithSubject(
    const QString &user, const QString &path, qint64 fileId, const QString &subject, const QString &type)
{
    QString relative = path;
    // Every leading slash goes, so "//docs/a.txt" and "docs/a.txt" give the same object name
    // "/docs/a.txt" and folder "/docs".
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    const QString objectName = QLatin1Char('/') + relative;
    const QString dir = QLatin1Char('/') + relative.section(QLatin1Char('/'), 0, -2);
    const QString link =
        QStringLiteral("/index.php/apps/files/?dir=") + QString::fromLatin1(QUrl::toPercentEncoding(dir));
    // "datetime" is left out so that addActivity() fills in the current time. The object type and
    // id are what let fileActivities() find this entry by its file.
    return addActivity(user,
        QJsonObject {{QStringLiteral("app"), QStringLiteral("files")}, {QStringLiteral("type"), type},
            {QStringLiteral("user"), user}, {QStringLiteral("affecteduser"), user},
            {QStringLiteral("subject"), subject}, {QStringLiteral("message"), QString()},
            {QStringLiteral("icon"), QStringLiteral("/apps/files/img/change.svg")}, {QStringLiteral("link"), link},
            {QStringLiteral("object_type"), QStringLiteral("files")}, {QStringLiteral("object_id"), double(fileId)},
            {QStringLiteral("object_name"), objectName},
            {QStringLiteral("objects"), QJsonObject {{QString::number(fileId), objectName}}}});
}

void ActivityHandler::setNextActivityId(qint64 id)
{
    QMutexLocker lock(&_mutex);
    // Kept at 1 or more, because addActivity() reads an id of 0 or below as none.
    _nextActivityId = std::max<qint64>(id, 1);
}

void ActivityHandler::clearActivities(const QString &user)
{
    QMutexLocker lock(&_mutex);
    // The id counter is left alone, so activities added after clearing go on from the earlier ids.
    _activities.remove(user);
}

int ActivityHandler::activityCount(const QString &user) const
{
    QMutexLocker lock(&_mutex);
    return _activities.value(user).size();
}

// Works like addActivity() but with a counter of its own, so a notification and an activity may
// have the same id. Ids are kept above 0 here too.
qint64 ActivityHandler::addNotification(const QString &user, QJsonObject notification)
{
    QMutexLocker lock(&_mutex);
    qint64 id = idOf(notification, "notification_id");
    if (id <= 0) {
        id = _nextNotificationId++;
        notification[QStringLiteral("notification_id")] = double(id);
    } else {
        _nextNotificationId = std::max(_nextNotificationId, id + 1);
    }
    if (!notification.contains(QStringLiteral("datetime")))
        notification[QStringLiteral("datetime")] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    _notifications[user].append(notification);
    return id;
}

int ActivityHandler::notificationCount(const QString &user) const
{
    QMutexLocker lock(&_mutex);
    return _notifications.value(user).size();
}

int ActivityHandler::remoteShareActions(const QByteArray &verb, qint64 id) const
{
    QMutexLocker lock(&_mutex);
    // Gives 0 for an action that never arrived. The verb is compared exactly, so it has to be in
    // upper case like the recorded "POST" and "DELETE".
    return _remoteShareActions.value(QString::fromLatin1(verb) + QLatin1Char(' ') + QString::number(id));
}

// Takes no lock itself, since the methods it calls each take the mutex and would deadlock under
// it. One POST may combine several of the keys below; the ids are answered in the order the keys
// are handled here, not in the order of the body.
DevServerReply ActivityHandler::admin(const DevServerRequest &request, const QJsonObject &body)
{
    const QString user = body.value(QStringLiteral("user")).toString();
    if (user.isEmpty())
        return DevServerReply::json(400, R"({"error":"a user is needed"})");
    if (request.method == "DELETE") {
        clearActivities(user);
        return DevServerReply::json(200, "{}");
    }
    if (request.method != "POST")
        return DevServerReply::json(405, R"({"error":"POST or DELETE"})");
    QJsonArray ids;
    if (body.contains(QStringLiteral("activity")))
        ids.append(double(addActivity(user, body.value(QStringLiteral("activity")).toObject())));
    for (const auto &a : body.value(QStringLiteral("activities")).toArray())
        ids.append(double(addActivity(user, a.toObject())));
    if (body.contains(QStringLiteral("fileActivity"))) {
        const QJsonObject f = body.value(QStringLiteral("fileActivity")).toObject();
        const QString path = f.value(QStringLiteral("path")).toString();
        // addFileActivity() puts the "/" in front itself, so a path has to come without one. Only
        // a whole ".." segment is refused: "docs/../a.txt" fails, "a..b.txt" passes.
        if (path.isEmpty() || path.startsWith(QLatin1Char('/')) ||
            path.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            return DevServerReply::json(400, R"({"error":"a path from the user's root is needed"})");
        // Absent fields fall back to harmless values: the type to "file_changed", daysAgo to 0 and
        // so to the present time, and fileId to 0, which leaves the preview out. A daysAgo of 3
        // dates the activity three days back.
        ids.append(
            double(addFileActivity(user, f.value(QStringLiteral("type")).toString(QStringLiteral("file_changed")), path,
                QDateTime::currentDateTimeUtc().addDays(-f.value(QStringLiteral("daysAgo")).toInt()),
                qint64(f.value(QStringLiteral("fileId")).toDouble()), f.value(QStringLiteral("mimeType")).toString())));
    }
    if (body.contains(QStringLiteral("notification")))
        ids.append(double(addNotification(user, body.value(QStringLiteral("notification")).toObject())));
    // A body with none of the known keys adds nothing and still gets a 200, with an empty list of
    // ids.
    return DevServerReply::json(200, compact(QJsonObject {{QStringLiteral("ids"), ids}}));
}

} // namespace TBK
