#pragma once

#include "propagation/propagateitemjob.h"

namespace TBK {

/// Ends an item that discovery chose to leave alone (ignored or in error).
class VEDURAZER_EXPORT PropagateIgnoreJob : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateIgnoreJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    { }
    void start() override;
};

} // namespace TBK
