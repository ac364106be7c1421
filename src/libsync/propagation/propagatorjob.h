#pragma once

#include "vedurazerlib.h"

#include "items/syncenginetypes.h"
#include "items/syncfileitem.h"

#include <QNetworkReply>
#include <QObject>

namespace TBK {

class TamberlyPropagator;
class PropagatorCompositeJob;

/// A node of the propagator's job tree. Every job ends exactly once, through
/// finishJob(): it records the state, emits finished() and, when a composite
/// adopted the job, hands it to deferred deletion. No job emits finished() on
/// its own.
class VEDURAZER_EXPORT PropagatorJob : public QObject
{
    Q_OBJECT
public:
    enum AbortType {
        Synchronous = 0,
        Asynchronous = 1,
    };
    Q_ENUM(AbortType)

    enum JobState {
        NotYetStarted = 0,
        Running = 1,
        Finished = 2,
    };
    Q_ENUM(JobState)

    enum JobParallelism {
        /// Jobs after this one may start while it runs.
        FullParallelism = 0,
        /// Nothing after this job may start until it has finished.
        WaitForFinished = 1,
    };
    Q_ENUM(JobParallelism)

    explicit PropagatorJob(TamberlyPropagator *propagator);

    virtual JobParallelism parallelism() const { return FullParallelism; }
    /// The job will most likely end within a short time, so the scheduler may
    /// start one more beside it.
    virtual bool isLikelyFinishedQuickly() { return false; }
    /// Bytes of local disk space this job will still write.
    virtual qint64 committedDiskSpace() const { return 0; }

    TamberlyPropagator *propagator() const { return _propagator; }

    PropagatorCompositeJob *associatedComposite() const { return _associatedComposite; }
    /// The composite whose list holds this job; it also owns the job from now on,
    /// so the job is deleted (deferred) when it has finished.
    void setAssociatedComposite(PropagatorCompositeJob *job);

    JobState state() const { return _state; }

    static ErrorCategory errorCategoryFromNetworkError(QNetworkReply::NetworkError error);

public slots:
    /// Asynchronous aborts end with abortFinished(); this base has nothing to stop.
    virtual void abort(TBK::PropagatorJob::AbortType abortType);
    /// Starts this job or one job below it; true when something was started.
    virtual bool scheduleSelfOrChild() = 0;

signals:
    void finished(TBK::SyncFileItem::Status status);
    void abortFinished(TBK::SyncFileItem::Status status = SyncFileItem::NormalError);

protected:
    /// The one way a job ends. A second call is a programming error and is ignored
    /// after an assertion, so that no listener ever hears of one job twice.
    void finishJob(SyncFileItem::Status status);
    void setState(JobState state) { _state = state; }
    /// Only for a composite that is handed new work after it had finished.
    void allowFinishAgain() { _finishedEmitted = false; }

    JobState _state = NotYetStarted;

private:
    TamberlyPropagator *_propagator;
    PropagatorCompositeJob *_associatedComposite = nullptr;
    bool _finishedEmitted = false;
};

} // namespace TBK
