/*
 * Raises glibc's mmap and trim thresholds so freed media buffers stay in the heap.
 */
#include "runtime/ProcessSetup.hpp"

#include <malloc.h>

namespace kalvora::runtime {

void tuneAllocatorForMedia() {
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

}  // namespace kalvora::runtime
