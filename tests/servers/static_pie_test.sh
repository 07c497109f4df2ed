#!/usr/bin/env bash
# static_pie_test.sh PROGRAM...: each program is linked whole as a position-independent
# executable: no program interpreter and no shared library to load or relocate in each
# forked child, its address randomisation kept.
set -u
[ $# -gt 0 ] || { echo "usage: static_pie_test.sh PROGRAM..."; exit 2; }
command -v readelf >/dev/null 2>&1 || { echo "readelf is missing (Debian package binutils; tools/install-deps installs it)"; exit 1; }

status=0
for program in "$@"; do
  name=$(basename "$program")
  header=$(readelf -h "$program") || { echo "$name: not an ELF file"; status=1; continue; }
  grep -q 'Type: *DYN' <<<"$header" || { echo "$name: not position-independent:"; grep 'Type:' <<<"$header"; status=1; }
  interpreter=$(readelf -l "$program" | grep -A1 INTERP)
  [ -z "$interpreter" ] || { echo "$name: loaded through an interpreter:"; echo "$interpreter"; status=1; }
  needed=$(readelf -d "$program" | grep NEEDED)
  [ -z "$needed" ] || { echo "$name: needs shared libraries:"; echo "$needed"; status=1; }
done
[ $status -eq 0 ] && echo "static PIEs: $*"
exit $status
