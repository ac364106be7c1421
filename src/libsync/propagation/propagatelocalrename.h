#pragma once

#include "propagation/propagateitemjob.h"

namespace TBK {

/// Renames or moves a local file or folder that was renamed on the server, and
/// moves its journal records along. A restoration moves a local item back to the name
/// the journal and the server still have for it, a move the server could not follow. A
/// conflict moves a file new here to the name the server has for it in another case only.
class VEDURAZER_EXPORT PropagateLocalRename : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalRename(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    void start() override;
    JobParallelism parallelism() const override { return _item->isDirectory() ? WaitForFinished : FullParallelism; }

private:
    bool deleteOldDbRecord(const QString &fileName);
    void moveBack();
    void meetServerCaseTwin();
};

} // namespace TBK
