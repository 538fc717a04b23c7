#!/bin/sh
# The main job, end to end: installs what the command-line program and the
# virtual printer need (no Qt, no browser, no test tools), builds those two,
# starts the virtual printer on a free loopback port, prints the bundled
# sample export to it with `cli`, and says where the paper pages and the
# receipt images are.
#
# Nothing here touches your own settings or any real printer: `cli` runs with
# HOME, TEMP and TEMP_PATH in a throwaway folder whose Settings file points
# network_ip at the virtual printer on 127.0.0.1.
#
# Usage: scripts/demo.sh [export-file]   (default: the bundled sample)
# Environment: BUILD_DIR (default build-demo), DEMO_OUT (default $BUILD_DIR/demo).
# The build folder is the demo's own: it is configured without the desktop
# program, the tests and the benchmarks, and CMake would keep those choices
# for a later scripts/test.sh in the same folder.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build-demo}"
EXPORT_FILE="${1:-$ROOT/tests/data/sample/sample.vendora}"

./scripts/install-deps.sh demo
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALLYSLIP_BUILD_GUI=OFF -DTALLYSLIP_BUILD_TESTS=OFF -DTALLYSLIP_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target cli virtual-printer

case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
DEMO_OUT="${DEMO_OUT:-$BUILD_DIR/demo}"
exec ./scripts/print-to-virtual-printer.sh "$BUILD_DIR/tools/virtual-printer" "$BUILD_DIR/cli/cli" "$EXPORT_FILE" \
    "$DEMO_OUT/paper" "$DEMO_OUT/receipts"
