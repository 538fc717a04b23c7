// libFuzzer entry for the query string of the browser's return to the sign-in's callback listener.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_checks.hpp"
#include "fuzz/fuzz_environment.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tallyslip::fuzz::prepare_fuzz_environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tallyslip::fuzz::check_callback_query({data, size});
    return 0;
}
