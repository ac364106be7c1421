#include "propagation/propagaterootdirectory.h"

#include "propagation/bulkpropagatorjob.h"
#include "propagation/propagateitemjob.h"
#include "propagation/tamberlypropagator.h"

#include <QLoggingCategory>

#include <memory>

namespace TBK {

Q_LOGGING_CATEGORY(lcRootDirectory, "pellaris.sync.propagator.root.directory", QtInfoMsg)
Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

PropagateRootDirectory::PropagateRootDirectory(TamberlyPropagator *propagator)
    : PropagateDirectory(propagator, SyncFileItemPtr::create())
    , _dirDeletionJobs(std::make_unique<PropagatorCompositeJob>(propagator))
{
    connect(
        _dirDeletionJobs.get(), &PropagatorJob::finished, this, &PropagateRootDirectory::slotDirDeletionJobsFinished);
}

PropagateRootDirectory::~PropagateRootDirectory() = default;

qint64 PropagateRootDirectory::committedDiskSpace() const
{
    return _subJobs->committedDiskSpace() + _dirDeletionJobs->committedDiskSpace();
}

void PropagateRootDirectory::appendDirDeletionJob(PropagatorJob *job)
{
    _dirDeletionJobs->appendJob(job);
}

bool PropagateRootDirectory::scheduleSelfOrChild()
{
    qCInfo(lcRootDirectory) << "scheduleSelfOrChild" << _state << "pending uploads"
                            << propagator()->delayedTasks().size() << "subjobs state" << _subJobs->state();

    if (_state == Finished) {
        return false;
    }

    const bool started = PropagateDirectory::scheduleSelfOrChild();
    // A job that ended at once may have ended the contents, and with them handed the kept
    // back uploads to a bulk job or ended this job: what is left is asked again.
    const bool pendingUploads = !propagator()->delayedTasks().empty();
    if (_state == Finished || (started && !pendingUploads)) {
        return started;
    }

    // Directory removals never start before all other work is done.
    if (_subJobs->state() != Finished) {
        return false;
    }

    if (pendingUploads) {
        return scheduleDelayedJobs();
    }
    return _dirDeletionJobs->scheduleSelfOrChild();
}

void PropagateRootDirectory::abort(PropagatorJob::AbortType abortType)
{
    if (_firstJob) {
        _firstJob->abort(AbortType::Synchronous);
    }

    if (abortType == AbortType::Asynchronous) {
        auto flags = std::make_shared<std::pair<bool, bool>>(false, false);
        const auto check = [this, flags] {
            if (flags->first && flags->second) {
                emit abortFinished();
            }
        };
        connect(_subJobs.get(), &PropagatorJob::abortFinished, this, [flags, check] {
            flags->first = true;
            check();
        });
        connect(_dirDeletionJobs.get(), &PropagatorJob::abortFinished, this, [flags, check] {
            flags->second = true;
            check();
        });
    }
    _subJobs->abort(abortType);
    _dirDeletionJobs->abort(abortType);
}

void PropagateRootDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    qCInfo(lcRootDirectory) << "slotSubJobsFinished" << status << _state << "pending uploads"
                            << propagator()->delayedTasks().size() << "subjobs state" << _subJobs->state();

    if (!propagator()->delayedTasks().empty()) {
        scheduleDelayedJobs();
        return;
    }

    // One item's error never stops the rest of the run: the folder removals and type
    // changes still go, and the error is the run's status at the end. Only a fatal error
    // or an abort ends the run here, without them.
    if (status == SyncFileItem::FatalError || propagator()->_abortRequested) {
        if (_state != Finished) {
            abort(AbortType::Synchronous);
            if (status == SyncFileItem::Success)
                status = SyncFileItem::NormalError; // aborted: not everything was done
            qCInfo(lcPropagator) << "PropagateRootDirectory::slotSubJobsFinished"
                                 << "emit finished" << status;
            finishJob(status);
        }
        return;
    }

    switch (status) {
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
        _contentsErrorStatus = status;
        break;
    case SyncFileItem::FileNameClash:
    case SyncFileItem::BlacklistedError:
        if (_contentsErrorStatus == SyncFileItem::NoStatus)
            _contentsErrorStatus = status;
        break;
    default:
        break;
    }
    propagator()->scheduleNextJob();
}

void PropagateRootDirectory::slotDirDeletionJobsFinished(SyncFileItem::Status status)
{
    if (_contentsErrorStatus != SyncFileItem::NoStatus && status == SyncFileItem::Success) {
        qCInfo(lcPropagator) << "PropagateRootDirectory::slotDirDeletionJobsFinished"
                             << "reporting previous error" << _contentsErrorStatus;
        status = _contentsErrorStatus;
    }
    if (_state == Finished) {
        return;
    }
    qCInfo(lcPropagator) << "PropagateRootDirectory::slotDirDeletionJobsFinished"
                         << "emit finished" << status;
    finishJob(status);
}

bool PropagateRootDirectory::scheduleDelayedJobs()
{
    qCInfo(lcPropagator) << "PropagateRootDirectory::scheduleDelayedJobs";
    auto *p = propagator();
    if (p->delayedTasks().empty()) {
        return false; // a bulk job of nothing would never end
    }
    // Uploads into folders that may still be empty on the server go alone first; the rest
    // wait for their end, and are asked about again then.
    if (const auto alone = p->createDelayedUploadsToSendAlone(); !alone.isEmpty()) {
        for (auto *job : alone)
            _subJobs->appendJob(job);
        _subJobs->restart();
        return _subJobs->scheduleSelfOrChild();
    }
    p->setScheduleDelayedTasks(true);
    auto *bulkJob = new BulkPropagatorJob(p, p->delayedTasks());
    p->clearDelayedTasks();
    _subJobs->appendJob(bulkJob);
    _subJobs->restart();
    return _subJobs->scheduleSelfOrChild();
}

} // namespace TBK
