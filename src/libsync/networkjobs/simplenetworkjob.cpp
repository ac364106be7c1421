/*
 * Hands the caller's verb, URL, headers and body straight to the base job and signals the finished
 * reply.
 */
#include "networkjobs/simplenetworkjob.h"

namespace TBK {

// The path stays empty because startRequest() is given the whole URL.
SimpleNetworkJob::SimpleNetworkJob(const AccountPtr &account, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{ }

QNetworkReply *SimpleNetworkJob::startRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody)
{
    auto reply = sendRequest(verb, url, req, requestBody);
    start();
    return reply;
}

bool SimpleNetworkJob::finished()
{
    emit finishedSignal(reply());
    return true;
}

} // namespace TBK
