// The notification side of the tray user: server notifications become desktop
// notifications and activity entries, shown at most once an hour each; the actions the
// user picks on them go to the server.
#include "user.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "base/guiclock.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "services/userstatusconnector.h"
#include "systray.h"

#include <QLoggingCategory>
#include <QNetworkReply>

// Decides which fetched notifications reach the desktop and keeps each from popping up again too
// soon. A fetched list enters through slotBuildNotificationDisplay, which drops the entries
// already notified or not meant to notify, then passes the rest on as one summary or one by one.
// The display methods ask canShowNotification first and record the ids they show. They share the
// set of notified ids and the start time of its cache period. Incoming calls take a separate way
// to the tray's dialogs and do not touch that set.
Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
const QString chatType = QStringLiteral("chat");
const QString callType = QStringLiteral("call");
} // namespace

// The ids expire together, not singly. If one is shown at minute 0 and another restarts the period
// at minute 50, both are kept until the period counted from minute 50 is over. A negative start
// time means no period has begun, so nothing is cleared.
void User::checkNotifiedNotifications()
{
    if (_notificationCacheStartMs >= 0 && GuiClock::monotonicMs() - _notificationCacheStartMs > notificationCacheMs)
        _notifiedNotificationIds.clear();
}

// Expiry has to run before the lookup, or an outdated id would still suppress its notification.
// Ids are compared by their low 32 bits, so the cast must match the one in recordNotified.
bool User::canShowNotification(long notificationId)
{
    if (!ConfigFile().optionalServerNotifications() || !isDesktopNotificationsAllowed())
        return false;
    checkNotifiedNotifications();
    return !_notifiedNotificationIds.contains(static_cast<qint32>(notificationId));
}

void User::recordNotified(long notificationId, bool restartCacheTimer)
{
    _notifiedNotificationIds.insert(static_cast<qint32>(notificationId));
    if (restartCacheTimer)
        _notificationCacheStartMs = GuiClock::monotonicMs();
}

void User::postDesktopNotification(const QString &title, const QString &message) const
{
    // Only the texts meant for the user go out: never a link, a conversation token or
    // anything else the notification carries.
    Logger::instance()->postGuiLog(title, message);
}

namespace {
// With a minimum of 2, a single account gives an empty string, since naming it would tell the user
// nothing.
QString accountNameWhenSeveral(const QString &accountName, int minimumAccounts)
{
    return AccountManager::instance()->accounts().size() >= minimumAccounts ? accountName : QString();
}
} // namespace

void User::showDesktopNotification(const QString &title, const QString &message, long notificationId)
{
    if (!canShowNotification(notificationId))
        return;
    recordNotified(notificationId, true);
    postDesktopNotification(title, message);
}

void User::showDesktopNotification(const Activity &activity)
{
    // Done before the check below, so an entry with links is listed even when its desktop
    // notification is suppressed.
    if (!activity.links.isEmpty())
        _activityModel->addNotificationToActivityList(activity);
    if (!canShowNotification(activity.id))
        return;
    recordNotified(activity.id, false);
    postDesktopNotification(activity.subject, accountNameWhenSeveral(activity.accountName, 2));
    _notificationCacheStartMs = GuiClock::monotonicMs();
}

void User::showDesktopNotification(const ActivityList &activityList)
{
    if (activityList.isEmpty())
        return;
    const QString text = QStringLiteral("%1 notifications").arg(activityList.size());
    const quint32 hash = qHash(text, 0);
    // The negation is done unsigned, where wrapping is well defined: a hash of 1 becomes
    // 4294967295, which the cast turns into -1.
    const auto groupId = static_cast<qint32>(0u - hash);
    // Returning here skips the loop as well, so the entries are neither recorded nor listed.
    if (!canShowNotification(groupId))
        return;
    postDesktopNotification(text, accountNameWhenSeveral(activityList.first().accountName, 2));
    for (const auto &activity : activityList) {
        recordNotified(activity.id, false);
        _activityModel->addNotificationToActivityList(activity);
    }
}

void User::showDesktopChirrowNotification(const Activity &activity)
{
    if (!canShowNotification(activity.id))
        return;
    // This fallback must come before recordNotified: the called overload makes its own check, and
    // would show nothing if the id were already recorded.
    if (activity.chirrowNotificationData.messageId.isEmpty()) {
        showDesktopNotification(activity.subject, activity.message, activity.id);
        return;
    }
    recordNotified(activity.id, false);
    _activityModel->addNotificationToActivityList(activity);
    if (auto *tray = Systray::existingInstance()) {
        tray->showChirrowMessage(activity.subject, activity.message, activity.chirrowNotificationData.conversationToken,
            activity.chirrowNotificationData.messageId, _account);
    }
    _notificationCacheStartMs = GuiClock::monotonicMs();
}

void User::slotBuildNotificationDisplay(const ActivityList &list)
{
    const auto chatCount = static_cast<int>(std::count_if(list.cbegin(), list.cend(),
        [](const Activity &a) { return a.objectType == chatType || a.objectType == callType; }));
    // Fewer chats and calls than last time, say 2 after 3, means some are gone from the server's
    // list, so the model compares its entries with the new one.
    if (chatCount < _lastChatNotificationCount)
        _activityModel->checkAndRemoveSeenActivities(list);
    _lastChatNotificationCount = chatCount;

    ActivityList toNotify;
    for (const auto &activity : list) {
        if (_notifiedNotificationIds.contains(static_cast<qint32>(activity.id))) {
            qCInfo(lcActivity) << "Activity already notified, skip";
            continue;
        }
        if (!activity.notifyUser) {
            qCDebug(lcActivity) << "Activity should not be notified";
            continue;
        }
        toNotify.append(activity);
    }

    // Only the entries left after filtering count: of five with two already notified, three remain
    // and become one summary, while one or two are shown singly.
    if (toNotify.size() >= 3) {
        showDesktopNotification(toNotify);
        return;
    }
    for (const auto &activity : qAsConst(toNotify)) {
        if (activity.objectType == chatType)
            showDesktopChirrowNotification(activity);
        else
            showDesktopNotification(activity);
    }
}

void User::slotBuildIncomingCallDialogs(const ActivityList &list)
{
    if (!_account || !_account->account())
        return;
    const auto connector = _account->account()->userStatusConnector();
    const ConfigFile cfg;
    // Without a connector the user's status is unknown and does not hold calls back; the settings
    // still can.
    if ((connector && connector->userStatus().state() == UserStatus::OnlineStatus::DoNotDisturb) ||
        !cfg.optionalServerNotifications() || !cfg.showCallNotifications() || !isDesktopNotificationsAllowed())
        return;
    auto *tray = Systray::existingInstance();
    if (!tray)
        return;
    for (const auto &activity : list) {
        if (activity.notifyUser)
            tray->createCallDialog(activity, _account);
        else
            qCDebug(lcActivity) << "Activity should not be notified";
    }
}

// slotRefreshNotifications starts no new fetch while this flag is set, so it has to be cleared
// when a fetch ends, or later refreshes would stay blocked.
void User::slotNotificationFetchFinished()
{
    _notificationFetchRunning = false;
}

} // namespace TBK
