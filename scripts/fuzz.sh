#!/bin/sh
# Builds the fuzzers (fuzz/, clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each, starting from a corpus seeded
# with the project's test inputs and every input that once was a finding.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#        scripts/fuzz.sh --runs N [TARGET...]
#   SECONDS  time per target, default 60
#   --runs N a smoke test, as CI runs it: N inputs per target (the seeds
#            first, then mutations of them) in a corpus thrown away after
#            the run; a target that cannot start, or that fails on any
#            input, fails the script
#   TARGET   default: all of them, one after another:
#            order_file      an Order export file, then each order's blocks
#            settings        the Settings file and its written-back form
#            escpos          the virtual printer's ESC/POS reader
#            relay_message   a relay message as the live dialog reads it:
#                            envelope, chat filter, logged data line, order
#                            text, auth-request text
#            token_response  the identity provider's token response and the
#                            claims of its ID token
#            callback_query  the query string of the browser's return to the
#                            sign-in's callback listener
#            receipt_text    a receipt's text drawn in a band: fallback fonts,
#                            shaping, random code points and long sequences
# Environment: BUILD_DIR (default build-fuzz).
#
# A timed run grows its corpus in BUILD_DIR/corpus/<target> from run to run.
# A crash, a sanitizer report, a broken check, a leak or a hang stops that
# target; its input is kept in BUILD_DIR/findings/<target>/ and the script
# ends with status 1. A fixed finding belongs, as a small file, in
# tests/data/fuzz-regressions/<target>/, which the unit test
# test_fuzz_regressions replays. Each target's closing line gives its runs
# and its coverage (cov: edges, ft: features) from libFuzzer's final lines.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
ALL_TARGETS="order_file settings escpos relay_message token_response callback_query receipt_text"
RUNS=""
if [ "${1:-}" = "--runs" ]; then
    RUNS="${2:-}"
    case "$RUNS" in
        ''|*[!0-9]*) echo "fuzz: --runs needs a whole number, not '$RUNS'" >&2; exit 2 ;;
    esac
    shift 2
    SECONDS_PER_TARGET=""
else
    SECONDS_PER_TARGET="${1:-60}"
    [ $# -gt 0 ] && shift
    case "$SECONDS_PER_TARGET" in
        ''|*[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$SECONDS_PER_TARGET'" >&2; exit 2 ;;
    esac
fi
TARGETS="${*:-$ALL_TARGETS}"
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac

for t in $TARGETS; do
    case " $ALL_TARGETS " in
        *" $t "*) ;;
        *) echo "fuzz: unknown target '$t' ($ALL_TARGETS)" >&2; exit 2 ;;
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

# Seeds: the project's own test inputs, and every input that once was a
# finding.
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
        relay_message|token_response|callback_query)
            python3 scripts/lib/fuzz_seeds.py "$target" "$dir" ;;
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

# The fuzzers' own TEMP_PATH folders lie here; one left by a crash goes
# with the build folder.
export TMPDIR="$BUILD_DIR/tmp"
mkdir -p "$TMPDIR"

status=0
passed=0
failed=0
for t in $TARGETS; do
    seed "$t"
    findings="$BUILD_DIR/findings/$t"
    log="$BUILD_DIR/logs/$t.log"
    if [ -n "$RUNS" ]; then
        corpus="$BUILD_DIR/smoke-corpus/$t"
        rm -rf "$corpus"
        limit="-runs=$RUNS"
        echo "fuzz: $t for $RUNS runs (log: $log)"
    else
        corpus="$BUILD_DIR/corpus/$t"
        limit="-max_total_time=$SECONDS_PER_TARGET"
        echo "fuzz: $t for ${SECONDS_PER_TARGET}s (log: $log)"
    fi
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    case "$t" in
        order_file|relay_message) max_len=16384 ;;
        *) max_len=4096 ;;
    esac
    dict=""
    [ -f "fuzz/dicts/$t.dict" ] && dict="-dict=fuzz/dicts/$t.dict"
    rc=0
    # shellcheck disable=SC2086
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        nice -n 10 "$BUILD_DIR/fuzz_$t" \
            "$limit" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
            $dict -artifact_prefix="$findings/" -print_final_stats=1 \
            "$corpus" "$BUILD_DIR/seeds/$t" >"$log" 2>&1 || rc=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    cov="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true)"
    if [ "$rc" -ne 0 ] || [ -z "$runs" ]; then
        status=1
        echo "fuzz: $t FOUND A FAULT (status $rc); inputs in $findings:" >&2
        ls -1 "$findings" >&2 || true
        grep -aE 'ERROR|runtime error|terminate called|what\(\)|SUMMARY|FuzzFinding' "$log" | head -n 20 >&2 || true
    else
        echo "fuzz: $t clean: $runs runs, ${cov:-cov: ?}, corpus $(find "$corpus" -type f | wc -l) inputs"
    fi
    if [ -n "$RUNS" ]; then rm -rf "$corpus"; fi
    if [ "$rc" -ne 0 ] || [ -z "$runs" ]; then failed=$((failed + 1)); else passed=$((passed + 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
exit "$status"
