// libFuzzer entry for a message from the order relay, as the live dialog reads it.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_checks.hpp"
#include "fuzz/fuzz_environment.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tallyslip::fuzz::prepare_fuzz_environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tallyslip::fuzz::check_relay_message({data, size});
    return 0;
}
