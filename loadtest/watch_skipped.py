#!/usr/bin/env python3
"""The processor time gauged-watch spends on subscribers whose pushes cannot leave.

    watch_skipped.py GAUGED_WATCH slow|vanished|live SUBSCRIBERS SECONDS

Starts the server (in the caller's network: run it in a private one, for example
`unshare -rn sh -c 'ip link set lo up; loadtest/watch_skipped.py build/bin/gauged-watch slow 300 10'`),
subscribes SUBSCRIBERS connections to "cpu" every 1 ms, and once their pushes have had
two seconds to back up, counts the processor time of the server and all its children (from
schedstat)
for SECONDS. "slow" connections keep a 4 kB receive buffer and never read; "vanished"
ones are cut off by an nftables rule that drops every packet the server sends them, as a
host that has gone would; "live" ones read everything. Prints one line:
"cores=X children=N".
"""
import os
import socket
import struct
import subprocess
import sys
import time

def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def run_seconds(pids):
    """Time on a processor, from the scheduler's own count (schedstat, in nanoseconds):
    the clock-tick counts of /proc/PID/stat miss most of a wake-up that ends within a tick."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def main():
    program, mode, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    server = subprocess.Popen([program], stdout=subprocess.DEVNULL)
    conns = []
    try:
        time.sleep(0.3)
        payload = b"\x03cpu" + struct.pack(">I", 1)
        for _ in range(count):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if mode == "slow":
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.connect(("127.0.0.1", 9999))
            c.sendall(b"\x05" + struct.pack(">H", len(payload)) + payload)
            conns.append(c)
        if mode == "vanished":
            subprocess.run(["nft", "-f", "-"], check=True, input=(
                "table ip cut {\n chain out {\n  type filter hook output priority 0;\n"
                "  tcp sport 9999 drop\n }\n}\n").encode())
        deadline = time.monotonic() + float(os.environ.get("WARM_UP_S", "2"))
        while time.monotonic() < deadline:
            if mode == "live":
                for c in conns:
                    c.setblocking(False)
                    try:
                        c.recv(65536)
                    except BlockingIOError:
                        pass
            else:
                time.sleep(0.1)
        pids = [server.pid] + children_of(server.pid)
        before = run_seconds(pids)
        start = time.monotonic()
        end = start + seconds
        while time.monotonic() < end:
            if mode == "live":
                for c in conns:
                    try:
                        c.recv(65536)
                    except BlockingIOError:
                        pass
                time.sleep(0.001)
            else:
                time.sleep(0.1)
        used = run_seconds(pids) - before
        print(f"cores={used / (time.monotonic() - start):.3f} children={len(pids) - 1}")
    finally:
        server.terminate()
        server.wait()
        for c in conns:
            c.close()


if __name__ == "__main__":
    main()
