/*
 * Hands the process's arguments to run_cli and returns its status.
 */
#include "cli/cli_app.hpp"

int main(int argc, char** argv) { return tallyslip::cli::run_cli(argc, argv); }
