#pragma once

#include "propagation/propagatedirectory.h"

namespace TBK {

/// The sync root: its contents, then the hand-over of kept-back small uploads to
/// one bulk upload, then the deferred directory removals, after everything else.
class VEDURAZER_EXPORT PropagateRootDirectory : public PropagateDirectory
{
    Q_OBJECT
public:
    explicit PropagateRootDirectory(TamberlyPropagator *propagator);
    ~PropagateRootDirectory() override;

    JobParallelism parallelism() const override { return WaitForFinished; }
    qint64 committedDiskSpace() const override;
    bool scheduleSelfOrChild() override;

    PropagatorCompositeJob *dirDeletionJobs() const { return _dirDeletionJobs.get(); }

public slots:
    void abort(TBK::PropagatorJob::AbortType abortType) override;
    void appendDirDeletionJob(TBK::PropagatorJob *job);

protected slots:
    void slotSubJobsFinished(TBK::SyncFileItem::Status status) override;

private slots:
    void slotDirDeletionJobsFinished(TBK::SyncFileItem::Status status);

private:
    bool scheduleDelayedJobs();

    std::unique_ptr<PropagatorCompositeJob> _dirDeletionJobs;
    SyncFileItem::Status _contentsErrorStatus = SyncFileItem::NoStatus;
};

} // namespace TBK
