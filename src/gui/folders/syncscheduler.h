#pragma once

#include "account/accountfwd.h"
#include "folders/folder.h"
#include "folders/syncschedulerinterface.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <memory>

namespace TBK {

class Account;
class AccountState;
class LockWatcher;
class RequestEtagJob;

/**
 * Decides when the folders sync, and runs at most one of them at a time: a queue fed by
 * the folders' own requests, the ETag poll, files push notifications, released file
 * locks, account events and a 5-s time scheduler, and a start timer whose delay grows
 * with the last run's duration (SyncScheduling holds the rules).
 *
 * It walks the folders of the registry it is given (ascending alias order), which
 * outlives it; the registry tells it of each folder it loads and unloads. The start
 * decisions take their time from GuiClock. GUI thread only.
 */
class SyncScheduler : public QObject, public SyncSchedulerInterface
{
    Q_OBJECT
public:
    static constexpr int timeSchedulerIntervalMs = 5000;

    explicit SyncScheduler(const Folder::Map &folders, QObject *parent = nullptr);
    ~SyncScheduler() override;

    /// A folder joined the registry: its runs are followed from now on.
    void addFolder(Folder *folder);
    /// A folder left the registry: its runs are no longer followed, except the end of one
    /// still going on (see followRunEnd).
    void removeFolder(Folder *folder);
    /// The scheduler learns when the run of a folder it no longer follows ends.
    void followRunEnd(Folder *folder);
    /// Takes @p folder out of the queue; it is no longer the running folder unless
    /// @p stillRunning.
    void dequeue(Folder *folder, bool stillRunning);
    /// Takes every folder of @p accountState out of the queue.
    void dequeueAccount(AccountState *accountState);
    /// Forgets every folder: the queue, the running and the last run folder.
    void forgetAllFolders();

    void scheduleFolder(Folder *folder) override;
    void scheduleFolderNext(Folder *folder);
    void scheduleFolderForImmediateSync(Folder *folder) override;
    void scheduleAllFolders();
    /// Terminates and queues again every running folder, then queues @p folder first,
    /// unpaused and with its error blacklist wiped.
    void forceSyncForFolder(Folder *folder);
    void setSyncEnabled(bool enabled) override;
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
    void scheduleEtagJob(RequestEtagJob *job) override;
    void syncOnceFileUnlocks(const QString &path) override;
    /// The program is restarted once no run and no ETag request is left.
    void requestAppRestart();

signals:
    /// A folder's state as the queue sees it changed; null: syncing was switched on or off.
    void folderSyncStateChange(TBK::Folder *folder);
    void scheduleQueueChanged();
    /// A folder's run starts: it may have become ready to be shown to the file managers.
    void folderMayBeReadyToSync(TBK::Folder *folder);
    /// Whether a folder can sync changed (paused or resumed, its account offline or back).
    void folderCanSyncChanged(TBK::Folder *folder);
    /// A folder was asked to sync but cannot now.
    void folderNotReadyToSync(TBK::Folder *folder);

public slots:
    void slotEtagPollTimerTimeout();
    void slotScheduleFolderByTime();
    void slotSetupPushNotifications(const TBK::Folder::Map &map);

private slots:
    void slotStartScheduledFolderSync();
    void slotFolderSyncStarted();
    void slotFolderSyncFinished(const TBK::SyncResult &result);
    void slotFolderSyncPaused(TBK::Folder *folder, bool paused);
    void slotFolderCanSyncChanged();
    void slotRunOneEtagJob();
    void slotConnectToPushNotifications(TBK::Account *account);
    void slotProcessFilesPushNotification(TBK::Account *account);
    void slotWatchedFileUnlocked(const QString &path);

private:
    void restartApplication();

    const Folder::Map &_folders;
    QSet<Folder *> _disabledFolders;
    QList<Folder *> _scheduledFolders;
    Folder *_currentSyncFolder = nullptr;
    QPointer<Folder> _lastSyncFolder;
    bool _syncEnabled = true;
    bool _nextSyncShouldStartImmediately = false;
    bool _appRestartRequired = false;
    QTimer _etagPollTimer;
    QPointer<RequestEtagJob> _currentEtagJob;
    QTimer _timeScheduler;
    QTimer _startScheduledSyncTimer;
    std::unique_ptr<LockWatcher> _lockWatcher;
};

} // namespace TBK
