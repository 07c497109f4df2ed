#!/usr/bin/env bash
# try_unbuilt_test.sh SOURCE_DIR: tools/try before the programs are built says what to run
# first, in its own words only (no shell's error), starts nothing and exits 1.
set -u
try=$1/tools/try
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
failed=0
for mode in "" --dgram; do
  server=gauged-watch
  [ -z "$mode" ] || server=gauged-dgram
  err=$(bash "$try" $mode "$empty" 2>&1 </dev/null); rc=$?
  want="try: $empty/bin/$server is not built yet; build the programs first (into build/), then run try again:
  cmake --preset default && cmake --build --preset programs -j"
  [ $rc -eq 1 ] || { echo "try $mode exited $rc, not 1"; failed=1; }
  [ "$err" = "$want" ] || { printf 'try %s said:\n%s\nnot:\n%s\n' "$mode" "$err" "$want"; failed=1; }
  [ -z "$(ls -A "$empty")" ] || { echo "try $mode left files: $(ls -A "$empty")"; failed=1; }
done
[ $failed -eq 0 ] && echo "before a build, try says what to build and starts nothing"
exit $failed
