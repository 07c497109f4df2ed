# Sourced by the test scripts: how a script ends. A step this machine cannot run skips
# (exit 77, which ctest counts as a skip) with its reason in one line, or fails under CI=true.
fail() { echo "FAIL: $*"; exit 1; }
cannot_run() {
    local why="$*"
    why=${why//$'\n'/ / }
    if [ "${CI:-}" = true ]; then fail "cannot run under CI: $why"; fi
    echo "SKIP: $why"
    exit 77
}
need() { for cmd; do command -v "$cmd" >/dev/null 2>&1 || cannot_run "$cmd is not installed (tools/install-deps)"; done; }
