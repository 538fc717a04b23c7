#!/bin/sh
# Builds the core library and cli with the desktop program off and Qt made
# unfindable, then checks that neither loads a Qt library. A machine without
# Qt builds these, and everything but the desktop program's own tests, the
# same way.
# Usage: scripts/build-without-qt.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build-without-qt}"

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALLYSLIP_BUILD_GUI=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=TRUE \
    -DTALLYSLIP_BUILD_TESTS=OFF -DTALLYSLIP_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" --target cli
for binary in "$BUILD_DIR/cli/cli" "$BUILD_DIR/tallyslip/libtallyslip.so"; do
    cmake -DBINARY="$binary" -DEXPECT=absent -P tests/support/qt_linkage.cmake
done
