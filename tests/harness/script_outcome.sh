# Sourced by the test scripts: how a script ends. A step this machine cannot run skips
# (exit 77, which ctest counts as a skip) with its reason, or fails under CI=true.
fail() { echo "FAIL: $*"; exit 1; }
cannot_run() {
    if [ "${CI:-}" = true ]; then fail "cannot run under CI: $*"; fi
    echo "SKIP: $*"
    exit 77
}
need() { for cmd; do command -v "$cmd" >/dev/null 2>&1 || cannot_run "$cmd is not installed (tools/install-deps)"; done; }
