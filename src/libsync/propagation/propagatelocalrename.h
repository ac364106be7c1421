#pragma once

#include "propagation/propagateitemjob.h"

namespace TBK {

/// Renames or moves a local file or folder that was renamed on the server, and
/// moves its journal records along.
class VEDURAZER_EXPORT PropagateLocalRename : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalRename(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    void start() override;
    JobParallelism parallelism() const override { return _item->isDirectory() ? WaitForFinished : FullParallelism; }

private:
    bool deleteOldDbRecord(const QString &fileName);
};

} // namespace TBK
