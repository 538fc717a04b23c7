#!/bin/sh
# Runs a command as a fresh account runs it, and fails when the command
# changed anything of the account it really runs as.
#
# The command gets a HOME that does not exist yet (so no ~/.config), no XDG
# folders of its own and a new, empty runtime folder. Around it, the real
# account is watched: its home (as the password database names it, and
# $HOME), its runtime folder, and a shop's Settings file placed in that
# home's ~/.config when it has none (so that a test writing there would
# destroy something). Afterwards the Settings file must be the same byte for
# byte, and nothing under those folders, nor in the fresh HOME and runtime
# folder, may be new or changed; each file that is fails the run, by name.
# The checkout itself (the build trees) is not watched.
#
# Usage: scripts/as-fresh-account.sh command [args...]   (CI: .ci/run)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

real_home=$(getent passwd "$(id -u)" | cut -d: -f6 || true)
[ -n "$real_home" ] || real_home="$HOME"
watched="$real_home"
[ "$HOME" = "$real_home" ] || watched="$watched $HOME"
[ -z "${XDG_RUNTIME_DIR:-}" ] || watched="$watched $XDG_RUNTIME_DIR"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tallyslip-fresh-account.XXXXXX")
fresh_home="$scratch/home"
fresh_runtime="$scratch/runtime"
mkdir -m 700 "$fresh_runtime"

settings="$real_home/.config/tallyslip.ini"
made_config=""
planted=""
if [ ! -e "$settings" ] && [ ! -L "$settings" ]; then
    if [ ! -d "$real_home/.config" ]; then
        mkdir -m 700 "$real_home/.config"
        made_config=1
    fi
    printf '[printer]\nnetwork_ip = 10.1.2.3\n[general]\nlog_file = /tmp/mylog.log\n' >"$settings"
    planted=1
fi
settings_before=$(sha256sum <"$settings")
touch "$scratch/stamp"

status=0
env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME \
    HOME="$fresh_home" XDG_RUNTIME_DIR="$fresh_runtime" "$@" || status=$?

touched=$(
    # shellcheck disable=SC2086
    find $watched "$fresh_runtime" "$fresh_home" \( -path "$top" -o -path "$top/*" \) -prune -o \
        \( -newer "$scratch/stamp" -o -cnewer "$scratch/stamp" \) -print 2>/dev/null |
        grep -v -x -F -e "$fresh_runtime" || true
)
settings_after=$(sha256sum <"$settings" 2>/dev/null || echo gone)

if [ -n "$planted" ]; then
    rm -f "$settings"
    [ -z "$made_config" ] || rmdir "$real_home/.config" 2>/dev/null || true
fi
rm -rf "$scratch"

failed=""
if [ "$settings_after" != "$settings_before" ]; then
    echo "as-fresh-account: the Settings file of the real home changed: $settings" >&2
    failed=1
fi
if [ -n "$touched" ]; then
    echo "as-fresh-account: the command changed files of the real account, or wrote outside its scratch folders:" >&2
    echo "$touched" | sed 's/^/  /' >&2
    failed=1
fi
[ -z "$failed" ] || exit 1
exit "$status"
