#include "propagation/abstractpropagator.h"

namespace TBK {

namespace {
PropagatorFactory &defaultFactoryStore()
{
    // Made on first use: the propagation code installs itself while the library loads.
    static PropagatorFactory factory;
    return factory;
}
} // namespace

AbstractPropagator::~AbstractPropagator() = default;

void AbstractPropagator::setDefaultFactory(PropagatorFactory factory)
{
    defaultFactoryStore() = std::move(factory);
}

PropagatorFactory AbstractPropagator::defaultFactory()
{
    return defaultFactoryStore();
}

} // namespace TBK
