#!/bin/sh
# The live-order dialog's reconnection and keep-alive benchmark: the time
# from a restarted relay listening again to the dialog's auth request, with
# the dialog in its first back-off step (goal: at most 1.3 s), and the CPU
# time of a connected, idle desktop program with and without pings, scaled
# to 10 minutes (goal: below 1 s with the default ping every 30 s).
#
# Usage: scripts/bench-live-reconnect.sh [ROUNDS [IDLE_SECONDS]]   (default 10 60)
# Environment: BUILD_DIR (default build).
#
# Everything stays on 127.0.0.1, in a throwaway HOME, TEMP and TEMP_PATH.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
./scripts/install-deps.sh
. scripts/lib/build-targets.sh
build_targets "$BUILD_DIR" live_reconnect
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
TALLYSLIP_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen "$BUILD_DIR/bench/live_reconnect" "${1:-10}" "${2:-60}"
