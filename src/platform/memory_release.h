// Giving freed memory back to the system.
//
// A start's body (up to 1 MiB) is freed once its parameters are decoded,
// and many may be read at once. glibc's allocator raises its threshold for
// serving large blocks from mmap each time such a block is freed, after
// which large blocks come from its heaps, whose freed space it keeps: the
// service would stay as large as its largest burst of bodies.
// release_large_blocks_when_freed fixes the threshold, so that every large
// block is its own mapping, returned to the system when freed. Windows
// already serves large blocks (over 512 KiB) from mappings of their own:
// nothing to do there. Call once, at start-up, before other threads run.
//
// release_freed_memory gives back what the allocator keeps of memory that
// was freed: after a flood of connections ends, the frames, buffers and
// records of thousands of them lie free in the heaps of the threads that
// served them (glibc keeps an arena per thread, and returns only the top of
// each heap by itself), and the service would stay at its flood's size.
// It walks the free lists once (about a millisecond for a flood's worth):
// call it after a burst, not for each connection. Windows: the process
// heap is compacted and its free space decommitted.
#pragma once

namespace platform {

void release_large_blocks_when_freed();
void release_freed_memory();

}  // namespace platform
