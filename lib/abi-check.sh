#!/usr/bin/env bash
# abi-check.sh LIBRARY SOURCE_DIR: fails when the built libgauge.so.1 breaks its ABI.
#   symbols  the exported symbols, each at its version, are exactly those of
#            packaging/lib/libgauge1.symbols (dpkg-gensymbols -c4: one gone or one added fails)
#   types    the functions and the types they take (gauge_event, the enums) are those of
#            lib/abi/libgauge.so.1.abi, the ABI recorded by abidw (abidiff: an incompatible
#            change fails)
# A change that keeps the ABI but adds to it updates both files: see lib/abi/README. With
# GAUGE_ABI_RECORD=1 in the environment the symbols are checked and the ABI recorded anew.
set -u
lib=$(realpath "$1") src=$(realpath "$2")
symbols=$src/packaging/lib/libgauge1.symbols
baseline=$src/lib/abi/libgauge.so.1.abi
work=$(mktemp -d) && trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debian" "$work/root/usr/lib"
# dpkg-gensymbols reads the source package's control file for nothing but its presence.
printf 'Source: gauge\n\nPackage: libgauge1\nArchitecture: any\n' >"$work/debian/control"
# It looks for libraries where the package would install them, under their sonames.
cp "$lib" "$work/root/usr/lib/libgauge.so.1"
if ! said=$(cd "$work" && dpkg-gensymbols -c4 -plibgauge1 -v1 -Proot -I"$symbols" -O"$work/out" 2>&1); then
  echo "abi-check: the exported symbols differ from $symbols:" >&2
  echo "$said" >&2
  exit 1
fi
if [ "${GAUGE_ABI_RECORD:-}" = 1 ]; then
  abidw --headers-dir "$src/lib" --drop-private-types --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs "$lib" >"$baseline" || exit 1
  echo "abi-check: recorded the ABI in $baseline"
  exit 0
fi
said=$(abidiff --no-added-syms "$baseline" "$lib" 2>&1)
rc=$?
if [ $((rc & 12)) -ne 0 ] || [ $((rc & 3)) -ne 0 ]; then
  echo "abi-check: the ABI differs from $baseline (abidiff exit $rc):" >&2
  echo "$said" >&2
  exit 1
fi
