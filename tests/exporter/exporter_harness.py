"""What the exporter's tests share: how a test that cannot run says so, a wait with a deadline,
and the move into a private network of its own before the test opens a port."""
import os
import subprocess
import sys
import time


def cannot(reason):
    """A test this machine cannot run skips (77) with its reason, and fails under CI."""
    print("cannot run: " + reason)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def wait_for(what, check, seconds, pause=0.2):
    """Calls check() until it returns True; fails, with its last answer, after `seconds`. An
    OSError (a server not up yet) counts as a "not yet"."""
    deadline = time.time() + seconds
    last = None
    while time.time() < deadline:
        try:
            last = check()
            if last is True:
                return
        except OSError as error:
            last = error
        time.sleep(pause)
    fail("%s: not within %d s (last: %s)" % (what, seconds, last))


def require_exporter(bin_dir):
    if not os.access(os.path.join(bin_dir, "gauge-exporter"), os.X_OK):
        cannot("gauge-exporter is not built (tools/install-deps installs libboost-dev)")


def run_in_private_network(source, marker):
    """Runs this test again inside a private network namespace (tools/in-private-network) and
    exits with its status; returns at once when this process is that run (`marker` set)."""
    if os.environ.get(marker) == "1":
        return
    network = os.path.join(source, "tools", "in-private-network")
    probe = subprocess.run(["bash", network, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        cannot(probe.stderr.strip())
    env = dict(os.environ, **{marker: "1"})
    sys.exit(subprocess.run(["bash", network, sys.executable, *sys.argv], env=env).returncode)
