#pragma once

#include "vedurazerlib.h"

#include <QtGlobal>

namespace TBK {

/// Downloads that would leave less free space than this (bytes) are skipped:
/// TAMBERLY_FREE_SPACE_BYTES, else 250,000,000.
VEDURAZER_EXPORT qint64 freeSpaceLimit();
/// Below this (bytes) no run starts and propagation stops: TAMBERLY_CRITICAL_FREE_SPACE_BYTES,
/// else 50,000,000; never above freeSpaceLimit() and never below 0.
VEDURAZER_EXPORT qint64 criticalFreeSpaceLimit();

} // namespace TBK
