#!/bin/sh
# Builds the fuzzers (fuzz/, clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# a corpus seeded with the files under tests/data. Not part of CI.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  time per target, default 60
#   TARGET   order_file, settings, escpos, receipt_text (default: all four, one after another)
# Environment: BUILD_DIR (default build-fuzz).
#
# The corpus grows in BUILD_DIR/corpus/<target> from run to run. A crash, a
# sanitizer report, a leak or a hang stops that target; its input is kept in
# BUILD_DIR/findings/<target>/ and the script ends with status 1. A fixed
# finding belongs, as a small file, in tests/data/fuzz-regressions/<target>/,
# which the unit test test_fuzz_regressions replays.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SECONDS_PER_TARGET="${1:-60}"
[ $# -gt 0 ] && shift
TARGETS="${*:-order_file settings escpos receipt_text}"
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac

case "$SECONDS_PER_TARGET" in
    ''|*[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$SECONDS_PER_TARGET'" >&2; exit 2 ;;
esac
for t in $TARGETS; do
    case "$t" in
        order_file|settings|escpos|receipt_text) ;;
        *) echo "fuzz: unknown target '$t' (order_file, settings, escpos, receipt_text)" >&2; exit 2 ;;
    esac
done

# The project's own dependencies, then clang and its libFuzzer runtime, which
# only the fuzzers need.
./scripts/install-deps.sh
missing=""
for p in clang libclang-rt-14-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" != 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# Two runs started side by side (one target each) take turns at building.
mkdir -p "$BUILD_DIR"
(
    flock 9
    cmake -S fuzz -B "$BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    # shellcheck disable=SC2086
    nice cmake --build "$BUILD_DIR" --target $(for t in $TARGETS; do printf 'fuzz_%s ' "$t"; done)
) 9>"$BUILD_DIR/.build-lock"

# Seeds: the project's own test files, and every input that once was a finding.
seed() {
    target="$1"
    dir="$BUILD_DIR/seeds/$target"
    rm -rf "$dir"
    mkdir -p "$dir"
    case "$target" in
        order_file)
            cp tests/data/orders/* tests/data/sample/* "$dir"/ ;;
        settings)
            cp tests/data/settings/* "$dir"/ ;;
        escpos)
            # What the driver sends for a receipt, in small: initialise, a
            # raster image, a QR code, text with the common settings, a cut.
            printf '\033@\035v0\000\002\000\003\000\377\000\201\201\000\377' >"$dir/raster"
            printf '\035(k\004\0001A2\000\035(k\003\0001C\006\035(k\003\0001E0\035(k\011\0001P0hello!\035(k\003\0001Q0' >"$dir/qr"
            printf '\033a\001\033E\001\035!\021Total\n\033E\000\033-\001x\033d\002\033J\020\0333\030\0332' >"$dir/text"
            printf '\035VA\020\035V\000\035V1\033i\033m' >"$dir/cut"
            printf '\020\004\001\020\024\001\000\001\033p\000\031\372\035k\004123\000\035kE\003abc\0348L' >"$dir/misc" ;;
        receipt_text)
            # A memo with emoji, a ZWJ family, a flag, Thai, Arabic, Hebrew,
            # decomposed Hangul and a combining accent; the first byte picks
            # the size.
            printf '\000\353\240\210\355\204\260\353\247\201: \360\237\216\202\360\237\216\211 \342\235\244\357\270\217' >"$dir/memo"
            printf '\001\360\237\221\250\342\200\215\360\237\221\251\342\200\215\360\237\221\247 \360\237\207\260\360\237\207\267 \360\237\221\215\360\237\217\275' >"$dir/emoji"
            printf '\000\340\270\201\340\270\265\340\271\210 \330\263\331\204\330\247\331\205\n\327\251\327\234\327\225\327\235 \341\204\200\341\205\241\341\206\250 e\314\201' >"$dir/scripts" ;;
    esac
    if [ -d "tests/data/fuzz-regressions/$target" ]; then
        find "tests/data/fuzz-regressions/$target" -maxdepth 1 -type f -exec cp {} "$dir"/ \;
    fi
}

status=0
for t in $TARGETS; do
    seed "$t"
    corpus="$BUILD_DIR/corpus/$t"
    findings="$BUILD_DIR/findings/$t"
    log="$BUILD_DIR/logs/$t.log"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    case "$t" in
        order_file) max_len=16384 ;;
        *) max_len=4096 ;;
    esac
    echo "fuzz: $t for ${SECONDS_PER_TARGET}s (log: $log)"
    rc=0
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        nice -n 10 "$BUILD_DIR/fuzz_$t" \
            -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
            -dict="fuzz/dicts/$t.dict" -artifact_prefix="$findings/" -print_final_stats=1 \
            "$corpus" "$BUILD_DIR/seeds/$t" >"$log" 2>&1 || rc=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)"
    if [ "$rc" -ne 0 ]; then
        status=1
        echo "fuzz: $t FOUND A FAULT (status $rc); inputs in $findings:" >&2
        ls -1 "$findings" >&2 || true
        grep -E 'ERROR|runtime error|terminate called|what\(\)|SUMMARY' "$log" | head -n 20 >&2 || true
    else
        echo "fuzz: $t clean: ${runs:-?} runs, ${cov:-cov: ?}, corpus $(find "$corpus" -type f | wc -l) inputs"
    fi
done
exit "$status"
