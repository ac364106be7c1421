#pragma once

#include "devserverexchange.h"
#include "devserverstore.h"

#include <QJsonObject>
#include <QJsonValue>

namespace TBK {

/// The server's non-WebDAV answers: the status document, the OCS API (capabilities and
/// user information, in the envelope clients parse) and avatars.
class OcsHandler
{
public:
    /// What the answers need of the server's configuration, copied under its lock.
    struct Snapshot
    {
        QJsonObject capabilities;
        QString version; // four numbers, e.g. 30.0.2.1
        bool maintenance = false;
        QString user;
        QString reportedUserId; // what "cloud/user" reports as the id (the user unless a test changed it)
        bool userExists = false;
        QString displayName;
    };

    static DevServerReply status(const Snapshot &s);
    static DevServerReply ocs(const DevServerRequest &request, const Snapshot &s, DevServerStore &store);
    static DevServerReply avatar(const Snapshot &s, int size);

    /// The OCS envelope; API version 1 reports success as 100, version 2 as 200.
    static DevServerReply envelope(int httpStatus, int ocsStatus, const QString &message, const QJsonValue &data);

    static QJsonObject defaultCapabilities();
    /// A copy of `object` with `value` at `path`; an undefined value removes the key.
    static QJsonObject withValue(QJsonObject object, const QStringList &path, const QJsonValue &value);
};

} // namespace TBK
