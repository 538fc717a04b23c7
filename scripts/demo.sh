#!/bin/sh
# The main job: installs the dependencies, builds, and prints the bundled
# sample export. Grows with the project.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR"
echo "Built the core library: $BUILD_DIR/tallyslip/libtallyslip.so"
