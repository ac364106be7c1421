#pragma once

#include "propagation/propagatorcompositejob.h"

#include <memory>

namespace TBK {

class PropagateItemJob;

/// A directory of the tree: its own job (create, move or remove it) first, then
/// the jobs of its contents; its journal record and local attributes are written
/// once all contents are done.
class VEDURAZER_EXPORT PropagateDirectory : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateDirectory(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDirectory() override;

    void appendJob(PropagatorJob *job) { _subJobs->appendJob(job); }
    void appendTask(const SyncFileItemPtr &item) { _subJobs->appendTask(item); }
    void increaseAffectedCount();

    JobParallelism parallelism() const override;
    qint64 committedDiskSpace() const override { return _subJobs->committedDiskSpace(); }
    bool scheduleSelfOrChild() override;

    SyncFileItemPtr item() const { return _item; }
    PropagateItemJob *firstJob() const { return _firstJob; }
    PropagatorCompositeJob *subJobs() const { return _subJobs.get(); }

public slots:
    void abort(TBK::PropagatorJob::AbortType abortType) override;

protected slots:
    virtual void slotSubJobsFinished(TBK::SyncFileItem::Status status);

private slots:
    void slotFirstJobFinished(TBK::SyncFileItem::Status status);

protected:
    SyncFileItemPtr _item;
    /// The directory's own job; it deletes itself (later) once it has finished.
    PropagateItemJob *_firstJob = nullptr;
    std::unique_ptr<PropagatorCompositeJob> _subJobs;

private:
    void applyFolderPermissions();
};

} // namespace TBK
