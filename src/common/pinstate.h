#pragma once

#include "dodadlib.h"

#include <QObject>

namespace TBK {
Q_NAMESPACE_EXPORT(DODAD_EXPORT)

/// Whether an item is kept on disk, kept online only, or follows its parent.
enum class PinState {
    Inherited = 0,
    AlwaysLocal = 1,
    OnlineOnly = 2,
    Unspecified = 3,
    Excluded = 4,
};
Q_ENUM_NS(PinState)

/// How much of a folder's content is present on disk.
enum class VfsItemAvailability {
    AlwaysLocal = 0,
    AllHydrated = 1,
    Mixed = 2,
    AllDehydrated = 3,
    OnlineOnly = 4,
};
Q_ENUM_NS(VfsItemAvailability)

} // namespace TBK
