#pragma once

#include <cstddef>

namespace tallyslip {

// Asks the C library's allocator to keep memory that the program frees for
// its next allocations instead of handing it back to the system at once.
// Every receipt allocates and frees canvases and bands of a few megabytes;
// memory handed back must be faulted in again page by page, which made one
// receipt in fifty several times slower than the rest. The memory kept is
// bounded by what the program once used. Without glibc this does nothing.
void keep_freed_memory_for_reuse();

// Faults in `bytes` of the calling thread's heap and hands them back to the
// allocator, which keeps them once keep_freed_memory_for_reuse() has run.
// Later allocations of the thread then find that memory already mapped.
void map_heap_ahead(std::size_t bytes);

// map_heap_ahead() for the calling thread and the helper thread, by what
// rendering, previewing and printing receipts come to use on each. For a
// thread that is about to handle orders as they come: without it, each of
// the first receipts faults in megabytes of fresh heap page by page (in a
// virtual machine 5-15 µs a page, tens of milliseconds a receipt), while an
// order waits.
void map_receipt_memory_ahead();

}  // namespace tallyslip
