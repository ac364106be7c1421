#pragma once

#include "devserverexchange.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>

namespace TBK {

/// The user-status API: each user's online state and status message, and the
/// predefined statuses the server offers. Statuses live in memory only. Thread-safe;
/// the server owns one.
class UserStatusHandler
{
public:
    UserStatusHandler();

    /// Requests below "ocs/v{1,2}.php/apps/user_status/api/v1/".
    static bool matches(const DevServerRequest &request);
    DevServerReply handle(const DevServerRequest &request);

    /// The predefined statuses (objects with "id", "icon", "message" and "clearAt", which
    /// is null or {"type": "period"|"end-of", "time": seconds|"day"|"week"}).
    void setPredefinedStatuses(const QJsonArray &statuses);
    QJsonArray predefinedStatuses() const;
    /// The status of `user` as the API reports it.
    QJsonObject status(const QString &user) const;
    /// Sets fields of `user`'s status as another client would ("status", "message",
    /// "icon", "messageId", "messageIsPredefined", "clearAt").
    void setStatus(const QString &user, const QJsonObject &fields);

private:
    QJsonObject statusLocked(const QString &user) const;

    mutable QMutex _mutex;
    QHash<QString, QJsonObject> _statuses; // user -> fields set so far
    QJsonArray _predefined;
};

} // namespace TBK
