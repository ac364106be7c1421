/*
 * Answers the folder listing as an OCS envelope in JSON and keeps the table of mounted folders
 * behind it. A request that matches() accepts by path goes to handle(), which checks method and
 * header before it reads the table. The other methods change that table from outside the request
 * path, so one mutex guards both sides.
 */
#include "groupfoldershandler.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

namespace TBK {

bool GroupFoldersHandler::matches(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    return s.size() == 4 && s[0] == QLatin1String("index.php") && s[1] == QLatin1String("apps") &&
        s[2] == QLatin1String("groupfolders") && s[3] == QLatin1String("folders");
}

DevServerReply GroupFoldersHandler::handle(const DevServerRequest &request) const
{
    if (request.method != "GET")
        return DevServerReply::json(405, R"({"ocs":{"meta":{"status":"failure","statuscode":405}}})");
    // The app answers OCS only to requests that say they are OCS requests.
    if (request.header("OCS-APIREQUEST").toLower() != "true")
        return DevServerReply::json(412, R"({"message":"CSRF check failed"})");
    const bool applicableOnly = request.query.queryItemValue(QStringLiteral("applicable")) == QLatin1String("1");

    QJsonObject data;
    {
        QMutexLocker lock(&_mutex);
        for (auto it = _folders.cbegin(); it != _folders.cend(); ++it) {
            if (applicableOnly && !it->users.contains(request.user))
                continue;
            // Keyed by the id as text, so folder 1 becomes "1": {"id": 1, ...}. The lock ends with
            // this block, and the JSON is serialised without it.
            data.insert(QString::number(it.key()),
                QJsonObject {{QStringLiteral("id"), it.key()}, {QStringLiteral("mount_point"), it->mountPoint},
                    {QStringLiteral("acl"), false}});
        }
    }
    const QJsonObject meta {{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("statuscode"), 100},
        {QStringLiteral("message"), QStringLiteral("OK")}};
    // An empty list is an empty JSON array, as the app sends it.
    const QJsonValue dataValue = data.isEmpty() ? QJsonValue(QJsonArray()) : QJsonValue(data);
    const QJsonObject ocs {{QStringLiteral("meta"), meta}, {QStringLiteral("data"), dataValue}};
    return DevServerReply::json(
        200, QJsonDocument(QJsonObject {{QStringLiteral("ocs"), ocs}}).toJson(QJsonDocument::Compact));
}

// Ids count up from 1 and clear() does not reset the counter: after two folders and a clear() the
// next id is 3, so an old id never names a new folder. The same mount point given twice makes two
// entries.
int GroupFoldersHandler::addGroupFolder(const QString &mountPoint, const QStringList &users)
{
    QMutexLocker lock(&_mutex);
    const int id = _nextId++;
    _folders.insert(id, Entry {mountPoint, users});
    return id;
}

bool GroupFoldersHandler::setMountPoint(int id, const QString &mountPoint)
{
    QMutexLocker lock(&_mutex);
    auto it = _folders.find(id);
    if (it == _folders.end())
        return false;
    it->mountPoint = mountPoint;
    return true;
}

void GroupFoldersHandler::clear()
{
    QMutexLocker lock(&_mutex);
    _folders.clear();
}

} // namespace TBK
