#pragma once

// The process environment every fuzzer starts in (called from its
// LLVMFuzzerInitialize): no Settings file, log or home folder of the user's
// is ever read or written, times are UTC, and TEMP_PATH is a folder of the
// fuzzer's own. The core names an order's band files inside its working
// folder, which it makes under TEMP_PATH on first use, so TEMP_PATH must
// exist; the folder is made here and removed with everything in it when the
// fuzzer exits. It lies under TMPDIR (scripts/fuzz.sh points that into the
// build folder, where a crashed run's folder is cleared with the build).

namespace tallyslip::fuzz {

void prepare_fuzz_environment();

}  // namespace tallyslip::fuzz
