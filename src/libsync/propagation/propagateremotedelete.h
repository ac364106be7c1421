#pragma once

#include "propagation/propagateitemjob.h"

#include <QPointer>

namespace TBK {

class DeleteJob;
class BasePropagateRemoteDeleteEncrypted;

/// Removes a file or folder from the server that was deleted locally, then
/// forgets it in the journal.
class VEDURAZER_EXPORT PropagateRemoteDelete : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteDelete(TamberlyPropagator *propagator, const SyncFileItemPtr &item);

    void start() override;
    void createDeleteJob(const QString &filename);
    void abort(TBK::PropagatorJob::AbortType abortType) override;
    bool isLikelyFinishedQuickly() override { return !_item->isDirectory(); }

private slots:
    void slotDeleteJobFinished();

private:
    QPointer<DeleteJob> _job;
    QPointer<BasePropagateRemoteDeleteEncrypted> _deleteEncryptedHelper;
};

} // namespace TBK
