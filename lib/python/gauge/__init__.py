"""gauge: ask a gauge server for its metrics, over libgauge.

The module loads the C library (libgauge.so.1) with ctypes, so nothing is compiled when it
is installed. One :class:`Client` is one connection; use a client from one thread at a time
(each thread may have its own: every call lets go of the interpreter lock while it waits,
but only one thread runs Python at a time, so many threads wait their turn for it).
:class:`AsyncClient` is the same for asyncio, driven by the library's descriptor through
the running loop, without a thread: the way to many connections in one program::

    import gauge

    with gauge.Client("127.0.0.1", transport="udp", timeout=1.0) as client:
        client.ping()
        print(client.get("cpu"))
        for push in client.subscribe("cpu", 500):
            print(push.name, push.value)
            break

Every failure raises a :class:`GaugeError` subclass named for the library's status:
:class:`Timeout`, :class:`Refused`, :class:`Closed`, :class:`UnknownMetric`, ...
"""

from __future__ import annotations

import asyncio
import ctypes
import dataclasses
import time
from collections import deque
from typing import AsyncIterator, Callable, Deque, Dict, Iterator, Optional, Tuple, Type

__all__ = [
    "AsyncClient",
    "Busy",
    "Client",
    "Closed",
    "GaugeError",
    "InvalidArgument",
    "NoHost",
    "NotSubscribed",
    "ProtocolError",
    "Push",
    "Refused",
    "ServerError",
    "Subscription",
    "SystemFailure",
    "Timeout",
    "UnknownMetric",
    "Unsupported",
]

_OK, _AGAIN = 0, 11
_EVENT_REPLY, _EVENT_PUSH = 1, 2
_TRANSPORTS = {"udp": 0, "tcp": 1}


class GaugeError(Exception):
    """A call of the library that did not succeed: ``status`` is its number, the text
    gauge_strerror's (with the server's own text for a :class:`ServerError`)."""

    status: int = -1

    def __init__(self, message: str, status: Optional[int] = None) -> None:
        super().__init__(message)
        if status is not None:
            self.status = status


class Timeout(GaugeError):
    """No answer within the time limit (over UDP: lost on the way)."""
    status = 1


class Refused(GaugeError):
    """Nothing listens there: the connection or the port was refused."""
    status = 2


class Closed(GaugeError):
    """The server closed the connection; the client is spent."""
    status = 3


class UnknownMetric(GaugeError):
    """The server has no metric of that name."""
    status = 4


class ServerError(GaugeError):
    """The server answered with an ERROR other than "Unknown metric"."""
    status = 5


class Unsupported(GaugeError):
    """The server keeps no subscriptions."""
    status = 6


class ProtocolError(GaugeError):
    """The server's answer does not have its type's layout."""
    status = 7


class InvalidArgument(GaugeError):
    """A bad argument: a name too long, a bad target, a bad time limit."""
    status = 8


class NoHost(GaugeError):
    """The target's host has no IPv4 address."""
    status = 9


class Busy(GaugeError):
    """A request of the same client still awaits its answer."""
    status = 10


class NotSubscribed(GaugeError):
    """Pushes asked for without a subscription."""
    status = 12


class SystemFailure(GaugeError):
    """A system call failed; ``errno`` tells which failure."""
    status = 13

    def __init__(self, message: str, status: Optional[int] = None, errno: int = 0) -> None:
        super().__init__(message, status)
        self.errno = errno


_ERRORS: Dict[int, Type[GaugeError]] = {
    cls.status: cls
    for cls in (Timeout, Refused, Closed, UnknownMetric, ServerError, Unsupported, ProtocolError,
                InvalidArgument, NoHost, Busy, NotSubscribed, SystemFailure)
}


@dataclasses.dataclass(frozen=True)
class Push:
    """One value of a subscription, as the server pushed it."""
    name: str
    value: float


class _Event(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("status", ctypes.c_int),
        ("value", ctypes.c_double),
        ("name", ctypes.c_char * 256),
    ]


def _load() -> ctypes.CDLL:
    lib = ctypes.CDLL("libgauge.so.1")
    handle = ctypes.c_void_p
    signatures = {
        "gauge_strerror": (ctypes.c_char_p, [ctypes.c_int]),
        "gauge_open": (ctypes.c_int, [ctypes.POINTER(handle), ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
        "gauge_close": (None, [handle]),
        "gauge_fd": (ctypes.c_int, [handle]),
        "gauge_ping": (ctypes.c_int, [handle, ctypes.c_int]),
        "gauge_get": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.POINTER(ctypes.c_double), ctypes.c_int]),
        "gauge_subscribe": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_int]),
        "gauge_unsubscribe": (ctypes.c_int, [handle, ctypes.c_int]),
        "gauge_next_push": (ctypes.c_int, [handle, ctypes.POINTER(_Event), ctypes.c_int]),
        "gauge_start_ping": (ctypes.c_int, [handle]),
        "gauge_start_get": (ctypes.c_int, [handle, ctypes.c_char_p]),
        "gauge_start_subscribe": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_uint32]),
        "gauge_start_unsubscribe": (ctypes.c_int, [handle]),
        "gauge_poll": (ctypes.c_int, [handle, ctypes.POINTER(_Event)]),
        "gauge_cancel": (None, [handle]),
        "gauge_error_text": (ctypes.c_char_p, [handle]),
        "gauge_errno": (ctypes.c_int, [handle]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()
# The calls of a round trip, looked up once.
_gauge_get = _lib.gauge_get
_gauge_ping = _lib.gauge_ping
_gauge_start_get = _lib.gauge_start_get
_gauge_start_ping = _lib.gauge_start_ping
_gauge_poll = _lib.gauge_poll


def _error(status: int, handle: Optional[ctypes.c_void_p] = None) -> GaugeError:
    text = _lib.gauge_strerror(status).decode()
    cls = _ERRORS.get(status, GaugeError)
    if cls is ServerError and handle is not None:
        text = f"{text}: {_lib.gauge_error_text(handle).decode(errors='replace')}"
    if cls is SystemFailure:
        errno = _lib.gauge_errno(handle) if handle is not None else 0
        return SystemFailure(f"{text} (errno {errno})", status, errno)
    return cls(text, status)


def _millis(timeout: Optional[float]) -> int:
    """A time limit in seconds (None: no limit) as the library's milliseconds."""
    if timeout is None:
        return -1
    if timeout < 0:
        raise InvalidArgument("a time limit cannot be negative", 8)
    return int(timeout * 1000)


def _name(name: str) -> bytes:
    if not isinstance(name, str):
        raise InvalidArgument("a metric name is a str", 8)
    encoded = name.encode()
    if b"\0" in encoded:
        raise InvalidArgument("a metric name holds no zero byte", 8)
    return encoded


# The names asked for, encoded and checked once: a round trip then costs a dict lookup. Kept
# small, so that a program asking ever new names does not grow it without end.
_ENCODED: Dict[str, bytes] = {}
_ENCODED_MAX = 1024


def _encoded(name: str) -> bytes:
    """The name as it goes to the library, checked, from _ENCODED once it has been asked."""
    encoded = _name(name)
    if len(_ENCODED) >= _ENCODED_MAX:
        _ENCODED.clear()
    _ENCODED[name] = encoded
    return encoded


def _push(event: _Event) -> Push:
    return Push(event.name.decode(errors="replace"), event.value)


def _open(host: str, transport: str, timeout: Optional[float]) -> ctypes.c_void_p:
    if transport not in _TRANSPORTS:
        raise InvalidArgument(f"transport is 'udp' or 'tcp', not {transport!r}", 8)
    handle = ctypes.c_void_p()
    status = _lib.gauge_open(ctypes.byref(handle), _name(host), _TRANSPORTS[transport], _millis(timeout))
    if status != _OK:
        raise _error(status)
    return handle


class Client:
    """A connection to one gauge server at ``host`` ("HOST" or "HOST:PORT", port 9999 when
    left out) over ``transport`` ("udp" or "tcp"). ``timeout`` (seconds, None for no limit)
    bounds the connecting and is every call's limit unless the call names its own."""

    def __init__(self, host: str, transport: str = "udp", timeout: Optional[float] = 1.0) -> None:
        self.timeout = timeout
        self._handle: Optional[ctypes.c_void_p] = _open(host, transport, timeout)
        # What every get fills, made once: the calls themselves build nothing.
        self._value = ctypes.c_double()
        self._value_ref = ctypes.byref(self._value)

    @property
    def timeout(self) -> Optional[float]:
        """Every call's limit in seconds unless the call names its own (None: no limit)."""
        return self._timeout

    @timeout.setter
    def timeout(self, timeout: Optional[float]) -> None:
        self._timeout_ms = _millis(timeout)
        self._timeout = timeout

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; a closed client raises Closed. Closing twice is allowed."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle is not None:
            _lib.gauge_close(handle)

    def _live(self) -> ctypes.c_void_p:
        if self._handle is None:
            raise Closed("the client is closed", 3)
        return self._handle

    def _limit(self, timeout: Optional[float]) -> int:
        return _millis(self.timeout if timeout is None else timeout)

    def _check(self, status: int) -> None:
        if status != _OK:
            raise _error(status, self._handle)

    def ping(self, timeout: Optional[float] = None) -> None:
        """Sends PING and waits for PONG, at most ``timeout`` seconds (None: the client's)."""
        handle = self._live()
        status = _gauge_ping(handle, self._timeout_ms if timeout is None else _millis(timeout))
        if status:
            raise _error(status, handle)

    def get(self, name: str, timeout: Optional[float] = None) -> float:
        """The current value of the metric ``name``, within ``timeout`` seconds (None: the
        client's); UnknownMetric when the server has none."""
        # The round trip of every loop that asks: the name encoded once, the value's
        # place made with the client, the limit in milliseconds kept, the interpreter lock
        # let go for the wait (ctypes does so around every call of the library).
        handle = self._handle
        if handle is None:
            raise Closed("the client is closed", 3)
        try:
            encoded = _ENCODED[name]
        except (KeyError, TypeError):
            encoded = _encoded(name)
        status = _gauge_get(handle, encoded, self._value_ref,
                            self._timeout_ms if timeout is None else _millis(timeout))
        if status:
            raise _error(status, handle)
        return self._value.value

    def subscribe(self, name: str, interval_ms: int, timeout: Optional[float] = None) -> "Subscription":
        """Subscribes to ``name`` every ``interval_ms`` milliseconds (on the server's own
        schedule) and returns the pushes as an iterator; each next waits at most
        ``timeout`` seconds (None: as long as it takes) and raises Timeout past it. The
        subscription ends with the iterator's close() or its with-block, or the client."""
        self._check(_lib.gauge_subscribe(self._live(), _name(name), interval_ms, self._limit(None)))
        return Subscription(self, timeout)

    def unsubscribe(self) -> None:
        """Ends the subscription; no push of it comes after."""
        self._check(_lib.gauge_unsubscribe(self._live(), self._limit(None)))

    def next_push(self, timeout: Optional[float] = None) -> Push:
        """Waits for the subscription's next push (None: as long as it takes)."""
        handle = self._live()
        event = _Event()
        deadline = None if timeout is None else time.monotonic() + timeout
        # In slices, so that a signal (Ctrl-C) is seen between them.
        while True:
            left = 0.25 if deadline is None else min(0.25, max(0.0, deadline - time.monotonic()))
            status = _lib.gauge_next_push(handle, ctypes.byref(event), int(left * 1000))
            if status == _OK:
                return _push(event)
            if status != 1 or (deadline is not None and time.monotonic() >= deadline):
                raise _error(status, handle)


class Subscription:
    """The pushes of a client's subscription, as an iterator; closing it unsubscribes."""

    def __init__(self, client: Client, timeout: Optional[float]) -> None:
        self._client = client
        self._timeout = timeout
        self._open = True

    def __iter__(self) -> Iterator[Push]:
        return self

    def __next__(self) -> Push:
        if not self._open:
            raise StopIteration
        return self._client.next_push(self._timeout)

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Unsubscribes, once; a client already closed needs none."""
        if self._open:
            self._open = False
            if self._client._handle is not None:
                self._client.unsubscribe()


class AsyncClient:
    """The :class:`Client` for asyncio: ``await client.get("cpu")``. The library's
    descriptor is watched by the running loop (``loop.add_reader``); no thread is used, and
    many clients in one loop cost no more than their round trips. Connecting over TCP
    happens in the constructor, within ``timeout``."""

    def __init__(self, host: str, transport: str = "udp", timeout: Optional[float] = 1.0) -> None:
        self.timeout = timeout
        self._handle: Optional[ctypes.c_void_p] = _open(host, transport, timeout)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._reply: "Optional[asyncio.Future[Tuple[int, float]]]" = None
        self._pushes: Deque[Push] = deque(maxlen=64)
        self._push_ready: Optional[asyncio.Event] = None
        self._failure: Optional[GaugeError] = None
        self._lock: Optional[asyncio.Lock] = None
        self._subscribed = False
        # What gauge_poll fills, made once.
        self._event = _Event()
        self._event_ref = ctypes.byref(self._event)
        # The time limit of the request in flight (the loop's clock), and one timer for
        # them all, moved on when it fires early rather than made for every request.
        self._deadline: Optional[float] = None
        self._timer: Optional[asyncio.TimerHandle] = None

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Stops watching the descriptor and closes the connection."""
        handle, self._handle = self._handle, None
        if handle is None:
            return
        if self._loop is not None:
            self._loop.remove_reader(_lib.gauge_fd(handle))
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        _lib.gauge_close(handle)

    def _live(self) -> ctypes.c_void_p:
        if self._handle is None:
            raise Closed("the client is closed", 3)
        if self._loop is None:
            self._loop = asyncio.get_running_loop()
            self._push_ready = asyncio.Event()
            self._lock = asyncio.Lock()
            self._loop.add_reader(_lib.gauge_fd(self._handle), self._take)
        return self._handle

    def _take(self) -> None:
        """The descriptor is readable: every event that has come, to its waiter."""
        handle = self._handle
        if handle is None:
            return
        event, event_ref = self._event, self._event_ref
        while True:
            status = _gauge_poll(handle, event_ref)
            if status == _AGAIN:
                return
            if status != _OK:
                # The client is spent: a finished connection stays readable, so the loop
                # stops watching it, and every waiter and later call gets the failure.
                self._failure = _error(status, handle)
                assert self._loop is not None and self._push_ready is not None
                self._loop.remove_reader(_lib.gauge_fd(handle))
                if self._reply is not None and not self._reply.done():
                    self._reply.set_exception(self._failure)
                self._push_ready.set()
                return
            if event.kind == _EVENT_REPLY:
                reply = self._reply
                if reply is not None and not reply.done():
                    reply.set_result((event.status, event.value))
            else:
                self._pushes.append(_push(event))
                assert self._push_ready is not None
                self._push_ready.set()

    async def _request(self, start: Callable[..., int], name: Optional[bytes], interval_ms: int,
                       timeout: Optional[float]) -> float:
        """Starts a request once the one before is answered, and awaits its answer: the
        value of a METRIC answer. The answer comes through _take, when the loop sees the
        descriptor readable; the time limit is a timer of the loop's."""
        handle = self._live()
        loop, lock = self._loop, self._lock
        assert lock is not None and loop is not None
        async with lock:
            if self._failure is not None:
                raise self._failure
            status = start(handle) if name is None else start(handle, name) if interval_ms < 0 \
                else start(handle, name, interval_ms)
            if status:
                raise _error(status, handle)
            reply = self._reply = loop.create_future()
            if timeout is None:
                self._deadline = None
            else:
                deadline = self._deadline = loop.time() + timeout
                timer = self._timer
                if timer is None or timer.when() > deadline:
                    if timer is not None:
                        timer.cancel()
                    self._timer = loop.call_at(deadline, self._expire)
            try:
                status, value = await reply
            except BaseException:
                # Out of time, or the awaiting task cancelled: the request is given up, so
                # that its answer, should it still come, is never taken for the next one's.
                _lib.gauge_cancel(handle)
                raise
            finally:
                self._reply = None
            if status:
                raise _error(status, handle)
            return value

    def _expire(self) -> None:
        """The timer has fired: the request in flight, if past its time limit, ends as a
        Timeout; one with time still left has the timer moved on to its limit."""
        self._timer = None
        reply, deadline, loop = self._reply, self._deadline, self._loop
        if reply is None or reply.done() or deadline is None or loop is None:
            return
        # (The loop may run a timer up to its clock's resolution early.)
        if deadline - loop.time() > 0.001:
            self._timer = loop.call_at(deadline, self._expire)
        else:
            reply.set_exception(Timeout(_lib.gauge_strerror(1).decode(), 1))

    def _limit(self, timeout: Optional[float]) -> Optional[float]:
        return self.timeout if timeout is None else timeout

    async def ping(self, timeout: Optional[float] = None) -> None:
        """Sends PING and waits for PONG, at most ``timeout`` seconds (None: the client's)."""
        await self._request(_gauge_start_ping, None, -1, self._limit(timeout))

    async def get(self, name: str, timeout: Optional[float] = None) -> float:
        """The current value of the metric ``name``, within ``timeout`` seconds (None: the
        client's); UnknownMetric when the server has none."""
        try:
            encoded = _ENCODED[name]
        except (KeyError, TypeError):
            encoded = _encoded(name)
        return await self._request(_gauge_start_get, encoded, -1, self.timeout if timeout is None else timeout)

    async def subscribe(self, name: str, interval_ms: int) -> AsyncIterator[Push]:
        """Subscribes to ``name`` every ``interval_ms`` milliseconds and returns the pushes
        as an async iterator (``async for push in await client.subscribe("cpu", 500)``)."""
        encoded = _name(name)
        self._pushes.clear()
        await self._request(_lib.gauge_start_subscribe, encoded, interval_ms, self._limit(None))
        self._subscribed = True
        return self._push_iterator()

    async def unsubscribe(self) -> None:
        """Ends the subscription; no push of it comes after."""
        await self._request(_lib.gauge_start_unsubscribe, None, -1, self._limit(None))
        self._subscribed = False
        self._pushes.clear()

    async def next_push(self) -> Push:
        """Waits for the subscription's next push; NotSubscribed without a subscription."""
        self._live()
        assert self._push_ready is not None
        while not self._pushes:
            if not self._subscribed:
                raise _error(12)
            if self._failure is not None:
                raise self._failure
            self._push_ready.clear()
            await self._push_ready.wait()
        return self._pushes.popleft()

    async def _push_iterator(self) -> AsyncIterator[Push]:
        while True:
            yield await self.next_push()

