#!/bin/sh
# The live-order benchmark: a relay on loopback pushes COUNT orders as fast
# as it can to the desktop program's live-order dialog, which renders,
# previews and prints each to the virtual printer. Reports orders per second,
# the time from a message's arrival to the first raster byte at the printer
# (median and 99th percentile beyond the previous order's end, and with the
# burst's queueing included), and the longest stall of the event loop.
#
# Usage: scripts/bench-live-orders.sh [COUNT [SEED [equal|throttle=N]]]   (default 1000 1)
# The virtual printer runs at the lowest CPU priority, as a printer is a
# machine of its own; "equal" runs it like everything else; "throttle=N" has
# it take N bytes a second, as a real printer does (250 mm/s is about 144000).
# Environment: BUILD_DIR (default build).
#
# Everything stays on 127.0.0.1, in a throwaway HOME, TEMP and TEMP_PATH.
# Timings are only as good as the machine is quiet: the load average is
# printed with them.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
./scripts/install-deps.sh
. scripts/lib/build-targets.sh
build_targets "$BUILD_DIR" live_orders_burst virtual-printer
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
TALLYSLIP_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen "$BUILD_DIR/bench/live_orders_burst" "${1:-1000}" "${2:-1}" ${3:+"$3"}
