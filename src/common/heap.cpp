#include "common/heap.hpp"

#include <malloc.h>

namespace varnix::heap {

void KeepFreed() {
  // Per-thread arenas unmap a heap as soon as it empties, and allocations
  // above the (adaptive) threshold are mapped and unmapped each time.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

void Trim() { ::malloc_trim(0); }

}  // namespace varnix::heap
