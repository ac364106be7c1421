#pragma once

#include "items/syncenginetypes.h"

#include <QtGlobal>

namespace TBK {

/**
 * The folder manager's timing rules as plain functions, so that they can be read and
 * tested as tables: how long the start timer waits before the next queued run, and
 * whether the time scheduler queues a folder.
 */
namespace SyncScheduling {

constexpr qint64 minimumStartDelayMs = 100;
constexpr qint64 maximumStartDelayMs = 60000;
constexpr qint64 retryPauseMs = 10000;
constexpr qint64 secondRetryPauseMs = 60000;

/// Delay of the start timer: grows with the square root of the last run's
/// duration (sqrt(ms) / 20 seconds, at least 100 ms, at most 60 s), minus the time
/// since that run ended, at least 1 ms. Without a last run 100 ms.
qint64 startDelayMs(bool hasLastRun, qint64 lastRunDurationMs, qint64 msSinceLastRun);

enum class TimeReason {
    None,
    /// Quiet for longer than the force-sync interval.
    ForceInterval,
    /// One or two failed runs, or a delayed follow-up the engine asked for.
    Retry,
};

/// Whether the 5-s time scheduler queues a folder that can sync and has no ETag
/// request pending.
TimeReason byTime(
    qint64 msSinceLastRun, qint64 forceSyncIntervalMs, int failedRunsInARow, AnotherSyncNeeded anotherSyncNeeded);

} // namespace SyncScheduling
} // namespace TBK
