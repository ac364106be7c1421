/*
 * Requests the list of navigation apps, asking for absolute links, and passes the base class's
 * jobFinished on as appsJobFinished with the status code, which tells a 304 from a fresh list.
 */
#include "sharing/ocsnavigationappsjob.h"

namespace TBK {

OcsNavigationAppsJob::OcsNavigationAppsJob(const AccountPtr &account)
    : OcsJob(account)
{
    setPath(QStringLiteral("ocs/v2.php/core/navigation/apps"));
    connect(this, &OcsJob::jobFinished, this, &OcsNavigationAppsJob::jobDone);
}

void OcsNavigationAppsJob::getNavigationApps()
{
    setVerb("GET");
    addParam(QStringLiteral("absolute"), QStringLiteral("true"));
    start();
}

void OcsNavigationAppsJob::jobDone(const QJsonDocument &reply, int statusCode)
{
    emit appsJobFinished(reply, statusCode);
}

} // namespace TBK
