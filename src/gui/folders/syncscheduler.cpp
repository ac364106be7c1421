/*
 * Decides which folder syncs and when, starting one run at a time from a queue. The time check,
 * push notifications and resumed folders put a folder in the queue and try to arm the start timer;
 * its timeout takes the first folder that can sync and starts it, and the end of that run arms the
 * timer for the next. The current folder and the folders' own busy state hold further starts back.
 * Beside the queue, remote ETag requests are started singly, and folders without working push
 * notifications are polled for them.
 */
#include "folders/syncscheduler.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "folders/folderpathchecks.h"
#include "folders/lockwatcher.h"
#include "folders/syncscheduling.h"
#include "networkjobs/requestetagjob.h"
#include "services/pushnotifications.h"

#include <QLoggingCategory>

namespace TBK {

// The scheduler logs as the folder manager always did, so that log rules keep matching.
Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)

SyncScheduler::SyncScheduler(const Folder::Map &folders, QObject *parent)
    : QObject(parent)
    , _folders(folders)
    , _lockWatcher(std::make_unique<LockWatcher>())
{
    const auto pollInterval = ConfigFile().remotePollInterval();
    qCInfo(lcFolderMan) << "setting remote poll timer interval to" << pollInterval.count() << "msec";
    // The timer keeps the interval read here, while runEtagJobIfPossible() reads the setting
    // afresh on each call.
    _etagPollTimer.setInterval(static_cast<int>(pollInterval.count()));
    connect(&_etagPollTimer, &QTimer::timeout, this, &SyncScheduler::slotEtagPollTimerTimeout);
    _etagPollTimer.start();

    // Single shot, so that an active timer means exactly that a start is pending;
    // startScheduledSyncSoon() relies on this.
    _startScheduledSyncTimer.setSingleShot(true);
    connect(&_startScheduledSyncTimer, &QTimer::timeout, this, &SyncScheduler::slotStartScheduledFolderSync);

    _timeScheduler.setInterval(timeSchedulerIntervalMs);
    _timeScheduler.setSingleShot(false);
    connect(&_timeScheduler, &QTimer::timeout, this, &SyncScheduler::slotScheduleFolderByTime);
    _timeScheduler.start();

    connect(_lockWatcher.get(), &LockWatcher::fileUnlocked, this, &SyncScheduler::slotWatchedFileUnlocked);
}

SyncScheduler::~SyncScheduler() = default;

void SyncScheduler::addFolder(Folder *folder)
{
    // A folder that is paused already sends no change signal for it, so its state is taken over
    // here.
    if (folder->syncPaused()) {
        _disabledFolders.insert(folder);
    }
    connect(folder, &Folder::syncStarted, this, &SyncScheduler::slotFolderSyncStarted);
    connect(folder, &Folder::syncFinished, this, &SyncScheduler::slotFolderSyncFinished);
    connect(folder, &Folder::syncPausedChanged, this, &SyncScheduler::slotFolderSyncPaused);
    connect(folder, &Folder::canSyncChanged, this, &SyncScheduler::slotFolderCanSyncChanged);
}

// The queue and the current folder are not touched here; dequeue() takes the folder out of those.
void SyncScheduler::removeFolder(Folder *folder)
{
    _disabledFolders.remove(folder);
    disconnect(folder, &Folder::syncStarted, this, &SyncScheduler::slotFolderSyncStarted);
    disconnect(folder, &Folder::syncFinished, this, &SyncScheduler::slotFolderSyncFinished);
    disconnect(folder, &Folder::syncPausedChanged, this, &SyncScheduler::slotFolderSyncPaused);
}

// Listens again for the end of a run after removeFolder() has cut the connection. The connection
// is a plain one: on a folder still connected by addFolder() the slot would run twice for each
// run.
void SyncScheduler::followRunEnd(Folder *folder)
{
    connect(folder, &Folder::syncFinished, this, &SyncScheduler::slotFolderSyncFinished);
}

void SyncScheduler::dequeue(Folder *folder, bool stillRunning)
{
    if (_scheduledFolders.removeAll(folder) > 0) {
        emit scheduleQueueChanged();
    }
    // With `stillRunning` the folder stays the current one, so isAnySyncRunning() holds back other
    // starts until slotFolderSyncFinished() clears it.
    if (_currentSyncFolder == folder && !stillRunning) {
        _currentSyncFolder = nullptr;
    }
}

// Removes only waiting folders; a run of this account that is going on remains the current one.
// erase() returns the next position, so the iterator advances only when nothing was removed.
void SyncScheduler::dequeueAccount(AccountState *accountState)
{
    for (auto it = _scheduledFolders.begin(); it != _scheduledFolders.end();) {
        if ((*it)->accountState() == accountState) {
            it = _scheduledFolders.erase(it);
        } else {
            ++it;
        }
    }
    emit scheduleQueueChanged();
}

// Drops the pointers without using the folders behind them. With no last folder, the next start
// delay is computed as for a first run.
void SyncScheduler::forgetAllFolders()
{
    _lastSyncFolder = nullptr;
    _currentSyncFolder = nullptr;
    _scheduledFolders.clear();
    _disabledFolders.clear();
    emit scheduleQueueChanged();
}

// A folder already in the queue keeps its place and is not added twice. One that cannot sync is
// reported by a signal and not remembered, so it has to be scheduled again once it can.
void SyncScheduler::scheduleFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    qCInfo(lcFolderMan) << "Schedule folder " << folder->alias() << " to sync!";
    if (!_scheduledFolders.contains(folder)) {
        if (!folder->canSync()) {
            qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
            emit folderNotReadyToSync(folder);
            return;
        }
        // A folder asked again while it runs keeps showing its run: the new run is only
        // queued behind it (and the result of the running one must not be lost).
        if (!folder->isBusy()) {
            folder->resetSyncResultForQueue();
            emit folderSyncStateChange(folder);
        }
        _scheduledFolders.append(folder);
        emit scheduleQueueChanged();
    } else {
        qCInfo(lcFolderMan) << "Sync for folder " << folder->alias() << " already scheduled, do not enqueue!";
    }
    // Reached for a folder already queued too: an earlier attempt may have armed nothing because a
    // run was going on.
    startScheduledSyncSoon();
}

// Moves the folder to the front whether or not it was waiting. The folder must not be null, as it
// is used without a check.
void SyncScheduler::scheduleFolderNext(Folder *folder)
{
    qCInfo(lcFolderMan) << "Schedule folder " << folder->alias() << " to sync! Front-of-queue.";
    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }
    // Taken out before it is put in front, so that the queue holds a folder once at most.
    _scheduledFolders.removeAll(folder);
    if (!folder->isBusy()) {
        folder->resetSyncResultForQueue();
        emit folderSyncStateChange(folder);
    }
    _scheduledFolders.prepend(folder);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

void SyncScheduler::scheduleFolderForImmediateSync(Folder *folder)
{
    // Set before scheduling, because scheduleFolder() may arm the timer within the call. The flag
    // is used up only when the timer is armed; if a start is pending or a sync runs, it applies to
    // the next arming.
    _nextSyncShouldStartImmediately = true;
    scheduleFolder(folder);
}

void SyncScheduler::scheduleAllFolders()
{
    for (auto *folder : qAsConst(_folders)) {
        // Tested here as well, so that this bulk call sends no folderNotReadyToSync for folders
        // that cannot sync.
        if (folder && folder->canSync()) {
            scheduleFolder(folder);
        }
    }
}

void SyncScheduler::forceSyncForFolder(Folder *folder)
{
    // Terminate and reschedule every running sync, the forced folder's included.
    for (auto *f : qAsConst(_folders)) {
        if (f->isBusy()) {
            f->slotTerminateSync();
            // The terminated folders are queued first; the forced folder is put in front of them
            // by the last call of this method.
            scheduleFolder(f);
        }
    }
    folder->slotWipeErrorBlacklist();
    // scheduleFolderNext() ignores a folder that cannot sync, so the pause is lifted before it.
    folder->setSyncPaused(false);
    scheduleFolderNext(folder);
}

void SyncScheduler::setSyncEnabled(bool enabled)
{
    // While syncing is off, a start timeout returns and leaves the queue as it is. Nothing would
    // arm the timer again by itself, so switching on has to do it for the folders still waiting.
    if (!_syncEnabled && enabled && !_scheduledFolders.isEmpty()) {
        // Set the flag first so that the start finds it.
        _syncEnabled = true;
        startScheduledSyncSoon();
    }
    _syncEnabled = enabled;
    // The null folder means that the change concerns no single folder.
    emit folderSyncStateChange(nullptr);
}

bool SyncScheduler::isAnySyncRunning() const
{
    // The pointer covers the run started from the queue, the loop also those runs that did not
    // come from it.
    if (_currentSyncFolder) {
        return true;
    }
    for (auto *folder : _folders) {
        if (folder->isBusy()) {
            return true;
        }
    }
    return false;
}

// Arms the timer if there is something to start and nothing in the way. When a sync runs,
// returning is enough, because slotFolderSyncFinished() calls this method again at its end.
void SyncScheduler::startScheduledSyncSoon()
{
    if (_startScheduledSyncTimer.isActive() || _scheduledFolders.isEmpty() || isAnySyncRunning()) {
        return;
    }
    // The pause is worked out from how long the last folder's run took and how long ago it was;
    // with no last folder both are passed as zero.
    qint64 delay = _lastSyncFolder
        ? SyncScheduling::startDelayMs(true, _lastSyncFolder->lastRunDuration(), _lastSyncFolder->msecSinceLastRun())
        : SyncScheduling::startDelayMs(false, 0, 0);
    if (_nextSyncShouldStartImmediately) {
        _nextSyncShouldStartImmediately = false;
        qCInfo(lcFolderMan) << "Next sync is marked to start immediately, so setting the delay to '0'";
        delay = 0;
    }
    qCInfo(lcFolderMan) << "Starting the next scheduled sync in" << (delay / 1000) << "seconds";
    _startScheduledSyncTimer.start(static_cast<int>(delay));
}

void SyncScheduler::slotStartScheduledFolderSync()
{
    // Tested again, since a run may have begun between arming the timer and its timeout. The queue
    // stays untouched and is taken up when that run ends.
    if (isAnySyncRunning()) {
        for (auto *f : qAsConst(_folders)) {
            if (f->isBusy()) {
                qCInfo(lcFolderMan) << "Currently folder " << f->remoteUrl().toString()
                                    << " is running, wait for finish!";
            }
        }
        return;
    }
    if (!_syncEnabled) {
        qCInfo(lcFolderMan) << "FolderMan: Syncing is disabled, no scheduling.";
        return;
    }
    qCDebug(lcFolderMan) << "folderQueue size: " << _scheduledFolders.count();
    if (_scheduledFolders.isEmpty()) {
        return;
    }

    Folder *folder = nullptr;
    // Folders that cannot sync are dropped on the way, not put back. With A not ready and B and C
    // ready, A leaves the queue, B is started and C keeps waiting.
    while (!_scheduledFolders.isEmpty()) {
        auto *candidate = _scheduledFolders.takeFirst();
        if (candidate && candidate->canSync()) {
            folder = candidate;
            break;
        }
    }
    // Sent even if no folder is left to start, since the loop has shortened the queue in that case
    // too.
    emit scheduleQueueChanged();
    if (!folder) {
        return;
    }

    folder->createWatcher();
    emit folderMayBeReadyToSync(folder);
    // Set before startSync(), so that a run ending within that call is already recognized as the
    // current one by slotFolderSyncFinished().
    _currentSyncFolder = folder;
    folder->startSync(QStringList());
}

void SyncScheduler::slotFolderSyncStarted()
{
    // sender() is set only while a signal delivers the call; calling this slot directly would end
    // in the error branch.
    auto *f = qobject_cast<Folder *>(sender());
    if (!f) {
        qCCritical(lcFolderMan, "ASSERT: \"%s\" in file %s, line %d", "f", __FILE__, __LINE__);
        return;
    }
    qCInfo(lcFolderMan, ">========== Sync started for folder [%s] of account [%s] with remote [%s]",
        qPrintable(f->shortGuiLocalPath()), qPrintable(f->accountState()->account()->displayName()),
        qPrintable(f->remoteUrl().toString()));
}

void SyncScheduler::slotFolderSyncFinished(const SyncResult &)
{
    auto *f = qobject_cast<Folder *>(sender());
    if (!f) {
        qCCritical(lcFolderMan, "ASSERT: \"%s\" in file %s, line %d", "f", __FILE__, __LINE__);
        return;
    }
    qCInfo(lcFolderMan, "<========== Sync finished for folder [%s] of account [%s] with remote [%s]",
        qPrintable(f->shortGuiLocalPath()), qPrintable(f->accountState()->account()->displayName()),
        qPrintable(f->remoteUrl().toString()));

    // The end of the current run frees the place and makes its folder the base for the next delay.
    // The end of another folder's run changes nothing while a current one exists. With no current
    // folder, the check for busy folders below decides.
    if (f == _currentSyncFolder) {
        _lastSyncFolder = _currentSyncFolder;
        _currentSyncFolder = nullptr;
    } else if (_currentSyncFolder) {
        return;
    }
    // A folder that is still busy comes back here at its own end, and the next start is arranged
    // then.
    for (auto *folder : qAsConst(_folders)) {
        if (folder->isBusy()) {
            return;
        }
    }
    startScheduledSyncSoon();
}

// Pausing only notes the folder, which keeps ETag checks away from it, and leaves the queue alone.
// Resuming also schedules a run, to catch up on what changed meanwhile.
void SyncScheduler::slotFolderSyncPaused(Folder *folder, bool paused)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotFolderSyncPaused called with empty folder";
        return;
    }
    if (paused) {
        _disabledFolders.insert(folder);
    } else {
        _disabledFolders.remove(folder);
        scheduleFolder(folder);
    }
}

void SyncScheduler::slotFolderCanSyncChanged()
{
    auto *f = qobject_cast<Folder *>(sender());
    if (!f) {
        qCCritical(lcFolderMan, "ASSERT: \"%s\" in file %s, line %d", "f", __FILE__, __LINE__);
        return;
    }
    emit folderCanSyncChanged(f);
}

// Asks each idle folder, by the time since its last run, whether it is due: because the forced
// interval has passed, or for a retry after failed runs or when another sync is needed. With
// neither reason the folder is left for the next round.
void SyncScheduler::slotScheduleFolderByTime()
{
    for (auto *f : qAsConst(_folders)) {
        // A running folder is measured from the end of the run before it: asked again now,
        // it would run once more right after this run, whatever pause this run's end sets.
        if (!f->canSync() || f->etagJob() || f->isBusy()) {
            continue;
        }
        const qint64 msecsSinceSync = f->msecSinceLastRun();
        const qint64 force = ConfigFile().forceSyncInterval().count();
        const auto reason =
            SyncScheduling::byTime(msecsSinceSync, force, f->failedRunsInARow(), f->isAnotherSyncNeeded());
        if (reason == SyncScheduling::TimeReason::ForceInterval) {
            qCInfo(lcFolderMan) << "Scheduling folder" << f->alias() << "because it has been" << msecsSinceSync << "ms "
                                << "since the last sync";
            scheduleFolder(f);
        } else if (reason == SyncScheduling::TimeReason::Retry) {
            qCInfo(lcFolderMan) << "Scheduling folder" << f->alias() << ", the last" << f->failedRunsInARow()
                                << "syncs failed"
                                << ", anotherSyncNeeded" << f->isAnotherSyncNeeded()
                                << ", last status:" << f->syncResult().statusString()
                                << ", time since last sync:" << msecsSinceSync;
            scheduleFolder(f);
        }
    }
}

// True only if the server announces push for files and the connection exists and is ready. A
// missing account or connection counts as not ready, so its folders are polled.
bool SyncScheduler::filesPushReady(const AccountPtr &account)
{
    if (!account) {
        return false;
    }
    const auto push = account->pushNotifications();
    return account->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files) && push &&
        push->isReady();
}

void SyncScheduler::slotEtagPollTimerTimeout()
{
    qCInfo(lcFolderMan) << "Etag poll timer timeout";
    qCInfo(lcFolderMan) << "Folders to sync:" << _folders.size();
    QList<Folder *> polled;
    for (auto *f : qAsConst(_folders)) {
        // Folders whose changes are reported by push are left out, which saves the server a
        // request for each of them.
        if (!filesPushReady(f->accountState()->account())) {
            polled.append(f);
        }
    }
    qCInfo(lcFolderMan) << "Number of folders that don't use push notifications:" << polled.size();
    for (auto *f : qAsConst(polled)) {
        runEtagJobIfPossible(f);
    }
}

// Starts an ETag check only for a folder that is idle, not queued and not paused, and has no check
// waiting. A queued folder is going to sync anyway, so asking for its ETag first would gain
// nothing.
void SyncScheduler::runEtagJobIfPossible(Folder *folder)
{
    const qint64 polltime = ConfigFile().remotePollInterval().count();
    qCInfo(lcFolderMan) << "Run etag job on folder" << folder;
    if (!folder) {
        return;
    }
    if (folder->isBusy()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Sync is running";
        return;
    }
    if (_scheduledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is already scheduled";
        return;
    }
    if (_disabledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is disabled";
        return;
    }
    if (folder->etagJob() || folder->isBusy() || !folder->canSync()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is busy";
        return;
    }
    // The age test applies without push only. With an interval of 30000 ms, a folder whose last
    // run ended 12000 ms ago is passed over and looked at again on a later timeout.
    if (!filesPushReady(folder->accountState()->account()) && folder->msecSinceLastRun() < polltime) {
        qCInfo(lcFolderMan) << "Can not run etag job: Polltime not reached";
        return;
    }
    // Queued, so the check begins from the event loop and not within the caller's loop over
    // folders. Qt discards the call if the folder is destroyed before then.
    QMetaObject::invokeMethod(folder, &Folder::slotRunEtagJob, Qt::QueuedConnection);
}

void SyncScheduler::scheduleEtagJob(RequestEtagJob *job)
{
    // The next waiting request starts once this one is gone.
    connect(job, &QObject::destroyed, this, &SyncScheduler::slotRunOneEtagJob, Qt::QueuedConnection);
    // Two events lead to the slot: this request now, and the end of the job later. Both are
    // queued, so the slot runs after the caller has returned and after the job's destructor is
    // through.
    QMetaObject::invokeMethod(this, &SyncScheduler::slotRunOneEtagJob, Qt::QueuedConnection);
}

void SyncScheduler::slotRunOneEtagJob()
{
    // One request runs at a time. The others wait in their folders, and the destruction of the
    // current job calls this slot again.
    if (_currentEtagJob) {
        return;
    }
    // The order of the folder map decides which request comes next, not the order in which they
    // were made.
    for (auto *folder : qAsConst(_folders)) {
        if (folder->etagJob()) {
            _currentEtagJob = folder->etagJob();
            qCDebug(lcFolderMan) << "Scheduling" << folder->remoteUrl().toString() << "to check remote ETag";
            _currentEtagJob->start();
            return;
        }
    }
    // Reached once no folder has a request left. A restart that was asked for must not interrupt a
    // sync either, so it is held back while one runs.
    if (_currentSyncFolder || isAnySyncRunning()) {
        return;
    }
    if (_appRestartRequired) {
        restartApplication();
    }
}

void SyncScheduler::requestAppRestart()
{
    // Only noted here: slotRunOneEtagJob() looks at the flag when neither a request nor a sync is
    // left.
    _appRestartRequired = true;
    qCInfo(lcFolderMan) << "Application restart requested!";
}

void SyncScheduler::restartApplication()
{
    qCDebug(lcFolderMan) << "On this platform we do not restart.";
}

void SyncScheduler::slotSetupPushNotifications(const Folder::Map &map)
{
    for (auto *folder : map) {
        const auto account = folder->accountState()->account();
        // Tried at once for an account that is ready already, whose signal would not come again
        // for this connection; the connection serves accounts that become ready later. Several
        // folders may share an account, hence the unique connection.
        slotConnectToPushNotifications(account.data());
        connect(account.data(), &Account::pushNotificationsReady, this, &SyncScheduler::slotConnectToPushNotifications,
            Qt::UniqueConnection);
    }
}

void SyncScheduler::slotConnectToPushNotifications(Account *account)
{
    if (!account || !filesPushReady(account->sharedFromThis())) {
        return;
    }
    qCInfo(lcFolderMan) << "Push notifications ready";
    // This slot can run more than once for the same account, and a second connection would process
    // each notification twice.
    connect(account->pushNotifications(), &PushNotifications::filesChanged, this,
        &SyncScheduler::slotProcessFilesPushNotification, Qt::UniqueConnection);
}

// The notification names the account and not the folder that changed, so all folders of the
// account are scheduled.
void SyncScheduler::slotProcessFilesPushNotification(Account *account)
{
    qCInfo(lcFolderMan) << "Got files push notification for account" << account;
    for (auto *folder : qAsConst(_folders)) {
        if (folder->accountState()->account() != account) {
            continue;
        }
        qCInfo(lcFolderMan) << "Schedule folder" << folder << "for sync";
        scheduleFolder(folder);
    }
}

void SyncScheduler::syncOnceFileUnlocks(const QString &path)
{
    _lockWatcher->addFile(path);
}

void SyncScheduler::slotWatchedFileUnlocked(const QString &path)
{
    // The folder is looked up when the lock is released, not when the path was added; if no folder
    // holds the path by then, the report is dropped.
    if (auto *folder = FolderPathChecks(_folders).folderForPath(path)) {
        folder->slotWatchedPathChanged(path, Folder::ChangeReason::UnLock);
    }
}

} // namespace TBK
