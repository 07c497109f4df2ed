#!/usr/bin/env bash
# man_pages_test.sh MAN_DIR PROGRAM...: every program has a page, every page renders without a
# single groff warning (in mdoc or man, whichever it is written in, on the terminal device too),
# and every cross-reference to one of our pages names a page that exists.
set -u
dir=$1
shift
[ $# -gt 0 ] || { echo "usage: man_pages_test.sh MAN_DIR PROGRAM..."; exit 2; }
if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed (Debian package groff-base; tools/install-deps installs it)"
  [ "${CI:-}" = true ] && { echo "cannot run under CI: groff missing"; exit 1; }
  exit 77
fi

status=0
fail() { echo "$*"; status=1; }

for program in "$@"; do
  [ -f "$dir/$program.1" ] || fail "no page for $program: $dir/$program.1"
done
[ -f "$dir/gauge.7" ] || fail "no page on the protocol: $dir/gauge.7"

for page in "$dir"/*.[1-9]; do
  [ -e "$page" ] || continue
  macros=-man
  grep -q '^\.Dd' "$page" && macros=-mdoc
  for device in ps utf8; do
    warnings=$(groff "$macros" -ww -z -T"$device" "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page") ($macros, -T$device) warns:"$'\n'"$warnings"
  done
  # .Xr NAME SECTION (mdoc) or .BR NAME (SECTION) (man) for names of this project.
  while read -r name section; do
    [ -f "$dir/$name.$section" ] || fail "$(basename "$page") refers to $name($section), which has no page"
  done < <(sed -n -e 's/^\.Xr \(gauge[a-z-]*\) \([1-9]\).*/\1 \2/p' \
                  -e 's/^\.BR \(gauge[a-z-]*\) (\([1-9]\)).*/\1 \2/p' "$page")
done

[ $status -eq 0 ] && echo "$(ls "$dir" | wc -l) pages render without a warning"
exit $status
