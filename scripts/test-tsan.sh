#!/bin/sh
# Builds the printing worker's tests with ThreadSanitizer and runs them: the
# worker's thread, the thread that sends each receipt to the printer (the
# virtual printer, built the same way) and the order queue, which a second
# process shares. Any report fails the test in which it happens.
#
# --with-qt also builds and runs the tests of the live path on the desktop
# program (relay receive thread, event loop, printing worker, sending):
# test_event_loop_call, test_relay_connection, test_websocket_dialog,
# test_live_order_burst and test_gui_queue. CI leaves them out. Debian's Qt is
# not built with ThreadSanitizer, and the locks by which a queued or blocking
# call hands work from one thread to another (QMutex, QSemaphore and the slot
# object's reference count) are inside libQt6Core, where ThreadSanitizer does
# not see them; every such handover shows as a race between two of our own
# lines. scripts/lib/tsan-suppressions.txt leaves out only reports about
# Qt's own state.
#
# Usage: scripts/test-tsan.sh [--with-qt] [build-dir]   (default build-tsan)
set -eu
cd "$(dirname "$0")/.."
WITH_QT=""
if [ "${1:-}" = --with-qt ]; then
    WITH_QT=1
    shift
fi
BUILD_DIR="${1:-build-tsan}"

./scripts/install-deps.sh
# ThreadSanitizer cannot be combined with AddressSanitizer
# (TALLYSLIP_SANITIZE), so its flags are given here; -O1 keeps it fast
# enough and its stacks readable.
tsan="-fsanitize=thread -fno-omit-frame-pointer -O1 -g"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$tsan" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$tsan" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
    -DTALLYSLIP_BUILD_BENCH=OFF

# With the programs they start (virtual-printer, queue_peer).
TARGETS="test_printing_worker test_order_queue"
[ -z "$WITH_QT" ] ||
    TARGETS="$TARGETS test_event_loop_call test_relay_connection test_websocket_dialog test_live_order_burst test_gui_queue"
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" --target $TARGETS

# Only these programs' tests: the others are not built here.
# shellcheck disable=SC2086
tests=$(python3 scripts/lib/ctest_select.py "$BUILD_DIR" $TARGETS)

# Child processes inherit these.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/lib/tsan-suppressions.txt"
export TSAN_OPTIONS
# A burst of 150 live orders shows the ordering and numbering that 1,000 do,
# in far less time under ThreadSanitizer.
TALLYSLIP_LIVE_BURST=150
export TALLYSLIP_LIVE_BURST
TALLYSLIP_LOOPBACK_ONLY=1 ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" -I "0,0,0,$tests"
