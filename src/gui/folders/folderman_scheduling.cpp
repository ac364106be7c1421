// When folders sync: the queue, the start timer, the time scheduler, the ETag poll,
// push notifications and released file locks.
#include "folders/folderman.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "config/configfile.h"
#include "folders/syncscheduling.h"
#include "networkjobs/requestetagjob.h"
#include "services/pushnotifications.h"

#include <QLoggingCategory>

namespace TBK {

// Keeps the folders waiting to sync in _scheduledFolders and starts them one after another.
// Requests by time, push, unpausing or force end in scheduleFolder() or scheduleFolderNext(),
// which arm the timer through startScheduledSyncSoon(). slotStartScheduledFolderSync() takes the
// first folder able to sync and holds it in _currentSyncFolder until slotFolderSyncFinished()
// clears that and arms the timer again. ETag jobs are started one at a time as well, tracked by
// _currentEtagJob. Slots that read sender() have to be reached through a signal of a Folder.
Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)

void FolderMan::scheduleFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    qCInfo(lcFolderMan) << "Schedule folder " << folder->alias() << " to sync!";
    // A folder is in the queue at most once. A repeated request adds nothing, but still reaches
    // startScheduledSyncSoon() below, so a queue whose timer is not running gets going again.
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
    startScheduledSyncSoon();
}

// Moves the folder to the front, wherever it was queued before: with A, B, C queued, a call for C
// gives C, A, B. Unlike scheduleFolder() it takes no null pointer, and a folder that cannot sync
// is refused without folderNotReadyToSync; an entry it already has then stays where it was.
void FolderMan::scheduleFolderNext(Folder *folder)
{
    qCInfo(lcFolderMan) << "Schedule folder " << folder->alias() << " to sync! Front-of-queue.";
    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }
    _scheduledFolders.removeAll(folder);
    if (!folder->isBusy()) {
        folder->resetSyncResultForQueue();
        emit folderSyncStateChange(folder);
    }
    _scheduledFolders.prepend(folder);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

void FolderMan::scheduleFolderForImmediateSync(Folder *folder)
{
    // Set before the call, because scheduleFolder() may arm the timer right away, and the delay is
    // worked out at that moment.
    _nextSyncShouldStartImmediately = true;
    scheduleFolder(folder);
}

void FolderMan::scheduleAllFolders()
{
    for (auto *folder : qAsConst(_folderMap)) {
        // Tested here although scheduleFolder() tests it too: folders that cannot sync are passed
        // over without a folderNotReadyToSync signal for each.
        if (folder && folder->canSync()) {
            scheduleFolder(folder);
        }
    }
}

// The forced folder ends up first, ahead of the runs it interrupted. With A running, C queued and
// B forced, A is terminated and queued behind C, then B is put in front: B, C, A. If the forced
// folder was itself running, scheduleFolderNext() removes the entry made in the loop, so it is
// queued once.
void FolderMan::forceSyncForFolder(Folder *folder)
{
    // Terminate and reschedule every running sync, the forced folder's included.
    for (auto *f : qAsConst(_folderMap)) {
        if (f->isBusy()) {
            f->slotTerminateSync();
            scheduleFolder(f);
        }
    }
    folder->slotWipeErrorBlacklist();
    // Lifted before scheduling, since scheduleFolderNext() asks canSync() and drops the request if
    // the answer is no.
    folder->setSyncPaused(false);
    scheduleFolderNext(folder);
}

void FolderMan::setSyncEnabled(bool enabled)
{
    // Folders may be queued while syncing is off; slotStartScheduledFolderSync() leaves them in
    // the queue then. Switching from off to on therefore has to arm the timer for them.
    if (!_syncEnabled && enabled && !_scheduledFolders.isEmpty()) {
        // Set the flag first so that the start finds it.
        _syncEnabled = true;
        startScheduledSyncSoon();
    }
    _syncEnabled = enabled;
    emit folderSyncStateChange(nullptr);
}

bool FolderMan::isAnySyncRunning() const
{
    // Covers the folder taken from the queue even when it does not report itself busy; the loop
    // below finds runs that did not come from the queue.
    if (_currentSyncFolder) {
        return true;
    }
    for (auto *folder : _folderMap) {
        if (folder->isBusy()) {
            return true;
        }
    }
    return false;
}

// Arms the timer for the next queued folder and may be called at any time: it does nothing while
// the timer is active, the queue is empty or a sync is running. In the last case
// slotFolderSyncFinished() calls it again.
void FolderMan::startScheduledSyncSoon()
{
    if (_startScheduledSyncTimer.isActive() || _scheduledFolders.isEmpty() || isAnySyncRunning()) {
        return;
    }
    // The pause depends on how long the last queued run took and how long ago it was. Until one
    // has finished there is nothing to measure, hence the zeros.
    qint64 delay = _lastSyncFolder
        ? SyncScheduling::startDelayMs(true, _lastSyncFolder->lastRunDuration(), _lastSyncFolder->msecSinceLastRun())
        : SyncScheduling::startDelayMs(false, 0, 0);
    // The mark is used up only here, when the timer is really armed; the early return above leaves
    // it set for the next arming.
    if (_nextSyncShouldStartImmediately) {
        _nextSyncShouldStartImmediately = false;
        qCInfo(lcFolderMan) << "Next sync is marked to start immediately, so setting the delay to '0'";
        delay = 0;
    }
    // Whole seconds: a delay of 1500 ms is logged as 1, one of 900 ms as 0.
    qCInfo(lcFolderMan) << "Starting the next scheduled sync in" << (delay / 1000) << "seconds";
    _startScheduledSyncTimer.start(static_cast<int>(delay));
}

void FolderMan::slotStartScheduledFolderSync()
{
    // Checked again although startScheduledSyncSoon() did so, as a sync may have begun while the
    // timer ran. The queue is left untouched.
    if (isAnySyncRunning()) {
        for (auto *f : qAsConst(_folderMap)) {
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
    // Folders that can no longer sync are dropped from the queue, not put back. With A unable to
    // sync and B and C able, A is discarded, B starts and C stays queued.
    while (!_scheduledFolders.isEmpty()) {
        auto *candidate = _scheduledFolders.takeFirst();
        if (candidate && candidate->canSync()) {
            folder = candidate;
            break;
        }
    }
    emit scheduleQueueChanged();
    if (!folder) {
        return;
    }

    folder->createWatcher();
    emit folderMayBeReadyToSync(folder);
    // Set before startSync(), so that whatever the start sets off already finds a sync running and
    // slotFolderSyncFinished() recognises the folder.
    _currentSyncFolder = folder;
    folder->startSync(QStringList());
}

void FolderMan::slotFolderSyncStarted()
{
    auto *f = qobject_cast<Folder *>(sender());
    if (!f) {
        qCCritical(lcFolderMan, "ASSERT: \"%s\" in file %s, line %d", "f", __FILE__, __LINE__);
        return;
    }
    qCInfo(lcFolderMan, ">========== Sync started for folder [%s] of account [%s] with remote [%s]",
        qPrintable(f->shortGuiLocalPath()), qPrintable(f->accountState()->account()->displayName()),
        qPrintable(f->remoteUrl().toString()));
}

void FolderMan::slotFolderSyncFinished(const SyncResult &)
{
    auto *f = qobject_cast<Folder *>(sender());
    if (!f) {
        qCCritical(lcFolderMan, "ASSERT: \"%s\" in file %s, line %d", "f", __FILE__, __LINE__);
        return;
    }
    qCInfo(lcFolderMan, "<========== Sync finished for folder [%s] of account [%s] with remote [%s]",
        qPrintable(f->shortGuiLocalPath()), qPrintable(f->accountState()->account()->displayName()),
        qPrintable(f->remoteUrl().toString()));

    // Only a run from the queue becomes _lastSyncFolder, and so the basis of the next delay. When
    // some other folder finishes while the queue's run is still going, nothing is armed; that
    // run's own end will do it.
    if (f == _currentSyncFolder) {
        _lastSyncFolder = _currentSyncFolder;
        _currentSyncFolder = nullptr;
    } else if (_currentSyncFolder) {
        return;
    }
    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->isBusy()) {
            return;
        }
    }
    startScheduledSyncSoon();
}

// Keeps _disabledFolders, which bars a folder from ETag jobs. Pausing does not take the folder out
// of the queue; canSync() decides when its turn comes. Unpausing asks for a sync at once.
void FolderMan::slotFolderSyncPaused(Folder *folder, bool paused)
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

void FolderMan::slotFolderCanSyncChanged()
{
    auto *f = qobject_cast<Folder *>(sender());
    if (!f) {
        qCCritical(lcFolderMan, "ASSERT: \"%s\" in file %s, line %d", "f", __FILE__, __LINE__);
        return;
    }
    emit folderMayBeReadyToSync(f);
}

void FolderMan::slotForwardFolderSyncStateChange()
{
    if (auto *f = qobject_cast<Folder *>(sender())) {
        emit folderSyncStateChange(f);
    }
}

void FolderMan::slotScheduleFolderByTime()
{
    for (auto *f : qAsConst(_folderMap)) {
        // A folder with an ETag job is already being checked against the server, so it is left out
        // of this pass.
        if (!f->canSync() || f->etagJob()) {
            continue;
        }
        const qint64 msecsSinceSync = f->msecSinceLastRun();
        // Read from the settings on each pass, so a changed interval counts from the next pass on.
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

// True only if the server offers push for files and the connection for it exists and is ready.
// Until then the folder has to be polled, so a lost connection brings polling back by itself.
bool FolderMan::filesPushReady(const AccountPtr &account)
{
    if (!account) {
        return false;
    }
    const auto push = account->pushNotifications();
    return account->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files) && push &&
        push->isReady();
}

void FolderMan::slotEtagPollTimerTimeout()
{
    qCInfo(lcFolderMan) << "Etag poll timer timeout";
    qCInfo(lcFolderMan) << "Folders to sync:" << _folderMap.size();
    QList<Folder *> polled;
    for (auto *f : qAsConst(_folderMap)) {
        if (!filesPushReady(f->accountState()->account())) {
            polled.append(f);
        }
    }
    qCInfo(lcFolderMan) << "Number of folders that don't use push notifications:" << polled.size();
    for (auto *f : qAsConst(polled)) {
        runEtagJobIfPossible(f);
    }
}

void FolderMan::runEtagJobIfPossible(Folder *folder)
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
    // Accounts with working push are exempt from the interval. For the others the comparison is
    // strict: with an interval of 30000 ms, a last run 29999 ms ago is too recent and one 30000 ms
    // ago is not.
    if (!filesPushReady(folder->accountState()->account()) && folder->msecSinceLastRun() < polltime) {
        qCInfo(lcFolderMan) << "Can not run etag job: Polltime not reached";
        return;
    }
    // Runs from the event loop, after the caller has returned; Qt discards the call if the folder
    // is deleted before that.
    QMetaObject::invokeMethod(folder, &Folder::slotRunEtagJob, Qt::QueuedConnection);
}

// Does not start the job itself. slotRunOneEtagJob() picks it up when no other is current, and the
// destruction of each job triggers the search for the next.
void FolderMan::slotScheduleETagJob(const QString & /*alias*/, RequestEtagJob *job)
{
    connect(job, &QObject::destroyed, this, &FolderMan::slotEtagJobDestroyed);
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

void FolderMan::slotEtagJobDestroyed(QObject * /*job*/)
{
    // Queued because destroyed() is emitted from inside the QObject destructor; the next job is
    // looked for once that has finished.
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

void FolderMan::slotRunOneEtagJob()
{
    if (_currentEtagJob) {
        return;
    }
    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->etagJob()) {
            _currentEtagJob = folder->etagJob();
            qCDebug(lcFolderMan) << "Scheduling" << folder->remoteUrl().toString() << "to check remote ETag";
            _currentEtagJob->start();
            return;
        }
    }
    // Reached only when no folder has an ETag job left. A required restart waits for this idle
    // moment, so it does not cut off a running sync.
    if (_currentSyncFolder || isAnySyncRunning()) {
        return;
    }
    if (_appRestartRequired) {
        restartApplication();
    }
}

void FolderMan::slotSetupPushNotifications(const Folder::Map &map)
{
    for (auto *folder : map) {
        const auto account = folder->accountState()->account();
        // Connects at once if push is ready already; the signal below serves accounts that become
        // ready later, or again. Several folders can share an account, so the connection has to be
        // unique or the slot would run once per folder.
        slotConnectToPushNotifications(account.data());
        connect(account.data(), &Account::pushNotificationsReady, this, &FolderMan::slotConnectToPushNotifications,
            Qt::UniqueConnection);
    }
}

void FolderMan::slotConnectToPushNotifications(Account *account)
{
    if (!account || !filesPushReady(account->sharedFromThis())) {
        return;
    }
    qCInfo(lcFolderMan) << "Push notifications ready";
    // Unique for the same reason: a doubled connection would handle every notification twice.
    connect(account->pushNotifications(), &PushNotifications::filesChanged, this,
        &FolderMan::slotProcessFilesPushNotification, Qt::UniqueConnection);
}

void FolderMan::slotProcessFilesPushNotification(Account *account)
{
    qCInfo(lcFolderMan) << "Got files push notification for account" << account;
    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->accountState()->account() != account) {
            continue;
        }
        qCInfo(lcFolderMan) << "Schedule folder" << folder << "for sync";
        // The notification names only the account, so all its folders are scheduled. Those already
        // queued or unable to sync are sorted out by scheduleFolder().
        scheduleFolder(folder);
    }
}

void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    _lockWatcher->addFile(path);
}

void FolderMan::slotWatchedFileUnlocked(const QString &path)
{
    // The file may have left every synced folder since it was added to the watcher; its unlocking
    // is then ignored.
    if (auto *f = folderForPath(path)) {
        f->slotWatchedPathChanged(path, Folder::ChangeReason::UnLock);
    }
}

} // namespace TBK
