"""The HTTP side of the local model service: one event loop, a task per connection, h11 for
HTTP/1.1, and the checks of :mod:`.framing` beside it.

A connection costs its task and the bytes it sent, nothing shared: a client that sends slowly,
sends nothing, or never reads what it is sent waits alone, and an error in one connection ends
that connection, never the loop.
"""

from __future__ import annotations

import asyncio
import errno
import json
import math
import re
import socket
import sys
import threading
import time
import traceback
import uuid
from collections.abc import Callable, Mapping
from concurrent.futures import ThreadPoolExecutor
from email.utils import formatdate
from http import HTTPStatus
from types import MappingProxyType
from typing import Any, Protocol, TypeVar
from urllib.parse import urlsplit

import h11

from .answers import ChatAnswer, Fault, ImageAnswer, RecordedRequest
from .framing import MAX_HEAD, Refusal, announced_chunk, check_chunk_framing, check_head
from .limits import HOST, Limits, reached_at
from .wire import BadRequest

__all__ = ["Exchange", "Route", "Server", "ServiceDesk"]

# After refusing a body, how long the service keeps reading (and dropping) what the client still
# sends before it closes the connection: closing a socket that has unread data resets the
# connection, and the client could lose the answer before reading it.
_LINGER = 1.0
_RECEIVE_BLOCK = 64 * 1024
# How many connections the service keeps open, served or waiting for a request. Each waiting
# one costs a task, a socket and at most one request head; beyond this the one silent longest
# is closed.
_MAX_OPEN = 1000
_SERVER = "vemo-model-service"
_EXHAUSTED = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)
_ACCEPT_PAUSE = 0.1
# Where a request head ends, as h11 finds it: a bare LF ends a line there too, so that such a
# head is refused at once rather than waited on.
_HEAD_END = re.compile(rb"\n\r?\n")

_Result = TypeVar("_Result")


class ServiceDesk(Protocol):
    """What the server asks of the service it answers for.

    The service keeps the script, the record and the key; the server keeps the protocol. This
    is all that passes between them. Each is quick and safe to call from any thread.
    """

    def record(self, request: RecordedRequest) -> None:
        """Keeps a received request for the test to look at."""

    def is_authorized(self, header: str | None) -> bool:
        """Whether an ``Authorization`` header carries the service's key."""

    def next_chat_answer(
        self, request: RecordedRequest
    ) -> ChatAnswer | Callable[[RecordedRequest], ChatAnswer]:
        """The answer to a chat request, or the function that decides it."""

    def next_image_answer(
        self, request: RecordedRequest
    ) -> ImageAnswer | Callable[[RecordedRequest], ImageAnswer]:
        """The answer to an image request, or the function that decides it."""

    def next_image_number(self) -> int:
        """A number no picture of this service had before."""


Route = Callable[["Exchange", RecordedRequest], Any]
"""An endpoint: a coroutine function that answers one request through its exchange."""


class Server:
    """Listens on ``host`` and ``port`` and answers with ``routes`` on an event loop run by
    :meth:`serve`, in whichever thread calls it, until :meth:`close`."""

    def __init__(
        self,
        desk: ServiceDesk,
        limits: Limits,
        routes: Callable[[str, str], Route],
        host: str = HOST,
        port: int = 0,
    ) -> None:
        self.desk = desk
        self.limits = limits
        self.routes = routes
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        try:
            # On Windows the option lets a second server take a port that one is listening on,
            # instead of only one left in TIME_WAIT as elsewhere.
            if sys.platform != "win32":
                self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._listener.bind((host, port))
            # A burst of clients (many answers started together) larger than the queue would
            # have its connections dropped and tried again by the system seconds later.
            self._listener.listen(1024)
        except BaseException:
            self._listener.close()
            raise
        self._listener.setblocking(False)
        self.server_address = self._listener.getsockname()
        # The links this server hands out (pictures) must lead back to it from this machine.
        reached = reached_at(host)
        self._host = f"[{reached}]" if ":" in reached else reached
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop: asyncio.Event | None = None
        self._ready = threading.Event()
        self._stopped = threading.Event()
        self._closing = False
        # Open connections, and those between requests, the one silent longest first.
        self.connections: set[_Connection] = set()
        self.waiting: dict[_Connection, None] = {}
        self._tasks: set[asyncio.Task[None]] = set()
        self._executor = ThreadPoolExecutor(
            max_workers=limits.max_connections, thread_name_prefix="model-service-responder"
        )
        self._deciding: asyncio.Semaphore | None = None

    @property
    def origin(self) -> str:
        """``http://HOST:PORT``, the root of everything the server serves."""
        return f"http://{self._host}:{self.server_address[1]}"

    # -- the loop ---------------------------------------------------------------------------

    def serve(self) -> None:
        """Answers on a new event loop in this thread until :meth:`close` (or, in the main
        thread, Ctrl-C)."""
        try:
            asyncio.run(self._serve())
        finally:
            self._executor.shutdown(wait=False, cancel_futures=True)
            self._listener.close()
            self._stopped.set()
            # A close() that came before the loop ran must not wait for it.
            self._ready.set()

    async def _serve(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        self._deciding = asyncio.Semaphore(self.limits.max_connections)
        accepting = self._loop.create_task(self._accept())
        self._ready.set()
        try:
            if not self._closing:
                await self._stop.wait()
        finally:
            tasks = [accepting, *self._tasks]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    async def _accept(self) -> None:
        # Not asyncio's own server: on Windows it stops listening at the first failed accept,
        # which a client that resets its connection at once is enough to cause.
        loop = asyncio.get_running_loop()
        while True:
            try:
                connection, _ = await loop.sock_accept(self._listener)
            except OSError as problem:
                # The client went away before it was taken: the next one is served as usual.
                # Out of descriptors (or memory): a pause, for connections to end meanwhile.
                if problem.errno in _EXHAUSTED:
                    await asyncio.sleep(_ACCEPT_PAUSE)
                continue
            # Held until it ends: the loop keeps only a weak reference to a task.
            task = loop.create_task(self._take(connection))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    async def _take(self, connection: socket.socket) -> None:
        try:
            reader, writer = await asyncio.open_connection(sock=connection)
        except OSError:
            connection.close()
            return
        await self._connected(reader, writer)

    def close(self) -> None:
        """Stops listening, ends every connection, and waits until the loop has ended. Safe to
        call from any thread, more than once."""
        self._closing = True
        self._ready.wait()
        loop, stop = self._loop, self._stop
        if loop is not None and stop is not None and not self._stopped.is_set():
            try:
                loop.call_soon_threadsafe(stop.set)
            except RuntimeError:
                # The loop ended meanwhile.
                pass
        self._stopped.wait()

    async def _connected(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        connection = _Connection(self, reader, writer)
        self.connections.add(connection)
        if len(self.connections) > _MAX_OPEN and self.waiting:
            next(iter(self.waiting)).drop()
        try:
            # What is sent is sent on purpose, as a whole: with Nagle's algorithm on, each event
            # of a paced stream after the first would wait for the acknowledgement of the one
            # before, which clients hold back (delayed ACK), some 40 ms a chunk.
            connection.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            await connection.run()
        except (OSError, TimeoutError, asyncio.CancelledError):
            # The client went away or stopped sending or reading in time, or the service is
            # closing: nothing is left to tell it.
            pass
        except Exception:
            # A fault of the service's own: it ends this connection, and the loop serves on.
            traceback.print_exc()
        finally:
            self.connections.discard(connection)
            self.waiting.pop(connection, None)
            writer.transport.abort()

    async def decide(self, function: Callable[..., _Result], *arguments: Any) -> _Result:
        """``function(*arguments)`` in a worker thread, at most ``max_connections`` at once: a
        test's responder may block, and a picture takes a while to draw."""
        assert self._deciding is not None and self._loop is not None
        async with self._deciding:
            return await self._loop.run_in_executor(self._executor, function, *arguments)


class _Clock:
    """The ``Date`` field's text, made once a second rather than once an answer."""

    def __init__(self) -> None:
        self._second = -1
        self._text = ""

    def date(self) -> str:
        now = int(time.time())
        if now != self._second:
            self._text, self._second = formatdate(now, usegmt=True), now
        return self._text


_CLOCK = _Clock()


def _reason(status: int) -> bytes:
    try:
        return HTTPStatus(status).phrase.encode()
    except ValueError:
        return b""


class _Connection:
    """One client's connection: reads each request, answers it through an :class:`Exchange`,
    for as long as the client keeps it alive."""

    def __init__(
        self, server: Server, reader: asyncio.StreamReader, writer: asyncio.StreamWriter
    ) -> None:
        self.server = server
        self.limits = server.limits
        self.reader = reader
        self.writer = writer
        self.socket = writer.get_extra_info("socket")
        # Bytes received and not yet read as part of a request: the start of the next one.
        self.received = bytearray()

    def drop(self) -> None:
        """Closes the connection at once, from outside its task (making room for others)."""
        self.server.waiting.pop(self, None)
        self.writer.transport.abort()

    async def receive(self, deadline: float) -> bytes:
        """What the client sends next, b"" when it closed; TimeoutError past ``deadline``."""
        async with asyncio.timeout_at(deadline):
            return await self.reader.read(_RECEIVE_BLOCK)

    async def run(self) -> None:
        while True:
            protocol = await self._next_request()
            if protocol is None:
                return
            exchange = Exchange(self, protocol)
            try:
                await exchange.answer()
            except Refusal as refusal:
                await exchange.refuse(refusal)
                return
            if not exchange.reusable():
                await exchange.finish()
                return
            self.received = bytearray(exchange.protocol.trailing_data[0])

    async def _next_request(self) -> h11.Connection | None:
        """The protocol state of the next request, its head read and checked; None when the
        connection ended meanwhile."""
        loop = asyncio.get_running_loop()
        waiting = self.server.waiting
        waiting[self] = None
        head_started = loop.time() if self.received else math.inf
        try:
            while True:
                # Empty lines before a request are what some clients send after a body; RFC
                # 9112 asks a server to skip them.
                while self.received.startswith(b"\r\n"):
                    del self.received[:2]
                found = _HEAD_END.search(self.received)
                if found is not None or len(self.received) > MAX_HEAD:
                    break
                now = loop.time()
                deadline = min(
                    now + self.limits.idle_timeout, head_started + self.limits.head_timeout
                )
                try:
                    data = await self.receive(deadline)
                except TimeoutError:
                    if head_started < math.inf:
                        # Part of a head, and no more in time: the client learns why it is
                        # dropped.
                        await _refuse(
                            self, Refusal(408, "The request head did not arrive in time.")
                        )
                    return None
                if not data:
                    return None
                if head_started == math.inf:
                    head_started = loop.time()
                # Heard from: now the one silent for the shortest time.
                waiting.pop(self, None)
                waiting[self] = None
                self.received += data
        finally:
            waiting.pop(self, None)
        protocol = h11.Connection(h11.SERVER, max_incomplete_event_size=MAX_HEAD)
        try:
            if found is None or found.end() > MAX_HEAD:
                raise Refusal(
                    431, f"The request head is larger than this service takes ({MAX_HEAD})."
                )
            check_head(bytes(self.received[: found.end()]))
        except Refusal as refusal:
            await _refuse(self, refusal)
            return None
        protocol.receive_data(bytes(self.received))
        self.received.clear()
        return protocol


async def _refuse(connection: _Connection, refusal: Refusal) -> None:
    """Answers a request that is not read on with one error, whatever state h11 is in (it may
    not have seen a request at all), then closes the connection."""
    error = Fault(status=refusal.status, message=str(refusal), type="invalid_request_error")
    payload = _json(error.error_body())
    head = (
        b"HTTP/1.1 %d %s\r\nServer: %s\r\nContent-Type: application/json\r\n"
        b"Content-Length: %d\r\nConnection: close\r\n\r\n"
        % (refusal.status, _reason(refusal.status), _SERVER.encode(), len(payload))
    )
    connection.writer.write(head + payload)
    await _linger(connection)


async def _linger(connection: _Connection) -> None:
    """Sends what is left, then reads and drops what the client still sends, for a while."""
    writer = connection.writer
    loop = asyncio.get_running_loop()
    deadline = loop.time() + _LINGER
    try:
        async with asyncio.timeout_at(deadline):
            await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
            while await connection.reader.read(_RECEIVE_BLOCK):
                pass
    except (OSError, TimeoutError):
        # The client stopped sending or went away: either way, time to close.
        pass


def _json(document: Any) -> bytes:
    return json.dumps(document).encode("utf-8")


class Exchange:
    """One request and its answer: what an endpoint reads (``body``, ``request``) and the
    ways it answers."""

    def __init__(self, connection: _Connection, protocol: h11.Connection) -> None:
        self.connection = connection
        self.server = connection.server
        self.desk = connection.server.desk
        self.protocol = protocol
        self.out = bytearray()
        self.close_after = False
        self.body_unread = False
        self.cut_short = False
        self.authorization: str | None = None
        self.body: Any = None

    # -- reading ----------------------------------------------------------------------------

    def _next_event(self) -> Any:
        try:
            return self.protocol.next_event()
        except h11.RemoteProtocolError as problem:
            raise Refusal(problem.error_status_hint, _protocol_message(problem)) from None

    async def _receive(self) -> bytes:
        loop = asyncio.get_running_loop()
        data = await self.connection.receive(loop.time() + self.connection.limits.idle_timeout)
        self.protocol.receive_data(data)
        return data

    async def _event(self) -> Any:
        while (event := self._next_event()) is h11.NEED_DATA:
            await self._receive()
        return event

    async def answer(self) -> None:
        head = await self._event()
        assert isinstance(head, h11.Request)
        fields: dict[str, str] = {}
        for name, value in head.headers:
            fields[name.decode("ascii")] = value.decode("latin-1")
        authorization = fields.pop("authorization", None)
        authorized = self.desk.is_authorized(authorization)
        self.authorization = authorization
        parts = urlsplit(head.target.decode("ascii"))
        path, query = parts.path.rstrip("/") or "/", parts.query
        method = head.method.decode("ascii")
        length = fields.get("content-length")
        chunked = "transfer-encoding" in fields
        has_body = chunked or (length is not None and int(length) > 0)
        limit = self.connection.limits.max_request_bytes
        raw = bytearray()
        if has_body and not authorized:
            # Read only for a client with the key: without one, a body is never wanted, and
            # reading it would let anyone fill the service's memory. Where it ends is not known
            # after this, so the connection closes after the answer.
            self.body_unread = True
            self.close_after = True
        elif has_body:
            if length is not None and int(length) > limit:
                raise Refusal(413, _too_large(limit))
            if self.protocol.they_are_waiting_for_100_continue:
                self.out += self.protocol.send(
                    h11.InformationalResponse(status_code=100, headers=[], reason=b"Continue")
                )
                self._flush()
            raw = await self._read_body(limit, chunked)
        else:
            event = await self._event()
            assert isinstance(event, h11.EndOfMessage)
        body: Any = None
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                # Left None: refused by the endpoint as not a JSON object, recorded as no body.
                pass
        self.request = RecordedRequest(
            method=method,
            path=path,
            query=query,
            headers=MappingProxyType(fields),
            body=body,
            authorized=authorized,
            body_size=len(raw),
        )
        self.body = body
        self.desk.record(self.request)
        route = self.server.routes(method, path)
        try:
            await route(self, self.request)
        except BadRequest as problem:
            self.send_error(
                Fault(
                    status=400,
                    message=str(problem),
                    type="invalid_request_error",
                    param=problem.param,
                )
            )
        except (OSError, asyncio.CancelledError, TimeoutError):
            raise
        except Exception as problem:
            # A failing responder function is a bug in the test; answering 500 with its
            # description shows it to the client and keeps the service serving.
            self.send_error(
                Fault(status=500, message=f"The local model service failed: {problem!r}")
            )
        await self._drain()

    async def _read_body(self, limit: int, chunked: bool) -> bytearray:
        body = bytearray()
        # Chunked, the framing between the pieces of data is checked as well (see framing.py):
        # what h11 consumed, less the data it gave. ``raw`` starts where the last event ended,
        # at a size line unless that event ended inside a chunk.
        raw = bytearray(self.protocol.trailing_data[0]) if chunked else None
        at_size_line = True
        while True:
            event = self._next_event()
            if event is h11.NEED_DATA:
                if raw is not None and at_size_line:
                    # A chunk that would go past the limit is refused before its data comes.
                    announced = announced_chunk(raw)
                    if announced is not None and len(body) + announced > limit:
                        raise Refusal(413, _too_large(limit))
                data = await self._receive()
                if raw is not None:
                    raw += data
                continue
            if raw is not None:
                consumed = len(raw) - len(self.protocol.trailing_data[0])
                data_size = len(event.data) if isinstance(event, h11.Data) else 0
                check_chunk_framing(
                    bytes(raw[: consumed - data_size]),
                    last=isinstance(event, h11.EndOfMessage),
                )
                del raw[:consumed]
            if isinstance(event, h11.EndOfMessage):
                return body
            assert isinstance(event, h11.Data)
            if len(body) + len(event.data) > limit:
                raise Refusal(413, _too_large(limit))
            body += event.data
            at_size_line = event.chunk_end

    # -- answering --------------------------------------------------------------------------

    def send_head(
        self,
        status: int,
        content_type: str,
        length: int | None,
        headers: Mapping[str, str] | None = None,
    ) -> None:
        """The status line and header fields; ``length`` None sends the body in chunks."""
        fields = [
            (b"Server", _SERVER.encode()),
            (b"Date", _CLOCK.date().encode()),
            (b"Content-Type", content_type.encode()),
            (b"x-request-id", f"req_{uuid.uuid4().hex}".encode()),
        ]
        if length is not None:
            fields.append((b"Content-Length", str(length).encode()))
        for name, value in (headers or {}).items():
            if name.lower() == "connection" and "close" in value.lower():
                self.close_after = True
            else:
                fields.append((name.encode("latin-1"), value.encode("latin-1")))
        if self.close_after:
            fields.append((b"Connection", b"close"))
        self.out += self.protocol.send(
            h11.Response(status_code=status, headers=fields, reason=_reason(status))
        )

    def send_data(self, data: bytes) -> None:
        if data:
            self.out += self.protocol.send(h11.Data(data=data))

    def end(self) -> None:
        self.out += self.protocol.send(h11.EndOfMessage())

    def send_bytes(
        self,
        status: int,
        payload: bytes,
        content_type: str,
        headers: Mapping[str, str] | None = None,
    ) -> None:
        self.send_head(status, content_type, len(payload), headers)
        self.send_data(payload)
        self.end()

    def send_json(
        self, status: int, document: Any, headers: Mapping[str, str] | None = None
    ) -> None:
        self.send_bytes(status, _json(document), "application/json", headers)

    def send_error(self, fault: Fault) -> None:
        self.send_json(fault.status, fault.error_body(), fault.response_headers())

    def cut(self) -> None:
        """Ends the connection without ending the answer: the client sees a broken body."""
        self.close_after = True
        self.cut_short = True

    async def flush(self) -> None:
        """Sends what was written so far, waiting while the client does not read."""
        self._flush()
        await self._drain()

    def _flush(self) -> None:
        if self.out:
            self.connection.writer.write(bytes(self.out))
            self.out.clear()

    async def _drain(self) -> None:
        self._flush()
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.connection.limits.idle_timeout
        async with asyncio.timeout_at(deadline):
            await self.connection.writer.drain()

    async def decide(self, function: Callable[..., _Result], *arguments: Any) -> _Result:
        return await self.server.decide(function, *arguments)

    # -- after the answer -------------------------------------------------------------------

    def reusable(self) -> bool:
        protocol = self.protocol
        return (
            not self.close_after
            and protocol.our_state is h11.DONE
            and protocol.their_state is h11.DONE
        )

    async def finish(self) -> None:
        if self.body_unread:
            await _linger(self.connection)
            return
        if self.cut_short:
            return
        await self._drain()

    async def refuse(self, refusal: Refusal) -> None:
        self.out.clear()
        await _refuse(self.connection, refusal)


def _protocol_message(problem: h11.RemoteProtocolError) -> str:
    text = str(problem)
    if "peer closed" in text or "unexpectedly closed" in text:
        return "The request ended before its body did."
    # h11 shows what it read as a bytearray's repr; the bytes' own is enough.
    return "Invalid request: " + _BYTEARRAY.sub(r"\1", text)[:200]


_BYTEARRAY = re.compile(r"bytearray\((b'.*?')\)")


def _too_large(limit: int) -> str:
    return f"The request body is larger than this service takes ({limit} bytes)."
