#!/usr/bin/env bash
# package_test.sh STEP BUILD_DIR SOURCE_DIR: installing, and the Debian package that cpack makes.
#   install   cmake --install into a fresh prefix: programs, pages and units where they belong
#   build     cpack -G DEB into BUILD_DIR/package-test (the other steps use that .deb)
#   contents  the nine programs, every page of man/ compressed, the units, copyright,
#             changelog and the Wireshark dissector where tshark looks for global Lua plugins;
#             the control fields, Depends computed from what the binaries link
#   lintian   no error (E:) from lintian; its whole output is shown
#   run       a server and a client from the unpacked tree, in a private network
#   units     systemd-analyze verify without a word, and a security exposure of 1.0 or less
#   scripts   dpkg installs, reinstalls, removes and purges the package in a throw-away copy
#             of this system: installing enables and starts nothing (and tshark loads the
#             dissector), an admin's enable link lasts until purge, the maintainer scripts
#             ask a running systemd to restart, stop and reload the units when they should,
#             and purge leaves nothing behind
# A tool this machine lacks skips the step (exit 77) with the reason, or fails it under CI.
set -u
step=$1 build=$2 src=$3
out=$build/package-test
programs=(gauged-single gauged-spawn gauged-watch gauged-dgram
          gaugesh-basic gaugesh-live gaugesh-stream gaugesh-dgram gauge-bench gauge-probe)
servers=(gauged-single gauged-spawn gauged-watch gauged-dgram)
units=()
for server in "${servers[@]}"; do units+=("$server.service" "$server.socket"); done

. "$src/tests/harness/script_outcome.sh"

. "$src/tests/harness/package_steps.sh"

# The package that holds the library a program links under this soname.
owner_of() {
    local path owner
    path=$(ldconfig -p | awk -v so="$1" '$1 == so && /x86-64/ { print $NF; exit }')
    [ -n "$path" ] || return 1
    for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr$path"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1)
        [ -n "$owner" ] && { echo "${owner%%:*}"; return 0; }
    done
    return 1
}

case $step in
install)
    prefix=$(mktemp -d) && trap 'rm -rf "$prefix"' EXIT
    cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
    for p in "${programs[@]}"; do [ -x "$prefix/bin/$p" ] || fail "bin/$p is not installed"; done
    for page in "$src"/man/*.[17]; do
        [ -e "$page" ] || continue
        name=${page##*/}
        cmp -s "$page" "$prefix/share/man/man${name##*.}/$name" || fail "man/$name is not installed in share/man"
    done
    for server in "${servers[@]}"; do
        grep -qx "ExecStart=$prefix/bin/$server" "$prefix/lib/systemd/system/$server.service" ||
            fail "lib/systemd/system/$server.service does not start $prefix/bin/$server"
        [ -f "$prefix/lib/systemd/system/$server.socket" ] || fail "lib/systemd/system/$server.socket is not installed"
    done
    (cd "$prefix" && find . -type f | sort)
    ;;
build)
    need cpack dpkg-deb dpkg-shlibdeps
    rm -rf "$out" && mkdir -p "$out"
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" || fail "cpack -G DEB failed"
    echo "made $(the_deb gauge)"
    ;;
contents)
    need dpkg-deb objdump ldconfig tshark
    deb=$(the_deb gauge)
    # The dissector goes where this machine's Wireshark looks for global Lua plugins.
    plugins=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
    [ -n "$plugins" ] || fail "tshark -G folders names no global Lua plugin folder"
    expected=(/usr/share/doc/gauge/copyright /usr/share/doc/gauge/changelog.gz "$plugins/gauge.lua")
    for p in "${programs[@]}"; do expected+=("/usr/bin/$p"); done
    for u in "${units[@]}"; do expected+=("/usr/lib/systemd/system/$u"); done
    pages=("$src"/man/*.[17])
    [ -e "${pages[0]}" ] || pages=()
    for page in "${pages[@]}"; do
        name=${page##*/}
        expected+=("/usr/share/man/man${name##*.}/$name.gz")
    done
    has_files "$deb" "${expected[@]}"
    root=$(unpacked gauge)
    for page in "${pages[@]}"; do
        name=${page##*/}
        cmp -s "$page" <(gzip -dc "$root/usr/share/man/man${name##*.}/$name.gz") || fail "$name differs from man/$name"
    done
    cmp -s "$src/contrib/wireshark/gauge.lua" "$root$plugins/gauge.lua" || fail "$plugins/gauge.lua differs from contrib/wireshark/gauge.lua"
    echo "files: ${#programs[@]} programs, ${#pages[@]} pages, ${#units[@]} units, copyright, changelog, the dissector"

    for field in Maintainer Section Priority Description Depends; do
        [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field field"
    done
    [ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "Section is not net"
    # Depends names exactly the packages of the shared libraries the programs link, so a
    # program that links libstdc++ statically adds no libstdc++6.
    wanted=()
    for p in "${programs[@]}"; do
        for so in $(objdump -p "$root/usr/bin/$p" | awk '$1 == "NEEDED" { print $2 }'); do
            owner=$(owner_of "$so") || fail "no package owns $so, which $p links"
            wanted+=("$owner")
        done
    done
    wanted=$(printf '%s\n' "${wanted[@]}" | sort -u)
    depends=$(dpkg-deb -f "$deb" Depends)
    named=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort -u)
    [ "$named" = "$wanted" ] || fail "Depends: $depends"$'\n'"the programs link libraries of: "${wanted//$'\n'/ }
    echo "Depends: $depends"
    ;;
lintian)
    lintian_step E gauge
    ;;
run)
    need dpkg-deb unshare ip
    root=$(unpacked gauge)
    private_network=$src/tools/in-private-network
    why=$(bash "$private_network" true 2>&1) || cannot_run "$why"
    # In a network of its own: the unpacked server, then the unpacked client's answers.
    bash "$private_network" bash -s "$root/usr/bin" <<'EOF' || fail "the unpacked programs did not work together"
set -u
bin=$1
log=$(mktemp)
"$bin/gauged-watch" >"$log" 2>&1 &
server=$!
trap 'kill $server; rm -f "$log"' EXIT
for _ in $(seq 500); do grep -q 'listening on port 9999' "$log" && break; sleep 0.01; done
grep -q 'listening on port 9999' "$log" || { echo "no banner from the unpacked gauged-watch:"; cat "$log"; exit 1; }
answers=$(printf 'ping\nget cpu\nget nothing\nquit\n' | timeout 10 "$bin/gaugesh-basic")
echo "$answers"
grep -qF '  [PONG] server alive' <<<"$answers" &&
grep -qE '  \[METRIC\] [0-9]+\.[0-9]{2}$' <<<"$answers" &&
grep -qF '  [ERROR] Unknown metric' <<<"$answers" &&
grep -q "<- METRIC_REQ 'cpu' from 127.0.0.1" "$log"
EOF
    echo "the unpacked gauged-watch answered the unpacked gaugesh-basic"
    ;;
units)
    need dpkg-deb systemd-analyze
    # verify needs the programs where ExecStart names them: the unpacked tree.
    root=$(unpacked gauge)
    add_host_units "$root"
    for unit in "${units[@]}"; do check_unit "$root" "$unit"; done
    ;;
scripts)
    need dpkg deb-systemd-helper systemctl unshare tshark
    [ "$(id -u)" -eq 0 ] || cannot_run "dpkg needs root to install the package, even into a throw-away copy"
    unshare -m --propagation unchanged true 2>/dev/null || cannot_run "no mount namespace of its own (unshare -m failed)"
    deb=$(the_deb gauge)
    work=$out/root-$step
    rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
    # In a mount namespace of its own, /etc, /var and /usr are overlays whose changes land
    # in a tmpfs on $work, and /run is empty, so no systemd on this machine is told
    # anything; the host's own files and package database stay as they were. (Exit 77:
    # this machine cannot mount them.)
    unshare -m --propagation unchanged bash -s "$deb" "$work" <<'EOF'
set -u
deb=$1 work=$2
fail() { echo "FAIL: $*"; exit 1; }
cannot() { echo "$*"; exit 77; }
# Nothing mounted here may reach the host's namespace. In a chroot / is no mount point
# and cannot be made private; there it is enough that no mount is shared.
mount --make-rprivate / 2>/dev/null ||
  { [ -r /proc/self/mountinfo ] && ! grep -q ' shared:' /proc/self/mountinfo; } ||
  cannot "/ cannot be made private and mounts are shared (a chroot?): the overlays would reach the host"
mount -t tmpfs tmpfs "$work" || cannot "cannot mount a tmpfs for the overlays"
for dir in etc var usr; do
  mkdir -p "$work/$dir/upper" "$work/$dir/work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/$dir/upper,workdir=$work/$dir/work" "/$dir" ||
    cannot "cannot lay an overlay over /$dir"
done
mount -t tmpfs tmpfs /run || cannot "cannot mount an empty /run"
state=/var/lib/systemd/deb-systemd-helper-enabled
services="gauged-single.service gauged-spawn.service gauged-watch.service gauged-dgram.service"
sockets="gauged-single.socket gauged-spawn.socket gauged-watch.socket gauged-dgram.socket"
units="$services $sockets"
linked() { find /etc/systemd/system -name 'gauged-*' -type l -printf '%P\n' 2>/dev/null | sort | tr '\n' ' '; }
enabled="multi-user.target.wants/gauged-watch.service sockets.target.wants/gauged-watch.socket "

# Without systemd running, as in a container: the package's own scripts run, nothing is
# enabled, and the units' state is recorded so that a purge can clean up after an admin.
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
[ -z "$(linked)" ] || fail "installing enabled units: $(linked)"
for unit in $units; do
  [ -e "$state/$unit.dsh-also" ] || fail "no state recorded for $unit"
done
# Wireshark finds the dissector among its global plugins, with no option.
tshark -G protocols 2>/dev/null | grep -q $'\tgauge$' || fail "installed, tshark does not load the dissector"
systemctl enable gauged-watch.service >/dev/null 2>&1 || fail "systemctl enable gauged-watch.service failed"
[ "$(linked)" = "$enabled" ] || fail "enabled, the links are: $(linked)"

# With systemd (played: its directory in /run, and the two commands that would talk to
# it write down what they are asked instead).
mkdir -p /run/systemd/system "$work/bin"
for command in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$command" "$work/asked" >"$work/bin/$command"
  chmod +x "$work/bin/$command"
done
export PATH=$work/bin:$PATH
: >"$work/asked"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i over the installed package failed"; }
want="systemctl --system daemon-reload
deb-systemd-invoke try-restart $services"
[ "$(cat "$work/asked")" = "$want" ] || fail "reinstalled, systemd was asked:"$'\n'"$(cat "$work/asked")"
[ "$(linked)" = "$enabled" ] || fail "reinstalled, the links are: $(linked)"

: >"$work/asked"
dpkg -r gauge >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
want="deb-systemd-invoke stop $sockets $services
systemctl --system daemon-reload"
[ "$(cat "$work/asked")" = "$want" ] || fail "removed, systemd was asked:"$'\n'"$(cat "$work/asked")"
[ ! -e /usr/bin/gauged-watch ] && [ ! -e /usr/lib/systemd/system/gauged-watch.service ] ||
  fail "removed, the package's files are still there"
# Removed but not purged, the admin's choice stays, as a configuration file's does.
[ "$(linked)" = "$enabled" ] || fail "removed, the links are: $(linked)"

dpkg -P gauge >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P failed"; }
[ -z "$(linked)" ] || fail "purged, links are left: $(linked)"
[ -z "$(ls "$state" 2>/dev/null | grep '^gauged-')" ] || fail "purged, state is left: $(ls "$state")"
dpkg -s gauge >/dev/null 2>&1 && fail "purged, dpkg still knows the package"
echo "install, reinstall, remove and purge: each script did its part"
EOF
    rc=$?
    rm -rf "$work"
    [ $rc -ne 77 ] || cannot_run "no throw-away copy of the system to install into (see above)"
    [ $rc -eq 0 ] || fail "the maintainer scripts did not do their part"
    ;;
*)
    fail "unknown step $step"
    ;;
esac
