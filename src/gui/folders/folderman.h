#pragma once

#include "accounts/accountstate.h"
#include "folders/folder.h"
#include "folders/lockwatcher.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QTimer>

#include <memory>

class QSettings;

namespace TBK {

class Account;
class RequestEtagJob;
class NavigationPaneHelper;
class UpdateE2eeFolderUsersMetadataJob;

/**
 * The registry of all synced folders of all accounts, keyed by alias, and the
 * scheduler that runs at most one of them at a time: a queue fed by the folders'
 * own requests, the ETag poll, push notifications, account events and a 5-s time
 * scheduler, and a start timer whose delay grows with the last run's duration.
 *
 * Walks over the folders go in ascending alias order. The start decisions take their
 * time from GuiClock. One instance, created by the application; GUI thread only.
 */
class FolderMan : public QObject
{
    Q_OBJECT
public:
    enum PathValidityResult {
        PathValid = 0,
        PathUnusable = 1,
        PathContainsSyncFolder = 2,
        PathInsideSyncFolder = 3,
        PathSyncedFromSameServer = 4,
    };
    enum class PathReuse { NewPathOnly, ExistingPathAllowed };

    static constexpr int timeSchedulerIntervalMs = 5000;

    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;
    static FolderMan *instance();
    /// The file managers' sidebar entries of the folders.
    NavigationPaneHelper &navigationPaneHelper() { return *_navigationPaneHelper; }

    const Folder::Map &map() const { return _folderMap; }
    Folder *folder(const QString &alias) const;
    Folder *folderForPath(const QString &path) const;
    QStringList findFileInLocalFolders(const QString &relPath, const AccountPtr &account) const;

    Folder *addFolder(AccountState *accountState, const FolderDefinition &folderDefinition);
    Folder *addFolderInternal(FolderDefinition folderDefinition, AccountState *accountState, std::unique_ptr<Vfs> vfs);
    void removeFolder(Folder *folder);
    void unloadFolder(Folder *folder);
    int unloadAndDeleteAllFolders();
    static bool ensureJournalGone(const QString &journalDbFile);

    bool ignoreHiddenFiles() const;
    void setIgnoreHiddenFiles(bool ignore);
    /// Syncs, or stops syncing, the folder at the absolute @p path (ending with "/") of a
    /// synced folder, from the folder's next run on, which is queued.
    void whitelistFolderPath(const QString &path);
    void blacklistFolderPath(const QString &path);

    /// What the tray's summary needs of one folder.
    struct FolderTrayState
    {
        bool paused = false;
        SyncResult::Status status = SyncResult::Undefined;
        bool unresolvedConflicts = false;
    };
    static void trayOverallStatus(
        const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts);
    static void trayOverallStatusOf(
        const QList<FolderTrayState> &folders, SyncResult::Status *status, bool *unresolvedConflicts);
    static QString trayTooltipStatusString(SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused);

    // Settings (folder definitions)
    static QString encodeAliasForSettings(const QString &alias) { return FolderDefinition::encodeAlias(alias); }
    static QString decodeAliasForSettings(const QString &alias) { return FolderDefinition::decodeAlias(alias); }
    static void collectBackwardMigrationKeys(QStringList *deleteKeys, QStringList *ignoreKeys);
    int setupFolders();
    int setupFoldersMigration();
    /// The aliases of folders too new to load; no new folder takes one.
    QSet<QString> blockedAliases() const { return _additionalBlockedFolderAliases; }

    // Scheduling
    void scheduleFolder(Folder *folder);
    void scheduleFolderNext(Folder *folder);
    void scheduleFolderForImmediateSync(Folder *folder);
    void scheduleAllFolders();
    void setSyncEnabled(bool enabled);
    bool isSyncEnabled() const { return _syncEnabled; }
    QList<Folder *> scheduleQueue() const { return _scheduledFolders; }
    Folder *currentSyncFolder() const { return _currentSyncFolder; }
    bool isAnySyncRunning() const;
    void startScheduledSyncSoon();
    /// Tests: whether the start timer is armed, and with which delay.
    bool isStartTimerActive() const { return _startScheduledSyncTimer.isActive(); }
    int startTimerInterval() const { return _startScheduledSyncTimer.interval(); }
    static bool filesPushReady(const AccountPtr &account);
    void runEtagJobIfPossible(Folder *folder);

    // Events
    /// Leaves the received share at @p localFile ("/" separators): the server drops it
    /// from this user's files, and the next run removes the local copy. Only the top of
    /// a share this user received is left (`isLeavableShare`); anything else is refused.
    void leaveShare(const QString &localFile);
    /// Whether the item is the top of a share another user gave this user: its record
    /// says shared, not by this user, and its parent is no such share (an item inside a
    /// received share belongs to the owner: removing it would remove the owner's file).
    static bool isLeavableShare(Folder *folder, const QString &relativePath);
    void setDirtyProxy();
    void markNetworkLimitsChanged();
    void setDirtyNetworkLimits() { markNetworkLimitsChanged(); }

    // Paths for new folders
    QPair<PathValidityResult, QString> checkPathValidityForNewFolder(
        const QString &path, const QUrl &serverUrl = QUrl()) const;
    static QString findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, PathReuse reuse);
    /// Why the server folder @p remotePath of @p account cannot get a new folder
    /// connection: a connection of the same account already syncs it, a folder above it
    /// or one below it (by whole path components), so its files would be synced into two
    /// places. Empty when none does.
    QString checkRemotePathForNewFolder(const Account *account, const QString &remotePath) const;
    bool startFromScratch(const QString &localFolder);

signals:
    void folderSyncStateChange(TBK::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const TBK::Folder::Map &map);
    void wipeDone(TBK::AccountState *account, bool success);
    /// A folder joined the manager, its watcher made; it stays until folderUnloading.
    void folderLoaded(TBK::Folder *folder);
    /// A folder is about to leave the manager; it is still in map().
    void folderUnloading(TBK::Folder *folder);
    /// A folder may have become ready to sync: its ability changed, or its run starts.
    void folderMayBeReadyToSync(TBK::Folder *folder);
    /// A folder was asked to sync but cannot now.
    void folderNotReadyToSync(TBK::Folder *folder);

public slots:
    void slotAccountStateChanged();
    void slotScheduleAppRestart();
    void slotSyncOnceFileUnlocks(const QString &path);
    void slotScheduleETagJob(const QString &alias, TBK::RequestEtagJob *job);
    void slotWipeFolderForAccount(TBK::AccountState *accountState);
    void forceSyncForFolder(TBK::Folder *folder);
    void slotFolderSyncPaused(TBK::Folder *folder, bool paused);
    void slotFolderCanSyncChanged();
    void slotFolderSyncStarted();
    void slotFolderSyncFinished(const TBK::SyncResult &result);
    void slotRunOneEtagJob();
    void slotEtagJobDestroyed(QObject *job);
    void slotStartScheduledFolderSync();
    void slotEtagPollTimerTimeout();
    void slotAccountRemoved(TBK::AccountState *accountState);
    void slotRemoveFoldersForAccount(TBK::AccountState *accountState);
    void slotForwardFolderSyncStateChange();
    void slotServerVersionChanged(TBK::Account *account);
    void slotWatchedFileUnlocked(const QString &path);
    void slotScheduleFolderByTime();
    void slotSetupPushNotifications(const TBK::Folder::Map &map);
    void slotProcessFilesPushNotification(TBK::Account *account);
    void slotConnectToPushNotifications(TBK::Account *account);
    void slotLeaveShare(const QString &localFile, const QByteArray &folderToken);

private:
    void setupFoldersHelper(QSettings &settings, AccountStatePtr account, const QStringList &ignoreKeys,
        bool backwardsCompatible, bool foldersWithPlaceholders);
    void setupLegacyFolder(const QString &fileNamePath, AccountState *accountState);
    static QString checkPathUsable(const QString &path);
    static QString canonicalizePath(const QString &path);
    void rediscoverSelectiveSyncChange(Folder *folder, const QString &relativePath);
    void releaseFolder(Folder *folder, bool wasBusy);
    void restartApplication();

    QSet<Folder *> _disabledFolders;
    Folder::Map _folderMap;
    QString _folderConfigPath;
    Folder *_currentSyncFolder = nullptr;
    QPointer<Folder> _lastSyncFolder;
    bool _syncEnabled = true;
    QSet<QString> _additionalBlockedFolderAliases;
    QTimer _etagPollTimer;
    QPointer<RequestEtagJob> _currentEtagJob;
    std::unique_ptr<LockWatcher> _lockWatcher;
    QTimer _timeScheduler;
    QList<Folder *> _scheduledFolders;
    QTimer _startScheduledSyncTimer;
    bool _nextSyncShouldStartImmediately = false;
    bool _appRestartRequired = false;
    QPointer<UpdateE2eeFolderUsersMetadataJob> _removeE2eeShareJob;

    static FolderMan *_instance;
    std::unique_ptr<NavigationPaneHelper> _navigationPaneHelper;
};

} // namespace TBK
