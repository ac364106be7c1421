// The server requests of the tray user's notifications: fetching the list, and the
// actions (and dismissals) the user picks on a notification.
#include "user.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "notificationconfirmjob.h"
#include "servernotificationhandler.h"
#include "socketapi/guiutility.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
const char endedProperty[] = "notificationRequestEnded";
const char rowProperty[] = "activityRow";
const char activityProperty[] = "activityEntry";

bool isConfirmJob(const QObject *object)
{
    return qobject_cast<const NotificationConfirmJob *>(object) != nullptr;
}
} // namespace

void User::slotRefreshNotifications()
{
    if (_runningNotificationRequests != 0) {
        qCWarning(lcActivity) << "Notification request counter not zero.";
        return;
    }
    if (_notificationFetchRunning) {
        qCDebug(lcActivity) << "Notification fetch is already running.";
        return;
    }
    auto *handler = new ServerNotificationHandler(_account.data()); // deletes itself
    connect(handler, &ServerNotificationHandler::newNotificationList, this, &User::slotBuildNotificationDisplay);
    connect(handler, &ServerNotificationHandler::newIncomingCallsList, this, &User::slotBuildIncomingCallDialogs);
    connect(handler, &ServerNotificationHandler::jobFinished, this, &User::slotNotificationFetchFinished);
    _notificationFetchRunning = handler->startFetchNotifications();
}

void User::slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row)
{
    qCInfo(lcActivity) << "Server Notification Request " << verb << QUrl(link).toDisplayString(QUrl::RemoveQuery)
                       << "on account" << accountName;
    static const QList<QByteArray> validVerbs {"GET", "PUT", "POST", "DELETE"};
    if (!validVerbs.contains(verb)) {
        qCWarning(lcActivity) << "Notification Links: Invalid verb:" << verb;
        return;
    }
    const AccountStatePtr state = AccountManager::instance()->account(accountName);
    if (!state || !state->account())
        return;
    const QUrl url(link);
    if (!url.isValid() || !Utility::isAccountOrigin(state->account()->url(), url)) {
        // Not the account's server: no credentials go there; a web link opens in the browser.
        if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
            Utility::openBrowser(url);
        return;
    }
    // The entry as it is now: its row may hold another entry when the answer arrives.
    const QVariant entry = _activityModel->data(_activityModel->index(row), ActivityListModel::ActivityRole);
    if (!entry.isValid())
        return;

    auto *job = new NotificationConfirmJob(state->account()); // deletes itself when it ends
    job->setActionLinkAndVerb(url, verb);
    job->setProperty(rowProperty, row);
    job->setProperty(activityProperty, entry);
    connect(job, &NotificationConfirmJob::networkError, this, &User::slotNotifyNetworkError);
    connect(job, &NotificationConfirmJob::jobFinished, this, &User::slotNotifyServerFinished);
    job->start();
    ++_runningNotificationRequests;
}

void User::slotNotifyServerFinished(const QString &reply, int replyCode)
{
    if (!isConfirmJob(sender()))
        return;
    slotEndNotificationRequest(replyCode);
    qCInfo(lcActivity) << "Server Notification reply code" << replyCode << reply;
}

void User::slotNotifyNetworkError(QNetworkReply *reply)
{
    if (!isConfirmJob(sender()))
        return;
    const int code = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    slotEndNotificationRequest(code);
    qCWarning(lcActivity) << "Server notify job failed with code " << code;
}

void User::slotEndNotificationRequest(int replyCode)
{
    endNotificationRequest(sender(), replyCode);
}

void User::endNotificationRequest(QObject *job, int replyCode)
{
    // A failed request reports its error and then finishes too: it counts, and acts,
    // once, or the counter would stay off zero and block every later refresh.
    if (job) {
        if (job->property(endedProperty).toBool())
            return;
        job->setProperty(endedProperty, true);
    }
    if (_runningNotificationRequests > 0)
        --_runningNotificationRequests;
    notificationRequestFinished(job, replyCode);
}

void User::slotNotificationRequestFinished(int statusCode)
{
    notificationRequestFinished(sender(), statusCode);
}

void User::notificationRequestFinished(const QObject *job, int statusCode)
{
    if (statusCode != 100 && statusCode != 200 && statusCode != 202) {
        qCWarning(lcActivity) << "Notification Request to Server failed, leave notification visible.";
        return;
    }
    qCWarning(lcActivity) << "Notification Request to Server succeeded, rebuilding list.";
    if (!job)
        return;
    // The entry the action was picked on, wherever it is now; the list may have changed
    // while the request ran.
    const QVariant entry = job->property(activityProperty);
    if (entry.isValid())
        _activityModel->removeActivityFromActivityList(entry.value<Activity>());
    else
        _activityModel->removeActivityFromActivityList(job->property(rowProperty).toInt());
}

} // namespace TBK
