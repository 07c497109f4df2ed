# Sourced by the tests that boot systemd in a container (after script_outcome.sh).
# Whether this machine can boot a container at all: nspawn boots none in a chroot (whose /
# is no mount point, or which systemd-detect-virt finds), nor without namespaces of its
# own. Found out before a root is made for it.
can_boot_container() {
    local why
    awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo && ! systemd-detect-virt -q --chroot 2>/dev/null ||
        cannot_run "this machine is a chroot, where systemd-nspawn cannot boot a container"
    why=$(unshare -m -p -n -f true 2>&1) ||
        cannot_run "no namespaces for a container (unshare -m -p -n -f): $why"
}
