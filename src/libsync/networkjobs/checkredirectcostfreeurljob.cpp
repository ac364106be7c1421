#include "networkjobs/checkredirectcostfreeurljob.h"
#include "account/account.h"

#include "utility.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcCheckRedirectCostFreeUrlJob, "pellaris.sync.networkjob.checkredirectcostfreeurl", QtInfoMsg)

CheckRedirectCostFreeUrlJob::CheckRedirectCostFreeUrlJob(const AccountPtr &account, QObject *parent)
    : AbstractNetworkJob(account, QStringLiteral("status.php"), parent)
{
    setIgnoreCredentialFailure(true);
    setMaxReplySize(wholeReplyLimit());
}

void CheckRedirectCostFreeUrlJob::start()
{
    // A redirect is this check's answer (a captive portal, a proxy on the way), with one
    // exception: the account's own server sending the same request to TLS (http to https
    // on the same host and port, or the default ports) is no portal, and is followed.
    connect(this, &AbstractNetworkJob::redirected, this, [this](QNetworkReply *reply, const QUrl &target, int) {
        const QUrl requested = reply->request().url();
        if (!Utility::isHttpsUpgradeOf(requested, target) || requested.path() != target.path() ||
            requested.query() != target.query()) {
            setFollowRedirects(false);
        }
    });
    sendRequest("GET", Utility::concatUrlPath(account()->url(), QStringLiteral("/index.php/204")));
    AbstractNetworkJob::start();
}

void CheckRedirectCostFreeUrlJob::onTimedOut()
{
    qCDebug(lcCheckRedirectCostFreeUrlJob) << "TIMEOUT";
    if (reply() && reply()->isRunning()) {
        emit timeout(reply()->url());
    } else if (!reply()) {
        qCDebug(lcCheckRedirectCostFreeUrlJob) << "Timeout without a reply?";
    }
    AbstractNetworkJob::onTimedOut();
}

bool CheckRedirectCostFreeUrlJob::finished()
{
    const int statusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (statusCode > 300 && statusCode <= 307) {
        const QUrl redirectionTarget = reply()->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        qCDebug(lcCheckRedirectCostFreeUrlJob)
            << "Redirecting cost-free URL" << reply()->url() << " to" << redirectionTarget;
    }
    emit jobFinished(statusCode);
    return true;
}

} // namespace TBK
