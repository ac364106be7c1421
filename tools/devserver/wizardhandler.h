#pragma once

#include "devserverexchange.h"

#include <QHash>
#include <QJsonObject>

#include <mutex>

namespace TBK {

/// What the account wizard probes beyond the usual endpoints: redirects of chosen paths
/// (to play a server that moved, permanently or not) and a front page that asks for no
/// credentials, as a server that logs users in through the browser has. Thread-safe.
class WizardHandler
{
public:
    struct Redirect
    {
        int status = 301;
        QByteArray location;
    };
    /// Requests (any verb) whose decoded path is exactly `path` answer `status` with
    /// `location`; a status of 0 removes the rule.
    void setRedirect(const QString &path, int status, const QByteArray &location);
    void clearRedirects();
    void setBrowserLogin(bool on);

    bool matchesRedirect(const DevServerRequest &request) const;
    DevServerReply redirect(const DevServerRequest &request) const;
    bool matchesBrowserFrontPage(const DevServerRequest &request) const;
    static DevServerReply browserFrontPage();

    /// POST /_devserver/redirects {"path","status","location"}, DELETE clears them;
    /// POST /_devserver/frontpage {"browserLogin":true}.
    DevServerReply adminRedirects(const DevServerRequest &request, const QJsonObject &body);
    DevServerReply adminFrontPage(const QJsonObject &body);

private:
    mutable std::mutex mutex;
    QHash<QString, Redirect> redirects;
    bool browserLogin = false;
};

} // namespace TBK
