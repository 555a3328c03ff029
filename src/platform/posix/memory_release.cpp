#include "platform/memory_release.h"

#include <malloc.h>

namespace platform {

void release_large_blocks_when_freed() {
  // Blocks of 128 KiB and more get mappings of their own (glibc's initial
  // threshold, now fixed); freed space at the top of a heap is given back
  // beyond 1 MiB.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void release_freed_memory() {
  // Every arena, and whole free pages inside the heaps as well as at their
  // tops.
  ::malloc_trim(0);
}

}  // namespace platform
