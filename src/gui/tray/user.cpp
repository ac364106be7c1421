/*
 * Feeds the tray's view of one account and decides when its activities and notifications are
 * fetched again. Display getters read the account live and fall back to empty values when it is
 * gone, while signals of the account, its state and the folder manager are forwarded so that
 * bindings read them again. Refreshing has two modes: a timer drives slotRefresh with a minimum
 * gap between fetches, or, once the server can push both kinds, push signals trigger the fetches.
 * checkPushNotificationsAreReady chooses between the modes, and the ready and disabled signals
 * switch from one to the other.
 */
#include "user.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountmanager.h"
#include "base/guiclock.h"
#include "chirrowreply.h"
#include "config/configfile.h"
#include "fileproblemdialogs.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/avatarjob.h"
#include "services/pushnotifications.h"
#include "services/userstatusconnector.h"
#include "systray.h"
#include "unifiedsearchresultslistmodel.h"
#include "userappsmodel.h"
#include "utility.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
const QString chirrowAppId = QStringLiteral("chattock");
}

// The models are built from `_account`, not from the parameter, which has already been moved from.
// This relies on `_account` being declared before them in the class, since members are initialised
// in declaration order.
User::User(AccountStatePtr account, bool isCurrent, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _isCurrentUser(isCurrent)
    , _activityModel(new ActivityListModel(_account.data(), this))
    , _unifiedSearchListModel(new UnifiedSearchResultsListModel(_account.data(), this))
{
    _activityModel->setAccountState(_account.data());

    // There is one dispatcher for the whole program, so every User object receives these signals;
    // the folder alias they carry is what tells the accounts apart.
    auto *dispatcher = ProgressDispatcher::instance();
    connect(dispatcher, &ProgressDispatcher::progressInfo, this, &User::slotProgressInfo);
    connect(dispatcher, &ProgressDispatcher::itemCompleted, this, &User::slotItemCompleted);
    connect(dispatcher, &ProgressDispatcher::syncError, this, &User::slotAddError);
    connect(dispatcher, &ProgressDispatcher::addErrorToGui, this, &User::slotAddErrorToGui);

    // The timers are only wired here, not started. Polling begins with
    // setNotificationRefreshInterval, and the first tick comes one full interval after that.
    connect(&_notificationRefreshTimer, &QTimer::timeout, this, &User::slotRefresh);
    connect(&_expiredActivitiesTimer, &QTimer::timeout, this, &User::slotCheckExpiredActivities);

    if (_account) {
        connect(_account.data(), &AccountState::stateChanged, this, [this] {
            // stateChanged also fires for changes to other states; only reaching Connected is
            // worth an immediate fetch.
            if (_account && _account->connectionStatus() == ConnectionValidator::Connected)
                slotRefreshImmediately();
        });
        connect(_account.data(), &AccountState::stateChanged, this, &User::accountStateChanged);
        connect(_account.data(), &AccountState::hasFetchedNavigationApps, this, &User::slotRebuildNavigationAppList);
        connect(_account.data(), &AccountState::desktopNotificationsAllowedChanged, this,
            &User::desktopNotificationsAllowedChanged);

        if (const AccountPtr acc = _account->account()) {
            connect(acc.data(), &Account::accountChangedDisplayName, this, &User::nameChanged);
            connect(acc.data(), &Account::accountChangedAvatar, this, &User::avatarChanged);
            connect(acc.data(), &Account::userStatusChanged, this, &User::statusChanged);
            // The three colours are announced together whenever the capabilities change, so that
            // the header never mixes old and new ones.
            connect(acc.data(), &Account::capabilitiesChanged, this, &User::headerColorChanged);
            connect(acc.data(), &Account::capabilitiesChanged, this, &User::headerTextColorChanged);
            connect(acc.data(), &Account::capabilitiesChanged, this, &User::accentColorChanged);
            connect(acc.data(), &Account::capabilitiesChanged, this,
                &User::slotAccountCapabilitiesChangedRefreshGroupFolders);
        }
    }
    // hasLocalFolder is computed from the folder manager's map on each read, so a change of that
    // list is the only cue to read it again.
    if (auto *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderListChanged, this, &User::hasLocalFolderChanged);

    connect(_activityModel, &ActivityListModel::sendNotificationRequest, this, &User::slotSendNotificationRequest);
    connect(this, &User::sendReplyMessage, this, &User::slotSendReplyMessage);
    new FileProblemDialogs(_activityModel, this); // answers the list's requests for a file's dialog
}

User::~User() = default;

Folder *User::getFolder() const
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan || !_account)
        return nullptr;
    for (auto *folder : folderMan->map()) {
        if (folder && folder->accountState() == _account.data())
            return folder;
    }
    return nullptr;
}

QString User::name() const
{
    return _account && _account->account() ? _account->account()->prettyName() : QString();
}

QString User::server(bool shortened) const
{
    if (!_account || !_account->account())
        return QString();
    QString text = _account->account()->url().toString();
    if (shortened) {
        // Only the scheme is cut; a port or path after the host stays in the text.
        text.replace(QLatin1String("https://"), QString());
        text.replace(QLatin1String("http://"), QString());
    }
    return text;
}

QColor User::headerColor() const
{
    return _account && _account->account() ? _account->account()->headerColor() : QColor();
}

QColor User::headerTextColor() const
{
    return _account && _account->account() ? _account->account()->headerTextColor() : QColor();
}

QColor User::accentColor() const
{
    return _account && _account->account() ? _account->account()->accentColor() : QColor();
}

bool User::serverHasUserStatus() const
{
    return _account && _account->account() && _account->account()->capabilities().userStatus();
}

namespace {
// Without an account or a connector this yields a default UserStatus, so the three status getters
// need no null checks of their own.
UserStatus currentUserStatus(const AccountStatePtr &state)
{
    if (!state || !state->account())
        return UserStatus();
    const auto connector = state->account()->userStatusConnector();
    return connector ? connector->userStatus() : UserStatus();
}
} // namespace

QUrl User::statusIcon() const
{
    return currentUserStatus(_account).stateIcon();
}

QString User::statusEmoji() const
{
    return currentUserStatus(_account).icon();
}

QString User::statusMessage() const
{
    // The message is free text, and direction controls in it could reorder the text displayed
    // around it.
    return Utility::withoutBidiControls(currentUserStatus(_account).message());
}

bool User::isDesktopNotificationsAllowed() const
{
    return _account && _account->isDesktopNotificationsAllowed();
}

bool User::serverHasChirrow() const
{
    return _account && _account->findApp(chirrowAppId) != nullptr;
}

QImage User::avatarImage() const
{
    if (!_account || !_account->account())
        return QImage();
    const QImage avatar = _account->account()->avatar();
    return avatar.isNull() ? QImage() : AvatarJob::makeCircularAvatar(avatar);
}

QString User::avatarUrl() const
{
    if (avatarImage().isNull())
        return QString();
    // No null check is needed here: avatarImage() returns a null image when the account is
    // missing, so that case has already returned.
    return QStringLiteral("image://avatars/") + _account->account()->id();
}

bool User::isConnected() const
{
    return _account && _account->connectionStatus() == ConnectionValidator::Connected;
}

bool User::connectedForRefresh() const
{
    return _account && _account->isConnected();
}

bool User::trayIsOpen() const
{
    // A tray that does not exist yet counts as closed.
    auto *tray = Systray::existingInstance();
    return tray && tray->isOpen();
}

// ---- Refreshing: polling or push ----

void User::slotRefreshActivities()
{
    // While the tray is closed nothing is fetched, and the skipped refresh is not queued for
    // later.
    if (connectedForRefresh() && trayIsOpen())
        _activityModel->slotRefreshActivity();
}

void User::slotRefreshActivitiesInitial()
{
    if (connectedForRefresh() && trayIsOpen())
        _activityModel->slotRefreshActivityInitial();
}

void User::slotRefreshUserStatus()
{
    if (!connectedForRefresh())
        return;
    if (const auto connector = _account->account()->userStatusConnector())
        connector->fetchUserStatus();
}

// Goes around the minimum gap that slotRefresh keeps. Activities still depend on the tray being
// open, but notifications are requested either way, as they matter with the window closed too.
void User::slotRefreshImmediately()
{
    if (connectedForRefresh())
        slotRefreshActivities();
    slotRefreshNotifications();
}

void User::slotRefresh()
{
    // The user status is outside the throttle below: it is fetched on each call while connected,
    // in push mode as well.
    slotRefreshUserStatus();

    if (checkPushNotificationsAreReady()) {
        // Notifications arrive by push; only the first page of activities is asked for.
        slotRefreshActivitiesInitial();
        // Marks the account as never polled, so that the first tick after push is lost is due at
        // once instead of being measured against an old time.
        _lastCheckTimes[_account.data()] = -1;
        return;
    }

    auto entry = _lastCheckTimes.find(_account.data());
    if (entry == _lastCheckTimes.end())
        entry = _lastCheckTimes.insert(_account.data(), -1);
    const qint64 lastCheck = entry.value();
    const qint64 now = GuiClock::monotonicMs();
    // With the 15000 ms minimum, a fetch at 100000 makes a tick at 112000 too early (12000 ms,
    // logged as 12), while one at 115000 is due.
    const bool due = lastCheck < 0 || now - lastCheck >= notificationRefreshMinimumMs;
    // When a fetch is due but the account is offline, no time is recorded, so the next tick tries
    // again.
    if (due && connectedForRefresh()) {
        slotRefreshActivitiesInitial();
        slotRefreshNotifications();
        _lastCheckTimes[_account.data()] = GuiClock::monotonicMs();
    } else if (!due) {
        qCDebug(lcActivity) << "Do not check as last check is only secs ago: " << (now - lastCheck) / 1000;
    }
}

void User::setNotificationRefreshInterval(std::chrono::milliseconds interval)
{
    // With push ready no timer is started. Otherwise the same check has also subscribed to the
    // ready signal, which later stops the timer started below.
    if (checkPushNotificationsAreReady())
        return;
    qCDebug(lcActivity) << "Starting Notification refresh timer with " << interval.count() / 1000 << " sec interval";
    _notificationRefreshTimer.start(static_cast<int>(interval.count()));
}

// Despite its name this has side effects: it connects the push signals when ready, and otherwise
// waits for the account's ready signal.
bool User::checkPushNotificationsAreReady()
{
    if (!_account || !_account->account())
        return false;
    const AccountPtr acc = _account->account();
    const auto kinds = acc->capabilities().availablePushNotifications();
    auto *push = acc->pushNotifications();
    // Both kinds are required, because polling is switched off as a whole: a server that pushes
    // only one of them is still polled for both.
    if (kinds.testFlag(PushNotificationType::Activities) && kinds.testFlag(PushNotificationType::Notifications) &&
        push && push->isReady()) {
        connectPushNotifications();
        return true;
    }
    // This runs on every poll, so the connection must be unique or the slot would run once per
    // earlier check. Qt can only detect duplicates for member functions, so a lambda would not do
    // here.
    connect(
        acc.data(), &Account::pushNotificationsReady, this, &User::slotPushNotificationsReady, Qt::UniqueConnection);
    return false;
}

void User::connectPushNotifications() const
{
    const AccountPtr acc = _account ? _account->account() : AccountPtr();
    if (!acc)
        return;
    connect(acc.data(), &Account::pushNotificationsDisabled, this, &User::slotDisconnectPushNotifications,
        Qt::UniqueConnection);
    if (auto *push = acc->pushNotifications()) {
        connect(push, &PushNotifications::notificationsChanged, this, &User::slotReceivedPushNotification,
            Qt::UniqueConnection);
        connect(
            push, &PushNotifications::activitiesChanged, this, &User::slotReceivedPushActivity, Qt::UniqueConnection);
    }
}

void User::slotPushNotificationsReady()
{
    qCInfo(lcActivity) << "Push notifications are ready";
    // From here on the push signals trigger the fetches, so polling would only repeat them.
    if (_notificationRefreshTimer.isActive())
        _notificationRefreshTimer.stop();
    connectPushNotifications();
}

void User::slotDisconnectPushNotifications()
{
    const AccountPtr acc = _account ? _account->account() : AccountPtr();
    if (acc) {
        if (auto *push = acc->pushNotifications()) {
            disconnect(push, &PushNotifications::notificationsChanged, this, &User::slotReceivedPushNotification);
            disconnect(push, &PushNotifications::activitiesChanged, this, &User::slotReceivedPushActivity);
        }
        // Dropped along with the others; connectPushNotifications makes all three again when push
        // returns.
        disconnect(acc.data(), &Account::pushNotificationsDisabled, this, &User::slotDisconnectPushNotifications);
    }
    // Comes last because it checks push readiness again: polling starts only if push is really not
    // ready, and otherwise the signals just dropped are connected anew.
    setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
}

void User::slotReceivedPushNotification(Account *account)
{
    // Accounts are matched by id, so a push meant for another account causes no fetch here.
    if (account && _account && _account->account() && account->id() == _account->account()->id())
        slotRefreshNotifications();
}

void User::slotReceivedPushActivity(Account *account)
{
    if (account && _account && _account->account() && account->id() == _account->account()->id())
        slotRefreshActivities();
}

// ---- Small actions ----

void User::slotRebuildNavigationAppList()
{
    // serverHasChirrow is looked up in the account's app list, so a newly fetched list can change
    // it.
    emit serverHasChirrowChanged();
    UserAppsModel::instance()->buildAppList();
}

void User::slotSendReplyMessage(
    int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo)
{
    if (!_account)
        return;
    auto *reply = new ChirrowReply(_account.data(), this); // deletes itself after the answer
    // Connected before sending so that the answer cannot be missed. Passing `this` as context
    // drops the connection if the User is destroyed first, so the lambda never touches a dead
    // object.
    connect(reply, &ChirrowReply::replyMessageSent, this,
        [this, activityIndex](const QString &sent) { _activityModel->setReplyMessageSent(activityIndex, sent); });
    reply->sendReplyMessage(conversationToken, message, replyTo);
}

void User::forceSyncNow() const
{
    auto *folderMan = FolderMan::instance();
    // Syncs only the first folder found for the account; further folders of the same account are
    // not forced.
    if (auto *folder = getFolder(); folder && folderMan)
        folderMan->forceSyncForFolder(folder);
}

} // namespace TBK
