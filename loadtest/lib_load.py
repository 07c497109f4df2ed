"""lib_load.py udp|tcp CONNS SECONDS [threads|processes|asyncio]: lock-step METRIC round
trips through the gauge module, for loadtest/lib.sh. Each connection is a gauge.Client
asking "cpu" over and over, in a thread of its own (the library lets go of the interpreter
while it waits, but only one thread runs Python at a time) or in a process of its own
(forked, each with its interpreter); or each is a gauge.AsyncClient in a task of its own,
all in one asyncio loop of one thread, driven by the library's descriptors. Prints the round
trips per second of them all."""
import asyncio
import os
import sys
import threading
import time

import gauge


def ask(transport: str, start: float, until: float) -> tuple:
    """Round trips from one client between `start` and `until`: (done, failed)."""
    done = failed = 0
    with gauge.Client("127.0.0.1", transport=transport, timeout=1.0) as client:
        get, clock = client.get, time.monotonic
        while clock() < start:
            time.sleep(0.001)
        while clock() < until:
            try:
                get("cpu")
                done += 1
            except gauge.GaugeError:
                failed += 1
    return done, failed


async def ask_async(transport: str, start: float, until: float) -> tuple:
    """ask, as a task of the running loop."""
    done = failed = 0
    async with gauge.AsyncClient("127.0.0.1", transport=transport, timeout=1.0) as client:
        get, clock = client.get, time.monotonic
        await asyncio.sleep(max(0.0, start - clock()))
        while clock() < until:
            try:
                await get("cpu")
                done += 1
            except gauge.GaugeError:
                failed += 1
    return done, failed


async def ask_all(transport: str, conns: int, start: float, until: float) -> list:
    return await asyncio.gather(*(ask_async(transport, start, until) for _ in range(conns)))


def main() -> None:
    transport, conns, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    mode = sys.argv[4] if len(sys.argv) > 4 else "threads"
    # Every client starts at once, after all are set up.
    start = time.monotonic() + 0.2 + conns * (0.01 if mode == "processes" else 0.001)
    until = start + seconds
    results = []
    if mode == "processes":
        pipes = []
        for _ in range(conns):
            read, write = os.pipe()
            if os.fork() == 0:
                os.close(read)
                os.write(write, ("%d %d" % ask(transport, start, until)).encode())
                os._exit(0)
            os.close(write)
            pipes.append(read)
        for read in pipes:
            done, failed = os.read(read, 64).decode().split()
            results.append((int(done), int(failed)))
            os.close(read)
        for _ in pipes:
            os.wait()
    elif mode == "asyncio":
        results = asyncio.run(ask_all(transport, conns, start, until))
    else:
        def run() -> None:
            results.append(ask(transport, start, until))
        threads = [threading.Thread(target=run) for _ in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    done = sum(r[0] for r in results)
    failed = sum(r[1] for r in results)
    print("lib_load.py %s %s conns=%d rt/s=%.0f fails=%d n=%d" % (transport, mode, conns, done / seconds, failed, done))


main()
