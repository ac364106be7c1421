#pragma once

#include "accounts/accountstate.h"
#include "activity.h"
#include "activitylistmodel.h"
#include "items/progressdispatcher.h"
#include "items/syncenginetypes.h"
#include "items/syncfileitem.h"
#include "trayfolderinfo.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QMimeDatabase>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

class QNetworkReply;

namespace TBK {

class Account;
class Folder;
class UnifiedSearchResultsListModel;

/**
 * The tray's view of one account: its display values for the window's header and
 * account menu, its activity list (sync results, errors and server notifications) and
 * its folder menu. It keeps the activities and notifications fresh by polling, or by
 * the server's pushes once those are ready.
 *
 * Created without a parent by the user model, which decides when it goes. GUI thread only.
 */
class User : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString server READ server CONSTANT)
    Q_PROPERTY(QColor headerColor READ headerColor NOTIFY headerColorChanged)
    Q_PROPERTY(QColor headerTextColor READ headerTextColor NOTIFY headerTextColorChanged)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY accentColorChanged)
    Q_PROPERTY(bool serverHasUserStatus READ serverHasUserStatus CONSTANT)
    Q_PROPERTY(QUrl statusIcon READ statusIcon NOTIFY statusChanged)
    Q_PROPERTY(QString statusEmoji READ statusEmoji NOTIFY statusChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)
    Q_PROPERTY(
        bool desktopNotificationsAllowed READ isDesktopNotificationsAllowed NOTIFY desktopNotificationsAllowedChanged)
    Q_PROPERTY(bool hasLocalFolder READ hasLocalFolder NOTIFY hasLocalFolderChanged)
    Q_PROPERTY(bool serverHasChirrow READ serverHasChirrow NOTIFY serverHasChirrowChanged)
    Q_PROPERTY(QString avatar READ avatarUrl NOTIFY avatarChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY accountStateChanged)
    Q_PROPERTY(TBK::UnifiedSearchResultsListModel *unifiedSearchResultsListModel READ getUnifiedSearchResultsListModel
            CONSTANT)
    Q_PROPERTY(QVariantList groupFolders READ groupFolders NOTIFY groupFoldersChanged)

public:
    User(AccountStatePtr account, bool isCurrent = false, QObject *parent = nullptr);
    ~User() override;

    AccountStatePtr account() const { return _account; }
    ActivityListModel *getActivityModel() const { return _activityModel; }
    UnifiedSearchResultsListModel *getUnifiedSearchResultsListModel() const { return _unifiedSearchListModel; }
    /// The first folder of the folder manager that syncs this account; null when none.
    Folder *getFolder() const;

    bool isCurrentUser() const { return _isCurrentUser; }
    void setCurrentUser(bool isCurrent) { _isCurrentUser = isCurrent; }

    QString name() const;
    /// The account's address; shortened, without "https://" and "http://".
    QString server(bool shortened = true) const;
    QColor headerColor() const;
    QColor headerTextColor() const;
    QColor accentColor() const;
    bool serverHasUserStatus() const;
    QUrl statusIcon() const;
    QString statusEmoji() const;
    QString statusMessage() const;
    bool isDesktopNotificationsAllowed() const;
    bool hasLocalFolder() const { return getFolder() != nullptr; }
    bool serverHasChirrow() const;
    /// The account's avatar cut into a circle; null without one.
    QImage avatarImage() const;
    /// "image://avatars/<account id>", or empty without an avatar.
    QString avatarUrl() const;
    bool isConnected() const;
    QVariantList groupFolders() const { return _trayFolderInfos; }

    /// Whether the server pushes both activities and notifications and its push
    /// connection is ready; connects the push signals when it is.
    bool checkPushNotificationsAreReady();
    void connectPushNotifications() const;
    /// Whether a desktop notification with this id may show now.
    bool canShowNotification(long notificationId);
    /// Turns a finished sync item into an entry of the activity list.
    void processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item);
    void openFolderLocallyOrInBrowser(const QString &fullRemotePath);

    /// Notifications are fetched at most this often per account while polling; shown ids
    /// are remembered for an hour after the last shown notification; errors raised by a
    /// sync item leave the list after ten minutes, checked every minute.
    static constexpr int notificationRefreshMinimumMs = 15000;
    static constexpr qint64 notificationCacheMs = 3600000;
    static constexpr qint64 syncErrorLifetimeMs = 600000;
    static constexpr int expiredActivitiesCheckMs = 60000;

Q_SIGNALS:
    void nameChanged();
    void hasLocalFolderChanged();
    void serverHasChirrowChanged();
    void avatarChanged();
    void accountStateChanged();
    void statusChanged();
    void desktopNotificationsAllowedChanged();
    void headerColorChanged();
    void headerTextColorChanged();
    void accentColorChanged();
    void sendReplyMessage(
        int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo);
    void groupFoldersChanged();

public Q_SLOTS:
    void slotItemCompleted(const QString &folder, const TBK::SyncFileItemPtr &item);
    void slotProgressInfo(const QString &folder, const TBK::ProgressInfo &progress);
    void slotAddError(const QString &folderAlias, const QString &message, TBK::ErrorCategory category);
    void slotAddErrorToGui(const QString &folderAlias, TBK::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, TBK::ErrorCategory category);
    void slotAddNotification(const TBK::Folder *folder, const TBK::Activity &activity);
    void slotNotificationRequestFinished(int statusCode);
    void slotNotifyNetworkError(QNetworkReply *reply);
    void slotEndNotificationRequest(int replyCode);
    void slotNotifyServerFinished(const QString &reply, int replyCode);
    void slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void slotBuildNotificationDisplay(const TBK::ActivityList &list);
    void slotNotificationFetchFinished();
    void slotBuildIncomingCallDialogs(const TBK::ActivityList &list);
    void slotRefreshNotifications();
    void slotRefreshActivitiesInitial();
    void slotRefreshActivities();
    void slotRefresh();
    void slotRefreshUserStatus();
    void slotRefreshImmediately();
    void setNotificationRefreshInterval(std::chrono::milliseconds interval);
    void slotRebuildNavigationAppList();
    void slotSendReplyMessage(
        int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo);
    void forceSyncNow() const;
    void slotAccountCapabilitiesChangedRefreshGroupFolders();
    void slotFetchGroupFolders();
    void slotPushNotificationsReady();
    void slotDisconnectPushNotifications();
    void slotReceivedPushNotification(TBK::Account *account);
    void slotReceivedPushActivity(TBK::Account *account);
    void slotCheckExpiredActivities();
    void slotGroupFoldersFetched(QNetworkReply *reply);
    void checkNotifiedNotifications();
    void showDesktopNotification(const QString &title, const QString &message, long notificationId);
    void showDesktopNotification(const TBK::Activity &activity);
    void showDesktopNotification(const TBK::ActivityList &activityList);
    void showDesktopChirrowNotification(const TBK::Activity &activity);

public:
    // Read by tests and the window: the state of the refresh logic.
    bool isRefreshTimerActive() const { return _notificationRefreshTimer.isActive(); }
    int refreshTimerIntervalMs() const { return _notificationRefreshTimer.interval(); }
    bool isExpiredActivitiesTimerActive() const { return _expiredActivitiesTimer.isActive(); }
    int runningNotificationRequests() const { return _runningNotificationRequests; }
    bool isNotificationFetchRunning() const { return _notificationFetchRunning; }

private:
    void endNotificationRequest(QObject *job, int replyCode);
    void notificationRequestFinished(const QObject *job, int statusCode);
    bool isOwnFolder(const Folder *folder) const;
    Folder *ownFolder(const QString &alias) const;
    bool connectedForRefresh() const;
    bool trayIsOpen() const;
    void recordNotified(long notificationId, bool restartCacheTimer);
    /// Posts a desktop notification; the text is what the user sees, so nothing secret
    /// reaches it (link queries and tokens are stripped).
    void postDesktopNotification(const QString &title, const QString &message) const;
    void parseNewGroupFolderPath(const QString &mountPoint);
    void prependLocalFolderEntry();

    AccountStatePtr _account;
    bool _isCurrentUser = false;
    ActivityListModel *_activityModel = nullptr;
    UnifiedSearchResultsListModel *_unifiedSearchListModel = nullptr;
    QVariantList _trayFolderInfos;
    // The group folder request whose answer counts: an older one answers out of date.
    QPointer<QObject> _groupFoldersJob;
    QTimer _expiredActivitiesTimer;
    QTimer _notificationRefreshTimer;
    // GuiClock time of the last notification refresh per account; missing or -1: never.
    QHash<AccountState *, qint64> _lastCheckTimes;
    qint64 _notificationCacheStartMs = -1; // GuiClock time; -1: not started
    QSet<qint32> _notifiedNotificationIds;
    QMimeDatabase _mimeDatabase;
    int _runningNotificationRequests = 0;
    int _lastChatNotificationCount = 0;
    bool _notificationFetchRunning = false;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::User *)
