#!/bin/sh
# Starts the real `gui` on a virtual X server (Xvfb) with an export file,
# waits until its main window is on screen with the first receipt previewed,
# and saves a screenshot of that window as a PNG.
#
# Usage: scripts/gui-screenshot.sh [OUT.png] [EXPORT.vendora]
#   defaults: build/gui-screenshot.png and tests/data/sample/sample.vendora
# Environment: BUILD_DIR (default build), SCREEN (default 1280x1200x24).
#
# gui runs in a throwaway HOME, TEMP and TEMP_PATH whose Settings file keeps
# the printer and the relay on loopback; nothing is printed.
set -eu
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
OUT="${1:-$BUILD_DIR/gui-screenshot.png}"
EXPORT="${2:-$ROOT/tests/data/sample/sample.vendora}"
SCREEN="${SCREEN:-1280x1200x24}"
case "$OUT" in /*) ;; *) OUT="$ROOT/$OUT" ;; esac
case "$EXPORT" in /*) ;; *) EXPORT="$ROOT/$EXPORT" ;; esac

for tool in xvfb-run xwininfo xwd xwdtopnm pnmtopng; do
    command -v "$tool" >/dev/null 2>&1 || { echo "gui-screenshot: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
. scripts/lib/build-targets.sh
build_targets "$BUILD_DIR" gui >/dev/null

. scripts/lib/throwaway-home.sh
throwaway_home shot 127.0.0.1:9

# Runs inside the X server: start gui, find its window by its title, wait
# for the first receipt to be previewed, take the picture, end gui.
cat >"$SCRATCH/inside.sh" <<'SH'
#!/bin/sh
set -eu
gui="$1"; export_file="$2"; out="$3"; log="$4"
QT_QPA_PLATFORM=xcb "$gui" "$export_file" >"$(dirname "$log")/gui.out" 2>&1 &
pid=$!
win=""
tries=0
while [ -z "$win" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "gui-screenshot: the main window did not appear" >&2
        cat "$(dirname "$log")/gui.out" >&2
        kill "$pid" 2>/dev/null || true
        exit 1
    fi
    sleep 0.1
    win=$(xwininfo -root -tree 2>/dev/null | awk '/"주문서 출력"/ { print $1; exit }')
done
# Mapped, and the preview was made before the window was shown; give the
# first paint a moment.
until grep -q "Image created" "$log" 2>/dev/null; do sleep 0.1; done
sleep 1
xwd -silent -id "$win" | xwdtopnm 2>/dev/null | pnmtopng >"$out"
kill "$pid"
wait "$pid" 2>/dev/null || true
SH
chmod +x "$SCRATCH/inside.sh"

HOME="$SCRATCH/home" TEMP="$SCRATCH/temp" TEMP_PATH="$SCRATCH/temp_path" \
    xvfb-run -a -s "-screen 0 $SCREEN" "$SCRATCH/inside.sh" "$BUILD_DIR/gui/gui" "$EXPORT" "$OUT" "$SCRATCH/temp/tallyslip.log"
echo "screenshot: $OUT"
