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

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target cli

SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/tallyslip-startup.XXXXXX")"
trap 'rm -rf "$SCRATCH"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$SCRATCH/home/.config" "$SCRATCH/temp" "$SCRATCH/temp_path"
cat >"$SCRATCH/home/.config/tallyslip.ini" <<INI
[printer]
vendor_id = 0x1fc9
product_id = 0x2016
network_ip = 127.0.0.1

[general]
log_file = $SCRATCH/temp/tallyslip.log

[websocket]
url = wss://127.0.0.1:9/dev
INI
cat >"$SCRATCH/hello.cpp" <<'CPP'
#include <iostream>
int main(int, char** argv) { std::cout << argv[0] << " v1.0.5-rc2\n"; return 0; }
CPP
c++ -O2 -o "$SCRATCH/hello" "$SCRATCH/hello.cpp"
export HOME="$SCRATCH/home" TEMP="$SCRATCH/temp" TEMP_PATH="$SCRATCH/temp_path"
CLI="$BUILD_DIR/cli/cli"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
if command -v hyperfine >/dev/null 2>&1; then
    hyperfine -N --warmup 20 --runs "$RUNS" --export-json "$SCRATCH/startup.json" \
        "$SCRATCH/hello" "$CLI --version" >/dev/null
    python3 - "$SCRATCH/startup.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
hello, cli = r[0]["mean"] * 1000, r[1]["mean"] * 1000
print(f"hello-world {hello:.2f} ms   cli --version {cli:.2f} ms   ratio {cli / hello:.2f}")
PY
else
    now_ns() { date +%s%N; }
    hello_ns=0
    cli_ns=0
    i=0
    # Blocks of ten runs each, taking turns.
    while [ "$i" -lt "$RUNS" ]; do
        start=$(now_ns)
        for _ in 1 2 3 4 5 6 7 8 9 10; do "$SCRATCH/hello" >/dev/null; done
        mid=$(now_ns)
        for _ in 1 2 3 4 5 6 7 8 9 10; do "$CLI" --version >/dev/null; done
        end=$(now_ns)
        hello_ns=$((hello_ns + mid - start))
        cli_ns=$((cli_ns + end - mid))
        i=$((i + 10))
    done
    awk -v h="$hello_ns" -v c="$cli_ns" -v n="$i" 'BEGIN {
        printf "hello-world %.2f ms   cli --version %.2f ms   ratio %.2f\n", h / n / 1e6, c / n / 1e6, c / h }'
fi
