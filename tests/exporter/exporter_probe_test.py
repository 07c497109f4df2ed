#!/usr/bin/env python3
"""exporter_probe_test.py BIN_DIR SOURCE_DIR: gauge-exporter's /probe against real servers, in a private network.

gauged-dgram and gauged-single on loopback, gauge-exporter beside them: a probe over each
transport answers exactly the families asked, each with its HELP and TYPE, values in their bands;
every kind of bad input gets its 400, 405, 414, 431 or 403 with a one-line reason naming the
fault; a target that drops every datagram answers gauge_probe_success 0 at its deadline, counted
from the request's arrival, while a probe of a live target started meanwhile answers at once;
every datagram doubled by nftables still gives each metric its own value. Then the HTTP side:
keep-alive reuse, idle and half-sent connections that never hold up /metrics, the idle timeout,
the caps on connections and probes in flight answered by a 503 at once, a resolver that never
answers, the listen addresses.
Fake servers pin the probe's pairing and endings: an ERROR header followed by a payload of
another size, a refusal 20 ms after the request, an unreachable host, port 65535; and what a
socket taken again for a later probe must not bring along: stale answers, more than it throws
away on reuse, and a refusal that came after its ask was answered.

Exits 77 (skipped) with its reason where it cannot run, and fails instead under CI=true.
"""
import http.client
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

from exporter_harness import cannot, fail, require_exporter, run_in_private_network, wait_for

BASE = "http://127.0.0.1:9998"
FAMILIES = {"cpu": ("gauge_cpu_ratio", 0.05, 0.9499), "memory": ("gauge_memory_ratio", 0.30, 0.7999),
            "disk": ("gauge_disk_ratio", 0.40, 0.8999), "loadavg": ("gauge_loadavg", 0.5, 3.99),
            "uptime": ("gauge_uptime_seconds", 0, 99999)}
failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
        print("FAIL: " + message)
    return ok


def get(path, headers=None, base=BASE, full=False):
    request = urllib.request.Request(base + path, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            answer = response.status, response.headers.get("Content-Type"), response.read().decode()
            headers = response.headers
    except urllib.error.HTTPError as error:
        answer = error.code, error.headers.get("Content-Type"), error.read().decode()
        headers = error.headers
    return answer + (headers,) if full else answer


def raw_request(port, data, pause_after=None, rest=b"", timeout=10):
    """Sends `data` (then, after `pause_after` seconds, `rest`) on a fresh connection and reads the
    whole answer until the exporter closes (every request sent this way asks it to, or gets an
    answer that does); returns (status, body, seconds from the first byte to the answer)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    started = time.time()
    sock.sendall(data)
    if pause_after is not None:
        time.sleep(pause_after)
        sock.sendall(rest)
    answer = b""
    took = None
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        answer += chunk
        took = took or time.time() - started
    took = took or time.time() - started
    sock.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.") else None
    return status, body.decode(errors="replace"), took


def start_exporter(bin_dir, *args):
    """Starts another exporter on a port of its own choosing; returns (process, port)."""
    proc = subprocess.Popen([os.path.join(bin_dir, "gauge-exporter"), "--web.listen-address=127.0.0.1:0", *args],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    match = re.match(r"gauge-exporter listening on 127\.0\.0\.1:(\d+)$", line.strip())
    if not match:
        fail("no listening line with the bound port: %r" % line)
    return proc, int(match.group(1))


def header(kind, length):
    return struct.pack(">BH", kind, length)


METRIC, ERROR = 0x04, 0xFF


def fake_udp_server(port, answer):
    """A UDP server on 127.0.0.1:port whose answer(sock, peer, datagram) handles each datagram."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))

    def serve():
        while True:
            try:
                data, peer = sock.recvfrom(2048)
            except OSError:
                return
            answer(sock, peer, data)

    threading.Thread(target=serve, daemon=True).start()
    return sock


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
        # Printed as served: the served figure's places and no more (0.0952, never 0.09519999999999999).
        text = re.search(r"^%s (\S+)$" % family, body, re.M)
        places = {"gauge_loadavg": 2, "gauge_uptime_seconds": 0}.get(family, 4)
        check(text and re.fullmatch(r"\d+(\.\d{1,%d})?" % places if places else r"\d+", text.group(1)),
              "%s: %s printed as %r" % (what, family, text and text.group(1)))
        check("# HELP %s " % family in body and "synthetic" in body.split("# HELP %s " % family)[1].split("\n")[0]
              and "# TYPE %s gauge" % family in body, "%s: %s lacks its HELP or TYPE" % (what, family))
    return got


def check_http(bin_dir):
    """Methods, long requests, keep-alive, idle and half-sent connections, the deadline counted
    from the request's arrival."""
    for method in ["POST", "PUT", "DELETE", "OPTIONS"]:
        status, body, _ = raw_request(9998, b"%s /probe?target=127.0.0.1 HTTP/1.1\r\nHost: x\r\n"
                                      b"Content-Length: 0\r\n\r\n" % method.encode())
        check(status == 405 and body == "method %s not allowed: only GET and HEAD\n" % method,
              "%s: %s %r, not 405" % (method, status, body))
    status, body, _ = raw_request(9998, b"GET /probe?target=" + b"a" * 5000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    check(status == 414 and body == "request line too long (at most 4096 bytes)\n", "5000-byte line: %s %r" % (status, body))
    status, body, _ = raw_request(9998, b"GET /metrics?" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    check(status == 414, "9000-byte line: %s %r" % (status, body))
    status, body, _ = raw_request(9998, b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n")
    check(status == 431 and body == "request header too large (at most 8192 bytes)\n",
          "9000-byte header: %s %r" % (status, body))
    status, body, _ = raw_request(9998, b"GARBAGE\r\n\r\n")
    check(status == 400 and body.startswith("malformed request") and body.count("\n") == 1,
          "garbage request: %s %r" % (status, body))

    # Keep-alive: one connection carries many requests, HEAD included (a header, no body).
    conn = http.client.HTTPConnection("127.0.0.1", 9998, timeout=10)
    first = None
    for i, (method, path) in enumerate([("GET", "/probe?target=127.0.0.1"), ("HEAD", "/metrics"),
                                        ("GET", "/probe?target=127.0.0.1&transport=tcp"), ("GET", "/")]):
        conn.request(method, path)
        response = conn.getresponse()
        body = response.read()
        check(response.status == 200 and response.getheader("Connection", "").lower() != "close",
              "keep-alive %s %s: %s" % (method, path, response.status))
        if method == "HEAD":
            check(body == b"" and int(response.getheader("Content-Length")) > 100, "HEAD /metrics carried a body")
        first = first or conn.sock
        check(conn.sock is first, "request %d of a keep-alive connection went on a new connection" % i)
    conn.close()

    # 300 idle connections and 50 that send half a header never hold up /metrics; each counts.
    idle = [socket.create_connection(("127.0.0.1", 9998)) for _ in range(300)]
    for sock in idle[:50]:
        sock.sendall(b"GET /probe?target=127.0.0.1 HTTP/1.1\r\nHo")
    started = time.time()
    status, _, body = get("/metrics")
    took = time.time() - started
    connections = samples(body).get("gauge_exporter_connections", 0)
    check(status == 200 and took < 1.0 and connections >= 301,
          "/metrics beside 300 idle connections: %s in %.2f s, %s connections" % (status, took, connections))
    check_probe("target=127.0.0.1", FAMILIES, "a probe beside 300 idle connections")
    for sock in idle:
        sock.close()

    # The deadline counts from the request's arrival: a header sent in two parts 1 s apart,
    # to a target that answers nothing, is answered 1.5 s after its first byte.
    status, body, took = raw_request(9998, b"GET /probe?target=127.0.0.1:9997 HTTP/1.1\r\n", pause_after=1.0,
                                     rest=b"Host: x\r\nX-Prometheus-Scrape-Timeout-Seconds: 2\r\nConnection: close\r\n\r\n")
    duration = samples(body).get("gauge_probe_duration_seconds", 0)
    check(status == 200 and 1.4 <= took <= 1.9 and 1.4 <= duration <= 1.7,
          "a header sent over 1 s: answered %.2f s after its first byte (duration %s), not at 1.5 s" % (took, duration))


def probe_result(query, port=9998):
    status, _, body, headers = get("/probe?" + query, {"X-Prometheus-Scrape-Timeout-Seconds": "3"},
                                   base="http://127.0.0.1:%d" % port, full=True)
    return status, samples(body), headers.get("X-Gauge-Probe-Result"), body


def check_endings(bin_dir):
    """The probe's pairing and its endings, against fake servers."""
    # An ERROR header followed by a payload of another size is dropped: the METRIC that comes
    # after still counts, and prints as served.
    def error_then_metric(sock, peer, data):
        if data[:1] == b"\x03" and len(data) == 3:
            return  # the METRIC_REQ's header: its name comes next
        sock.sendto(header(ERROR, 10), peer)
        sock.sendto(b"12345678", peer)
        sock.sendto(header(METRIC, 8), peer)
        sock.sendto(struct.pack("<d", 9.52 if data == b"cpu" else 1.5), peer)
    fakes = [fake_udp_server(9995, error_then_metric), fake_udp_server(65535, error_then_metric)]
    status, got, reason, body = probe_result("target=127.0.0.1:9995&metric=cpu&metric=loadavg")
    check(status == 200 and got.get("gauge_probe_success") == 1 and reason == "answered"
          and "\ngauge_cpu_ratio 0.0952\n" in body and "\ngauge_loadavg 1.5\n" in body,
          "ERROR header, payload of another size, then METRIC: %s %s %s" % (status, reason, got))
    # Port 65535 is a port like any other.
    status, got, reason, _ = probe_result("target=127.0.0.1:65535&metric=cpu")
    check(status == 200 and got.get("gauge_probe_success") == 1, "port 65535: %s %s" % (status, got))

    # Late answers never reach a later ask: each metric's answer comes at once and forty
    # stale answers right behind it, while uptime's comes 20 ms later, so that every
    # socket but uptime's still holds stale answers when its probe ends, more than a
    # socket taken again throws away (64 datagrams). Probe after probe (whose sockets are
    # those of the probes before), each metric shows its own answer.
    served = {"cpu": 11.11, "memory": 33.33, "disk": 44.44, "loadavg": 1.11, "uptime": 111}
    stale = {"cpu": 12.12, "memory": 34.34, "disk": 45.45, "loadavg": 1.21, "uptime": 121}

    def answer_then_stale(sock, peer, data):
        name = data.decode(errors="replace")
        if name not in served:
            return
        if name == "uptime":
            time.sleep(0.02)
        for value in [served[name]] + [stale[name]] * (0 if name == "uptime" else 40):
            sock.sendto(header(METRIC, 8), peer)
            sock.sendto(struct.pack("<d", value), peer)
    fakes.append(fake_udp_server(9992, answer_then_stale))
    want = {family: value / (100 if family.endswith("_ratio") else 1)
            for family, value in [(FAMILIES[name][0], served[name]) for name in served]}
    for attempt in range(30):
        status, got, reason, _ = probe_result("target=127.0.0.1:9992")
        shown = {family: got.get(family) for family in want}
        if not check(status == 200 and reason == "answered" and all(
                shown[f] is not None and abs(shown[f] - want[f]) < 1e-9 for f in want),
                "probe %d beside stale answers: %s %s %s, not %s" % (attempt, status, reason, shown, want)):
            break

    # A refusal that comes 20 ms after the request ends the probe then: over UDP the server's
    # socket closes 20 ms after the first ask (the next ask meets a closed port), over TCP the
    # connection is reset 20 ms after the request.
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 9994))

    def close_later():
        udp.recvfrom(64)
        time.sleep(0.02)
        udp.close()
    threading.Thread(target=close_later, daemon=True).start()
    started = time.time()
    status, got, reason, _ = probe_result("target=127.0.0.1:9994&metric=cpu")
    took = time.time() - started
    check(status == 200 and got.get("gauge_probe_success") == 0 and reason == "refused" and took < 0.5,
          "UDP refused 20 ms after the ask: %s %s after %.2f s" % (status, reason, took))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 9994))
    listener.listen(4)

    def reset_later():
        conn, _ = listener.accept()
        conn.recv(64)
        time.sleep(0.02)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    threading.Thread(target=reset_later, daemon=True).start()
    started = time.time()
    status, got, reason, _ = probe_result("target=127.0.0.1:9994&transport=tcp")
    took = time.time() - started
    check(status == 200 and got.get("gauge_probe_success") == 0 and reason == "refused" and took < 0.5,
          "TCP reset 20 ms after the request: %s %s after %.2f s" % (status, reason, took))
    listener.close()

    # Nothing listening: refused at once; a host the network cannot reach: unreachable at once;
    # silence: timeout at the deadline.
    subprocess.run(["ip", "route", "add", "unreachable", "192.0.2.1/32"], check=True)
    for query, want in [("target=127.0.0.1:9993", "refused"), ("target=127.0.0.1:9993&transport=tcp", "refused"),
                        ("target=192.0.2.1", "unreachable"), ("target=192.0.2.1&transport=tcp", "unreachable"),
                        ("target=127.0.0.1:9997&metric=cpu", "timeout")]:
        started = time.time()
        status, got, reason, _ = probe_result(query)
        took = time.time() - started
        check(status == 200 and got.get("gauge_probe_success") == 0 and reason == want
              and (took < 0.5 if want != "timeout" else 2.3 <= took <= 2.8),
              "%s: %s %s after %.2f s, not %s" % (query, status, reason, took, want))
    _, _, body = get("/metrics")
    for reason in ["answered", "refused", "unreachable", "timeout"]:
        check(samples_labelled(body).get('gauge_exporter_probe_results_total{reason="%s"}' % reason, 0) >= 1,
              "/metrics counts no probe that ended %s" % reason)
    for sock in fakes:
        sock.close()


def icmp_checksum(data):
    data += b"\0" * (len(data) % 2)
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def send_port_unreachable(from_port, to_port):
    """The ICMP port unreachable a host sends back for a datagram from 127.0.0.1:from_port to
    127.0.0.1:to_port, as if that datagram had met a closed port."""
    lo = socket.inet_aton("127.0.0.1")
    quoted = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 0, 0x4000, 64, socket.IPPROTO_UDP, 0, lo, lo)
    quoted = quoted[:10] + struct.pack("!H", icmp_checksum(quoted)) + quoted[12:]
    message = struct.pack("!BBHI", 3, 3, 0, 0) + quoted + struct.pack("!HHHH", from_port, to_port, 8, 0)
    message = message[:2] + struct.pack("!H", icmp_checksum(message)) + message[4:]
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    raw.sendto(message, ("127.0.0.1", 0))
    raw.close()


def udp_receive_queue(local_port, remote_port):
    """Bytes waiting on the loopback UDP socket local_port -> remote_port, or None if there is none."""
    with open("/proc/net/udp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if (fields[1] == "0100007F:%04X" % local_port and fields[2] == "0100007F:%04X" % remote_port):
                return int(fields[4].split(":")[1], 16)
    return None


def check_late_refusal(bin_dir):
    """A refusal that comes after its ask was answered never reaches a later probe: the
    target answers cpu, memory, disk and loadavg at once and holds uptime; once the exporter
    has read those four answers, a refusal comes for each of their sockets (as for a re-ask
    that met a closed port on its way), then uptime is answered. The probe succeeds, and so
    does every probe after it, though the next one asks on those very sockets (a fresh
    exporter: its first probe's five sockets are all it keeps)."""
    served = {"cpu": 21.21, "memory": 43.43, "disk": 54.54, "loadavg": 2.12, "uptime": 212}
    answered = [name for name in served if name != "uptime"]
    asked = {}  # in the first probe, the socket each metric's first ask came from
    uptime_asks = []
    first_done = threading.Event()

    def answer(sock, peer, data):
        name = data.decode(errors="replace")
        if name not in served:
            return
        if not first_done.is_set():
            # Each of the four is answered once, so that its socket is left with nothing
            # waiting once the exporter has read it; uptime's asks are only counted.
            if name == "uptime":
                asked.setdefault(name, peer)
                uptime_asks.append(peer)
                return
            if name in asked:
                return
        sock.sendto(header(METRIC, 8), peer)
        sock.sendto(struct.pack("<d", served[name]), peer)
        if not first_done.is_set():
            asked[name] = peer
    fake = fake_udp_server(9991, answer)
    proc, port = start_exporter(bin_dir)
    first = {}

    def probe_first():
        first["answer"] = probe_result("target=127.0.0.1:9991", port)
    thread = threading.Thread(target=probe_first)
    thread.start()
    try:
        # uptime asked again shows that the answers sent before have long reached their
        # sockets; an empty receive queue then, that the exporter has taken them.
        wait_for("the exporter reading the first four answers", lambda: len(uptime_asks) >= 2 and all(
            name in asked and udp_receive_queue(asked[name][1], 9991) == 0 for name in answered), 10, 0.01)
        for name in answered:
            send_port_unreachable(asked[name][1], 9991)
        first_done.set()
        fake.sendto(header(METRIC, 8), asked["uptime"])
        fake.sendto(struct.pack("<d", served["uptime"]), asked["uptime"])
        thread.join()
        want = {FAMILIES[name][0]: value / (100 if FAMILIES[name][0].endswith("_ratio") else 1)
                for name, value in served.items()}
        probes = [first["answer"]] + [probe_result("target=127.0.0.1:9991", port) for _ in range(5)]
        for attempt, (status, got, reason, _) in enumerate(probes):
            shown = {family: got.get(family) for family in want}
            if not check(status == 200 and reason == "answered" and all(
                    shown[f] is not None and abs(shown[f] - want[f]) < 1e-9 for f in want),
                    "probe %d after a late refusal: %s %s %s, not %s" % (attempt, status, reason, shown, want)):
                break
    finally:
        first_done.set()
        thread.join()
        proc.terminate()
        proc.wait(timeout=10)
        fake.close()


def samples_labelled(body):
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^([a-z_]+\{[^}]*\}) (\S+)$", body, re.M)}


def check_caps(bin_dir):
    """Beyond the caps a 503 at once; /metrics answers while every probe slot is busy."""
    proc, port = start_exporter(bin_dir, "--probe.max-in-flight=3", "--web.max-connections=8")
    try:
        held = []
        for _ in range(3):
            thread = threading.Thread(target=probe_result, args=("target=127.0.0.1:9997", port))
            thread.start()
            held.append(thread)
        base = "http://127.0.0.1:%d" % port
        wait_for("three probes in flight", lambda: samples(get("/metrics", base=base)[2]).get(
            "gauge_exporter_probes_in_flight") == 3 or "not yet", 5, 0.05)
        started = time.time()
        status, _, body = get("/probe?target=127.0.0.1", base=base)
        check(status == 503 and body == "too many probes in flight (at most 3)\n" and time.time() - started < 0.5,
              "a fourth probe: %s %r" % (status, body))
        status, _, body = get("/metrics", base=base)
        check(status == 200 and samples_labelled(body).get('gauge_exporter_requests_refused_total{cap="probes"}') == 1,
              "/metrics while every probe slot is busy: %s" % status)
        for thread in held:
            thread.join()
        check(get("/probe?target=127.0.0.1", base=base)[0] == 200, "no probe once the slots are free again")

        # Every 503 at the connection cap is counted, those the polls below meet included.
        refused = [0]

        def metrics_seen():
            status, body, _ = raw_request(port, b"GET /metrics HTTP/1.0\r\n\r\n")
            refused[0] += status == 503
            return samples(body), samples_labelled(body)

        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(7)]
        wait_for("eight connections", lambda: metrics_seen()[0].get("gauge_exporter_connections", 0) == 8
                 or "not yet", 5, 0.05)
        idle.append(socket.create_connection(("127.0.0.1", port)))
        status, body, took = raw_request(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        refused[0] += 1
        check(status == 503 and body == "too many connections (at most 8)\n" and took < 0.5,
              "a ninth connection: %s %r after %.2f s" % (status, body, took))
        for sock in idle:
            sock.close()

        def counted():
            seen = metrics_seen()[1].get('gauge_exporter_requests_refused_total{cap="connections"}')
            return seen == refused[0] or "%s refusals counted, %d met" % (seen, refused[0])
        wait_for("/metrics again once connections close, every refusal counted", counted, 5)
    finally:
        proc.terminate()
        proc.wait(timeout=10)

    # An idle connection is closed after the idle timeout, a half-sent header after the header timeout.
    proc, port = start_exporter(bin_dir, "--web.idle-timeout=1", "--web.header-timeout=1")
    try:
        for what, data in [("idle", b""), ("half-sent", b"GET /metrics HTTP/1.1\r\n")]:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(data)
            started = time.time()
            closed = sock.recv(100) == b""
            took = time.time() - started
            check(closed and 0.8 <= took <= 3, "%s connection: closed %s after %.2f s" % (what, closed, took))
            sock.close()
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def check_stop(bin_dir):
    """SIGTERM with connections open and a probe waiting: a clean exit, status 0."""
    proc, port = start_exporter(bin_dir)
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(3)]
    waiting = socket.create_connection(("127.0.0.1", port))
    waiting.sendall(b"GET /probe?target=127.0.0.1:9997 HTTP/1.1\r\nHost: x\r\n\r\n")
    wait_for("a probe in flight", lambda: samples(get("/metrics", base="http://127.0.0.1:%d" % port)[2]).get(
        "gauge_exporter_probes_in_flight") == 1 or "not yet", 5, 0.05)
    proc.terminate()
    check(proc.wait(timeout=10) == 0, "SIGTERM with connections open: status %s" % proc.returncode)
    for sock in idle + [waiting]:
        sock.close()


def mount_namespace_here():
    """Whether a mount namespace of its own can be had here (a chroot's root is no mount point,
    so unshare cannot make it private)."""
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def check_slow_resolver(bin_dir):
    """A resolver that never answers: the probe of a name is answered at its deadline, and its slot
    is held until the resolver gives up on the name. The exporter alone sees that resolver, through
    a mount namespace of its own."""
    if not mount_namespace_here():
        return
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.53", 53))
    conf = os.path.join(os.environ.get("TMPDIR", "/tmp"), "gauge-probe-test-resolv.%d.conf" % os.getpid())
    with open(conf, "w") as f:
        f.write("nameserver 127.0.0.53\noptions timeout:4 attempts:1\n")
    proc = subprocess.Popen(["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && exec "$2" '
                             '--web.listen-address=127.0.0.1:0', "sh", conf, os.path.join(bin_dir, "gauge-exporter")],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().strip().rsplit(":", 1)[1])
        base = "http://127.0.0.1:%d" % port
        started = time.time()
        status, _, body, headers = get("/probe?target=slow.example", {"X-Prometheus-Scrape-Timeout-Seconds": "2"},
                                       base=base, full=True)
        took = time.time() - started
        check(status == 200 and samples(body).get("gauge_probe_success") == 0
              and headers.get("X-Gauge-Probe-Result") == "timeout" and 1.4 <= took <= 1.9,
              "a name the resolver never answers: %s %s after %.2f s, not at the 1.5 s deadline"
              % (status, headers.get("X-Gauge-Probe-Result"), took))
        check(samples(get("/metrics", base=base)[2]).get("gauge_exporter_probes_in_flight") == 1,
              "the slot of a name still resolving is not held")
        wait_for("the slot let go once the resolver gives up", lambda: samples(get("/metrics", base=base)[2]).get(
            "gauge_exporter_probes_in_flight") == 0 or "not yet", 15)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        sink.close()
        os.unlink(conf)


def check_options(bin_dir):
    """--probe.allow, the listen addresses, an unknown option."""
    proc, port = start_exporter(bin_dir, "--probe.allow=10.0.0.0/8,192.0.2.7")
    try:
        for query, address in [("target=127.0.0.1", "127.0.0.1"), ("target=localhost:9999", "127.0.0.1")]:
            status, _, body = get("/probe?" + query, base="http://127.0.0.1:%d" % port)
            check(status == 403 and body == "target %s is outside --probe.allow\n" % address,
                  "%s outside --probe.allow: %s %r" % (query, status, body))
        status, got, reason, _ = probe_result("target=192.0.2.7", port)
        check(status == 200 and reason in ("unreachable", "timeout", "refused"), "192.0.2.7 inside: %s" % status)
    finally:
        proc.terminate()
        proc.wait(timeout=10)

    ipv6 = subprocess.run(["ip", "-6", "addr", "show", "dev", "lo"], capture_output=True, text=True).stdout
    for address, host in [("[::1]:0", "::1"), ("[::]:0", "::1"), (":0", "127.0.0.1"), ("0.0.0.0:0", "127.0.0.1")]:
        if ":" in host and "::1" not in ipv6:
            print("no IPv6 on this namespace's loopback: %s not tried" % address)
            continue
        proc = subprocess.Popen([os.path.join(bin_dir, "gauge-exporter"), "--web.listen-address=" + address],
                                stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().strip()
            match = re.match(r"gauge-exporter listening on (.*):(\d+)$", line)
            check(match and match.group(1) == address[:-2] and int(match.group(2)) > 0,
                  "%s: listening line %r" % (address, line))
            if match:
                family = socket.AF_INET6 if ":" in host else socket.AF_INET
                with socket.socket(family, socket.SOCK_STREAM) as sock:
                    sock.settimeout(10)
                    sock.connect((host, int(match.group(2))))
                    sock.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                    check(sock.recv(12) == b"HTTP/1.0 200", "%s: /metrics over %s" % (address, host))
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    for args, said in [(["--web.listen-adress=:1"], "unknown option --web.listen-adress=:1"),
                       (["-x"], "unknown option -x"), (["--probe.allow=10.0.0.0/33"], "bad value for --probe.allow"),
                       (["--web.listen-address=::1:9998"], "bad value for --web.listen-address")]:
        run = subprocess.run([os.path.join(bin_dir, "gauge-exporter"), *args], capture_output=True, text=True, timeout=10)
        check(run.returncode == 1 and said in run.stderr, "%s: %s %r" % (args, run.returncode, run.stderr[:100]))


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
            ("metric=cpu", "missing target"),
            ("target=no-such-host.invalid", "unresolvable target"),
            ("target=127.0.0.1:0", "port out of range"),
            ("target=127.0.0.1:65536", "port out of range"),
            ("target=127.0.0.1:99999999", "port out of range"),
            ("target=127.0.0.1:http", "malformed port"),
            ("target=127.0.0.1:", "empty port"),
            ("target=:9999", "empty host"),
            ("target=a%20b", "malformed target"),
            ("target=%5B::1%5D:9999", "IPv6 targets are not supported"),
            ("target=%5B::1%5D", "IPv6 targets are not supported"),
            ("target=::1", "IPv6 targets are not supported"),
            ("target=" + "a" * 300, "host too long"),
            # One host, one spelling: the numeric forms a resolver also reads are refused.
            ("target=2130706433", "non-canonical IPv4 address"),
            ("target=0177.0.0.1", "non-canonical IPv4 address"),
            ("target=127.1", "non-canonical IPv4 address"),
            ("target=0x7f.0.0.1", "non-canonical IPv4 address"),
            ("target=127.000.0.1:9999", "non-canonical IPv4 address"),
            ("target=LOCALHOST", "upper case in the host"),
            ("target=localhost.", "trailing dot in the host"),
            # Control bytes and escapes are refused, never cut short.
            ("target=127.0.0.1%00.example", 'control byte in parameter "target"'),
            ("target=127.0.0.1&metric=cpu%0A", 'control byte in parameter "metric"'),
            ("target=127.0.0.1&x%01=1", "control byte in parameter"),
            ("target=127.0.0.1%zz", "malformed percent escape"),
            ("target=127.0.0.1%4", "malformed percent escape"),
            ("target=127.0.0.1&target=127.0.0.1", "repeated target"),
            ("target=127.0.0.1&target=127.0.0.2", "repeated target"),
            ("target=127.0.0.1&transport=udp&transport=tcp", "repeated transport"),
            ("target=127.0.0.1&metric=CPU", "unknown metric"),
            ("target=127.0.0.1&metric=", "unknown metric"),
            ("target=127.0.0.1&transport=sctp", "unknown transport"),
            ("target=127.0.0.1&transport=", "unknown transport"),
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
              and "process_resident_memory_bytes" in body and "gauge_exporter_probe_duration_seconds_bucket" in body
              and re.search(r'^gauge_exporter_build_info\{version="[^"]+"\} 1$', body, re.M)
              and "# TYPE gauge_exporter_build_info gauge" in body,
              "/metrics: %s %s" % (status, body[:200]))
        status, kind, body = get("/")
        check(status == 200 and 'href="/metrics"' in body and 'href="/probe' in body and 'href="/live' in body,
              "landing page: %s" % status)
        check(get("/nothing")[0] == 404, "/nothing is not 404")
        check_http(bin_dir)
        check_endings(bin_dir)
        check_late_refusal(bin_dir)
        check_caps(bin_dir)
        check_options(bin_dir)
        check_stop(bin_dir)
        check_slow_resolver(bin_dir)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait(timeout=10)
    check(exporter.returncode == 0, "the exporter ended with %s after SIGTERM" % exporter.returncode)
    if failures:
        sys.exit(1)
    if not mount_namespace_here():
        # Every other case ran and passed; this one could not, and the verdict says so.
        cannot("no mount namespace here for the slow resolver's case (unshare -m failed)")
    print("probe test passed")


if __name__ == "__main__":
    main()
