#!/bin/sh
# Installs every Debian 12 package the project needs to build, test and run.
# Idempotent: packages already present are left alone.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config git
libfreetype-dev libpng-dev zlib1g-dev libisal-dev libqrencode-dev nlohmann-json3-dev
libcpp-httplib-dev libssl-dev libusb-1.0-0-dev libhowardhinnant-date-dev tzdata
fonts-noto-cjk
qt6-base-dev qt6-websockets-dev
libgtest-dev libgmock-dev libbenchmark-dev
zbar-tools python3 ca-certificates
xvfb xauth x11-apps netpbm
chromium libnss3-tools
"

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
