/*
 * Answers user-status calls from a map of per-user JSON fields kept in memory. A request goes
 * through handle(), which parses the body, then takes the mutex and holds it while it picks the
 * call by path segments and verb, checks the input and edits the stored fields. The map keeps just
 * the fields that were set; statusLocked() lays them over defaults on each read and blanks an
 * expired message, so no timer is needed. status() and setStatus() reach the same map under the
 * same mutex, so fields set there show up in the next reply.
 */
#include "userstatushandler.h"

#include "ocshandler.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMutexLocker>

namespace TBK {

namespace {
// Bounds for what a client may store: the real server refuses longer messages too.
constexpr int maxMessageLength = 80;
// Both limits are compared with QString::size(), which counts UTF-16 units: an emoji such as 📅
// uses two, and a text of exactly the limit still passes.
constexpr int maxIconLength = 64;

const QStringList &onlineStates()
{
    static const QStringList states {QStringLiteral("online"), QStringLiteral("away"), QStringLiteral("dnd"),
        QStringLiteral("invisible"), QStringLiteral("offline")};
    return states;
}

DevServerReply ok(const QJsonValue &data)
{
    return OcsHandler::envelope(200, 200, QStringLiteral("OK"), data);
}

DevServerReply badRequest(const QString &message)
{
    return OcsHandler::envelope(400, 400, message, QJsonArray());
}

// The clear-at of a request: null, or a time in the future (seconds since the epoch).
bool readClearAt(const QJsonObject &body, QJsonValue *clearAt)
{
    // A missing key counts as null, which means the message does not expire. When the result is
    // false, *clearAt is left untouched.
    const QJsonValue value = body.value(QStringLiteral("clearAt"));
    if (value.isNull() || value.isUndefined()) {
        *clearAt = QJsonValue();
        return true;
    }
    if (!value.isDouble())
        return false;
    // The cast drops fractions of a second, so 1700000000.9 is compared and stored as 1700000000.
    const qint64 at = qint64(value.toDouble());
    if (at < QDateTime::currentSecsSinceEpoch())
        return false;
    *clearAt = at;
    return true;
}
} // namespace

UserStatusHandler::UserStatusHandler()
{
    const QByteArray json = R"([
        {"id": "meeting", "icon": "📅", "message": "In a meeting", "clearAt": {"type": "period", "time": 3600}},
        {"id": "commuting", "icon": "🚌", "message": "Commuting", "clearAt": {"type": "period", "time": 1800}},
        {"id": "remote-work", "icon": "🏡", "message": "Working remotely", "clearAt": {"type": "end-of", "time": "day"}},
        {"id": "sick-leave", "icon": "🤒", "message": "Out sick", "clearAt": {"type": "end-of", "time": "day"}},
        {"id": "vacationing", "icon": "🌴", "message": "Vacationing", "clearAt": null}
    ])";
    // Malformed text would give a null document and so an empty array here: a typo in the literal
    // shows up as no predefined statuses, not as an error.
    _predefined = QJsonDocument::fromJson(json).array();
}

// Asks for seven segments, six of prefix and at least one naming the call, so handle() can cut off
// the first six and still have something to look at.
bool UserStatusHandler::matches(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    return s.size() >= 7 && s[0] == QLatin1String("ocs") &&
        (s[1] == QLatin1String("v1.php") || s[1] == QLatin1String("v2.php")) && s[2] == QLatin1String("apps") &&
        s[3] == QLatin1String("user_status") && s[4] == QLatin1String("api") && s[5] == QLatin1String("v1");
}

// The caller must hold _mutex. The defaults come first so that a user who never set anything still
// gets every key.
QJsonObject UserStatusHandler::statusLocked(const QString &user) const
{
    QJsonObject status {{QStringLiteral("userId"), user}, {QStringLiteral("message"), QJsonValue()},
        {QStringLiteral("messageId"), QJsonValue()}, {QStringLiteral("messageIsPredefined"), false},
        {QStringLiteral("icon"), QJsonValue()}, {QStringLiteral("clearAt"), QJsonValue()},
        {QStringLiteral("status"), QStringLiteral("online")}, {QStringLiteral("statusIsUserDefined"), false}};
    const QJsonObject stored = _statuses.value(user);
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it)
        status.insert(it.key(), it.value());
    // A message whose time has come is gone, as on the real server.
    const QJsonValue clearAt = status.value(QStringLiteral("clearAt"));
    // Only the copy for the reply is blanked, the stored fields stay as they are. With clearAt
    // 1000 the message still shows at second 999 and is gone at 1000, while the online state is
    // kept.
    if (clearAt.isDouble() && qint64(clearAt.toDouble()) <= QDateTime::currentSecsSinceEpoch()) {
        for (const char *key : {"message", "messageId", "icon", "clearAt"})
            status.insert(QLatin1String(key), QJsonValue());
        status.insert(QStringLiteral("messageIsPredefined"), false);
    }
    return status;
}

QJsonObject UserStatusHandler::status(const QString &user) const
{
    QMutexLocker lock(&_mutex);
    return statusLocked(user);
}

void UserStatusHandler::setStatus(const QString &user, const QJsonObject &fields)
{
    QMutexLocker lock(&_mutex);
    // Creates the entry for a new user. Fields are merged: keys that are not passed keep their
    // value, and values are not checked here as they are in handle().
    QJsonObject &stored = _statuses[user];
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        stored.insert(it.key(), it.value());
}

void UserStatusHandler::setPredefinedStatuses(const QJsonArray &statuses)
{
    QMutexLocker lock(&_mutex);
    _predefined = statuses;
}

QJsonArray UserStatusHandler::predefinedStatuses() const
{
    QMutexLocker lock(&_mutex);
    return _predefined;
}

DevServerReply UserStatusHandler::handle(const DevServerRequest &request)
{
    // For ocs/v2.php/apps/user_status/api/v1/user_status/message/custom this leaves user_status,
    // message, custom; `call` below then holds message, custom.
    const QStringList rest = request.segments.mid(6);
    const QByteArray &verb = request.method;
    QJsonObject body;
    if (!request.body.isEmpty()) {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            return badRequest(QStringLiteral("The body is not a JSON object"));
        body = document.object();
    }

    // Held until the return, so replies below are built with statusLocked(): status() would lock
    // this non-recursive mutex a second time and deadlock.
    QMutexLocker lock(&_mutex);
    if (rest == QStringList {QStringLiteral("predefined_statuses")} && verb == "GET")
        return ok(_predefined);
    if (rest.value(0) != QLatin1String("user_status"))
        return OcsHandler::envelope(404, 404, QStringLiteral("Unknown user-status call"), QJsonArray());

    const QStringList call = rest.mid(1);
    // The reference stays valid because nothing below adds another user to the map while the lock
    // is held.
    QJsonObject &stored = _statuses[request.user];
    if (call.isEmpty() && verb == "GET")
        return ok(statusLocked(request.user));

    if (call == QStringList {QStringLiteral("status")} && verb == "PUT") {
        const QString state = body.value(QStringLiteral("statusType")).toString();
        if (!onlineStates().contains(state))
            return badRequest(QStringLiteral("Unknown status type"));
        stored.insert(QStringLiteral("status"), state);
        stored.insert(QStringLiteral("statusIsUserDefined"), true);
        return ok(statusLocked(request.user));
    }
    if (call == QStringList {QStringLiteral("message"), QStringLiteral("predefined")} && verb == "PUT") {
        const QString id = body.value(QStringLiteral("messageId")).toString();
        QJsonObject predefined;
        // With duplicate ids the last entry wins. Without a match the object stays empty, which
        // the check below turns into a 400.
        for (const QJsonValue &entry : qAsConst(_predefined)) {
            if (entry.toObject().value(QStringLiteral("id")).toString() == id)
                predefined = entry.toObject();
        }
        QJsonValue clearAt;
        if (predefined.isEmpty() || !readClearAt(body, &clearAt))
            return badRequest(QStringLiteral("Unknown predefined status or clear-at in the past"));
        // Both checks come before the first insert, so a refused request leaves the old message
        // whole. The expiry stored is the one from the request; the predefined entry's own clearAt
        // is not applied.
        stored.insert(QStringLiteral("messageId"), id);
        stored.insert(QStringLiteral("messageIsPredefined"), true);
        stored.insert(QStringLiteral("message"), predefined.value(QStringLiteral("message")));
        stored.insert(QStringLiteral("icon"), predefined.value(QStringLiteral("icon")));
        stored.insert(QStringLiteral("clearAt"), clearAt);
        return ok(statusLocked(request.user));
    }
    if (call == QStringList {QStringLiteral("message"), QStringLiteral("custom")} && verb == "PUT") {
        const QString message = body.value(QStringLiteral("message")).toString();
        const QString icon = body.value(QStringLiteral("statusIcon")).toString();
        QJsonValue clearAt;
        if (message.size() > maxMessageLength || icon.size() > maxIconLength || !readClearAt(body, &clearAt))
            return badRequest(QStringLiteral("Message or icon too long, or clear-at in the past"));
        stored.insert(QStringLiteral("messageId"), QJsonValue());
        stored.insert(QStringLiteral("messageIsPredefined"), false);
        // Empty or missing texts are stored as null, so the reply looks the same as after a DELETE
        // of the message.
        stored.insert(QStringLiteral("message"), message.isEmpty() ? QJsonValue() : QJsonValue(message));
        stored.insert(QStringLiteral("icon"), icon.isEmpty() ? QJsonValue() : QJsonValue(icon));
        stored.insert(QStringLiteral("clearAt"), clearAt);
        return ok(statusLocked(request.user));
    }
    // Touches the message fields only: a user who is set to "dnd" stays so.
    if (call == QStringList {QStringLiteral("message")} && verb == "DELETE") {
        for (const char *key : {"message", "messageId", "icon", "clearAt"})
            stored.insert(QLatin1String(key), QJsonValue());
        stored.insert(QStringLiteral("messageIsPredefined"), false);
        return ok(QJsonArray());
    }
    return OcsHandler::envelope(405, 405, QStringLiteral("Method not allowed"), QJsonArray());
}

} // namespace TBK
