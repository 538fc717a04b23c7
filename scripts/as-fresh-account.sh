#!/bin/sh
# Runs a command as a fresh account runs it, and fails when the command
# changed anything of the account it really runs as.
#
# The command gets a HOME that does not exist yet (so no ~/.config), no XDG
# folders of its own and a new, empty runtime folder. Around it, the real
# account is watched: its home (as the password database names it, and
# $HOME), its runtime folder, and a shop's Settings file placed in that
# home's ~/.config when it has none (so that a test writing there would
# destroy something). As root, the command runs in a mount namespace of its
# own in which those folders are read-only (a write fails, naming the file);
# elsewhere they are looked through afterwards. Either way the Settings file
# must be the same byte for byte afterwards, and nothing in those folders,
# nor in the fresh HOME and runtime folder, may be new or changed; each file
# that is fails the run, by name. The checkout itself (the build trees)
# stays writable and is not watched.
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
    # Taken away again however the run ends.
    trap 'rm -f "$settings"; [ -z "$made_config" ] || rmdir "$real_home/.config" 2>/dev/null; rm -rf "$scratch"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
fi
settings_before=$(sha256sum <"$settings")
touch "$scratch/stamp"

# The command's own folders, and with a read-only real account only those,
# are looked through afterwards.
looked_through="$fresh_runtime $fresh_home"
status=0
fresh() {
    env -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME \
        HOME="$fresh_home" XDG_RUNTIME_DIR="$fresh_runtime" "$@"
}
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
    # A checkout inside a watched folder is mounted over itself again,
    # writable.
    # shellcheck disable=SC2016
    fresh unshare --mount --propagation private sh -c '
        top=$1 && shift && watched=$1 && shift
        for folder in $watched; do
            mount --bind "$folder" "$folder" && mount -o remount,bind,ro "$folder" "$folder" || exit 125
            case "$top/" in
            "$folder"/*) mount --bind "$top" "$top" && mount -o remount,bind,rw "$top" "$top" || exit 125 ;;
            esac
        done
        exec "$@"' sh "$top" "$watched" "$@" || status=$?
    [ "$status" != 125 ] || echo "as-fresh-account: cannot make the real home read-only" >&2
else
    fresh "$@" || status=$?
    looked_through="$looked_through $watched"
fi

touched=$(
    # shellcheck disable=SC2086
    find $looked_through \( -path "$top" -o -path "$top/*" \) -prune -o \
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
