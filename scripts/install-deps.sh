#!/bin/sh
# Installs the Debian 12 packages the project needs, by set:
#   demo  building and running cli and the virtual printer (scripts/demo.sh):
#         no Qt, no browser, no test tools
#   all   everything: also the desktop program, the tests, the benchmarks and
#         the package (scripts/test.sh, CI)
# Idempotent: packages already present are left alone.
# Usage: scripts/install-deps.sh [demo|all]   (default all)
set -eu

# The core library, cli and the virtual printer; with the fonts that receipt
# text falls back to where the receipt font lacks a character (scripts,
# monochrome and colour emoji).
DEMO_PACKAGES="
build-essential cmake ninja-build pkg-config
libfreetype-dev libpng-dev zlib1g-dev libisal-dev libqrencode-dev nlohmann-json3-dev
libusb-1.0-0-dev libhowardhinnant-date-dev libsqlite3-dev tzdata
libfontconfig-dev libharfbuzz-dev libfribidi-dev
fonts-noto-cjk fonts-noto-core fonts-symbola fonts-noto-color-emoji
"
ALL_PACKAGES="$DEMO_PACKAGES
git
libcpp-httplib-dev libssl-dev
qt6-base-dev qt6-websockets-dev
libgtest-dev libgmock-dev libbenchmark-dev
zbar-tools python3 ca-certificates clang-format
xvfb xauth x11-apps netpbm
chromium libnss3-tools
"

case "${1:-all}" in
    demo) PACKAGES="$DEMO_PACKAGES" ;;
    all) PACKAGES="$ALL_PACKAGES" ;;
    *)
        echo "usage: $0 [demo|all]" >&2
        exit 2
        ;;
esac

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
