// Delayed syncs of files with a known time (a server lock that expires, a busy editor).

#include "engine/syncengine.h"

#include "discovery/discoveryphase.h"

#include <QDateTime>
#include <QLoggingCategory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

QHash<qint64, SyncEngine::ScheduledSyncBucket> SyncEngine::groupNeededScheduledSyncRuns(qint64 bucketSeconds) const
{
    QHash<qint64, ScheduledSyncBucket> buckets;
    // The bucket size is the divisor below, so zero or a negative size ends here with an empty
    // result.
    if (!_discoveryPhase || _discoveryPhase->_scheduledSyncDelays.isEmpty() || bucketSeconds <= 0)
        return buckets;

    const auto &delays = _discoveryPhase->_scheduledSyncDelays;
    for (auto it = delays.cbegin(); it != delays.cend(); ++it) {
        const QString &file = it.key();
        const qint64 seconds = it.value();
        // A file without a timer yields a null pointer. interval() is the full time the timer was
        // last started with, not the time it has left: with an interval of 90 seconds, a need of
        // 50 is skipped and one of 120 goes into a bucket.
        const auto existing = _filesScheduledForLaterSync.value(file);
        if (existing && existing->interval() / 1000 >= seconds)
            continue;
        // Integer division does the grouping: with 60-second buckets, delays of 70 and 110 both
        // get key 1, while 130 gets key 2.
        const qint64 key = seconds / bucketSeconds;
        auto bucket = buckets.find(key);
        if (bucket != buckets.end()) {
            // The longest delay wins, so the shared run does not start before its last file is
            // due: 70 and 110 give 110.
            bucket->delaySeconds = std::max(bucket->delaySeconds, seconds);
            bucket->files.append(file);
        } else {
            buckets.insert(key, ScheduledSyncBucket {seconds, {file}});
        }
    }
    return buckets;
}

// Returns the first timer in list order, not the closest, whose remaining time is less than half
// the threshold away from the wanted delay, or null if there is none. Although const, it may
// restart that timer, so call it only when files are about to join the result.
QSharedPointer<SyncEngine::ScheduledSyncTimer> SyncEngine::nearbyScheduledSyncTimer(
    qint64 delaySeconds, qint64 thresholdSeconds) const
{
    const qint64 targetMs = delaySeconds * 1000;
    // Half the threshold in milliseconds: 60 seconds give 30000, and a timer exactly 30 seconds
    // off no longer matches.
    const qint64 halfMs = thresholdSeconds * 500;
    for (const auto &timer : _scheduledSyncTimers) {
        if (!timer)
            continue;
        const qint64 diff = timer->remainingTime() - targetMs;
        if (diff <= -halfMs || diff >= halfMs)
            continue;
        if (diff < 0) {
            // It would fire before the new need: move it later so one run serves both.
            qCDebug(lcEngine) << "Delayed sync timer with remaining time" << timer->remainingTime() / 1000 << "by"
                              << -diff / 1000 << "seconds due to nearby new sync run needed.";
            // start() replaces the running countdown. With 100 seconds left and 120 needed, diff
            // is -20000 and the timer begins again at 120. A timer that fires later than needed is
            // left alone, and the new files wait for it.
            timer->start(static_cast<int>(targetMs));
        }
        return timer;
    }
    return {};
}

void SyncEngine::slotScheduleFilesDelayedSync()
{
    if (!_discoveryPhase || _discoveryPhase->_scheduledSyncDelays.isEmpty())
        return;

    const auto buckets = groupNeededScheduledSyncRuns(60);
    qCDebug(lcEngine) << "Active scheduled sync run timers:" << _scheduledSyncTimers.count();

    // Each new timer joins the list before the next bucket is handled, so neighbouring buckets can
    // still merge. Delays of 110 and 130 fall into different buckets but end on one timer at 130,
    // whichever comes first.
    for (const auto &bucket : buckets) {
        const auto when = QDateTime::currentDateTime().addSecs(bucket.delaySeconds);
        if (auto nearby = nearbyScheduledSyncTimer(bucket.delaySeconds, 60)) {
            for (const auto &file : bucket.files) {
                nearby->files.insert(file);
                // Both directions are recorded: the timer's set says what its run serves, and this
                // hash lets the grouping find a file's timer.
                _filesScheduledForLaterSync.insert(file, nearby);
            }
            qCInfo(lcEngine) << "Using a nearby scheduled sync run at:" << when << "for files:" << bucket.files
                             << "this timer is now resoponsible for files:" << nearby->files;
            continue;
        }

        qCInfo(lcEngine) << "Will have a new sync run in" << bucket.delaySeconds << "seconds, at" << when
                         << "for files:" << bucket.files;
        QSharedPointer<ScheduledSyncTimer> newTimer(new ScheduledSyncTimer);
        newTimer->setSingleShot(true);
        // The connection belongs to the timer, so a strong pointer in the lambda would make the
        // timer keep itself alive.
        QWeakPointer<ScheduledSyncTimer> weakTimer = newTimer;
        connect(newTimer.data(), &QTimer::timeout, this, [this, weakTimer] {
            const auto timer = weakTimer.toStrongRef();
            if (!timer)
                return;
            qCInfo(lcEngine) << "Rescanning now that delayed sync run is scheduled for:" << timer->files;
            // Done before startSync(), so that the old interval cannot make the grouping skip
            // these files if they need another delay.
            for (const auto &file : qAsConst(timer->files))
                _filesScheduledForLaterSync.remove(file);
            startSync();
            // A single-shot timer is already inactive when its timeout arrives, so this call drops
            // it from the list. The strong reference taken above keeps the object alive meanwhile.
            slotCleanupScheduledSyncTimers();
        });
        for (const auto &file : bucket.files) {
            newTimer->files.insert(file);
            _filesScheduledForLaterSync.insert(file, newTimer);
        }
        newTimer->start(static_cast<int>(bucket.delaySeconds * 1000));
        _scheduledSyncTimers.append(newTimer);
    }
}

void SyncEngine::slotUnscheduleFilesDelayedSync()
{
    if (!_discoveryPhase || _discoveryPhase->_unscheduledSyncPaths.isEmpty())
        return;
    for (const auto &file : qAsConst(_discoveryPhase->_unscheduledSyncPaths)) {
        const auto timer = _filesScheduledForLaterSync.value(file);
        if (!timer)
            continue;
        // The timer goes on for its other files; one left without files is stopped by the cleanup
        // after the loop.
        timer->files.remove(file);
        qCInfo(lcEngine) << "Removed" << file << "from sync run timer elapsing at"
                         << QDateTime::currentDateTime().addMSecs(timer->remainingTime())
                         << "this timer is still running for files:" << timer->files;
    }
    slotCleanupScheduledSyncTimers();
}

void SyncEngine::slotCleanupScheduledSyncTimers()
{
    qCDebug(lcEngine) << "Beginning scheduled sync timer cleanup.";
    auto it = _scheduledSyncTimers.begin();
    while (it != _scheduledSyncTimers.end()) {
        const auto &timer = *it;
        if (!timer) {
            qCDebug(lcEngine) << "Erasing a null scheduled sync run timer.";
            it = _scheduledSyncTimers.erase(it);
        } else if (timer->files.isEmpty() || !timer->isActive()) {
            qCDebug(lcEngine) << "Stopping and erasing an expired/empty scheduled sync run timer.";
            // Erasing gives up only the list's reference. The file hash can still hold the timer,
            // so it is stopped explicitly to keep it from firing.
            timer->stop();
            it = _scheduledSyncTimers.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace TBK
