#!/bin/sh
# Runs a program with /etc/ssl/certs replaced by an empty, writable folder
# in a mount namespace of its own, so that a test can plant a CA where the
# system's trust store lies without touching the machine's.
# Usage: private_system_store.sh program [args...]; exit status 77 (skip)
# where no mount namespace can be made.
set -eu
if ! unshare --mount --map-root-user true 2>/dev/null && ! unshare --mount true 2>/dev/null; then
    echo "no mount namespace to be had here" >&2
    exit 77
fi
flags="--mount"
unshare --mount true 2>/dev/null || flags="--mount --map-root-user"
# shellcheck disable=SC2086
exec unshare $flags --propagation private sh -c '
    mount -t tmpfs -o mode=0755 tallyslip-test-store /etc/ssl/certs || exit 77
    TALLYSLIP_PRIVATE_SYSTEM_STORE=1 exec "$@"' sh "$@"
