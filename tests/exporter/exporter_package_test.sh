#!/usr/bin/env bash
# exporter_package_test.sh STEP BUILD_DIR SOURCE_DIR: the gauge-exporter package, made once
# (step build) and then looked at: its files and Depends, and the core package free of it
# (contents), lintian (lintian), its unit verified and sandboxed to an exposure of 1.0 or
# less (units).
set -u
step=$1 build=$2 src=$3
out=$build/exporter-deb
. "$src/tests/harness/script_outcome.sh"
. "$src/tests/harness/package_steps.sh"
[ -x "$build/bin/gauge-exporter" ] ||
  cannot_run "gauge-exporter is not built (tools/install-deps installs libboost-dev)"
case $step in
build)
  need dpkg-deb dpkg-shlibdeps
  cmake --build "$build" --target exporter-deb || fail "the exporter-deb target failed"
  the_deb gauge-exporter
  ;;
contents)
  deb=$(the_deb gauge-exporter)
  has_files "$deb" /usr/bin/gauge-exporter /usr/lib/systemd/system/gauge-exporter.service \
    /usr/share/man/man1/gauge-exporter.1.gz /usr/share/doc/gauge-exporter/copyright \
    /usr/share/doc/gauge-exporter/changelog.gz
  root=$(unpacked gauge-exporter)
  cmp -s "$src/exporter/gauge-exporter.1" <(gzip -dc "$root/usr/share/man/man1/gauge-exporter.1.gz") ||
    fail "the packaged page differs from exporter/gauge-exporter.1"
  depends=$(dpkg-deb -f "$deb" Depends)
  # Boost is header-only: the program needs the C++ runtime and nothing of Boost's.
  grep -q libstdc++6 <<<"$depends" || fail "Depends lacks libstdc++6: $depends"
  for lib in libboost libprometheus-cpp libcivetweb; do
    ! grep -q "$lib" <<<"$depends" || fail "Depends names $lib: $depends"
  done
  echo "Depends: $depends"
  # The core package installs everything but the exporter's component.
  prefix=$(mktemp -d) && trap 'rm -rf "$prefix"' EXIT
  cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
  found=$(cd "$prefix" && find . -name '*gauge-exporter*')
  [ -z "$found" ] || fail "the core install carries the exporter: $found"
  echo "the core install carries nothing of the exporter"
  ;;
lintian)
  lintian_step EW gauge-exporter
  ;;
units)
  need systemd-analyze groff
  warnings=$(groff -mdoc -ww -z -Tutf8 "$src/exporter/gauge-exporter.1" 2>&1)
  [ -z "$warnings" ] || fail "gauge-exporter.1 warns:"$'\n'"$warnings"
  root=$(unpacked gauge-exporter)
  add_host_units "$root"
  check_unit "$root" gauge-exporter.service
  ;;
*)
  fail "unknown step $step"
  ;;
esac
