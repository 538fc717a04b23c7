#include "tallyslip/system/allocator_tuning.hpp"

#include <unistd.h>

#include <cstdlib>  // defines __GLIBC__ with glibc
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tallyslip/system/helper_thread.hpp"

namespace tallyslip {
namespace {

// The heap that a receipt's work grows to on each thread, measured after
// bursts of receipts of the usual length (580 pixels wide, about 1,400 rows):
// canvases, bands, the kept pixels of the receipt and its preview on the
// thread that renders; compressed rows and compressor scratch on the helper.
constexpr std::size_t kRenderingThreadHeap = std::size_t{32} << 20;
constexpr std::size_t kHelperThreadHeap = std::size_t{16} << 20;

}  // namespace

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
    // Blocks up to 32 MB (glibc's largest setting) come from the heap, not
    // from a mapping of their own that freeing unmaps; the heap's free top
    // is trimmed only beyond 64 MB. Fixed values also stop glibc from
    // moving these thresholds as allocation sizes vary.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

void map_heap_ahead(std::size_t bytes) {
    // Blocks well below the mapping threshold come from the thread's heap,
    // which grows for them; freed, they merge into its top, now mapped.
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<void*> blocks;
    blocks.reserve(bytes / kBlock + 1);
    for (std::size_t done = 0; done < bytes; done += kBlock) {
        auto* block = static_cast<volatile char*>(std::malloc(kBlock));
        if (!block) break;  // what is mapped so far still helps
        for (std::size_t at = 0; at < kBlock; at += page) block[at] = 0;
        blocks.push_back(const_cast<char*>(block));
    }
    for (void* block : blocks) std::free(block);
}

void map_receipt_memory_ahead() {
    // The helper's part is handed over first, so that both run at once. On
    // a helper busy for another thread it is taken back and runs here: the
    // helper then warms up with its first receipts, as without this.
    HelperJob helper([] { map_heap_ahead(kHelperThreadHeap); });
    map_heap_ahead(kRenderingThreadHeap);
    helper.wait();
}

}  // namespace tallyslip
