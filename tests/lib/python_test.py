"""python_test.py BIN_DIR SOURCE_DIR BUILD_DIR: the gauge module over this build's libgauge,
against the project's servers and scripted ones, in a network namespace of its own: every
call, the exceptions named for each failure, subscriptions as iterators, the asyncio form
driven by the library's descriptor."""
import asyncio
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

BIN, SOURCE, BUILD = sys.argv[1:4]
sys.path.insert(0, os.path.join(SOURCE, "tests", "exporter"))
import exporter_harness  # noqa: E402

exporter_harness.run_in_private_network(SOURCE, "GAUGE_LIB_PYTHON_TEST_INSIDE")

# The module and the library of this build; libgauge.so.1 is found by the loader.
sys.path.insert(0, os.path.join(SOURCE, "lib", "python"))
if os.environ.get("GAUGE_LIB_PYTHON_TEST_LOADED") != "1":
    os.environ["LD_LIBRARY_PATH"] = os.path.join(BUILD, "lib")
    os.environ["GAUGE_LIB_PYTHON_TEST_LOADED"] = "1"
    os.execv(sys.executable, [sys.executable, *sys.argv])
import gauge  # noqa: E402


def catalogue():
    """The bands of wire/metric.h's catalogue, by name."""
    text = open(os.path.join(SOURCE, "wire", "metric.h")).read()
    return {m[0]: (float(m[1]), float(m[2]))
            for m in re.findall(r'\{"(\w+)", MetricSource::\w+, ([\d.]+), ([\d.]+), \d\}', text)}


BANDS = catalogue()


def in_band(name, value):
    low, high = BANDS[name]
    return low <= value <= high + 1e-9


def await_port_free():
    """Waits until nothing holds TCP or UDP port 9999: the servers set no address reuse, so a
    forking server's child still serving the last test's client (its connection is bound to
    the port) would keep the next server from binding."""
    deadline = time.monotonic() + 10
    while True:
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as probe:
                    probe.bind(("0.0.0.0", 9999))
            return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("port 9999 is still held")
            time.sleep(0.02)


class Server:
    """One of the project's servers, up once its banner is out."""

    def __init__(self, name):
        await_port_free()
        self.process = subprocess.Popen([os.path.join(BIN, name)], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if "listening on port 9999" in self.process.stdout.readline():
                return
        raise AssertionError(name + " printed no banner")

    def stop(self):
        self.process.kill()
        self.process.wait()


def value_bytes(value):
    return struct.pack("<d", value)


class Sync(unittest.TestCase):
    def test_every_metric_over_both_transports_and_an_unknown_one(self):
        for server, transport in (("gauged-dgram", "udp"), ("gauged-watch", "tcp")):
            running = Server(server)
            try:
                with gauge.Client("127.0.0.1", transport=transport, timeout=2.0) as client:
                    client.ping()
                    for name in BANDS:
                        value = client.get(name)
                        self.assertIsInstance(value, float)
                        self.assertTrue(in_band(name, value), (name, value))
                    with self.assertRaises(gauge.UnknownMetric) as raised:
                        client.get("nosuch")
                    self.assertEqual(raised.exception.status, 4)
                    self.assertEqual(str(raised.exception), "unknown metric")
                # Closed by the with-block: every call says so.
                with self.assertRaises(gauge.Closed):
                    client.ping()
                client.close()
            finally:
                running.stop()

    def test_subscription_is_an_iterator_that_unsubscribes_when_closed(self):
        for server, transport in (("gauged-watch", "tcp"), ("gauged-dgram", "udp")):
            running = Server(server)
            try:
                with gauge.Client("127.0.0.1", transport=transport) as client:
                    with client.subscribe("cpu", 100, timeout=3.0) as pushes:
                        got = [push for push, _ in zip(pushes, range(3))]
                        self.assertEqual(client.get("loadavg") > 0, True)
                    self.assertEqual([p.name for p in got], ["cpu"] * 3)
                    self.assertTrue(all(in_band("cpu", p.value) for p in got))
                    with self.assertRaises(gauge.NotSubscribed):
                        client.next_push(0.5)
                    self.assertEqual(list(pushes), [], "a closed subscription gives nothing")
            finally:
                running.stop()

    def test_failures_are_named_for_their_status(self):
        with self.assertRaises(gauge.Refused):
            gauge.Client("127.0.0.1", transport="tcp")
        with gauge.Client("127.0.0.1") as client:
            started = time.monotonic()
            with self.assertRaises(gauge.Refused):
                client.get("cpu")
            self.assertLess(time.monotonic() - started, 0.9, "a refusal waits for no time limit")
        for bad in (lambda: gauge.Client("127.0.0.1:0"), lambda: gauge.Client("127.0.0.1", transport="sctp"),
                    lambda: gauge.Client("127.0.0.1", timeout=-1)):
            with self.assertRaises(gauge.InvalidArgument):
                bad()
        with self.assertRaises(gauge.NoHost):
            gauge.Client("no-such-host.invalid")
        with gauge.Client("127.0.0.1") as client:
            with self.assertRaises(gauge.InvalidArgument):
                client.get("c\0pu")
            with self.assertRaises(gauge.InvalidArgument):
                client.get("x" * 1024)
            # Asked twice: the second comes from the names already encoded.
            for bad_name in (b"cpu", ["cpu"], None, "c\0pu"):
                with self.assertRaises(gauge.InvalidArgument, msg=repr(bad_name)):
                    client.get(bad_name)
            with self.assertRaises(gauge.InvalidArgument):
                client.timeout = -1
        spawn = Server("gauged-spawn")
        try:
            with gauge.Client("127.0.0.1", transport="tcp") as client:
                with self.assertRaises(gauge.Unsupported):
                    client.subscribe("cpu", 100)
                self.assertTrue(in_band("disk", client.get("disk")))
        finally:
            spawn.stop()

    def test_a_lost_answer_is_a_timeout_and_a_late_one_reaches_no_one(self):
        await_port_free()
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 9999))
        server.settimeout(5)
        try:
            with gauge.Client("127.0.0.1", timeout=30) as client:
                client.timeout = 0.3
                started = time.monotonic()
                with self.assertRaises(gauge.Timeout):
                    client.get("cpu")
                self.assertGreaterEqual(time.monotonic() - started, 0.3)
                _, first = server.recvfrom(64)
                server.recvfrom(64)

                def answer():
                    _, second = server.recvfrom(64)
                    server.recvfrom(64)
                    for value, to in ((11.0, first), (22.0, second)):
                        server.sendto(bytes([0x04, 0, 8]), to)
                        server.sendto(value_bytes(value), to)

                late = threading.Thread(target=answer)
                late.start()
                self.assertEqual(client.get("cpu", timeout=3.0), 22.0)
                late.join()
        finally:
            server.close()


class Async(unittest.TestCase):
    def test_requests_and_pushes_through_the_running_loop(self):
        async def run():
            async with gauge.AsyncClient("127.0.0.1", transport="tcp", timeout=2.0) as client:
                await client.ping()
                values = await asyncio.gather(*(client.get(name) for name in BANDS))
                for name, value in zip(BANDS, values):
                    self.assertTrue(in_band(name, value), (name, value))
                with self.assertRaises(gauge.UnknownMetric):
                    await client.get("nosuch")
                pushes = await client.subscribe("memory", 100)
                got = []
                async for push in pushes:
                    got.append(push)
                    if len(got) == 2:
                        break
                self.assertEqual([p.name for p in got], ["memory"] * 2)
                await client.unsubscribe()
                with self.assertRaises(gauge.NotSubscribed):
                    await client.next_push()

        watch = Server("gauged-watch")
        try:
            asyncio.run(run())
        finally:
            watch.stop()

    def test_a_timeout_gives_the_request_up_and_the_next_gets_its_own_answer(self):
        # Given up by the client's time limit, or by the awaiting task's cancellation.
        for way in ("timeout", "cancelled"):
            with self.subTest(way=way):
                self.give_up_and_ask_again(way)

    def give_up_and_ask_again(self, way):
        await_port_free()
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 9999))

        async def run():
            loop = asyncio.get_running_loop()
            async with gauge.AsyncClient("127.0.0.1", timeout=0.3 if way == "timeout" else None) as client:
                if way == "timeout":
                    with self.assertRaises(gauge.Timeout):
                        await client.get("cpu")
                else:
                    with self.assertRaises(asyncio.TimeoutError):
                        await asyncio.wait_for(client.get("cpu"), 0.3)
                _, first = await loop.sock_recvfrom(server, 64)
                await loop.sock_recvfrom(server, 64)
                asked = asyncio.ensure_future(client.get("cpu", timeout=3.0))
                _, second = await loop.sock_recvfrom(server, 64)
                await loop.sock_recvfrom(server, 64)
                for value, to in ((11.0, first), (22.0, second)):
                    await loop.sock_sendto(server, bytes([0x04, 0, 8]), to)
                    await loop.sock_sendto(server, value_bytes(value), to)
                self.assertEqual(await asked, 22.0)

        server.setblocking(False)
        try:
            asyncio.run(run())
        finally:
            server.close()

    def test_a_short_time_limit_after_a_long_one_is_kept(self):
        await_port_free()
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 9999))
        server.setblocking(False)

        async def run():
            loop = asyncio.get_running_loop()
            async with gauge.AsyncClient("127.0.0.1", timeout=60.0) as client:
                asked = asyncio.ensure_future(client.get("cpu"))
                _, to = await loop.sock_recvfrom(server, 64)
                await loop.sock_recvfrom(server, 64)
                await loop.sock_sendto(server, bytes([0x04, 0, 8]), to)
                await loop.sock_sendto(server, value_bytes(11.0), to)
                self.assertEqual(await asked, 11.0)
                started = loop.time()
                with self.assertRaises(gauge.Timeout):
                    await client.get("cpu", timeout=0.3)
                self.assertLess(loop.time() - started, 30, "the long limit's timer was kept")

        try:
            asyncio.run(run())
        finally:
            server.close()

    def test_a_connection_the_server_closes_fails_every_waiter_and_is_watched_no_more(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Not 9999: the side that closes first keeps its port in TIME_WAIT, and the servers
        # of the other tests bind theirs without SO_REUSEADDR.
        listener.bind(("127.0.0.1", 9998))
        listener.listen()

        async def run():
            loop = asyncio.get_running_loop()
            async with gauge.AsyncClient("127.0.0.1:9998", transport="tcp", timeout=5.0) as client:
                conn, _ = listener.accept()
                asked = asyncio.ensure_future(client.get("cpu"))
                waiting = asyncio.ensure_future(client.ping())
                await asyncio.sleep(0)
                conn.recv(64)
                conn.close()
                with self.assertRaises(gauge.Closed):
                    await asked
                with self.assertRaises(gauge.Closed):
                    await waiting
                # The ended connection stays readable: the loop no longer watches it.
                self.assertFalse(loop.remove_reader(gauge._lib.gauge_fd(client._handle)))
                with self.assertRaises(gauge.Closed):
                    await client.get("cpu")

        try:
            asyncio.run(run())
        finally:
            listener.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
