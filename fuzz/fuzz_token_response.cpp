// libFuzzer entry for the identity provider's token response and its ID token, as the sign-in reads them.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_checks.hpp"
#include "fuzz/fuzz_environment.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tallyslip::fuzz::prepare_fuzz_environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tallyslip::fuzz::check_token_response({data, size});
    return 0;
}
