#pragma once

namespace tallyslip::cli {

// The whole program: starts the core library, reads the command line, runs
// one batch. Returns the exit status: 0 done (printing failures included),
// 2 wrong command line, 1 any other failure. Never throws.
int run_cli(int argc, char** argv);

}  // namespace tallyslip::cli
