#!/bin/sh
# Start-up of `cli --version` next to a C++ hello-world built here with the
# same compiler: both run side by side, alternately, so that the load of a
# shared machine falls on both alike. Reports the mean time of each and the
# ratio cli / hello-world.
#
# Usage: scripts/bench-startup.sh [RUNS]            (default 300)
# Environment: BUILD_DIR (default build).
#
# `cli` starts as it always does (Settings file, log, batch save folder), in
# a throwaway HOME, TEMP and TEMP_PATH whose Settings file points the printer
# at 127.0.0.1. Uses hyperfine when it is installed, a shell loop otherwise.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
RUNS="${1:-300}"
case "$RUNS" in ''|*[!0-9]*|0) echo "bench-startup: RUNS must be a positive whole number" >&2; exit 2 ;; esac

. scripts/lib/build-targets.sh
build_targets "$BUILD_DIR" cli

. scripts/lib/throwaway-home.sh
throwaway_home startup 127.0.0.1
cat >"$SCRATCH/hello.cpp" <<'CPP'
#include <iostream>
int main(int, char** argv) { std::cout << argv[0] << " v1.0.5-rc2\n"; return 0; }
CPP
c++ -O2 -o "$SCRATCH/hello" "$SCRATCH/hello.cpp"
export HOME="$SCRATCH/home" TEMP="$SCRATCH/temp" TEMP_PATH="$SCRATCH/temp_path"
CLI="$BUILD_DIR/cli/cli"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
side_by_side "$RUNS" 10 hello-world "$SCRATCH/hello" "cli --version" "$CLI --version"
