#include "platform/memory_release.h"

#include <windows.h>

namespace platform {

// The process heap serves blocks over 512 KiB from mappings of their own,
// which it releases when they are freed.
void release_large_blocks_when_freed() {}

void release_freed_memory() {
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace platform
