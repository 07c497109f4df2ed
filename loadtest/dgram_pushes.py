#!/usr/bin/env python3
"""What gauged-dgram pushes to sub-second subscribers while other clients' traffic comes.

    dgram_pushes.py GAUGED_DGRAM SUBSCRIBERS PINGS_PER_SECOND SECONDS

Starts the server (in the caller's network: run it in a private one, for example
`unshare -rn sh -c 'ip link set lo up; loadtest/dgram_pushes.py build/bin/gauged-dgram 1 1000 10'`),
subscribes SUBSCRIBERS sockets to "cpu" every 10 ms, sends PINGs from one other socket at
the given rate, and after a second's warm-up counts for SECONDS what the subscribers get.
Prints one line: "pushes/s per subscriber=X bytes/s to subscribers=Y pings/s sent=Z".
"""
import selectors
import socket
import struct
import subprocess
import sys
import time

SERVER = ("127.0.0.1", 9999)


def main():
    program, subscribers, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    server = subprocess.Popen([program], stdout=subprocess.DEVNULL)
    try:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(0.1)
        for _ in range(50):
            probe.sendto(b"\x01\x00\x00", SERVER)
            try:
                probe.recvfrom(16)
                break
            except socket.timeout:
                pass
        subs = []
        sel = selectors.DefaultSelector()
        payload = b"\x03cpu" + struct.pack(">I", 10)
        for _ in range(subscribers):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            s.sendto(b"\x05" + struct.pack(">H", len(payload)), SERVER)
            s.sendto(payload, SERVER)
            sel.register(s, selectors.EVENT_READ)
            subs.append(s)
        pinger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        pinger.setblocking(False)
        start = time.monotonic()
        count_from = start + 1.0
        end = count_from + seconds
        pushes = 0
        received = 0
        pings = 0
        tick = 0.001
        next_tick = start
        while True:
            now = time.monotonic()
            if now >= end:
                break
            if now >= next_tick:
                due = int((now - start) * rate) - pings
                for _ in range(max(due, 0)):
                    try:
                        pinger.sendto(b"\x01\x00\x00", SERVER)
                    except BlockingIOError:
                        pass
                    pings += 1
                while True:
                    try:
                        pinger.recv(16)
                    except BlockingIOError:
                        break
                next_tick = now + tick
            for key, _ in sel.select(max(0.0, min(next_tick, end) - time.monotonic())):
                while True:
                    try:
                        data = key.fileobj.recv(2048)
                    except BlockingIOError:
                        break
                    if time.monotonic() >= count_from:
                        received += len(data)
                        if data[:1] == b"\x06" and len(data) == 3:
                            pushes += 1
        print(f"pushes/s per subscriber={pushes / seconds / subscribers:.1f} "
              f"bytes/s to subscribers={received / seconds:.0f} pings/s sent={pings / (end - start):.0f}")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
