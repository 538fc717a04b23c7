# A clean Debian 12 root for the scripts that try the project as a new
# machine has it (check-deb-install.sh, check-clean-root.sh). Sourced, not
# run. They are the project's only scripts that download: Debian's packages,
# from $MIRROR (default deb.debian.org; a local mirror will do), by
# debootstrap and by apt in the root, as for any package install. They never
# run in CI or from a test, and only when TALLYSLIP_ALLOW_DOWNLOAD=1 asks.
# Needs root, debootstrap, and mount for the chroot.

MIRROR="${MIRROR:-http://deb.debian.org/debian}"

# Ends the script unless downloads were asked for; $1 names the script.
require_download_permission() {
    if [ "${TALLYSLIP_ALLOW_DOWNLOAD:-}" != 1 ]; then
        echo "$1: downloads a Debian 12 root from \$MIRROR; set TALLYSLIP_ALLOW_DOWNLOAD=1 to run it" >&2
        exit 2
    fi
}

# Makes a minimal Debian 12 root in $1 unless one is there already.
make_debian_root() {
    [ -x "$1/usr/bin/apt-get" ] && return 0
    command -v debootstrap >/dev/null || apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
    debootstrap --variant=minbase bookworm "$1" "$MIRROR" >/dev/null
    cp /etc/resolv.conf "$1/etc/resolv.conf" 2>/dev/null || true
}

# Mounts /proc, /dev and /sys into the root $1 until the script ends. The
# mounts below /dev and /sys come along (a browser needs /dev/shm) and are
# slaves, so nothing done in the root reaches the machine's own.
debian_root_mounts=""
unmount_debian_root() {
    for m in $debian_root_mounts; do umount -R "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
    debian_root_mounts=""
}
mount_debian_root() {
    trap unmount_debian_root EXIT
    mount -t proc proc "$1/proc" && debian_root_mounts="$1/proc $debian_root_mounts"
    for fs in dev sys; do
        mount --rbind "/$fs" "$1/$fs" && mount --make-rslave "$1/$fs" && debian_root_mounts="$1/$fs $debian_root_mounts"
    done
}
