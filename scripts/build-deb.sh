#!/bin/sh
# Builds the Debian package tallyslip_<version>_<arch>.deb into the build
# folder: a release build of the programs (no tests, no benchmarks), then
# CPack. Install it with: sudo apt install ./<build-dir>/tallyslip_*.deb
# Usage: scripts/build-deb.sh [build-dir]   (default build-deb)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build-deb}"

./scripts/install-deps.sh
# Debian's build flags, with every hardening feature.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTALLYSLIP_BUILD_TESTS=OFF -DTALLYSLIP_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR"
(cd "$BUILD_DIR" && cpack -G DEB)
ls "$BUILD_DIR"/tallyslip_*.deb
