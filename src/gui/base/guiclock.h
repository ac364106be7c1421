#pragma once

#include <QDateTime>

namespace TBK {

/**
 * Where the GUI's schedulers take their time from. Monotonic milliseconds for
 * intervals, wall-clock time for what is shown; a test moves both forward.
 */
class GuiClock
{
public:
    /// Milliseconds of a monotonic clock (plus what a test added).
    static qint64 monotonicMs();
    static QDateTime currentDateTimeUtc();

    /// Tests: moves both clocks forward by `ms`.
    static void advance(qint64 ms);
    /// Tests: undoes every advance.
    static void reset();
};

} // namespace TBK
