#pragma once

#include "propagation/propagatorjob.h"

#include <QVector>

namespace TBK {

/// An ordered list of jobs and of items whose job is created only when due. It
/// runs them by the parallelism rules and reports the last error of its
/// sub-jobs when all of them have finished.
class VEDURAZER_EXPORT PropagatorCompositeJob : public PropagatorJob
{
    Q_OBJECT
public:
    explicit PropagatorCompositeJob(TamberlyPropagator *propagator);
    ~PropagatorCompositeJob() override;

    void appendJob(PropagatorJob *job);
    void appendTask(const SyncFileItemPtr &item) { _pendingTasks.append(item); }

    JobParallelism parallelism() const override;
    qint64 committedDiskSpace() const override;
    bool scheduleSelfOrChild() override;

    /// The root sets its contents running again after appending the bulk upload.
    void restart()
    {
        _state = Running;
        allowFinishAgain();
    }

    bool anyCaseClashChild() const { return _anyCaseClashChild; }
    bool anyInvalidCharChild() const { return _anyInvalidCharChild; }
    const QVector<PropagatorJob *> &pendingJobs() const { return _pendingJobs; }
    const QVector<PropagatorJob *> &runningJobs() const { return _runningJobs; }
    SyncFileItem::Status errorStatus() const { return _errorStatus; }

public slots:
    void abort(TBK::PropagatorJob::AbortType abortType) override;

private slots:
    void slotSubJobAbortFinished();
    bool possiblyRunNextJob(TBK::PropagatorJob *next);
    void slotSubJobFinished(TBK::SyncFileItem::Status status);
    void finalize();

private:
    QVector<PropagatorJob *> _pendingJobs;
    SyncFileItemVector _pendingTasks;
    QVector<PropagatorJob *> _runningJobs;
    SyncFileItem::Status _errorStatus = SyncFileItem::NoStatus;
    int _pendingAborts = 0;
    bool _anyCaseClashChild = false;
    bool _anyInvalidCharChild = false;
};

} // namespace TBK
