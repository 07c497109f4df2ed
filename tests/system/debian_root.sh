#!/usr/bin/env bash
# debian_root.sh PACKAGE,PACKAGE...: prints the path of a Debian 12 root (debootstrap's
# minbase with these packages added), made once and kept in a cache outside the clone, so
# that later runs on this machine reuse it: $GAUGE_TEST_CACHE, else /var/cache/gauge-test as
# root, else $XDG_CACHE_HOME/gauge-test (~/.cache). The cache is keyed by the package list,
# so a changed list makes a new root. The root is never changed in place: a test copies it,
# or lays an overlay over it. Exits 1 with the reason when no root can be made.
set -u
packages=$1
suite=bookworm
mirror=${GAUGE_TEST_MIRROR:-http://deb.debian.org/debian}
if [ -n "${GAUGE_TEST_CACHE:-}" ]; then cache=$GAUGE_TEST_CACHE
elif [ "$(id -u)" -eq 0 ]; then cache=/var/cache/gauge-test
else cache=${XDG_CACHE_HOME:-$HOME/.cache}/gauge-test
fi
key=$(printf '%s %s minbase %s\n' "$suite" "$(dpkg --print-architecture)" "$packages" | sha256sum | cut -c1-16)
root=$cache/root-$key
mkdir -p "$cache" || { echo "cannot make the cache $cache"; exit 1; }
# Tests that want the same root at once: one makes it, the others wait for it.
exec 9>"$cache/lock-$key"
flock 9
if [ ! -e "$root/.complete" ]; then
    command -v debootstrap >/dev/null || { echo "debootstrap is not installed (tools/install-deps)"; exit 1; }
    rm -rf "$root.new"
    log=$cache/debootstrap-$key.log
    debootstrap --variant=minbase --include="$packages" "$suite" "$root.new" "$mirror" >"$log" 2>&1 ||
        { echo "debootstrap $suite failed ($log):"; tail -n 5 "$log"; rm -rf "$root.new"; exit 1; }
    # Lists for apt inside, as a freshly installed machine has them; no cached packages.
    rm -rf "$root.new/var/cache/apt/archives/"*.deb
    touch "$root.new/.complete"
    rm -rf "$root" && mv "$root.new" "$root"
fi
echo "$root"
