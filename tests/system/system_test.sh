#!/usr/bin/env bash
# system_test.sh STEP BUILD_DIR SOURCE_DIR: the package and the README's commands on a
# Debian 12 machine of their own (roots made by debian_root.sh and cached between runs).
#   units   boots systemd in a container (its own network), installs the package that
#           Package.Build made, and runs in_container.sh there: start and restart answered
#           at once, a restart and an upgrade with a client subscribed, the TCP servers'
#           conflicts, the journal keeping a busy server's log
#   journal boots such a container and stops its journald under a load of gauged-watch:
#           every line of the log kept or counted, none split (journal_in_container.sh)
#   library the library's packages installed beside the servers' (as LibPackage.Build made
#           them), and the README's "From your own program" examples run there
#   fresh   a root with nothing but git and a clone of this repository (its committed
#           state): the README's first command, as a normal user without sudo and then as
#           root, fed a short session; then the test command as that user
# A machine that cannot make or boot such a root (a chroot, most containers, no namespaces
# of its own) skips the step (exit 77), saying why in one line before it makes anything,
# or fails it under CI.
set -u
step=$1 build=$2 src=$3
here=$src/tests/system
. "$src/tests/harness/script_outcome.sh"
. "$here/container.sh"

[ "$(id -u)" -eq 0 ] || cannot_run "a Debian root of its own needs root (debootstrap, mounts, namespaces)"
need debootstrap nsenter unshare
work=$build/system-test-$step
cleanups=()
clean_up() {
    local i
    for ((i = ${#cleanups[@]} - 1; i >= 0; --i)); do eval "${cleanups[i]}"; done
}
trap clean_up EXIT
trap 'exit 143' TERM INT

# A throw-away copy of the cached root PACKAGES at $work/merged: an overlay whose changes
# go to $work/upper, so the cache is never written.
writable_root() {
    local lower
    umount -R "$work/merged" 2>/dev/null
    rm -rf "$work" && mkdir -p "$work/upper" "$work/work" "$work/merged" "$work/empty" || fail "cannot make $work"
    cleanups+=("umount -R '$work/merged' 2>/dev/null; rm -rf '$work'")
    # Whether an overlay can be laid here at all (not where $work is itself on one): found
    # out before the root is made.
    mount -t overlay overlay -o "lowerdir=$work/empty,upperdir=$work/upper,workdir=$work/work" "$work/merged" 2>/dev/null ||
        cannot_run "cannot lay an overlay in $work (a $(stat -f -c %T "$work") file system)"
    umount "$work/merged"
    lower=$(bash "$here/debian_root.sh" "$1") || cannot_run "no Debian root: $lower"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/upper,workdir=$work/work" "$work/merged" ||
        cannot_run "cannot lay an overlay over the cached root"
}

# The container's init: the child of systemd-nspawn that is process 1 of a namespace of its
# own. Before it comes, nspawn's own short-lived helper child is its only child, and the
# helper's namespaces are gone as soon as it ends.
container_init() {
    local child
    for child in $(pgrep -P "$1"); do
        [[ $(grep '^NSpid:' "/proc/$child/status" 2>/dev/null) =~ [[:space:]]1$ ]] && { echo "$child"; return; }
    done
}

# Boots systemd in a container on a copy of the cached root PACKAGES, with its own network
# (port 9999 is the container's), read-only console, on the processors $GAUGE_SYSTEM_CPUS
# when set (taskset's list); then inside COMMAND... runs the command in it. A step that
# checks something under a booted systemd: booted_container, copy what it needs into
# $root, then inside.
booted_container() {
    local state pin=()
    can_boot_container
    writable_root "$1"
    root=$work/merged
    [ -n "${GAUGE_SYSTEM_CPUS:-}" ] && pin=(taskset -c "$GAUGE_SYSTEM_CPUS")
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 "${pin[@]}" systemd-nspawn -b -D "$root" --register=no --keep-unit \
        --private-network --console=read-only --system-call-filter=bpf >"$work/console.log" 2>&1 &
    nspawn=$!
    cleanups+=("kill $nspawn 2>/dev/null; for _ in \$(seq 100); do kill -0 $nspawn 2>/dev/null || break; sleep 0.1; done; kill -9 $nspawn 2>/dev/null; wait $nspawn 2>/dev/null")
    init=
    for _ in $(seq 300); do
        init=$(container_init "$nspawn")
        [ -n "$init" ] && break
        kill -0 "$nspawn" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$init" ] || cannot_run "systemd-nspawn did not boot the container: $(tail -n 5 "$work/console.log")"
    # Until its bus is up systemctl cannot even ask; then --wait waits for the boot's end.
    for _ in $(seq 600); do
        init=$(container_init "$nspawn")
        state=$(timeout 60 nsenter -t "$init" -m -u -i -n -p -C -r -w systemctl is-system-running --wait 2>&1)
        case $state in running|degraded) break ;; esac
        kill -0 "$nspawn" 2>/dev/null || break
        sleep 0.1
    done
    case $state in
        running|degraded) ;;
        *) cannot_run "the container's systemd did not come up (${state:-no answer}): $(tail -n 5 "$work/console.log")" ;;
    esac
    echo "booted: systemd $(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') in a container, $state"
}
inside() { nsenter -t "$init" -m -u -i -n -p -C -r -w "$@"; }

case $step in
units)
    need systemd-nspawn systemd-detect-virt ip
    can_boot_container
    debs=("$build"/package-test/gauge_*.deb)
    [ -f "${debs[0]}" ] || fail "no package in $build/package-test: Package.Build has not made one"
    booted_container systemd,systemd-sysv,dbus,libedit2  # libedit2: the console clients link it
    cp "${debs[0]}" "$root/root/gauge.deb" && cp "$here/in_container.sh" "$root/root/" || fail "cannot copy into the root"
    # An address of the container's own beside loopback (a veth pair, both ends inside),
    # which the units must refuse as they would any other host.
    own=192.0.2.1
    nsenter -t "$init" -n sh -c "ip link add gauge0 type veth peer name gauge1 && ip address add $own/24 dev gauge0 &&
                                 ip link set gauge0 up && ip link set gauge1 up" || fail "cannot give the container $own"
    timeout 600 nsenter -t "$init" -m -u -i -n -p -C -r -w bash /root/in_container.sh /root/gauge.deb "$own" ||
        fail "the units under systemd (above)"
    ;;
journal)
    # gauged-watch's log through a real journald: a stall that overflows it, every line kept
    # or counted. GAUGE_JOURNAL_LOAD="CLIENTS REQUESTS" measures such a load instead, and
    # GAUGE_SYSTEM_CPUS="0,1" runs the container and the clients on those processors alone.
    need systemd-nspawn systemd-detect-virt taskset
    can_boot_container
    debs=("$build"/package-test/gauge_*.deb)
    [ -f "${debs[0]}" ] || fail "no package in $build/package-test: Package.Build has not made one"
    booted_container systemd,systemd-sysv,dbus,libedit2
    cp "${debs[0]}" "$root/root/gauge.deb" && cp "$here/journal_in_container.sh" "$root/root/" ||
        fail "cannot copy into the root"
    if [ -n "${GAUGE_JOURNAL_LOAD:-}" ]; then
        pin=()
        [ -n "${GAUGE_SYSTEM_CPUS:-}" ] && pin=(taskset -c "$GAUGE_SYSTEM_CPUS")
        # shellcheck disable=SC2086 # two numbers
        timeout 1200 "${pin[@]}" nsenter -t "$init" -m -u -i -n -p -C -r -w bash /root/journal_in_container.sh \
            /root/gauge.deb measure $GAUGE_JOURNAL_LOAD || fail "the journal under load (above)"
    else
        timeout 600 nsenter -t "$init" -m -u -i -n -p -C -r -w bash /root/journal_in_container.sh /root/gauge.deb stall ||
            fail "the journal after a stall (above)"
    fi
    ;;
library)
    # The library's packages beside the servers' on a root with a C compiler, pkg-config and
    # python3, and the README's "From your own program" examples run as they stand there.
    need systemd-nspawn systemd-detect-virt
    can_boot_container
    debs=("$build"/package-test/gauge_*.deb "$build"/lib-deb/libgauge1_*.deb "$build"/lib-deb/libgauge-dev_*.deb
          "$build"/lib-deb/python3-gauge_*.deb)
    for deb in "${debs[@]}"; do [ -f "$deb" ] || fail "no package $deb: Package.Build and LibPackage.Build make them"; done
    booted_container systemd,systemd-sysv,dbus,libedit2,python3,gcc,libc6-dev,pkg-config
    mkdir -p "$root/root/debs" "$root/root/src/tests/harness" "$root/root/src/tests/lib" &&
        cp "${debs[@]}" "$root/root/debs/" && cp "$src/README.md" "$root/root/src/" &&
        cp "$src/tests/harness/script_outcome.sh" "$root/root/src/tests/harness/" &&
        cp "$src/tests/lib/readme_examples_test.sh" "$root/root/src/tests/lib/" || fail "cannot copy into the root"
    inside bash -c 'dpkg -i /root/debs/*.deb' >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
    echo "installed: $(inside dpkg-query -W -f '${Package} ${Version}, ' gauge libgauge1 libgauge-dev python3-gauge)"
    said=$(inside bash -c 'ldconfig -p | grep -F libgauge.so.1; pkg-config --modversion gauge; python3 -c "import gauge; print(gauge.__file__)"' 2>&1) ||
        fail "the installed library, pkg-config file or module is not found:"$'\n'"$said"
    echo "$said"
    timeout 300 nsenter -t "$init" -m -u -i -n -p -C -r -w bash /root/src/tests/lib/readme_examples_test.sh /root/src ||
        fail "the README's examples in the container (above)"
    ;;
fresh)
    need socat ip git
    # The root runs in namespaces of its own (network, mounts, processes), which a chroot
    # or a container may not give: found out before a root is made for it.
    why=$(unshare -n -m -p -f --mount-proc true 2>&1) ||
        cannot_run "no namespaces of its own for a fresh root (unshare -n -m -p -f --mount-proc): $why"
    # The README's first two commands: the first builds and runs, the second tests.
    mapfile -t commands < <(sed -n '/^```sh$/{n;p;n;p;q}' "$src/README.md")
    [ ${#commands[@]} -eq 2 ] || fail "the README does not begin with its two commands"
    writable_root git
    root=$work/merged
    git clone -q "$src" "$root/srv/gauge" || fail "git clone $src failed"
    chroot "$root" useradd -m tester || fail "useradd tester failed"
    # apt in the root reaches the Debian mirror over a socket this test made: the root's
    # network is its own (port 9999 is not this machine's), and deb.debian.org is its
    # loopback, where socat passes each connection out to the mirror.
    grep -qx 'deb http://deb.debian.org/debian bookworm main' "$root/etc/apt/sources.list" ||
        fail "the root's apt does not use deb.debian.org: $(cat "$root/etc/apt/sources.list")"
    echo '127.0.0.1 deb.debian.org' >>"$root/etc/hosts"
    socat "UNIX-LISTEN:$work/mirror.sock,fork" TCP:deb.debian.org:80 2>"$work/socat.log" &
    cleanups+=("kill $! 2>/dev/null")
    # The packages apt fetches, kept beside the cached roots for the next run: copied in,
    # and new ones copied back (each under a name of its own first, so that runs side by
    # side never see half a file).
    archives=$(dirname "$(bash "$here/debian_root.sh" git)")/apt-archives
    mkdir -p "$archives" || fail "cannot make $archives"
    cp "$archives"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null
    keep_packages() {
        local deb
        for deb in "$root"/var/cache/apt/archives/*.deb; do
            [ -e "$deb" ] && [ ! -e "$archives/${deb##*/}" ] || continue
            cp "$deb" "$archives/.${deb##*/}.$$" && mv "$archives/.${deb##*/}.$$" "$archives/${deb##*/}"
        done
    }
    printf 'ping\nget cpu\nquit\n' >"$work/session"
    unshare -n -m -p -f --mount-proc="$root/proc" \
        bash "$here/fresh_namespace.sh" "$root" "$work" "${commands[@]}" >"$work/fresh.log" 2>&1
    [ $? -eq 2 ] && cannot_run "cannot set up the root's namespace: $(cat "$work/fresh.log")"
    keep_packages
    # A normal user without sudo, both commands: one line that says what to do, exit 1.
    for which in first second; do
        out=$work/tester-$which.out
        [ "$(cat "$work/tester-$which.rc")" = 1 ] && [ "$(wc -l <"$out")" = 1 ] && grep -q 'root' "$out" ||
            fail "the README's $which command as a user without sudo, exit $(cat "$work/tester-$which.rc"):"$'\n'"$(cat "$out")"
        echo "as a user without sudo, the $which command: $(cat "$out")"
    done
    out=$work/root-first.out
    grep -qF '  [PONG] server alive' "$out" && grep -qE '  \[METRIC\] [0-9]+\.[0-9]{2}$' "$out" ||
        fail "the README's first command as root, exit $(cat "$work/root-first.rc"), was not answered:"$'\n'"$(tail -n 40 "$out")"
    [ "$(cat "$work/root-first.rc")" = 0 ] || fail "the README's first command as root ended with $(cat "$work/root-first.rc")"
    echo "as root on a fresh machine, the first command installed, built and answered:"
    grep -E '^installing:|PONG|METRIC' "$out"
    ;;
*)
    fail "unknown step $step"
    ;;
esac
