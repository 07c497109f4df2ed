#!/usr/bin/env bash
# lib_package_test.sh STEP BUILD_DIR SOURCE_DIR: the library's packages, made once (build)
# and then looked at:
#   contents  libgauge1 holds the library under its soname, with the symbols file the ABI
#             check holds it to and the ldconfig trigger; libgauge-dev the header, the link,
#             the pkg-config file and gauge(3); python3-gauge the module; each its copyright
#             and changelog; Depends as they should be
#   lintian   neither an error nor a warning from lintian, for each
set -u
step=$1 build=$2 src=$3
out=$build/lib-deb
. "$src/tests/harness/script_outcome.sh"
. "$src/tests/harness/package_steps.sh"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
case $step in
build)
  need cpack dpkg-deb dpkg-shlibdeps
  rm -rf "$out"
  cmake --build "$build" --target lib-deb || fail "the lib-deb target failed"
  ls "$out"/*.deb
  ;;
contents)
  need dpkg-deb objdump
  lib=$(the_deb libgauge1) dev=$(the_deb libgauge-dev) py=$(the_deb python3-gauge)
  for pair in "libgauge1 $lib" "libgauge-dev $dev" "python3-gauge $py"; do
    set -- $pair
    has_files "$2" "/usr/share/doc/$1/copyright" "/usr/share/doc/$1/changelog.gz"
  done
  has_files "$lib" "/usr/lib/$multiarch/libgauge.so.1" "/usr/lib/$multiarch/libgauge.so.1.0.0"
  has_files "$dev" /usr/include/gauge.h "/usr/lib/$multiarch/libgauge.so" "/usr/lib/$multiarch/pkgconfig/gauge.pc" \
    /usr/share/man/man3/gauge.3.gz
  has_files "$py" /usr/lib/python3/dist-packages/gauge/__init__.py
  root=$(mktemp -d) && trap 'rm -rf "$root"' EXIT
  dpkg-deb -R "$lib" "$root/lib" && dpkg-deb -x "$dev" "$root/dev" || fail "dpkg-deb cannot unpack"
  cmp -s "$root/lib/DEBIAN/symbols" "$src/packaging/lib/libgauge1.symbols" ||
    fail "the package's symbols file is not packaging/lib/libgauge1.symbols"
  grep -qx 'activate-noawait ldconfig' "$root/lib/DEBIAN/triggers" || fail "no ldconfig trigger"
  soname=$(objdump -p "$root/lib/usr/lib/$multiarch/libgauge.so.1.0.0" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = libgauge.so.1 ] || fail "the library's soname is $soname"
  [ "$(readlink "$root/dev/usr/lib/$multiarch/libgauge.so")" = libgauge.so.1 ] || fail "libgauge.so does not link to libgauge.so.1"
  cmp -s "$src/lib/gauge.h" "$root/dev/usr/include/gauge.h" || fail "the packaged gauge.h differs from lib/gauge.h"
  [ "$(dpkg-deb -f "$dev" Depends)" = "libgauge1 (= $(dpkg-deb -f "$lib" Version))" ] ||
    fail "libgauge-dev Depends: $(dpkg-deb -f "$dev" Depends)"
  grep -q 'libgauge1' <<<"$(dpkg-deb -f "$py" Depends)" && grep -q 'python3' <<<"$(dpkg-deb -f "$py" Depends)" ||
    fail "python3-gauge Depends: $(dpkg-deb -f "$py" Depends)"
  [ "$(dpkg-deb -f "$py" Architecture)" = all ] || fail "python3-gauge is not Architecture: all"
  echo "libgauge1 Depends: $(dpkg-deb -f "$lib" Depends)"
  echo "python3-gauge Depends: $(dpkg-deb -f "$py" Depends)"
  ;;
lintian)
  lintian_step EW libgauge1 libgauge-dev python3-gauge
  ;;
*)
  fail "unknown step $step"
  ;;
esac
