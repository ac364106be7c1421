#pragma once

#include "devserverexchange.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QVector>

namespace TBK {

/**
 * The activity app and the notifications the tray shows: each user's activities, paged
 * newest first with "since" and "limit" as the activity API does, one file's activities
 * through the API's filter (by "object_type" files and "object_id"), and notifications with
 * their actions (remote shares to accept or decline) and dismissal. Links, icons and
 * preview sources stored with a leading "/" are answered as addresses on this server.
 * Thread-safe; the server owns one.
 */
class ActivityHandler
{
public:
    static bool matchesActivities(const DevServerRequest &request);
    static bool matchesNotifications(const DevServerRequest &request);
    static bool matchesRemoteShareAction(const DevServerRequest &request);
    /// The icons the activities name ("/apps/files/img/<name>.svg").
    static bool matchesIcon(const DevServerRequest &request);
    static DevServerReply icon(const DevServerRequest &request);

    DevServerReply activities(const DevServerRequest &request, const QByteArray &baseUrl) const;
    DevServerReply notifications(const DevServerRequest &request, const QByteArray &baseUrl);
    DevServerReply remoteShareAction(const DevServerRequest &request);

    /// Adds an activity of `user`; without "activity_id" it gets the next id, without
    /// "datetime" the current time. Returns its id.
    qint64 addActivity(const QString &user, QJsonObject activity);
    /// A file activity ("file_created", "file_changed", "file_deleted", "file_renamed")
    /// on `path` (from the user's root, without a leading "/"), with a rich subject, the
    /// type's icon and, when `fileId` is above 0, a preview of that file.
    qint64 addFileActivity(const QString &user, const QString &type, const QString &path, const QDateTime &when,
        qint64 fileId = 0, const QString &mimeType = QString());
    /// An activity of the file `fileId` at `path` (as above) with this plain subject, now:
    /// what the sharing API and the tests note about a file.
    qint64 addFileActivityWithSubject(
        const QString &user, const QString &path, qint64 fileId, const QString &subject, const QString &type);
    /// Ids given from here on start at `id` (ids are 64-bit, as on large servers).
    void setNextActivityId(qint64 id);
    void clearActivities(const QString &user);
    int activityCount(const QString &user) const;

    /// Adds a notification of `user` (its "notification_id" is kept or given); returns the id.
    qint64 addNotification(const QString &user, QJsonObject notification);
    int notificationCount(const QString &user) const;
    /// How many times an action on remote share `id` arrived with `verb`.
    int remoteShareActions(const QByteArray &verb, qint64 id) const;

    /// The control interface: POST {"user", "activity"} or {"user", "activities": [...]},
    /// or {"user", "fileActivity": {"type", "path", "daysAgo", "fileId", "mimeType"}},
    /// or {"user", "notification"}; DELETE {"user"} clears the user's activities.
    DevServerReply admin(const DevServerRequest &request, const QJsonObject &body);

    /// Activities answered per request at most.
    static constexpr int maxLimit = 200;

private:
    DevServerReply fileActivities(const DevServerRequest &request, const QByteArray &baseUrl) const;

    mutable QMutex _mutex;
    QHash<QString, QVector<QJsonObject>> _activities; // by user, in the order added
    QHash<QString, QVector<QJsonObject>> _notifications;
    QHash<QString, int> _remoteShareActions; // "<verb> <id>"
    qint64 _nextActivityId = 1;
    qint64 _nextNotificationId = 1;
};

} // namespace TBK
