/*
 * Common behaviour under the jobs of the propagator's tree: a job begins as a child of the
 * propagator, may be adopted by a composite, and reports its end through finishJob().
 */
#include "propagation/propagatorjob.h"

#include "propagation/tamberlypropagator.h"

#include "asserts.h"
#include "networkjobs/httperror.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagatorJob, "pellaris.sync.propagator.job", QtInfoMsg)

PropagatorJob::PropagatorJob(TamberlyPropagator *propagator)
    : QObject(propagator)
    , _propagator(propagator)
{ }

void PropagatorJob::setAssociatedComposite(PropagatorCompositeJob *job)
{
    _associatedComposite = job;
}

void PropagatorJob::abort(PropagatorJob::AbortType abortType)
{
    // A synchronous abort emits nothing here, so its caller has no abortFinished() to wait for.
    if (abortType == AbortType::Asynchronous) {
        emit abortFinished();
    }
}

void PropagatorJob::finishJob(SyncFileItem::Status status)
{
    if (_finishedEmitted) {
        ASSERT(!_finishedEmitted, "a job reported its end twice");
        return;
    }
    _finishedEmitted = true;
    // Flag and state change before the signal, so a directly connected slot already sees a
    // finished job.
    _state = Finished;
    emit finished(status);
    // Listeners ran directly above; the job may only go once they returned.
    if (_associatedComposite) {
        deleteLater();
    }
}

ErrorCategory PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::NetworkError error)
{
    return TBK::errorCategoryFromNetworkError(error);
}

} // namespace TBK
