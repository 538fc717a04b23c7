#pragma once

namespace tallyslip {

// Asks the C library's allocator to keep memory that the program frees for
// its next allocations instead of handing it back to the system at once.
// Every receipt allocates and frees canvases and bands of a few megabytes;
// memory handed back must be faulted in again page by page, which made one
// receipt in fifty several times slower than the rest. The memory kept is
// bounded by what the program once used. Without glibc this does nothing.
void keep_freed_memory_for_reuse();

}  // namespace tallyslip
