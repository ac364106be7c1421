#pragma once

#include "dodadlib.h"

namespace TBK {

/// Sets the heap's thresholds for a long-running client; called first thing in main().
/// Compiling a long exclude list makes the expression engine allocate and free large
/// blocks many times over; with the allocator's default thresholds each free hands
/// the memory back to the system and the next allocation faults it in again. Blocks
/// up to 4 MiB now come from the heap, and up to 8 MiB of free heap is kept.
DODAD_EXPORT void setUpHeap();

} // namespace TBK
