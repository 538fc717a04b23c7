#!/bin/sh
# Installs the Debian package into a clean Debian 12 root and tries it there,
# as root whose home has no ~/.config yet: the version lines of tallyslip-cli
# and tallyslip-gui (offscreen), each of which must make ~/.config (0700)
# with the default Settings file in it; the sample export printed by
# tallyslip-cli to tallyslip-virtual-printer on 127.0.0.1, compared page for
# page with the same run from the build tree; and then `apt remove`, which
# must leave the user's settings alone.
#
# Usage (as root): TALLYSLIP_ALLOW_DOWNLOAD=1 scripts/check-deb-install.sh [root-dir]   (default /var/tmp/tallyslip-deb-root)
# Environment: DEB_BUILD_DIR (default build-deb) for the package, BUILD_DIR
# (default build) for the build tree's run.
# The root is made with debootstrap from the Debian archive when it is not
# there yet; the package comes from scripts/build-deb.sh. Needs debootstrap,
# the Debian archive (MIRROR, default deb.debian.org; a local mirror will do)
# for the root and its apt, and mount (proc, /dev) for chroot. No test and
# no CI job runs it.
set -eu
cd "$(dirname "$0")/.."
ROOT_DIR="$(pwd)"
CHROOT="${1:-/var/tmp/tallyslip-deb-root}"
# Every TallySlip program started below runs with TALLYSLIP_LOOPBACK_ONLY=1
# and Settings that point at 127.0.0.1.
. scripts/lib/debian-root.sh
require_download_permission check-deb-install
DEB_BUILD="${DEB_BUILD_DIR:-$ROOT_DIR/build-deb}"
BUILD_DIR="${BUILD_DIR:-$ROOT_DIR/build}"
SAMPLE="$ROOT_DIR/tests/data/sample/sample.vendora"

step() { printf '\n== %s\n' "$*"; }
fail() { echo "check-deb-install: $*" >&2; exit 1; }

step "package"
./scripts/build-deb.sh "$DEB_BUILD" >/dev/null
DEB="$(ls "$DEB_BUILD"/tallyslip_*.deb)"
echo "$DEB"

step "clean Debian 12 root from $MIRROR"
make_debian_root "$CHROOT"
mount_debian_root "$CHROOT"

rm -rf "$CHROOT/tmp/check"
mkdir -p "$CHROOT/tmp/check/temp" "$CHROOT/tmp/check/temp_path"
cp "$DEB" "$SAMPLE" "$CHROOT/tmp/check/"
# Root as a fresh account has it: HOME=/root, and no ~/.config until a
# program makes one.
in_root() { chroot "$CHROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    TEMP=/tmp/check/temp TEMP_PATH=/tmp/check/temp_path TALLYSLIP_LOOPBACK_ONLY=1 "$@"; }

step "apt install ./$(basename "$DEB")"
in_root apt-get update -q >/dev/null
# What a desktop has for file types, so the package's triggers run as there.
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends shared-mime-info desktop-file-utils libglib2.0-bin' >/dev/null
in_root sh -c "cd /tmp/check && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$DEB")" |
    grep -E '^(Setting up tallyslip|E:)' || true
in_root dpkg-query -W tallyslip

step "versions, each started with no ~/.config"
# The Settings file a first start writes, from the package's own build, with
# the folders of this scratch named as those of the root (the log file is
# placed in TEMP).
REFERENCE="$(mktemp -d "${TMPDIR:-/tmp}/tallyslip-settings.XXXXXX")"
mkdir -p "$REFERENCE/home/.config" "$REFERENCE/temp" "$REFERENCE/temp_path"
env -i PATH=/usr/bin:/bin HOME="$REFERENCE/home" TEMP="$REFERENCE/temp" TEMP_PATH="$REFERENCE/temp_path" \
    TALLYSLIP_LOOPBACK_ONLY=1 "$DEB_BUILD/cli/cli" --version >/dev/null
DEFAULT_SETTINGS="$(sed "s|$REFERENCE/temp|/tmp/check/temp|g" "$REFERENCE/home/.config/tallyslip.ini" | md5sum)"
rm -rf "$REFERENCE"
for program in "tallyslip-cli --version" "env QT_QPA_PLATFORM=offscreen tallyslip-gui --version"; do
    rm -rf "$CHROOT/root/.config"
    # shellcheck disable=SC2086
    in_root $program
    [ -d "$CHROOT/root/.config" ] || fail "$program made no ~/.config"
    mode="$(stat -c %a "$CHROOT/root/.config")"
    settings="$(md5sum <"$CHROOT/root/.config/tallyslip.ini")" || fail "$program wrote no ~/.config/tallyslip.ini"
    echo "  ~/.config: mode $mode; tallyslip.ini: $settings (default: $DEFAULT_SETTINGS)"
    [ "$mode" = 700 ] || fail "$program made ~/.config with mode $mode, not 700"
    [ "$settings" = "$DEFAULT_SETTINGS" ] || fail "$program wrote a Settings file that is not the default one"
done

step "the sample export, printed by tallyslip-cli to tallyslip-virtual-printer in the root"
cp scripts/print-to-virtual-printer.sh "$CHROOT/tmp/check/"
in_root /tmp/check/print-to-virtual-printer.sh tallyslip-virtual-printer tallyslip-cli /tmp/check/sample.vendora \
    /tmp/check/paper /tmp/check/receipts

step "the same from the build tree ($BUILD_DIR)"
cmake --build "$BUILD_DIR" --target cli virtual-printer >/dev/null
TREE_OUT="$(mktemp -d "${TMPDIR:-/tmp}/tallyslip-tree.XXXXXX")"
./scripts/print-to-virtual-printer.sh "$BUILD_DIR/tools/virtual-printer" "$BUILD_DIR/cli/cli" "$SAMPLE" \
    "$TREE_OUT/paper" "$TREE_OUT/receipts"

step "pages compared"
same=0
differ=0
for page in "$TREE_OUT"/paper/page-*.png; do
    name="$(basename "$page")"
    if cmp -s "$page" "$CHROOT/tmp/check/paper/$name"; then
        same=$((same + 1))
    else
        differ=$((differ + 1))
        echo "differs: $name"
    fi
done
installed_pages=$(ls "$CHROOT"/tmp/check/paper/page-*.png | wc -l)
echo "build tree: $same + $differ pages; installed package: $installed_pages pages; identical: $same"
rm -rf "$TREE_OUT"
[ "$differ" -eq 0 ] && [ "$installed_pages" -eq "$same" ] && [ "$same" -gt 0 ] ||
    fail "the installed package's pages are not the build tree's"

step "desktop entry and file type"
in_root sh -c 'grep -H "^Exec=\|^MimeType=" /usr/share/applications/tallyslip-gui.desktop'
in_root sh -c 'ls /usr/share/mime/packages/tallyslip.xml /usr/lib/udev/rules.d/60-tallyslip-usb-printer.rules'
in_root desktop-file-validate /usr/share/applications/tallyslip-gui.desktop && echo "desktop-file-validate: no findings"
# What a file manager asks (GLib's gio, as GNOME's does).
filetype="$(in_root gio info -a standard::content-type /tmp/check/sample.vendora | sed -n 's/^ *standard::content-type: //p')"
echo "sample.vendora is $filetype"
in_root gio mime "$filetype"
[ "$filetype" = application/x-vendora ]
in_root gio mime "$filetype" | grep -q 'Default application for .*: tallyslip-gui.desktop'

step "apt remove tallyslip"
# The version lines above started the core, which wrote the user's settings.
settings_before="$(in_root md5sum /root/.config/tallyslip.ini)"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q tallyslip' | grep -E '^(Removing tallyslip|E:)' || true
if in_root dpkg-query -W -f='${Status}\n' tallyslip 2>/dev/null | grep -q 'install ok installed'; then
    echo "still installed" >&2
    exit 1
fi
left=$(in_root sh -c 'ls /usr/bin/tallyslip-* /usr/lib/x86_64-linux-gnu/tallyslip 2>/dev/null | wc -l')
echo "package files left: $left"
[ "$left" -eq 0 ]
[ "$(in_root md5sum /root/.config/tallyslip.ini)" = "$settings_before" ]
echo "the user's settings are still there, unchanged: $settings_before"
echo
echo "check-deb-install: all passed"
