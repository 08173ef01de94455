#!/bin/bash
# Runs the command given in a fresh network namespace (only lo, up) and a private mount namespace
# with a tmpfs over /var (an empty /var/run and /var/db/kestrin, so the library's stores and
# resolver files are the test's own) and a writable stand-in for /etc/resolv.conf. Both
# namespaces, and everything made in them, end with the command, also when it fails.
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
    exec unshare --net --mount --propagation private -- /bin/bash "$0" --inside "$@"
fi
shift
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /var
mkdir -p /var/run /var/db/kestrin /var/tmp
: >/var/tmp/resolv.conf
mount --bind /var/tmp/resolv.conf /etc/resolv.conf
exec "$@"
