#include "tallyslip/allocator_tuning.hpp"

#include <cstdlib>  // defines __GLIBC__ with glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tallyslip {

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

}  // namespace tallyslip
