/*
 * Moves child work through three lists: tasks become pending jobs, pending jobs become running
 * ones, and finished ones drop out. scheduleSelfOrChild offers the turn to the running children
 * before taking up new work, and slotSubJobFinished asks the propagator for another pass while
 * work remains. Once all three lists are empty, finalize reports the last error seen, or success.
 */
#include "propagation/propagatorcompositejob.h"

#include "propagation/propagatedirectory.h"
#include "propagation/propagateitemjob.h"
#include "propagation/tamberlypropagator.h"

#include "asserts.h"

#include <QLoggingCategory>
#include <QMetaObject>

namespace TBK {

Q_LOGGING_CATEGORY(lcDirectory, "pellaris.sync.propagator.directory", QtInfoMsg)
Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

PropagatorCompositeJob::PropagatorCompositeJob(TamberlyPropagator *propagator)
    : PropagatorJob(propagator)
{ }

PropagatorCompositeJob::~PropagatorCompositeJob() = default;

void PropagatorCompositeJob::appendJob(PropagatorJob *job)
{
    job->setAssociatedComposite(this);
    _pendingJobs.append(job);
}

PropagatorJob::JobParallelism PropagatorCompositeJob::parallelism() const
{
    // The first running child with a restriction decides. Pending children do not count, and with
    // none running the answer is FullParallelism.
    for (auto *job : _runningJobs) {
        if (job->parallelism() != FullParallelism) {
            return job->parallelism();
        }
    }
    return FullParallelism;
}

qint64 PropagatorCompositeJob::committedDiskSpace() const
{
    qint64 needed = 0;
    for (auto *job : _runningJobs) {
        needed += job->committedDiskSpace();
    }
    return needed;
}

// False means that nothing could be started in this pass, not that the composite is done; children
// may still be running.
bool PropagatorCompositeJob::scheduleSelfOrChild()
{
    if (_state == Finished) {
        return false;
    }
    if (_state == NotYetStarted) {
        _state = Running;
    }

    // Running jobs may start children of their own.
    const auto running = _runningJobs;
    // Walks a copy, because a child that finishes during its pass is removed from _runningJobs by
    // slotSubJobFinished.
    for (auto *runningJob : running) {
        ASSERT(runningJob->state() == Running);
        if (possiblyRunNextJob(runningJob)) {
            return true;
        }
        // Nothing after a job that wants to be alone may start.
        if (runningJob->parallelism() == WaitForFinished) {
            return false;
        }
    }

    // Create a job for the next task that needs one.
    while (_pendingJobs.isEmpty() && !_pendingTasks.isEmpty()) {
        const auto nextTask = _pendingTasks.takeFirst();
        // A task that yields no job is dropped with a warning and the next one is tried; the rest
        // stay tasks once one job exists.
        if (auto job = propagator()->createJob(nextTask)) {
            appendJob(job);
            break;
        }
        qCWarning(lcDirectory) << "Useless task found for file" << nextTask->destination() << "instruction"
                               << nextTask->_instruction;
    }

    if (_pendingJobs.isEmpty()) {
        if (_pendingTasks.isEmpty() && _runningJobs.isEmpty()) {
            // Never inside the scheduling pass: a parent may be walking its running list.
            QMetaObject::invokeMethod(this, "finalize", Qt::QueuedConnection);
        }
        return false;
    }

    auto *nextJob = _pendingJobs.takeFirst();
    // Listed as running before it is started: should it finish within the call below,
    // slotSubJobFinished must already find it here.
    _runningJobs.append(nextJob);
    return possiblyRunNextJob(nextJob);
}

bool PropagatorCompositeJob::possiblyRunNextJob(PropagatorJob *next)
{
    // A job still not started after one pass comes through here again. The unique connection keeps
    // its end from being handled twice, which would fail the lookup in _runningJobs.
    if (next->state() == NotYetStarted) {
        connect(
            next, &PropagatorJob::finished, this, &PropagatorCompositeJob::slotSubJobFinished, Qt::UniqueConnection);
    }
    return next->scheduleSelfOrChild();
}

void PropagatorCompositeJob::slotSubJobFinished(SyncFileItem::Status status)
{
    auto *subJob = qobject_cast<PropagatorJob *>(sender());
    ASSERT(subJob);
    if (!subJob) {
        return;
    }

    // Both a child's own status and the flags already on its item count, so that marks set further
    // down the tree are passed up. Once both flags are set there is nothing left to learn.
    if (!(_anyCaseClashChild && _anyInvalidCharChild)) {
        SyncFileItemPtr childItem;
        if (auto *dir = qobject_cast<PropagateDirectory *>(subJob)) {
            childItem = dir->item();
        } else if (auto *itemJob = qobject_cast<PropagateItemJob *>(subJob)) {
            childItem = itemJob->item();
        }
        if (childItem) {
            _anyCaseClashChild |= childItem->_status == SyncFileItem::FileNameClash || childItem->_isAnyCaseClashChild;
            _anyInvalidCharChild |=
                childItem->_status == SyncFileItem::FileNameInvalid || childItem->_isAnyInvalidCharChild;
        }
    }

    // The sub-job deletes itself later (it was adopted by this composite).
    const int i = _runningJobs.indexOf(subJob);
    ENFORCE(i >= 0);
    _runningJobs.remove(i);

    // The last error of the sub-jobs is the one reported.
    if (status == SyncFileItem::FatalError || status == SyncFileItem::NormalError ||
        status == SyncFileItem::SoftError || status == SyncFileItem::DetailError ||
        status == SyncFileItem::BlacklistedError) {
        _errorStatus = status;
    }

    if (!_pendingJobs.isEmpty() || !_pendingTasks.isEmpty() || !_runningJobs.isEmpty()) {
        propagator()->scheduleNextJob();
    } else {
        finalize();
    }
}

void PropagatorCompositeJob::finalize()
{
    // Several passes over an empty composite can each queue a call; those arriving after the end
    // stop here.
    if (_state == Finished) {
        return;
    }
    if (!_pendingJobs.isEmpty() || !_pendingTasks.isEmpty() || !_runningJobs.isEmpty()) {
        // New work arrived between the queued call and now.
        return;
    }
    // NoStatus means that no child reported an error, which also covers a composite that had no
    // children.
    finishJob(_errorStatus == SyncFileItem::NoStatus ? SyncFileItem::Success : _errorStatus);
}

void PropagatorCompositeJob::abort(PropagatorJob::AbortType abortType)
{
    if (!_runningJobs.isEmpty()) {
        // Set before the first abort call, since a child may answer at once, as a composite with
        // nothing running does below.
        _pendingAborts = _runningJobs.size();
        const auto running = _runningJobs;
        for (auto *j : running) {
            if (abortType == AbortType::Asynchronous) {
                connect(j, &PropagatorJob::abortFinished, this, &PropagatorCompositeJob::slotSubJobAbortFinished);
            }
            j->abort(abortType);
        }
    } else if (abortType == AbortType::Asynchronous) {
        emit abortFinished();
    }
}

void PropagatorCompositeJob::slotSubJobAbortFinished()
{
    // Only asynchronous aborts are connected to this slot; the last child to answer lets this
    // composite answer its own parent.
    --_pendingAborts;
    if (_pendingAborts == 0) {
        emit abortFinished();
    }
}

} // namespace TBK
