#!/usr/bin/env bash
# skip_under_ci.sh TEST_BINARY: a test that needs a private network, run where none can be
# made, is skipped with its reason outside CI and fails with its reason under CI=true.
set -u
bin=$1
filter=--gtest_filter='SingleServer.*'
out=$(env -u CI GAUGE_TEST_NO_NAMESPACE=1 "$bin" "$filter" 2>&1); rc=$?
[ $rc -eq 0 ] || { echo "outside CI the skip failed (exit $rc):"; echo "$out"; exit 1; }
grep -q 'GAUGE_TEST_NO_NAMESPACE is set' <<<"$out" || { echo "no reason given:"; echo "$out"; exit 1; }
grep -q '\[  SKIPPED \]' <<<"$out" || { echo "not reported as skipped:"; echo "$out"; exit 1; }
out=$(CI=true GAUGE_TEST_NO_NAMESPACE=1 "$bin" "$filter" 2>&1); rc=$?
[ $rc -ne 0 ] || { echo "under CI a skipped test passed:"; echo "$out"; exit 1; }
grep -q 'cannot run under CI: no private network namespace: GAUGE_TEST_NO_NAMESPACE is set' <<<"$out" ||
  { echo "under CI the failure does not say why:"; echo "$out"; exit 1; }
echo "skip outside CI, failure with its reason under CI"
