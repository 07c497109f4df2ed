#!/usr/bin/env bash
# container_test.sh BUILD_DIR SOURCE_DIR: the library's packages on a Debian 12 machine of
# their own. Boots systemd in a container (its own network) on a root with a C compiler,
# pkg-config and python3 (made by tests/system/debian_root.sh and cached), installs gauge,
# libgauge1, libgauge-dev and python3-gauge there with dpkg (as Package.Build and
# LibPackage.Build made them), and runs the README's "From your own program" examples
# against the installed servers, as they stand (readme_examples_test.sh).
# A machine that cannot make or boot such a root skips (exit 77) with the reason, or fails
# under CI.
set -u
build=$1 src=$2
. "$src/tests/harness/script_outcome.sh"
[ "$(id -u)" -eq 0 ] || cannot_run "a Debian root of its own needs root (debootstrap, mounts, namespaces)"
need debootstrap nsenter systemd-nspawn
debs=("$build"/package-test/gauge_*.deb "$build"/lib-deb/libgauge1_*.deb "$build"/lib-deb/libgauge-dev_*.deb
      "$build"/lib-deb/python3-gauge_*.deb)
for deb in "${debs[@]}"; do [ -f "$deb" ] || fail "no package $deb: Package.Build and LibPackage.Build make them"; done
work=$build/lib-container-test
cleanups=()
clean_up() {
    local i
    for ((i = ${#cleanups[@]} - 1; i >= 0; --i)); do eval "${cleanups[i]}"; done
}
trap clean_up EXIT
trap 'exit 143' TERM INT

lower=$(bash "$src/tests/system/debian_root.sh" systemd,systemd-sysv,dbus,libedit2,python3,gcc,libc6-dev,pkg-config) ||
    cannot_run "no Debian root: $lower"
umount -R "$work/merged" 2>/dev/null
rm -rf "$work" && mkdir -p "$work/upper" "$work/work" "$work/merged" || fail "cannot make $work"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/upper,workdir=$work/work" "$work/merged" ||
    cannot_run "cannot lay an overlay over the cached root"
cleanups+=("umount -R '$work/merged'; rm -rf '$work'")
root=$work/merged
mkdir -p "$root/root/debs" "$root/root/src/tests/harness" "$root/root/src/tests/lib" &&
cp "${debs[@]}" "$root/root/debs/" && cp "$src/README.md" "$root/root/src/" &&
cp "$src/tests/harness/script_outcome.sh" "$root/root/src/tests/harness/" &&
cp "$src/tests/lib/readme_examples_test.sh" "$root/root/src/tests/lib/" || fail "cannot copy into the root"

SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -b -D "$root" --register=no --keep-unit \
    --private-network --console=read-only --system-call-filter=bpf >"$work/console.log" 2>&1 &
nspawn=$!
cleanups+=("kill $nspawn 2>/dev/null; for _ in \$(seq 100); do kill -0 $nspawn 2>/dev/null || break; sleep 0.1; done; kill -9 $nspawn 2>/dev/null; wait $nspawn 2>/dev/null")
init=
for _ in $(seq 300); do
    init=$(pgrep -P "$nspawn" | head -n 1)
    [ -n "$init" ] && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
done
[ -n "$init" ] || cannot_run "systemd-nspawn did not boot the container: $(tail -n 5 "$work/console.log")"
inside() { timeout 300 nsenter -t "$init" -m -u -i -n -p -C -r -w "$@"; }
state=
for _ in $(seq 600); do
    state=$(inside systemctl is-system-running --wait 2>&1)
    case $state in running|degraded) break ;; esac
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
done
case $state in
    running|degraded) ;;
    *) cannot_run "the container's systemd did not come up (${state:-no answer}): $(tail -n 5 "$work/console.log")" ;;
esac
echo "booted: systemd in a container, $state"

inside bash -c 'dpkg -i /root/debs/*.deb' >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
echo "installed: $(inside dpkg-query -W -f '${Package} ${Version}, ' gauge libgauge1 libgauge-dev python3-gauge)"
said=$(inside bash -c 'ldconfig -p | grep -F libgauge.so.1; pkg-config --modversion gauge; python3 -c "import gauge; print(gauge.__file__)"' 2>&1) ||
    fail "the installed library, pkg-config file or module is not found:"$'\n'"$said"
echo "$said"
inside bash /root/src/tests/lib/readme_examples_test.sh /root/src ||
    fail "the README's examples in the container (above)"
