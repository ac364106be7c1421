#pragma once

#include "devserverexchange.h"

#include <QMutex>

namespace TBK {

/**
 * What the notifications app adds to the answers of the notification store: an ETag
 * over the list, so that a client that sends it back in If-None-Match gets 304 without
 * a body while the list is unchanged, and answers in XML (as OCS servers give them)
 * when the client did not ask for JSON with "format=json". Thread-safe.
 */
class NotificationHandler
{
public:
    /// The answer to `request` built from the store's JSON answer `reply`.
    DevServerReply finish(const DevServerRequest &request, DevServerReply reply);

    /// How many list requests were answered 304 since the server started.
    int notModifiedCount() const;

    /// An OCS JSON envelope ({"ocs": {"meta", "data"}}) as the XML document OCS sends.
    static QByteArray ocsXml(const QByteArray &json);

private:
    mutable QMutex _mutex;
    int _notModified = 0;
};

} // namespace TBK
