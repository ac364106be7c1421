/*
 * Ends a run without carrying out its items: start() and abort() each queue a call to
 * finishOnce(), and the first one delivered decides the status.
 */
#include "engine/discoveryonlypropagator.h"

#include <QLoggingCategory>
#include <QMetaObject>

namespace TBK {

Q_LOGGING_CATEGORY(lcDiscoveryOnlyPropagator, "pellaris.sync.propagator", QtInfoMsg)

DiscoveryOnlyPropagator::DiscoveryOnlyPropagator(const PropagatorParams &params)
    : _localPath(params.localPath)
{ }

void DiscoveryOnlyPropagator::start(SyncFileItemVector &&items)
{
    _items = std::move(items);
    if (!_items.isEmpty()) {
        qCWarning(lcDiscoveryOnlyPropagator)
            << "No propagator is available: the" << _items.size() << "items of this run are not carried out";
    }
    const auto status = _items.isEmpty() ? SyncFileItem::Success : SyncFileItem::NormalError;
    // Queued, so that start() returns before finished() goes out.
    QMetaObject::invokeMethod(
        this, [this, status] { finishOnce(status); }, Qt::QueuedConnection);
}

void DiscoveryOnlyPropagator::abort()
{
    QMetaObject::invokeMethod(
        this, [this] { finishOnce(SyncFileItem::NormalError); }, Qt::QueuedConnection);
}

void DiscoveryOnlyPropagator::finishOnce(SyncFileItem::Status status)
{
    // _finished is not reset: when abort() follows start() before the event loop runs, two calls
    // are queued and the second returns here.
    if (_finished)
        return;
    _finished = true;
    emit finished(status);
}

} // namespace TBK
