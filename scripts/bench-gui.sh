#!/bin/sh
# The desktop program's two figures, each measured side by side in one run:
#
# 1. Start-up: `gui`'s own start-up (core, logger, command line, main
#    window) until its window is shown, then quit (bench/gui_probe), against
#    a Qt Widgets hello-world started the same way (bench/qt_hello); both
#    run alternately so that the load of a shared machine falls on both.
#    Reports the mean time of each and the ratio gui / hello-world.
# 2. Opening the export of COUNT orders that bench/gen_orders writes and
#    previewing its first receipt, against parsing the same file plus
#    rendering that receipt, taking turns in one process: medians and ratio.
#
# Usage: scripts/bench-gui.sh [RUNS] [COUNT]     (defaults 100 and 10000)
# Environment: BUILD_DIR (default build), SEED (default 1),
#              PLATFORM=offscreen (default) or xcb (under xvfb-run).
#
# Everything runs in a throwaway HOME, TEMP and TEMP_PATH whose Settings
# file keeps the printer and the relay on loopback.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
RUNS="${1:-100}"
COUNT="${2:-10000}"
SEED="${SEED:-1}"
PLATFORM="${PLATFORM:-offscreen}"
for n in "$RUNS" "$COUNT"; do
    case "$n" in ''|*[!0-9]*|0) echo "bench-gui: RUNS and COUNT must be positive whole numbers" >&2; exit 2 ;; esac
done
case "$PLATFORM" in offscreen|xcb) ;; *) echo "bench-gui: PLATFORM is offscreen or xcb" >&2; exit 2 ;; esac

if [ "$PLATFORM" = xcb ] && [ -z "${BENCH_GUI_IN_XVFB:-}" ]; then
    BENCH_GUI_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1200x24" "$0" "$@"
fi

. scripts/lib/build-targets.sh
build_targets "$BUILD_DIR" gui_probe qt_hello gen_orders >/dev/null

. scripts/lib/throwaway-home.sh
throwaway_home bench-gui 127.0.0.1:9
export HOME="$SCRATCH/home" TEMP="$SCRATCH/temp" TEMP_PATH="$SCRATCH/temp_path" QT_QPA_PLATFORM="$PLATFORM"
export XDG_RUNTIME_DIR="$SCRATCH/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
PROBE="$BUILD_DIR/bench/gui_probe"
HELLO="$BUILD_DIR/bench/qt_hello"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; platform $PLATFORM"
# Warm the caches of both before timing.
for _ in 1 2 3; do "$PROBE" >/dev/null 2>&1; "$HELLO" >/dev/null 2>&1; done
printf "start-up: "
side_by_side "$RUNS" 5 hello-world "$HELLO" gui "$PROBE"

"$BUILD_DIR/bench/gen_orders" "$COUNT" "$SEED" >"$SCRATCH/orders.vendora"
echo "export: $COUNT orders, $(wc -c <"$SCRATCH/orders.vendora") bytes"
"$PROBE" --open "$SCRATCH/orders.vendora" 15 2>/dev/null
