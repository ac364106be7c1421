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
    /// A folder the server listed as end-to-end encrypted gets a journal record saying so
    /// before anything in it is propagated: the jobs below take their encryption from the
    /// parent's record, and a folder the journal did not know yet (a first sync, a local
    /// folder of the same name) would otherwise have its contents sent in the clear.
    /// False when the record could not be written.
    bool recordEncryptedFolderBeforeContents();

    bool _contentsStarted = false;
};

} // namespace TBK
