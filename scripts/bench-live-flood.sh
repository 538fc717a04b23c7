#!/bin/sh
# A flood of relay messages at the live-order dialog (a message every
# millisecond, every tenth of them 100 KB): the log's size every 10 s and the
# event loop's longest stall.
# Usage: scripts/bench-live-flood.sh [SECONDS]   (default 60)
# Environment: BUILD_DIR (default build). Everything stays on 127.0.0.1, in
# a throwaway HOME, TEMP and TEMP_PATH.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
./scripts/install-deps.sh
. scripts/lib/build-targets.sh
build_targets "$BUILD_DIR" live_flood virtual-printer
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
TALLYSLIP_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen "$BUILD_DIR/bench/live_flood" "${1:-60}"
