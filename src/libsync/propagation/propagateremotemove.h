#pragma once

#include "propagation/propagateitemjob.h"

#include <QPointer>

namespace TBK {

class MoveJob;
class SyncJournalDb;

/// Renames or moves a file or folder on the server after the user did it
/// locally, then moves its journal record along.
class VEDURAZER_EXPORT PropagateRemoteMove : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteMove(TamberlyPropagator *propagator, const SyncFileItemPtr &item);

    void start() override;
    void abort(TBK::PropagatorJob::AbortType abortType) override;
    JobParallelism parallelism() const override { return _item->isDirectory() ? WaitForFinished : FullParallelism; }

    /// Rewrites the selective-sync entries below a moved folder.
    static bool adjustSelectiveSync(SyncJournalDb *journal, const QString &from, const QString &to);

private slots:
    void slotMoveJobFinished();
    void finalize();

private:
    QPointer<MoveJob> _job;
};

} // namespace TBK
