#!/bin/sh
# Prints an export file with a given cli to a given virtual printer, started
# here on a free loopback port, and checks that one page came out per
# receipt. cli runs with HOME, TEMP and TEMP_PATH in a throwaway folder whose
# Settings file points network_ip at that printer; nothing else is touched.
# Used by demo.sh (build tree) and check-deb-install.sh (installed package).
#
# Usage: scripts/print-to-virtual-printer.sh PRINTER CLI EXPORT PAPER_DIR RECEIPTS_DIR
set -eu
if [ "$#" -ne 5 ]; then
    echo "usage: $0 PRINTER CLI EXPORT PAPER_DIR RECEIPTS_DIR" >&2
    exit 2
fi
PRINTER_PROGRAM="$1"
CLI_PROGRAM="$2"
EXPORT_FILE="$3"
PAPER="$4"
RECEIPTS="$5"
rm -rf "$PAPER" "$RECEIPTS"
mkdir -p "$PAPER" "$RECEIPTS"

SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/tallyslip-print.XXXXXX")"
PRINTER_PID=""
cleanup() {
    if [ -n "$PRINTER_PID" ]; then
        kill "$PRINTER_PID" 2>/dev/null || true
        wait "$PRINTER_PID" 2>/dev/null || true
    fi
    rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The virtual printer picks a free port on 127.0.0.1 and names it first thing.
"$PRINTER_PROGRAM" --port 0 --out "$PAPER" >"$SCRATCH/printer.out" 2>"$SCRATCH/printer.err" &
PRINTER_PID=$!
PORT=""
tries=0
while [ -z "$PORT" ]; do
    PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$SCRATCH/printer.out")"
    [ -n "$PORT" ] && break
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$PRINTER_PID" 2>/dev/null; then
        echo "$0: the virtual printer did not start:" >&2
        cat "$SCRATCH/printer.err" >&2
        exit 1
    fi
    sleep 0.1
done

# A throwaway home whose Settings file sends every receipt to that port.
mkdir -p "$SCRATCH/home/.config" "$SCRATCH/temp" "$SCRATCH/temp_path"
cat >"$SCRATCH/home/.config/tallyslip.ini" <<EOF
[printer]
vendor_id = 0x1fc9
product_id = 0x2016
network_ip = 127.0.0.1:$PORT

[general]
log_file = $SCRATCH/temp/tallyslip.log

[websocket]
url = wss://127.0.0.1:9/dev
EOF

echo "Printing $EXPORT_FILE to the virtual printer at 127.0.0.1:$PORT"
status=0
TALLYSLIP_LOOPBACK_ONLY=1 HOME="$SCRATCH/home" TEMP="$SCRATCH/temp" TEMP_PATH="$SCRATCH/temp_path" \
    "$CLI_PROGRAM" "$EXPORT_FILE" --save-to "$RECEIPTS" || status=$?

# One connection per receipt: wait until the printer has finished each.
count=$(find "$RECEIPTS" -maxdepth 1 -name '*.png' | wc -l)
tries=0
while [ "$(grep -c '^connection [0-9]* .* after ' "$SCRATCH/printer.out" || true)" -lt "$count" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
        echo "$0: the virtual printer did not finish its pages" >&2
        break
    fi
    sleep 0.1
done
kill "$PRINTER_PID" 2>/dev/null || true
wait "$PRINTER_PID" 2>/dev/null || true
PRINTER_PID=""

if [ -s "$SCRATCH/temp/tallyslip.log" ] && grep -q 'Failed to print' "$SCRATCH/temp/tallyslip.log"; then
    echo "Printing failures from the log:" >&2
    grep 'Failed to print' "$SCRATCH/temp/tallyslip.log" >&2
fi
if [ "$status" -ne 0 ]; then
    echo "$0: cli ended with status $status" >&2
    exit "$status"
fi

pages=$(find "$PAPER" -maxdepth 1 -name 'page-*.png' | wc -l)
echo
echo "Receipt images ($count): $RECEIPTS/1.png ..."
echo "Paper pages    ($pages): $PAPER/page-0001.png ..."
if [ "$pages" -ne "$count" ]; then
    echo "$0: expected one page per receipt" >&2
    exit 1
fi
