#pragma once

#include "vedurazerlib.h"

#include "propagation/abstractpropagator.h"

namespace TBK {

/// Stand-in used while no real propagator is plugged in: carries nothing out. A run with
/// nothing to do ends in Success; a run with items ends in NormalError (nothing was
/// done), so a caller never mistakes a discovery-only run for a completed sync. It ends
/// through a queued finished(), like a real propagator.
class VEDURAZER_EXPORT DiscoveryOnlyPropagator : public AbstractPropagator
{
    Q_OBJECT
public:
    explicit DiscoveryOnlyPropagator(const PropagatorParams &params);

    void start(SyncFileItemVector &&items) override;
    void abort() override;
    void setSyncOptions(const SyncOptions &) override { }
    void setNetworkLimits(int, int) override { }
    bool anotherSyncNeeded() const override { return false; }
    QString fullLocalPath(const QString &relativePath) const override { return _localPath + relativePath; }

    /// The items the last start() received.
    const SyncFileItemVector &items() const { return _items; }

private:
    void finishOnce(SyncFileItem::Status status);

    QString _localPath;
    SyncFileItemVector _items;
    bool _finished = false;
};

} // namespace TBK
