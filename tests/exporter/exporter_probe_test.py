#!/usr/bin/env python3
"""exporter_probe_test.py BIN_DIR SOURCE_DIR: gauge-exporter's /probe against real servers, in a private network.

gauged-dgram and gauged-single on loopback, gauge-exporter beside them: a probe over each
transport answers exactly the families asked, each with its HELP and TYPE, values in their bands;
every kind of bad input gets a 400 with a one-line reason; a target that drops every datagram
answers gauge_probe_success 0 at its deadline, while a probe of a live target started meanwhile
answers at once; every datagram doubled by nftables still gives each metric its own value.

Exits 77 (skipped) with its reason where it cannot run, and fails instead under CI=true.
"""
import os
import re
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

from exporter_harness import cannot, require_exporter, run_in_private_network

BASE = "http://127.0.0.1:9998"
FAMILIES = {"cpu": ("gauge_cpu_ratio", 0.05, 0.9499), "memory": ("gauge_memory_ratio", 0.30, 0.7999),
            "disk": ("gauge_disk_ratio", 0.40, 0.8999), "loadavg": ("gauge_loadavg", 0.5, 3.99),
            "uptime": ("gauge_uptime_seconds", 0, 99999)}
failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
        print("FAIL: " + message)


def get(path, headers=None):
    request = urllib.request.Request(BASE + path, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status, response.headers.get("Content-Type"), response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read().decode()


def samples(body):
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^([a-z_]+) (\S+)$", body, re.M)}


def check_probe(query, asked, what):
    status, kind, body = get("/probe?" + query)
    check(status == 200 and kind.startswith("text/plain; version=0.0.4"), "%s: %s %s" % (what, status, kind))
    got = samples(body)
    want = {FAMILIES[m][0] for m in asked} | {"gauge_probe_success", "gauge_probe_duration_seconds"}
    check(set(got) == want, "%s: families %s, not %s" % (what, sorted(got), sorted(want)))
    check(got.get("gauge_probe_success") == 1, "%s: success %s" % (what, got.get("gauge_probe_success")))
    for m in asked:
        family, low, high = FAMILIES[m]
        # A served per cent over 100 can come out a rounding error past its band's edge
        # (89.99 / 100 prints as 0.8999000000000001): the band is of the served figure.
        check(low <= round(got.get(family, -1), 4) <= high,
              "%s: %s %s out of its band" % (what, family, got.get(family)))
        check("# HELP %s " % family in body and "synthetic" in body.split("# HELP %s " % family)[1].split("\n")[0]
              and "# TYPE %s gauge" % family in body, "%s: %s lacks its HELP or TYPE" % (what, family))
    return got


def main():
    bin_dir, source = sys.argv[1], sys.argv[2]
    require_exporter(bin_dir)
    run_in_private_network(source, "GAUGE_PROBE_INSIDE")

    procs = [subprocess.Popen([os.path.join(bin_dir, p)], stdout=subprocess.DEVNULL)
             for p in ["gauged-dgram", "gauged-single"]]
    exporter = subprocess.Popen([os.path.join(bin_dir, "gauge-exporter")], stdout=subprocess.PIPE, text=True)
    procs.append(exporter)
    try:
        check("listening on :9998" in exporter.stdout.readline(), "no listening line")
        check_probe("target=127.0.0.1", FAMILIES, "udp, all five")
        check_probe("target=localhost:9999&transport=tcp", FAMILIES, "tcp, all five")
        check_probe("target=127.0.0.1&transport=udp&metric=cpu&metric=uptime&metric=cpu", ["cpu", "uptime"],
                    "udp, two asked (one twice)")

        bad = [
            ("", "missing target"),
            ("target=", "missing target"),
            ("target=no-such-host.invalid", "unresolvable target"),
            ("target=127.0.0.1:0", "port out of range"),
            ("target=127.0.0.1:65536", "port out of range"),
            ("target=127.0.0.1:99999999", "port out of range"),
            ("target=127.0.0.1:http", "malformed port"),
            ("target=127.0.0.1:", "port out of range"),
            ("target=a%20b", "malformed target"),
            ("target=%5B::1%5D:9999", "malformed"),
            ("target=" + "a" * 300, "malformed target"),
            ("target=127.0.0.1&metric=CPU", "unknown metric"),
            ("target=127.0.0.1&metric=", "unknown metric"),
            ("target=127.0.0.1&transport=sctp", "unknown transport"),
            ("target=127.0.0.1&transport=", "unknown transport"),
            ("target=127.0.0.1&x=" + "a" * 1100, "query too long"),
        ]
        for query, reason in bad:
            status, _, body = get("/probe?" + query)
            check(status == 400 and body.startswith(reason) and body.count("\n") == 1 and body.endswith("\n"),
                  "%r: %s %r, not 400 %r on one line" % (query[:40], status, body, reason))

        # A target that drops every datagram: success 0 at its deadline (2 s less 0.5), and a
        # probe of a live target meanwhile is not held by it.
        subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
            "table inet sink {\n  chain input {\n    type filter hook input priority 0;\n"
            "    udp dport 9997 drop\n  }\n}\n"))
        dead = {}

        def probe_dead():
            started = time.time()
            dead["answer"] = get("/probe?target=127.0.0.1:9997", {"X-Prometheus-Scrape-Timeout-Seconds": "2"})
            dead["took"] = time.time() - started

        thread = threading.Thread(target=probe_dead)
        thread.start()
        time.sleep(0.2)
        started = time.time()
        check_probe("target=127.0.0.1", FAMILIES, "a live target beside a dead one")
        live_took = time.time() - started
        thread.join()
        got = samples(dead["answer"][2])
        check(dead["answer"][0] == 200 and got.get("gauge_probe_success") == 0 and
              set(got) == {"gauge_probe_success", "gauge_probe_duration_seconds"},
              "dead target: %s" % (dead["answer"],))
        check(1.4 <= dead["took"] <= 1.9, "dead target answered after %.2f s, not at its 1.5 s deadline" % dead["took"])
        check(live_took < 1.0, "a live probe took %.2f s beside a dead one" % live_took)

        # Every datagram to and from the server doubled: each metric still gets its own value.
        subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
            "table ip twice {\n  chain output {\n    type filter hook output priority 0;\n"
            "    udp dport 9999 dup to 127.0.0.1 device lo\n    udp sport 9999 dup to 127.0.0.1 device lo\n"
            "  }\n}\n"))
        for _ in range(20):
            check_probe("target=127.0.0.1", FAMILIES, "datagrams doubled")

        status, kind, body = get("/metrics")
        check(status == 200 and 'gauge_exporter_probes_total{result="bad_request"} %d' % len(bad) in body
              and "process_resident_memory_bytes" in body and "gauge_exporter_probe_duration_seconds_bucket" in body,
              "/metrics: %s %s" % (status, body[:200]))
        status, kind, body = get("/")
        check(status == 200 and 'href="/metrics"' in body and 'href="/probe' in body and 'href="/live' in body,
              "landing page: %s" % status)
        check(get("/nothing")[0] == 404, "/nothing is not 404")
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait(timeout=10)
    check(exporter.returncode == 0, "the exporter ended with %s after SIGTERM" % exporter.returncode)
    if failures:
        sys.exit(1)
    print("probe test passed")


if __name__ == "__main__":
    main()
