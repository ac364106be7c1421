/*
 * Sends a HEAD request for a path below the account's URL and passes the finished reply to
 * receivers, whether it succeeded or failed.
 */
#include "networkjobs/entityexistsjob.h"

namespace TBK {

EntityExistsJob::EntityExistsJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(wholeReplyLimit());
}

void EntityExistsJob::start()
{
    sendRequest(QByteArrayLiteral("HEAD"), makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

bool EntityExistsJob::finished()
{
    emit exists(reply());
    return true;
}

} // namespace TBK
