#!/usr/bin/env python3
"""exporter_fleet.py: gauge-exporter behind Debian's prometheus at fleet scale.

In a private network namespace: one gauged-dgram answers for 10,000 targets 127.0.X.Y (X from
1, Y 1 to 250), gauge-exporter runs pinned to one core, and prometheus scrapes every target
through it every 15 s with its default 10 s timeout (the README's relabelling), and the
exporter's own /metrics beside them. Each row drops every datagram to a share of the targets
(dead: an nftables set on the input hook) and, after a warm-up, measures over a window:
the live targets' scrapes that gave up 1 and gauge_probe_success 1, the p50 and p99 of their
scrape_duration_seconds, the exporter's largest resident set and its CPU use, and how many of
the exporter's own /metrics scrapes came back. The exporter is started afresh for each row.

Where gauged-dgram answers only from the route's own address, a probe of 127.0.X.Y hears
nothing unless that address is on lo (the probe's socket then has it as its source, and the
answer comes back from it): --addresses=auto (the default) asks one target first and adds
the 10,000 addresses to lo only when it stays silent; yes or no forces either. The run says
which it used.

Usage: python3 loadtest/exporter_fleet.py [--bin DIR] [--targets N] [--dead 0,5,20]
                                          [-t SECONDS] [--warm SECONDS] [--cpu N]
                                          [--addresses auto|yes|no] [--keep DIR]
  --bin DIR      where gauge-exporter and gauged-dgram are (default build/bin)
  --targets N    how many targets (default 10000)
  --dead LIST    the per cents of dead targets, one row each (default 0,5,20)
  -t SECONDS     each row's measured window (default 120: 8 scrapes of every target)
  --warm SECONDS each row's warm-up before its window (default 30)
  --cpu N        the core the exporter is pinned to (default 0); the rest run on the others
  --keep DIR     keep prometheus's data and the logs there
Needs prometheus, nft, ip and taskset (tools/install-deps installs them).
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXPORTER = "127.0.0.1:9998"
PROMETHEUS = "127.0.0.1:9090"
INTERVAL = 15


def target(i):
    return "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)


def dead_indices(count, per_cent):
    """Every target whose share of the run crosses a whole per cent step: spread evenly."""
    return [i for i in range(count) if (i + 1) * per_cent // 100 > i * per_cent // 100]


def http_get(url, timeout=10, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return response.read().decode()


def query(expr, at):
    url = "http://%s/api/v1/query?%s" % (PROMETHEUS, urllib.parse.urlencode({"query": expr, "time": "%.3f" % at}))
    body = json.loads(http_get(url, timeout=60))
    if body.get("status") != "success":
        raise RuntimeError("query %s: %s" % (expr, body))
    return body["data"]["result"]


def samples(expr, at):
    """{instance: [(timestamp, value), ...]} of a range selector."""
    return {r["metric"].get("instance"): [(float(t), float(v)) for t, v in r["values"]] for r in query(expr, at)}


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def wait_for(check, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if check():
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def process_figures(pid):
    """(resident set in bytes, CPU seconds) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return rss, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, StopIteration):
        return None


class Run:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.procs = []
        cores = sorted(os.sched_getaffinity(0))
        self.exporter_core = str(args.cpu)
        others = [c for c in cores if c != args.cpu] or cores
        self.others = ",".join(str(c) for c in others)

    def spawn(self, args, log, pin):
        proc = subprocess.Popen(["taskset", "-c", pin, *args], stdin=subprocess.DEVNULL,
                                stdout=open(os.path.join(self.work, log), "a"), stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def stop_all(self):
        for proc in reversed(self.procs):
            self.stop(proc)

    def start_exporter(self):
        proc = self.spawn([os.path.join(self.args.bin, "gauge-exporter"), "--web.listen-address=" + EXPORTER],
                          "exporter.log", self.exporter_core)
        if not wait_for(lambda: "gauge" in http_get("http://%s/metrics" % EXPORTER, timeout=2), 20):
            sys.exit("gauge-exporter did not start: see %s" % os.path.join(self.work, "exporter.log"))
        return proc

    def probe_ok(self, address):
        body = http_get("http://%s/probe?target=%s" % (EXPORTER, address), timeout=10,
                        headers={"X-Prometheus-Scrape-Timeout-Seconds": "3"})
        return "\ngauge_probe_success 1" in "\n" + body


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True)


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("Usage: ", 1)[1].split("\n")[0])
    parser.add_argument("--bin", default=os.path.join(SOURCE, "build", "bin"))
    parser.add_argument("--targets", type=int, default=10000)
    parser.add_argument("--dead", default="0,5,20")
    parser.add_argument("-t", dest="seconds", type=int, default=120)
    parser.add_argument("--warm", type=int, default=30)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--addresses", choices=["auto", "yes", "no"], default="auto")
    parser.add_argument("--keep")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    if not 1 <= args.targets <= 250 * 250:
        sys.exit("--targets: 1 to 62500")
    for tool in ["prometheus", "nft", "ip", "taskset"]:
        if shutil.which(tool) is None:
            sys.exit("no %s here: tools/install-deps installs it" % tool)
    for program in ["gauge-exporter", "gauged-dgram"]:
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            sys.exit("no %s in %s: build the default preset" % (program, args.bin))
    if not args.inner:
        network = os.path.join(SOURCE, "tools", "in-private-network")
        sys.exit(subprocess.run(["bash", network, sys.executable, os.path.abspath(__file__), "--inner", *sys.argv[1:]])
                 .returncode)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = args.keep or tempfile.mkdtemp(prefix="gauge-fleet-bench-")
    os.makedirs(work, exist_ok=True)
    run = Run(args, work)
    targets = [target(i) for i in range(args.targets)]
    try:
        nft("table inet fleet {\n  set dead { type ipv4_addr; }\n"
            "  chain input { type filter hook input priority 0; ip daddr @dead drop; }\n}\n")
        run.spawn([os.path.join(args.bin, "gauged-dgram")], "dgram.log", run.others)
        exporter = run.start_exporter()
        wait_for(lambda: run.probe_ok("127.0.0.1"), 10)
        addresses = args.addresses
        if addresses == "auto":
            addresses = "no" if run.probe_ok(targets[-1]) else "yes"
        if addresses == "yes":
            subprocess.run(["ip", "-batch", "-"], text=True, check=True,
                           input="".join("address add %s/32 dev lo\n" % t for t in targets))
            if not run.probe_ok(targets[-1]):
                sys.exit("a probe of %s fails even with the address on lo" % targets[-1])
            how = "each target's address added to lo (gauged-dgram answers from the route's own address)"
        else:
            how = "no addresses added to lo (gauged-dgram answers from the address asked)"
        run.stop(exporter)

        with open(os.path.join(work, "targets.json"), "w") as f:
            json.dump([{"targets": targets}], f)
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: %ds\n" % INTERVAL +
                    "scrape_configs:\n"
                    "  - job_name: gauge\n    metrics_path: /probe\n"
                    "    file_sd_configs:\n      - files: [targets.json]\n"
                    "    relabel_configs:\n"
                    "      - source_labels: [__address__]\n        target_label: __param_target\n"
                    "      - source_labels: [__param_target]\n        target_label: instance\n"
                    "      - target_label: __address__\n        replacement: %s\n" % EXPORTER +
                    "  - job_name: exporter\n    static_configs:\n      - targets: [%s]\n" % EXPORTER)
        run.spawn(["prometheus", "--config.file=" + os.path.join(work, "prometheus.yml"),
                   "--storage.tsdb.path=" + os.path.join(work, "data"), "--web.listen-address=" + PROMETHEUS,
                   "--log.level=warn"], "prometheus.log", run.others)
        if not wait_for(lambda: "Ready" in http_get("http://%s/-/ready" % PROMETHEUS, timeout=2), 60):
            sys.exit("prometheus did not start: see %s" % os.path.join(work, "prometheus.log"))

        cores = len(os.sched_getaffinity(0))
        print("gauge-exporter fleet: %d targets every %d s through prometheus (10 s timeout), exporter on core %s "
              "of %d, %d s warm-up and %d s window per row, private network namespace; %s"
              % (args.targets, INTERVAL, run.exporter_core, cores, args.warm, args.seconds, how))
        print("%6s %12s %9s %10s %10s %9s %9s %10s" % ("dead", "live scrapes", "success", "p50 ms", "p99 ms",
                                                       "RSS MB", "CPU %", "/metrics"))
        sys.stdout.flush()
        for per_cent in [int(p) for p in args.dead.split(",")]:
            dead = set(dead_indices(args.targets, per_cent))
            script = "flush set inet fleet dead\n"
            if dead:
                script += "add element inet fleet dead { %s }\n" % ", ".join(targets[i] for i in sorted(dead))
            nft(script)
            exporter = run.start_exporter()
            time.sleep(args.warm)
            first = process_figures(exporter.pid)
            window_start = time.time()
            rss_max = 0
            while time.time() < window_start + args.seconds:
                figures = process_figures(exporter.pid)
                if figures is None:
                    break
                rss_max = max(rss_max, figures[0])
                time.sleep(1)
            end = time.time()
            last = process_figures(exporter.pid)
            window = "%ds" % int(end - window_start)
            time.sleep(5)  # a scrape's up is stored a moment after its samples: all are in by now
            live = {targets[i] for i in range(args.targets) if i not in dead}
            up = samples('up{job="gauge"}[%s]' % window, end)
            success = samples('gauge_probe_success{job="gauge"}[%s]' % window, end)
            duration = samples('scrape_duration_seconds{job="gauge"}[%s]' % window, end)
            own = samples('up{job="exporter"}[%s]' % window, end)
            scrapes = sum(len(up.get(t, [])) for t in live)
            # A scrape counts when its up is 1 and its gauge_probe_success, stored with it, 1.
            good = 0
            for t in live:
                succeeded = {at for at, v in success.get(t, []) if v == 1}
                good += sum(1 for at, v in up.get(t, []) if v == 1 and at in succeeded)
            took = [v for t in live for _, v in duration.get(t, [])]
            own_values = [v for s in own.values() for _, v in s]
            cpu = "-" if first is None or last is None else "%.0f" % ((last[1] - first[1]) / (end - window_start) * 100)
            print("%5d%% %12d %8.2f%% %10.1f %10.1f %9.1f %9s %10s" % (
                per_cent, scrapes, 100.0 * good / scrapes if scrapes else 0.0, percentile(took, 0.5) * 1e3,
                percentile(took, 0.99) * 1e3, rss_max / 2 ** 20, cpu,
                "%d/%d up" % (sum(1 for v in own_values if v == 1), len(own_values))))
            sys.stdout.flush()
            if exporter.poll() is not None:
                print("gauge-exporter ended during the row (status %s): see %s" % (exporter.returncode, work))
            run.stop(exporter)
    finally:
        run.stop_all()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
