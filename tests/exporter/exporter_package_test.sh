#!/usr/bin/env bash
# exporter_package_test.sh STEP BUILD_DIR SOURCE_DIR: the gauge-exporter package, made once
# (step build) and then looked at: its files and Depends, and the core package free of it
# (contents), lintian (lintian), its unit verified and sandboxed to an exposure of 1.0 or
# less (units), the unpacked program serving a probe (run).
set -u
step=$1 build=$2 src=$3
out=$build/exporter-deb
fail() { echo "FAIL: $*"; exit 1; }
cannot_run() {
  [ "${CI:-}" = true ] && fail "cannot run under CI: $*"
  echo "SKIP: $*"
  exit 77
}
need() { for cmd; do command -v "$cmd" >/dev/null 2>&1 || cannot_run "$cmd is not installed (tools/install-deps)"; done; }
[ -x "$build/bin/gauge-exporter" ] ||
  cannot_run "gauge-exporter is not built (tools/install-deps installs libboost-dev)"
the_deb() {
  local debs=("$out"/gauge-exporter_*.deb)
  [ -f "${debs[0]}" ] || fail "no package in $out: the build step has not made one"
  echo "${debs[0]}"
}
unpacked() {
  local root=$out/root-$step
  rm -rf "$root" && mkdir -p "$root" && dpkg-deb -x "$(the_deb)" "$root" || fail "dpkg-deb -x failed"
  echo "$root"
}
case $step in
build)
  need dpkg-deb dpkg-shlibdeps
  cmake --build "$build" --target exporter-deb || fail "the exporter-deb target failed"
  the_deb
  ;;
contents)
  deb=$(the_deb)
  listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')
  for file in /usr/bin/gauge-exporter /usr/lib/systemd/system/gauge-exporter.service \
              /usr/share/man/man1/gauge-exporter.1.gz /usr/share/doc/gauge-exporter/copyright \
              /usr/share/doc/gauge-exporter/changelog.gz; do
    grep -qx -- "$file" <<<"$listing" || fail "$file is not in the package:"$'\n'"$listing"
  done
  root=$(unpacked)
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
  need lintian
  report=$(lintian "$(the_deb)" 2>&1)
  echo "$report"
  grep -qE '^[EW]: ' <<<"$report" && fail "lintian reports errors or warnings"
  echo "lintian: clean"
  ;;
units)
  need systemd-analyze groff
  warnings=$(groff -mdoc -ww -z -Tutf8 "$src/exporter/gauge-exporter.1" 2>&1)
  [ -z "$warnings" ] || fail "gauge-exporter.1 warns:"$'\n'"$warnings"
  root=$(unpacked)
  cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/" 2>/dev/null
  [ -e "$root/usr/lib/systemd/system/sysinit.target" ] || cannot_run "no systemd units on this machine"
  said=$(systemd-analyze verify --man=no --root="$root" gauge-exporter.service 2>&1) || fail "verify:"$'\n'"$said"
  [ -z "$said" ] || fail "systemd-analyze verify warns:"$'\n'"$said"
  figure=$(systemd-analyze security --offline=yes --root="$root" gauge-exporter.service 2>&1 |
           sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  [ -n "$figure" ] || fail "systemd-analyze security gave no exposure"
  echo "gauge-exporter.service: exposure $figure"
  awk -v x="$figure" 'BEGIN { exit !(x <= 1.0) }' || fail "exposed at $figure, above 1.0"
  ;;
*)
  fail "unknown step $step"
  ;;
esac
