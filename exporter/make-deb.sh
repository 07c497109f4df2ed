#!/usr/bin/env bash
# make-deb.sh BUILD_DIR EXPORTER_SOURCE OUT VERSION MAINTAINER: the gauge-exporter package,
# a package of its own so that the core gauge package needs none of its libraries. Stages the
# exporter's install component, finishes it as Debian's tools would (stripped program,
# pages and changelog compressed with gzip -9n, Depends from dpkg-shlibdeps) and builds it
# with dpkg-deb into OUT.
set -euo pipefail
build=$1 src=$2 out=$3 version=$4 maintainer=$5
for cmd in dpkg-deb dpkg-shlibdeps strip; do
  command -v "$cmd" >/dev/null || { echo "make-deb.sh: $cmd is missing (tools/install-deps)" >&2; exit 1; }
done
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
DESTDIR=$root cmake --install "$build" --component exporter --prefix /usr >/dev/null
doc=$root/usr/share/doc/gauge-exporter
cp "$build/exporter/debian/changelog" "$doc/changelog"
gzip -9nf "$doc/changelog" "$root"/usr/share/man/man1/*.1
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/gauge-exporter"
mkdir -p "$root/DEBIAN" "$stage/debian"
install -m 755 "$src"/debian/postinst "$src"/debian/prerm "$src"/debian/postrm "$root/DEBIAN/"
# dpkg-shlibdeps reads the source package's control file for nothing but its presence.
printf 'Source: gauge\n\nPackage: gauge-exporter\nArchitecture: any\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "root/usr/bin/gauge-exporter" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: gauge-exporter
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: Prometheus exporter for gauge hosts
 A multi-target exporter: Prometheus asks it to probe a host, and it asks
 that host's gauge server for its synthetic metrics (cpu, memory, disk,
 loadavg, uptime) over the compact gauge protocol, UDP or TCP, and answers
 in Prometheus's text format. It also serves its own metrics and a page
 that charts one host live. A systemd unit runs it without privileges.
CONTROL
mkdir -p "$out"
rm -f "$out"/gauge-exporter_*.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/gauge-exporter_${version}_$(dpkg --print-architecture).deb" >/dev/null
echo "made $out/gauge-exporter_${version}_$(dpkg --print-architecture).deb"
