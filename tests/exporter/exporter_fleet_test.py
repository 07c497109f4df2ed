#!/usr/bin/env python3
"""exporter_fleet_test.py BIN_DIR SOURCE_DIR: a fleet of gauge hosts watched by a real Prometheus.

24 hosts, each a network namespace of its own joined to a bridge, with an address in
10.77.0.0/24, each running gauged-dgram (every fourth also a TCP server), and three more at
127.0.3.1 to .3 on the test's own loopback, answered by one gauged-dgram; two gauge-exporters
and Debian's prometheus run in the test's own namespace, which holds the bridge. Prometheus gets
the scrape configurations of the README, word for word: its `gauge` job shared out between the
two exporters by hashmod, its `gauge-tcp` job through the first. The test asks it through its
HTTP API: every host has every metric in its band, up and gauge_probe_success are 1, uptime
follows the clock; every host's series come through exactly one exporter, both exporters serve
a share, and a host whose exporter stops is down while the other share stays up; a host whose
server is stopped shows gauge_probe_success 0 from the next scrape on while the others stay at
1; and 5 % loss on one host's input still gives success and never a value out of its band. All
traffic stays on addresses of namespaces this test makes.

Exits 77 (skipped) with its reason where it cannot run, and fails instead under CI=true.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from exporter_harness import cannot, fail, require_exporter, run_in_private_network, wait_for

HOSTS = 24
# Hosts on the test's own loopback, their addresses not on lo: one gauged-dgram bound to every
# address answers each from the address it was asked on, where a probe's connected socket hears it.
LOOPBACK_HOSTS = ["127.0.3.1", "127.0.3.2", "127.0.3.3"]
NET = "10.77.0."
HUB = NET + "1"
EXPORTERS = ["127.0.0.1:9998", "127.0.0.1:9997"]  # as in the README's shared-out job
PROMETHEUS = "127.0.0.1:9090"
INTERVAL = 2.0
BANDS = {  # exported value bands: the ratios are the served per cents over 100
    "gauge_cpu_ratio": (0.05, 0.9499),
    "gauge_memory_ratio": (0.30, 0.7999),
    "gauge_disk_ratio": (0.40, 0.8999),
    "gauge_loadavg": (0.5, 3.99),
    "gauge_uptime_seconds": (0, 99999),
}


def readme_configs(source):
    """The scrape configurations of the README's "Watching many hosts", as they stand there:
    one exporter for both jobs, then the `gauge` job shared out between two."""
    text = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    section = text.split("## Watching many hosts", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```yaml\n(.*?)```", section, re.S)


def sharded_config(source):
    """What Prometheus runs: the shared-out `gauge` job and the single exporter's `gauge-tcp`."""
    single, shared = readme_configs(source)[:2]
    return shared + single[single.index("  - job_name: gauge-tcp\n"):]


def man_config(source):
    """The same from gauge-exporter(1): the literal block after its EXAMPLES heading, unescaped."""
    text = open(os.path.join(source, "exporter", "gauge-exporter.1"), encoding="utf-8").read()
    block = re.search(r"\.Sh EXAMPLES.*?\.Bd -literal[^\n]*\n(.*?)\.Ed", text, re.S).group(1)
    return block.replace("\\-", "-").replace("\\&", "")


class Fleet:
    def __init__(self, bin_dir, work):
        self.bin = bin_dir
        self.work = work
        self.procs = []
        self.hosts = []  # (address, namespace holder pid)
        self.servers = {}  # address -> gauged-dgram process

    def spawn(self, args, log, **kw):
        proc = subprocess.Popen(args, stdout=open(os.path.join(self.work, log), "w"), stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def namespace(self):
        """A process alone in a new network namespace; returns its pid once it is in it."""
        holder = self.spawn(["unshare", "-n", "sleep", "100000"], "holder.log")
        mine = os.readlink("/proc/self/ns/net")
        deadline = time.time() + 10
        while os.readlink("/proc/%d/ns/net" % holder.pid) == mine:
            if time.time() > deadline:
                fail("no namespace for a host")
            time.sleep(0.01)
        return holder.pid

    def run(self, pid, *args):
        subprocess.run(["nsenter", "-t", str(pid), "-n", *args], check=True)

    def build(self):
        subprocess.run(["ip", "link", "add", "br0", "type", "bridge"], check=True)
        subprocess.run(["ip", "addr", "add", HUB + "/24", "dev", "br0"], check=True)
        subprocess.run(["ip", "link", "set", "br0", "up"], check=True)
        for i in range(HOSTS):
            address = NET + str(11 + i)
            pid = self.namespace()
            subprocess.run(["ip", "link", "add", "h%d" % i, "type", "veth", "peer", "name", "eth0", "netns", str(pid)],
                           check=True)
            subprocess.run(["ip", "link", "set", "h%d" % i, "master", "br0", "up"], check=True)
            self.run(pid, "ip", "link", "set", "lo", "up")
            self.run(pid, "ip", "addr", "add", address + "/24", "dev", "eth0")
            self.run(pid, "ip", "link", "set", "eth0", "up")
            self.hosts.append((address, pid))
            self.servers[address] = self.spawn(["nsenter", "-t", str(pid), "-n", os.path.join(self.bin, "gauged-dgram")],
                                               "dgram-%s.log" % address)
            if i % 4 == 0:
                tcp = "gauged-watch" if i % 8 == 0 else "gauged-single"
                self.spawn(["nsenter", "-t", str(pid), "-n", os.path.join(self.bin, tcp)], "tcp-%s.log" % address)
        self.spawn([os.path.join(self.bin, "gauged-dgram")], "dgram-loopback.log")

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.read().decode()


def query(expr, at=None):
    params = {"query": expr}
    if at is not None:
        params["time"] = "%.3f" % at
    body = json.loads(http_get("http://%s/api/v1/query?%s" % (PROMETHEUS, urllib.parse.urlencode(params))))
    if body.get("status") != "success":
        fail("query %s: %s" % (expr, body))
    return body["data"]["result"]


def series(expr):
    """{(job, instance): [(timestamp, value), ...]} of a range selector's samples."""
    out = {}
    for item in query(expr):
        key = (item["metric"].get("job"), item["metric"].get("instance"))
        out[key] = [(float(t), float(v)) for t, v in item.get("values", [])] or \
            [(float(item["value"][0]), float(item["value"][1]))]
    return out


def in_band(name, value):
    low, high = BANDS[name]
    # 89.99 / 100 prints as 0.8999000000000001: the band is of the served figure.
    if not low <= round(value, 4) <= high:
        return False
    if name.endswith("_ratio"):  # a served per cent has at most two decimals
        return abs(value * 10000 - round(value * 10000)) < 1e-6
    return abs(value * 100 - round(value * 100)) < 1e-6


def check_every_host(addresses, tcp_addresses):
    """None when every host of both jobs shows everything, else what is missing."""
    expect = {("gauge", a) for a in addresses} | {("gauge-tcp", a) for a in tcp_addresses}
    for expr in ["up", "gauge_probe_success", *BANDS]:
        results = query(expr)
        got = {(r["metric"]["job"], r["metric"]["instance"]): float(r["value"][1]) for r in results}
        if set(got) != expect or len(results) != len(expect):
            return "%s: %d series of %d" % (expr, len(results), len(expect))
        for key, value in got.items():
            if expr in ("up", "gauge_probe_success") and value != 1:
                return "%s %s is %s" % (expr, key, value)
            if expr in BANDS and not in_band(expr, value):
                return "%s %s is %s, out of its band" % (expr, key, value)
    return True


def check_shards(addresses):
    """{exporter: hosts it serves}, once every host's `gauge` series since the start came
    through exactly one exporter and each exporter has a share."""
    shards = {e: set() for e in EXPORTERS}
    seen = {}
    for r in query('count_over_time(up{job="gauge"}[1h])'):
        instance, exporter = r["metric"]["instance"], r["metric"].get("exporter")
        if exporter not in shards:
            fail("%s was scraped through %s, none of %s" % (instance, exporter, EXPORTERS))
        if instance in seen:
            fail("%s was scraped through both %s and %s" % (instance, seen[instance], exporter))
        seen[instance] = exporter
        shards[exporter].add(instance)
    if set(seen) != set(addresses):
        fail("scraped %d hosts of %d" % (len(seen), len(addresses)))
    if not all(shards.values()):
        fail("an exporter serves no host: %s" % shards)
    return shards


def main():
    bin_dir, source = sys.argv[1], sys.argv[2]
    if os.environ.get("GAUGE_FLEET_INSIDE") != "1":
        for tool in ["prometheus", "ip", "nsenter", "unshare", "nft"]:
            if shutil.which(tool) is None:
                cannot("no %s (tools/install-deps installs it)" % tool)
        require_exporter(bin_dir)
    run_in_private_network(source, "GAUGE_FLEET_INSIDE")

    if man_config(source) != readme_configs(source)[0]:
        fail("the scrape configuration of gauge-exporter(1) is not the README's word for word")
    config = sharded_config(source)
    work = tempfile.mkdtemp(prefix="gauge-fleet-")
    fleet = Fleet(bin_dir, work)
    try:
        fleet.build()
        tcp_addresses = [a for i, (a, _) in enumerate(fleet.hosts) if i % 4 == 0]
        addresses = [a for a, _ in fleet.hosts] + LOOPBACK_HOSTS
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write(config)
        with open(os.path.join(work, "gauge-targets.yml"), "w") as f:
            f.write("- targets: [%s]\n" % ", ".join(addresses))
        with open(os.path.join(work, "gauge-tcp-targets.yml"), "w") as f:
            f.write("- targets: [%s]\n" % ", ".join(tcp_addresses))
        exporters = [fleet.spawn([os.path.join(bin_dir, "gauge-exporter")], "exporter.log"),
                     fleet.spawn([os.path.join(bin_dir, "gauge-exporter"), "--web.listen-address=" + EXPORTERS[1]],
                                 "exporter-2.log")]
        fleet.spawn(["prometheus", "--config.file=" + os.path.join(work, "prometheus.yml"),
                     "--storage.tsdb.path=" + os.path.join(work, "data"), "--web.listen-address=" + PROMETHEUS],
                    "prometheus.log")

        wait_for("every host, every metric, up 1 and success 1", lambda: check_every_host(addresses, tcp_addresses), 60)
        print("every host has every metric in its band, up 1 and gauge_probe_success 1")
        shards = check_shards(addresses)
        print("each host scraped through exactly one exporter: %s" %
              ", ".join("%d through %s" % (len(shards[e]), e) for e in EXPORTERS))

        # Uptime follows the clock: each sample's value is its own scrape's calendar second.
        for (job, instance), samples in series("gauge_uptime_seconds[10s]").items():
            for t, v in samples:
                drift = (v - t % 100000 + 50000) % 100000 - 50000
                if abs(drift) > 2:
                    fail("uptime of %s is %s at %s: %s s off the clock" % (instance, v, t, drift))
        print("uptime follows the clock on every host")

        # A host whose server stops: 0 from its next scrape on; the others stay at 1.
        stopped = addresses[5]
        fleet.servers[stopped].send_signal(signal.SIGTERM)
        fleet.servers[stopped].wait(timeout=10)
        stop_time = time.time()
        wait_for("success 0 for the stopped host",
                 lambda: query('gauge_probe_success{job="gauge",instance="%s"}' % stopped)[0]["value"][1] == "0",
                 2 * INTERVAL + 2)
        took = time.time() - stop_time
        time.sleep(INTERVAL * 2)
        window = "%ds" % int(time.time() - stop_time)
        for (job, instance), samples in series("gauge_probe_success[%s]" % window).items():
            late = [v for t, v in samples if t > stop_time + INTERVAL]
            if instance == stopped and job == "gauge":
                if not late or any(v != 0 for v in late):
                    fail("stopped host %s: samples after a scrape %s" % (stopped, late))
            elif any(v != 1 for _, v in samples):
                fail("host %s (%s) lost success while %s was stopped: %s" % (instance, job, stopped, samples))
        print("stopped host %s shows gauge_probe_success 0 after %.1f s; the others stay at 1" % (stopped, took))

        # 5 % of the datagrams that reach one host are dropped: success and values hold.
        lossy_address, lossy_pid = fleet.hosts[9]
        rules = ("table inet loss {\n  chain input {\n    type filter hook input priority 0;\n"
                 "    udp dport 9999 numgen random mod 100 < 5 counter drop\n  }\n}\n")
        subprocess.run(["nsenter", "-t", str(lossy_pid), "-n", "nft", "-f", "-"], input=rules, text=True, check=True)
        loss_start = time.time()

        def loss_counted():
            return subprocess.run(["nsenter", "-t", str(lossy_pid), "-n", "nft", "list", "table", "inet", "loss"],
                                  capture_output=True, text=True).stdout

        def dropped_so_far():
            found = re.search(r"counter packets (\d+)", loss_counted())
            return int(found.group(1)) if found else 0

        # Ten scrapes are about a hundred datagrams, of which 5 % now and then is none: the
        # window goes on, scrape by scrape, until the rule has dropped a few.
        time.sleep(INTERVAL * 10 + 1)
        give_up = time.time() + 120
        while dropped_so_far() < 3 and time.time() < give_up:
            time.sleep(INTERVAL)
        window = "%ds" % int(time.time() - loss_start)
        samples = series('gauge_probe_success{instance="%s",job="gauge"}[%s]' % (lossy_address, window))
        values = [v for s in samples.values() for _, v in s]
        if len(values) < 8 or any(v != 1 for v in values):
            fail("under 5 %% loss %s gave success %s" % (lossy_address, values))
        for name in BANDS:
            for _, got in series('%s{instance="%s"}[%s]' % (name, lossy_address, window)).items():
                for _, v in got:
                    if not in_band(name, v):
                        fail("under loss %s of %s is %s, out of its band" % (name, lossy_address, v))
        dropped = dropped_so_far()
        if dropped == 0:
            fail("the loss rule dropped nothing: %s" % loss_counted())
        print("under 5 %% loss (%d datagrams dropped) %s gave success on all %d scrapes, every value in its band"
              % (dropped, lossy_address, len(values)))
        for proc in exporters:
            if proc.poll() is not None:
                fail("an exporter ended")

        # The second exporter stops: its share is down from the next scrape on, the rest stay up.
        exporters[1].send_signal(signal.SIGTERM)
        exporters[1].wait(timeout=10)
        down = {a: "0" for a in shards[EXPORTERS[1]]}
        down.update({a: "1" for a in shards[EXPORTERS[0]]})
        wait_for("the second exporter's share down, the first's up",
                 lambda: {r["metric"]["instance"]: r["value"][1] for r in query('up{job="gauge"}')} == down,
                 4 * INTERVAL + 2)
        print("with %s stopped its %d hosts are down and the other %d up" %
              (EXPORTERS[1], len(shards[EXPORTERS[1]]), len(shards[EXPORTERS[0]])))
    finally:
        fleet.stop()
        if os.environ.get("GAUGE_KEEP_FLEET") != "1":
            shutil.rmtree(work, ignore_errors=True)
    print("fleet test passed")


if __name__ == "__main__":
    main()
