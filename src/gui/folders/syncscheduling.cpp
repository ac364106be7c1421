#include "folders/syncscheduling.h"

#include <algorithm>
#include <cmath>

namespace TBK {
namespace SyncScheduling {

qint64 startDelayMs(bool hasLastRun, qint64 lastRunDurationMs, qint64 msSinceLastRun)
{
    qint64 delay = minimumStartDelayMs;
    qint64 since = 0;
    if (hasLastRun) {
        since = msSinceLastRun;
        const auto pause =
            static_cast<qint64>(std::sqrt(static_cast<double>(std::max<qint64>(0, lastRunDurationMs))) / 20.0 * 1000.0);
        delay = std::max(minimumStartDelayMs, pause);
    }
    delay = std::min(delay, maximumStartDelayMs) - since;
    return std::max<qint64>(1, delay);
}

TimeReason byTime(
    qint64 msSinceLastRun, qint64 forceSyncIntervalMs, int failedRunsInARow, AnotherSyncNeeded anotherSyncNeeded)
{
    if (msSinceLastRun > forceSyncIntervalMs) {
        return TimeReason::ForceInterval;
    }
    // After three failures in a row only the force interval and other triggers
    // start the folder again, unless the engine itself asks for a follow-up.
    const bool retryDue = failedRunsInARow == 1 || failedRunsInARow == 2 || anotherSyncNeeded == RunAgainLater;
    const qint64 pause = failedRunsInARow <= 1 ? retryPauseMs : secondRetryPauseMs;
    if (retryDue && msSinceLastRun > pause) {
        return TimeReason::Retry;
    }
    return TimeReason::None;
}

} // namespace SyncScheduling
} // namespace TBK
