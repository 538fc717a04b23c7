#!/bin/sh
# Installs the dependencies, builds everything and runs every test.
# Usage: scripts/test.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"

./scripts/install-deps.sh
# TALLYSLIP_WERROR=ON (as CI sets it) makes every compiler warning an error.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYSLIP_WERROR="${TALLYSLIP_WERROR:-OFF}"
cmake --build "$BUILD_DIR"
# Each test process runs with its own HOME, TEMP and TEMP_PATH; keep the
# shell's own values out of the way all the same.
TALLYSLIP_LOOPBACK_ONLY=1 ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
