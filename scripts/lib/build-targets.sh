# Sourced by the scripts that build a few targets before running them.

# build_targets BUILD_DIR TARGET...
# Configures BUILD_DIR (Ninja, RelWithDebInfo) when it has never been
# configured, then builds the TARGETs in it.
build_targets() {
    dir="$1"
    shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$dir" --target "$@"
}
