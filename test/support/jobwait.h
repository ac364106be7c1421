#pragma once

// Waiting on a job a test started, which reports to the caller's own variables: the job
// lives on the heap, and when the wait gives up it is stopped (deleted, and its
// connections with it) before the caller returns, so that a late answer never lands on
// variables that are gone by then.

#include <QObject>
#include <QPointer>
#include <QTest>

namespace JobWait {

/// How long one job against a loopback server may take on a loaded machine.
constexpr int loadedMachineMs = 120000;

/// Waits until `done()` holds; when it does not within `timeoutMs`, deletes `job` if it
/// still exists and returns false.
template<typename Done> bool waitOrStop(QObject *job, Done done, int timeoutMs = loadedMachineMs)
{
    QPointer<QObject> guard(job);
    if (QTest::qWaitFor(done, timeoutMs))
        return true;
    delete guard.data();
    return false;
}

} // namespace JobWait
