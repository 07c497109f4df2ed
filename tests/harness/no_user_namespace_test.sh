#!/usr/bin/env bash
# no_user_namespace_test.sh TEST_BINARY SOURCE_DIR: on a kernel that refuses user namespaces
# (as in a chroot; GAUGE_TEST_NO_USER_NAMESPACE=1 plays one), root still gets a network of
# its own: the harness and tools/in-private-network make it without a user namespace, and
# no test skips. An unprivileged user is refused, and told why.
set -u
bin=$1 helper=$2/tools/in-private-network
fail() { echo "FAIL: $*"; exit 1; }
filter=--gtest_filter='SingleServer.*'
# This plays its own machine, whatever the caller plays.
unset GAUGE_TEST_NO_NAMESPACE
export GAUGE_TEST_NO_USER_NAMESPACE=1

# Root, as in a chroot. A developer who is not becomes root of a user namespace of his own
# first (made before the knob is read), where a network namespace needs nothing more.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(unshare -r)
  if ! unshare -r true 2>/dev/null; then
    [ "${CI:-}" = true ] && fail "cannot run under CI: neither root nor a user namespace"
    echo "SKIP: neither root nor a user namespace to play root in"
    exit 77
  fi
fi
out=$("${as_root[@]}" "$bin" "$filter" 2>&1) || fail "as root, the tests failed:"$'\n'"$out"
grep -q '^\[  PASSED  \] 6 tests\.$' <<<"$out" || fail "as root, not every test passed:"$'\n'"$out"
! grep -q SKIPPED <<<"$out" || fail "as root, tests skipped:"$'\n'"$out"

# The scripts' helper: the same user namespace inside as outside, another network
# namespace, and loopback up in it.
lines=$("${as_root[@]}" sh -c 'readlink /proc/self/ns/user /proc/self/ns/net
                              bash "$0" sh -c "readlink /proc/self/ns/user /proc/self/ns/net; ip -br link show lo"' "$helper" 2>&1) ||
  fail "as root, in-private-network failed:"$'\n'"$lines"
mapfile -t line <<<"$lines"
[ "${line[0]}" = "${line[2]}" ] || fail "in-private-network made a user namespace:"$'\n'"$lines"
[ "${line[1]}" != "${line[3]}" ] || fail "in-private-network made no network namespace:"$'\n'"$lines"
[[ ${line[4]} == lo* && ${line[4]} != *DOWN* ]] || fail "loopback is not up in it:"$'\n'"$lines"
[ "$("${as_root[@]}" bash "$helper" --how)" = "unshare -n" ] || fail "--how does not say unshare -n"

# Unprivileged: nobody, when this runs as root, with copies it can read wherever the
# build is (a chroot's /root, say).
unprivileged=()
if [ "$(id -u)" -eq 0 ]; then
  unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  copy=$(mktemp -d) && trap 'rm -rf "$copy"' EXIT && chmod 755 "$copy" && cp "$bin" "$helper" "$copy/" &&
    chmod a+r "$copy"/* || fail "cannot copy $bin and $helper"
  bin=$copy/${bin##*/} helper=$copy/${helper##*/}
fi
out=$(env -u CI "${unprivileged[@]}" "$bin" "$filter" 2>&1) || fail "unprivileged, outside CI, the skip failed:"$'\n'"$out"
grep -q '^\[  SKIPPED \] 6 tests' <<<"$out" || fail "unprivileged, the tests did not skip:"$'\n'"$out"
grep -q 'no private network namespace: GAUGE_TEST_NO_USER_NAMESPACE is set, and without a user namespace unshare(CLONE_NEWNET): Operation not permitted (only root may)' <<<"$out" ||
  fail "unprivileged, the skip does not say why:"$'\n'"$out"
said=$("${unprivileged[@]}" bash "$helper" true 2>&1); rc=$?
[ $rc -eq 125 ] || fail "unprivileged, in-private-network exited $rc, not 125"
[ "$said" = "no private network namespace: GAUGE_TEST_NO_USER_NAMESPACE is set (unshare -rn), and only root makes one without (unshare -n)" ] ||
  fail "unprivileged, in-private-network says: $said"
echo "without user namespaces: root's tests ran in a network of their own, an unprivileged user was told why"
