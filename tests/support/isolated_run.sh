#!/bin/sh
# Runs one test process in a world of its own, as a fresh account has it:
# HOME an empty folder (no ~/.config yet), the XDG folders under it, its own
# runtime folder, TEMP, TEMP_PATH and TMPDIR, and no session bus. Every test
# that ctest runs is started through this (tests/CMakeLists.txt), and so is
# every process that test starts, since they inherit the environment. The
# folder goes when the test ends, with whatever the test left in it.
#
# Usage: isolated_run.sh program [args...]
# TALLYSLIP_TEST_SCRATCH_BASE: where the scratch folders are made (default
# the system's temporary folder). TALLYSLIP_KEEP_TEST_SCRATCH=1 keeps each one
# and names it on standard error.
set -u

# Named for the case of a GoogleTest program, else for the program; short,
# since sockets are made in it (a browser's, a session bus's) and a socket's
# path may not be longer than 107 bytes.
command_line="$*"
tag=$(basename "$1")
case "${2:-}" in --gtest_filter=*) tag="${2#--gtest_filter=}" ;; esac
tag=$(printf '%.24s' "$tag" | tr -c 'A-Za-z0-9_.-' '_')
base="${TALLYSLIP_TEST_SCRATCH_BASE:-/tmp}"
scratch=$(mktemp -d "$base/tallyslip-test-$tag.XXXXXX") || exit 1

finish() {
    if [ "${TALLYSLIP_KEEP_TEST_SCRATCH:-}" = 1 ]; then
        echo "isolated_run: kept $scratch for $command_line" >&2
    else
        rm -rf "$scratch"
    fi
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# What a session gives a new user: a home and a private runtime folder. The
# rest is made by whoever needs it, as on a fresh machine.
mkdir -m 700 "$scratch/home" "$scratch/runtime" "$scratch/temp" "$scratch/temp_path" "$scratch/tmp" || exit 1

export TALLYSLIP_TEST_SCRATCH="$scratch"
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_RUNTIME_DIR="$scratch/runtime"
export TEMP="$scratch/temp"
export TEMP_PATH="$scratch/temp_path"
export TMPDIR="$scratch/tmp"
# GoogleTest's own temporary files (a captured standard error) go here too.
export TEST_TMPDIR="$scratch/tmp/"
# The desktop's own session bus holds the user's secrets and notifications: a
# test that needs a bus starts a private one.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/runtime/no-session-bus"
export TALLYSLIP_LOOPBACK_ONLY=1

"$@"
