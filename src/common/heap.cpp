/*
 * Raises two glibc allocator thresholds; without glibc it does nothing.
 */
#include "heap.h"

#include <malloc.h>

void TBK::setUpHeap()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
}
