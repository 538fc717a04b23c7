#!/bin/sh
# The Orders window against a busy shop's queue: COUNT orders over the last
# 7 days (default 50000). Reports the event loop's longest stall (a 1 ms
# timer's longest gap), median of ROUNDS (default 5), while the window
# opens, while one new order comes in, while one order changes state, and
# while it closes (bench/orders_window_stall).
#
# Usage: scripts/bench-orders-window.sh [COUNT [ROUNDS]]
# Environment: BUILD_DIR (default build); OLD_BUILD_DIR, a build of an
# earlier version whose orders_window_stall is run the same way after this
# one, for comparison (its sources must have the program: copy
# bench/orders_window_stall.cpp and its lines of bench/CMakeLists.txt there);
# BUILD_LOCK (default /tmp/tallyslip-build.lock), taken while building, so
# that builds started side by side take turns.
#
# Each run has a throwaway HOME, TEMP and TEMP_PATH of its own, with the
# printer at a closed loopback port; nothing is printed. Timings are only as
# good as the machine is quiet: the load average is printed with them.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
COUNT="${1:-50000}"
ROUNDS="${2:-5}"
for n in "$COUNT" "$ROUNDS"; do
    case "$n" in ''|*[!0-9]*|0) echo "bench-orders-window: COUNT and ROUNDS must be positive whole numbers" >&2; exit 2 ;; esac
done

. scripts/lib/build-targets.sh
(
    flock 9
    build_targets "$BUILD_DIR" orders_window_stall >/dev/null
    if [ -n "${OLD_BUILD_DIR:-}" ]; then
        nice cmake --build "$OLD_BUILD_DIR" --target orders_window_stall >/dev/null
    fi
) 9>"${BUILD_LOCK:-/tmp/tallyslip-build.lock}"

. scripts/lib/throwaway-home.sh
throwaway_home bench-orders-window 127.0.0.1:9
export HOME="$SCRATCH/home" TEMP="$SCRATCH/temp" TEMP_PATH="$SCRATCH/temp_path" QT_QPA_PLATFORM=offscreen
export TALLYSLIP_LOOPBACK_ONLY=1 XDG_RUNTIME_DIR="$SCRATCH/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# run LABEL BUILD: the program of BUILD on a queue of its own.
run() {
    rm -rf "$HOME/.local/state" "$TEMP"/* "$TEMP_PATH"/*
    echo "== $1 ($(cut -d' ' -f1-3 /proc/loadavg) load; $(nproc) cores)"
    "$2/bench/orders_window_stall" "$COUNT" "$ROUNDS"
}
run "this version" "$BUILD_DIR"
if [ -n "${OLD_BUILD_DIR:-}" ]; then
    run "the earlier version in $OLD_BUILD_DIR" "$OLD_BUILD_DIR"
fi
