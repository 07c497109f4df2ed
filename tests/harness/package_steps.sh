# Sourced by the package tests, after script_outcome.sh, with $out (where their build step
# puts the packages) and $step set: finding a package, its files, and lintian's word on it.

# The one package NAME_*.deb in $out. In a command substitution a failure only ends the
# substitution, whose output is then the "FAIL: ..." line: see lintian_step.
the_deb() {
    local debs=("$out/$1"_*.deb)
    [ -f "${debs[0]}" ] || fail "no $1 package in $out: the build step has not made one"
    echo "${debs[0]}"
}

# Unpacks package NAME into a tree of the step's own, so that steps run side by side.
unpacked() {
    local root=$out/root-$step
    rm -rf "$root" && mkdir -p "$root" && dpkg-deb -x "$(the_deb "$1")" "$root" || fail "dpkg-deb -x failed"
    echo "$root"
}

# The paths a .deb installs, one a line.
listing() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }

# Fails unless the .deb DEB installs every FILE.
has_files() {
    local deb=$1 files
    shift
    files=$(listing "$deb")
    for file; do grep -qx -- "$file" <<<"$files" || fail "$file is not in ${deb##*/}:"$'\n'"$files"; done
}

# lintian_step LEVELS NAME...: lintian on each package, its report shown (less its note on
# running as root); a tag of LEVELS fails the step: E (errors) or EW (warnings as well).
lintian_step() {
    local levels=$1 package deb report what=errors clean="no error"
    shift
    [ "$levels" = E ] || { what="errors or warnings"; clean=clean; }
    need lintian
    for package; do
        deb=$(the_deb "$package") || fail "${deb#FAIL: }"
        report=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges')
        echo "$package: ${report:-clean}"
        grep -qE "^[$levels]: " <<<"$report" && fail "lintian reports $what for $package"
    done
    echo "lintian: $clean"
}

# Adds the host's own units (sysinit.target and the like) to the unpacked tree ROOT beside
# the package's, as systemd-analyze wants them there; skips the step where there are none.
add_host_units() {
    cp -rn /usr/lib/systemd/system/. "$1/usr/lib/systemd/system/" 2>/dev/null
    [ -e "$1/usr/lib/systemd/system/sysinit.target" ] || cannot_run "no systemd units on this machine"
}

# check_unit ROOT UNIT: systemd-analyze verify has not a word to say of UNIT in the tree
# ROOT, and a service is sandboxed to an exposure of 1.0 or less.
check_unit() {
    local root=$1 unit=$2 said figure
    said=$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1) ||
        fail "systemd-analyze verify $unit:"$'\n'"$said"
    [ -z "$said" ] || fail "systemd-analyze verify $unit warns:"$'\n'"$said"
    [ "${unit%.service}" != "$unit" ] || return 0
    figure=$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1 |
             sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    [ -n "$figure" ] || fail "systemd-analyze security gave no exposure for $unit"
    echo "$unit: exposure $figure"
    awk -v x="$figure" 'BEGIN { exit !(x <= 1.0) }' || fail "$unit is exposed at $figure, above 1.0"
}
