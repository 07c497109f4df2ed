#!/usr/bin/env bash
# skip_summary_test.sh SOURCE_DIR: tools/skip-summary, which ends the test command, on JUnit
# files as ctest writes them: GoogleTest skips, a script's skip (its text escaped as XML), a
# pass and a failure give the count of what did not run with each reason, then each
# reason's tests by name, and status 1; many tests for one reason are named up to eight;
# files without a skip give nothing and status 0. Then tools/verdict, the closing line: the
# tests not run count for nothing (PASS, naming them) unless CI=true, where they fail; the
# tests that failed are named.
set -u
summary=$1/tools/skip-summary verdict=$1/tools/verdict
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
testcase() {  # NAME STATUS [OUTPUT LINE...]
  local name=$1 status=$2
  shift 2
  printf '\t<testcase name="%s" classname="%s" time="0.01" status="%s">\n' "$name" "$name" "$status"
  case $status in
    notrun) printf '\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n' ;;
    fail) printf '\t\t<failure message="Failed"/>\n' ;;
  esac
  printf '\t\t<system-out>%s\n' "${1:-}"
  [ $# -gt 0 ] && shift
  for line; do printf '%s\n' "$line"; done
  printf '</system-out>\n\t</testcase>\n'
}
suite() { printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="Linux-c++" tests="%s">\n' "$1"; cat; printf '</testsuite>\n'; }
{
  testcase A.Skips notrun '[ RUN      ] A.Skips' '/src/tests/a.cpp:17: Skipped' \
    'no private network namespace: unshare: Operation not permitted' '[  SKIPPED ] A.Skips (0 ms)' ''
  testcase A.AlsoSkips notrun '[ RUN      ] A.AlsoSkips' '/src/tests/a.cpp:17: Skipped' \
    'no private network namespace: unshare: Operation not permitted' '[  SKIPPED ] A.AlsoSkips (0 ms)'
  testcase A.Passes pass '[       OK ] A.Passes (1 ms)'
} | suite 3 >"$dir/default.xml"
{
  testcase Package.Lintian notrun 'SKIP: lintian is not installed (tools/install-deps) &amp; &quot;so&quot;'
  testcase B.Fails fail 'Failure'
} | suite 2 >"$dir/sanitize.xml"

failed=0
out=$(bash "$summary" "$dir/default.xml" "$dir/sanitize.xml"); rc=$?
want='not run here: 3 (2 for "no private network namespace: unshare: Operation not permitted"; 1 for "lintian is not installed (tools/install-deps) & "so"")
  no private network namespace: unshare: Operation not permitted: A.Skips, A.AlsoSkips
  lintian is not installed (tools/install-deps) & "so": Package.Lintian'
[ "$out" = "$want" ] || { printf 'the summary is\n%s\nnot\n%s\n' "$out" "$want"; failed=1; }
[ $rc -eq 1 ] || { echo "skips gave status $rc, not 1"; failed=1; }

# Ten tests for one reason, the same test in two builds: eight named, the rest counted.
for n in 1 2 3 4 5 6 7 8 9 10; do
  testcase "System.Step$n" notrun "SKIP: this machine is a chroot"
done | suite 10 >"$dir/many.xml"
out=$(bash "$summary" "$dir/many.xml" "$dir/many.xml")
want='not run here: 20 (20 for "this machine is a chroot")
  this machine is a chroot: System.Step1, System.Step2, System.Step3, System.Step4, System.Step5, System.Step6, System.Step7, System.Step8, and 2 more'
[ "$out" = "$want" ] || { printf 'with many, the summary is\n%s\nnot\n%s\n' "$out" "$want"; failed=1; }

{ testcase A.Passes pass 'ok'; testcase B.Fails fail 'Failure'; } | suite 2 >"$dir/clean.xml"
out=$(bash "$summary" "$dir/clean.xml"); rc=$?
[ -z "$out" ] && [ $rc -eq 0 ] || { echo "without a skip: status $rc and '$out'"; failed=1; }
# The verdict: what ran, what failed by name, what did not run by name, and CI's rule.
check_verdict() {  # CI WANT_STATUS WANT_LAST_LINE PASSED FAILED [JUNIT...]
  local ci=$1 want_rc=$2 want=$3 out rc
  shift 3
  out=$(CI=$ci bash "$verdict" "$@"); rc=$?
  [ "$(tail -n 1 <<<"$out")" = "$want" ] && [ $rc -eq "$want_rc" ] ||
    { printf 'CI=%s verdict %s: status %d, and\n%s\nnot ending\n%s\n' "$ci" "$*" $rc "$out" "$want"; failed=1; }
}
{ testcase A.Passes pass 'ok'; testcase System.Units notrun 'SKIP: this machine is a chroot'; } | suite 2 >"$dir/notrun.xml"
check_verdict "" 0 'verdict: PASS: 5 passed, 0 failed; not run here: 1 (System.Units)' 5 0 "$dir/notrun.xml"
check_verdict true 1 'verdict: FAIL: 5 passed, 0 failed, and 1 not run, which under CI fails (System.Units)' 5 0 "$dir/notrun.xml"
out=$(bash "$verdict" 5 0 "$dir/notrun.xml" | head -n 1)
[ "$out" = 'not run here: 1 (1 for "this machine is a chroot")' ] || { echo "the verdict does not say why first: $out"; failed=1; }
check_verdict "" 1 'verdict: FAIL: 4 passed, 1 failed (B.Fails); not run here: 1 (System.Units)' 4 1 "$dir/notrun.xml" "$dir/clean.xml"
check_verdict true 0 'verdict: PASS: 1 passed, 0 failed' 1 0 <(testcase A.Passes pass 'ok' | suite 1)
check_verdict "" 1 'verdict: FAIL: 0 passed, 2 failed' 0 2
[ $failed -eq 0 ] && echo "tests not run counted with their reasons and named, a run without one says nothing; the verdict counts what ran, and under CI what did not"
exit $failed
