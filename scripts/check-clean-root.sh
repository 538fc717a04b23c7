#!/bin/sh
# Runs the README's test command, ./scripts/test.sh, in a clean Debian 12
# root made afresh with debootstrap, as root whose home has no ~/.config:
# what a new user on a fresh machine gets. Prints the time it took and the
# tests' summary; fails when a test fails or when the run left a
# ~/.config in the root's home.
#
# Usage (as root): TALLYSLIP_ALLOW_DOWNLOAD=1 scripts/check-clean-root.sh [root-dir]
#   (default /var/tmp/tallyslip-clean-root, removed and made anew each run;
#   the packages debootstrap fetches are kept in root-dir.tgz for the next)
# The checkout's committed files (git archive HEAD) are what is tested.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib/debian-root.sh
require_download_permission check-clean-root
CHROOT="${1:-/var/tmp/tallyslip-clean-root}"
TARBALL="$CHROOT.tgz"

step() { printf '\n== %s\n' "$*"; }

step "clean Debian 12 root in $CHROOT"
rm -rf "$CHROOT"
command -v debootstrap >/dev/null || apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
if [ ! -s "$TARBALL" ]; then
    debootstrap --variant=minbase --make-tarball="$TARBALL" bookworm "$CHROOT.download" "$MIRROR" >/dev/null
    rm -rf "$CHROOT.download"
fi
debootstrap --variant=minbase --unpack-tarball="$TARBALL" bookworm "$CHROOT" "$MIRROR" >/dev/null
cp /etc/resolv.conf "$CHROOT/etc/resolv.conf" 2>/dev/null || true
mount_debian_root "$CHROOT"

step "the checkout at $(git rev-parse --short HEAD), in /src/tallyslip"
mkdir -p "$CHROOT/src/tallyslip"
git archive HEAD | tar -x -C "$CHROOT/src/tallyslip"
[ ! -e "$CHROOT/root/.config" ] || { echo "the new root has a ~/.config already" >&2; exit 1; }

step "./scripts/test.sh as root, HOME=/root"
start=$(date +%s)
status=0
chroot "$CHROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    sh -c 'cd /src/tallyslip && ./scripts/test.sh' >"$CHROOT.log" 2>&1 || status=$?
end=$(date +%s)
grep -E '^[0-9]+% tests passed|tests failed|Total Test time|\(Failed\)|\(Subprocess|\(Timeout' "$CHROOT.log" || true
echo "whole run (install, build, tests): $((end - start)) s; exit status $status; log: $CHROOT.log"
if [ -e "$CHROOT/root/.config" ]; then
    echo "the run left a ~/.config in the root's home:" >&2
    find "$CHROOT/root/.config" >&2
    exit 1
fi
exit "$status"
