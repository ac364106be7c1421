/*
 * Adds one shared atomic offset to both a monotonic and a wall-clock reading, so an advance moves
 * the two by the same amount.
 */
#include "base/guiclock.h"

#include <QElapsedTimer>

#include <atomic>

namespace TBK {

namespace {
std::atomic<qint64> testOffsetMs {0};

const QElapsedTimer &processClock()
{
    // Started by the first call, so readings count from then.
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}
} // namespace

qint64 GuiClock::monotonicMs()
{
    return processClock().elapsed() + testOffsetMs.load();
}

QDateTime GuiClock::currentDateTimeUtc()
{
    return QDateTime::currentDateTimeUtc().addMSecs(testOffsetMs.load());
}

void GuiClock::advance(qint64 ms)
{
    testOffsetMs += ms;
}

void GuiClock::reset()
{
    testOffsetMs = 0;
}

} // namespace TBK
