#pragma once

#include "propagation/propagateitemjob.h"

namespace TBK {

/// Creates a local folder that is new on the server.
class VEDURAZER_EXPORT PropagateLocalMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalMkdir(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    void start() override;

    /// A plain file standing where the folder goes is deleted first.
    void setReplaceExistingFile(bool enabled) { _replaceExistingFile = enabled; }

private:
    void startLocalMkdir();

    bool _replaceExistingFile = false;
};

} // namespace TBK
