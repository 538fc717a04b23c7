#!/bin/sh
# The batch benchmark: `cli --image-only` on generated exports of 1,000 and
# 10,000 orders. For each it reports receipts per second, the peak memory
# (maximum resident set size from /usr/bin/time -v), and the floor: the time
# that encoding the same final receipt PNGs alone takes with the same PNG
# writer (bench/png_floor.cpp), with the ratio pipeline / floor.
#
# Usage: scripts/bench-batch.sh [COUNT...]          (default: 1000 10000)
# Environment: BUILD_DIR (default build), OUT_DIR (default $BUILD_DIR/bench-batch),
#              SEED (default 1), FLOOR=0 to skip the floor, EMOJI=1 for
#              exports whose every order memo ends in emoji (the fallback
#              fonts and shaping at work).
#
# `cli` runs with HOME, TEMP and TEMP_PATH in a throwaway folder, and with a
# do-nothing `xdg-open`/`open` first on PATH, so that the folder it opens at
# the end of an image-only batch opens nothing. Timings are only as good as
# the machine is quiet: the load average at the start is printed with them.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
OUT_DIR="${OUT_DIR:-$BUILD_DIR/bench-batch}"
SEED="${SEED:-1}"
FLOOR="${FLOOR:-1}"
EMOJI="${EMOJI:-0}"
COUNTS="${*:-1000 10000}"
for n in $COUNTS; do
    case "$n" in ''|*[!0-9]*|0) echo "bench-batch: COUNT must be a positive whole number, not '$n'" >&2; exit 2 ;; esac
done

./scripts/install-deps.sh
if [ ! -x /usr/bin/time ]; then
    SUDO=""
    [ "$(id -u)" != 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends time
fi
. scripts/lib/build-targets.sh
build_targets "$BUILD_DIR" cli gen_orders png_floor

mkdir -p "$OUT_DIR"
. scripts/lib/throwaway-home.sh
throwaway_home bench 127.0.0.1
mkdir -p "$SCRATCH/bin"
for opener in xdg-open open; do
    printf '#!/bin/sh\nexit 0\n' >"$SCRATCH/bin/$opener"
    chmod +x "$SCRATCH/bin/$opener"
done

now_ns() { date +%s%N; }
# seconds with three decimals from a difference of nanoseconds
secs() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
RESULTS="$OUT_DIR/results.txt"
printf '%-8s %10s %12s %10s %10s %16s\n' orders seconds receipts/s peak_MB floor_s pipeline/floor | tee "$RESULTS"
status=0
for n in $COUNTS; do
    if [ "$EMOJI" != 0 ]; then
        export_file="$OUT_DIR/orders-$n-seed$SEED-emoji.vendora"
        [ -s "$export_file" ] || "$BUILD_DIR/bench/gen_orders" "$n" "$SEED" emoji >"$export_file"
    else
        export_file="$OUT_DIR/orders-$n-seed$SEED.vendora"
        [ -s "$export_file" ] || "$BUILD_DIR/bench/gen_orders" "$n" "$SEED" >"$export_file"
    fi
    save_to="$OUT_DIR/receipts-$n"
    rm -rf "$save_to" "$SCRATCH/temp_path"/*
    mkdir -p "$save_to"

    start=$(now_ns)
    rc=0
    env HOME="$SCRATCH/home" TEMP="$SCRATCH/temp" TEMP_PATH="$SCRATCH/temp_path" PATH="$SCRATCH/bin:$PATH" \
        /usr/bin/time -v -o "$OUT_DIR/time-$n.txt" \
        "$BUILD_DIR/cli/cli" --image-only --save-to "$save_to" "$export_file" >"$OUT_DIR/cli-$n.log" 2>&1 || rc=$?
    end=$(now_ns)
    if [ "$rc" -ne 0 ]; then
        echo "bench-batch: cli ended with status $rc on $n orders; see $OUT_DIR/cli-$n.log" >&2
        status=1
        continue
    fi
    made=$(find "$save_to" -maxdepth 1 -name '*.png' | wc -l)
    if [ "$made" -ne "$n" ]; then
        echo "bench-batch: $made receipts written for $n orders" >&2
        status=1
        continue
    fi
    elapsed=$(secs $((end - start)))
    peak_kb=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): *//p' "$OUT_DIR/time-$n.txt")
    peak_mb=$(awk -v kb="$peak_kb" 'BEGIN { printf "%.1f", kb / 1024 }')
    rate=$(awk -v n="$n" -v s="$elapsed" 'BEGIN { printf "%.1f", n / s }')

    floor="-"
    ratio="-"
    if [ "$FLOOR" != 0 ]; then
        "$BUILD_DIR/bench/png_floor" "$save_to" --out "$SCRATCH" >"$OUT_DIR/floor-$n.txt"
        floor=$(sed -n 's/^floor_seconds //p' "$OUT_DIR/floor-$n.txt")
        ratio=$(awk -v p="$elapsed" -v f="$floor" 'BEGIN { if (f > 0) printf "%.2f", p / f; else print "-" }')
    fi
    printf '%-8s %10s %12s %10s %10s %16s\n' "$n" "$elapsed" "$rate" "$peak_mb" "$floor" "$ratio" | tee -a "$RESULTS"
done
echo "details: $OUT_DIR (time-N.txt, floor-N.txt, receipts-N/)"
exit "$status"
