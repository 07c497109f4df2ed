#!/usr/bin/env bash
# fresh_namespace.sh ROOT WORK FIRST SECOND: run by system_test.sh in namespaces
# of its own (network, mounts, processes): the README's FIRST command as the user tester,
# then as root fed WORK/session, then SECOND as tester; each one's output and exit status
# in WORK/{tester,root}-{first,second}.{out,rc}. Exits 2 when the namespace cannot be set up.
set -u
root=$1 work=$2 first=$3 second=$4
mount --make-rprivate / 2>/dev/null ||
  { [ -r /proc/self/mountinfo ] && ! grep -q ' shared:' /proc/self/mountinfo; } ||
  { echo "/ cannot be made private and mounts are shared"; exit 2; }
mount --rbind /dev "$root/dev" || { echo "cannot bind /dev into the root"; exit 2; }
ip link set lo up || { echo "cannot bring up the loopback"; exit 2; }
# The root's deb.debian.org: its loopback port 80, passed on to the mirror.
socat TCP-LISTEN:80,bind=127.0.0.1,reuseaddr,fork "UNIX-CONNECT:$work/mirror.sock" 2>/dev/null &
for _ in $(seq 200); do grep -q ':0050 00000000:0000 0A' /proc/net/tcp && break; sleep 0.05; done

as_tester() {
    chroot --userspec=tester:tester "$root" env -i HOME=/home/tester PATH=/usr/bin:/bin LANG=C.UTF-8 \
        bash -c "cd /srv/gauge && $1"
}
as_root() {
    chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 bash -c "cd /srv/gauge && $1"
}
as_tester "$first" </dev/null >"$work/tester-first.out" 2>&1
echo $? >"$work/tester-first.rc"
as_root "$first" <"$work/session" >"$work/root-first.out" 2>&1
echo $? >"$work/root-first.rc"
as_tester "$second" </dev/null >"$work/tester-second.out" 2>&1
echo $? >"$work/tester-second.rc"
exit 0
