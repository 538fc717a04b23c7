#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (leak checking included) and runs every test. Any report fails the test in
# which it happens: undefined behaviour aborts, as a memory fault does.
# Usage: scripts/test-sanitize.sh [build-dir]   (default build-asan)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build-asan}"

./scripts/install-deps.sh
# The benchmarks are never run here, so they are not built.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALLYSLIP_SANITIZE=ON -DTALLYSLIP_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR"

# Child processes that the tests start (cli, the virtual printer) are built
# the same way and inherit these.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
LSAN_OPTIONS="suppressions=$(pwd)/scripts/lib/lsan-suppressions.txt"
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
