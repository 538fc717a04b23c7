// libFuzzer entry for order export files: load_order_file's reading of the bytes, then
// order_to_blocks of every order.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_checks.hpp"
#include "fuzz/fuzz_environment.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tallyslip::fuzz::prepare_fuzz_environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tallyslip::fuzz::check_order_file({data, size});
    return 0;
}
