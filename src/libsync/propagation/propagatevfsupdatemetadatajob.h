#pragma once

#include "propagation/propagateitemjob.h"

namespace TBK {

/// Marks a placeholder as in sync with the server.
class VEDURAZER_EXPORT PropagateVfsUpdateMetadataJob : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateVfsUpdateMetadataJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    { }
    void start() override;
};

} // namespace TBK
