#pragma once

#include "networkjobs/abstractnetworkjob.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace TBK {

/**
 * Carries out one action of a server notification (accept a share, dismiss, ...): sends
 * the action's verb to the action's link and reports the reply text and the reply's
 * status.
 *
 * Credentials go only to the account's own server: a link whose scheme, host and port
 * are not the account's is not sent through the account. When it is an http or https
 * link it is opened in the browser instead (which carries no credentials of ours);
 * anything else is refused. Such a job, one with an invalid link and one with a verb
 * other than "GET", "PUT", "POST" and "DELETE" send nothing.
 *
 * Every started job ends exactly once with `jobFinished`, also when it sent nothing
 * (then with code 0, after the caller's `start` returned) and after a network error
 * (which `networkError` reports first). A caller that counts running jobs counts one
 * end per job: `jobFinished`.
 */
class NotificationConfirmJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit NotificationConfirmJob(AccountPtr account);

    void setActionLinkAndVerb(const QUrl &link, const QByteArray &verb);

    /// Whether `link` is on the server of `accountUrl`: same scheme, host and port (the
    /// scheme's default port when none is given).
    static bool isAccountLink(const QUrl &accountUrl, const QUrl &link);

public slots:
    void start() override;

signals:
    /// `replyCode` is the OCS status of the reply (its XML or JSON "statuscode") when it
    /// carries one and the request succeeded; otherwise the HTTP status (0 without one).
    void jobFinished(QString reply, int replyCode);

protected:
    bool finished() override;

private:
    void endWithoutRequest();

    QUrl _link;
    QByteArray _verb;
};

} // namespace TBK
