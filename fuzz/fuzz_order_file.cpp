// libFuzzer entry for order export files: load_order_file's reading of the bytes, then
// order_to_blocks of every order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_checks.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nothing here reads or writes settings, logs or band files; these keep
    // it that way should that change.
    ::setenv("HOME", "/nonexistent-tallyslip-fuzz-home", 1);
    ::setenv("TEMP", "/nonexistent-tallyslip-fuzz-temp", 1);
    ::setenv("TEMP_PATH", "/nonexistent-tallyslip-fuzz-temp", 1);
    ::setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tallyslip::fuzz::check_order_file({data, size});
    return 0;
}
