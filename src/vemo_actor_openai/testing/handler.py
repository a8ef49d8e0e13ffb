"""The HTTP side of the local model service: the server, and the handler that reads each
request, asks the service what to answer, and writes the answer in the OpenAI wire format."""

from __future__ import annotations

import base64
import json
import math
import queue
import re
import selectors
import socket
import sys
import threading
import time
import traceback
import uuid
import zlib
from collections import deque
from collections.abc import Mapping
from dataclasses import dataclass
from email.utils import formatdate
from http import HTTPStatus
from types import MappingProxyType
from typing import Any, Protocol
from urllib.parse import parse_qs, unquote, urlsplit

from . import http1, pictures, wire
from .answers import ChatAnswer, Fault, ImageAnswer, ImageReply, RecordedRequest, Reply
from .http1 import Refusal

__all__ = ["HOST", "Limits", "Server", "ServiceDesk"]

HOST = "127.0.0.1"
# What a client on this machine connects to for a server listening on every interface: the
# unspecified address is no destination (Windows refuses to connect to it).
REACHED_AT = {"": HOST, "0.0.0.0": HOST, "::": "::1"}

# A request's chunk size lines and trailer fields are a few bytes in practice; these bound what
# a malformed one can make the service read before it refuses the request.
_MAX_FRAMING_LINE = 1024
_MAX_TRAILER_FIELDS = 64
_CHUNK_SIZE = re.compile(rb"[0-9A-Fa-f]{1,16}")
# After refusing a body, how long the service keeps reading (and dropping) what the client still
# sends before it closes the connection: closing a socket that has unread data resets the
# connection, and the client could lose the answer before reading it.
_LINGER = 1.0
_RECEIVE_BLOCK = 64 * 1024
# How many connections the service keeps open, served or waiting for a request. Each waiting
# one costs a socket and at most one request head; beyond this the one waiting longest is
# closed. Windows' select() watches at most 512 sockets.
_MAX_OPEN = 500 if sys.platform == "win32" else 1000
_SERVER = "vemo-model-service"


@dataclass(frozen=True)
class Limits:
    """What one service takes from its clients.

    Attributes:
        max_request_bytes: The largest request body read; a larger one, declared or sent, is
            answered with 413 without being read.
        idle_timeout: Seconds a connection may stay silent (between requests, or in the middle
            of one) before the service closes it.
        max_connections: How many requests are answered at once; more wait, in order, until one
            of them is done. Connections waiting for a request take no part of this.
        head_timeout: Seconds from the first byte of a request to the end of its head: a
            client that sends its head slower than that is answered with 408 and closed.
    """

    max_request_bytes: int = 32 * 1024 * 1024
    idle_timeout: float = 30.0
    max_connections: int = 128
    head_timeout: float = 10.0

    def __post_init__(self) -> None:
        if self.max_request_bytes < 0:
            raise ValueError("max_request_bytes must be at least 0")
        for name in ("idle_timeout", "head_timeout"):
            value = getattr(self, name)
            if not (value > 0 and math.isfinite(value)):
                raise ValueError(f"{name} must be a finite number of seconds, more than 0")
        if self.max_connections < 1:
            raise ValueError("max_connections must be at least 1")


class ServiceDesk(Protocol):
    """What the request handler asks of the service it answers for.

    The service keeps the script, the record and the key; the handler keeps the protocol. This
    is all that passes between them.
    """

    def record(self, request: RecordedRequest) -> None:
        """Keeps a received request for the test to look at."""

    def is_authorized(self, header: str | None) -> bool:
        """Whether an ``Authorization`` header carries the service's key."""

    def next_chat_answer(self, request: RecordedRequest) -> ChatAnswer:
        """The answer to a chat request: the next scripted one, else the default."""

    def next_image_answer(self, request: RecordedRequest) -> ImageAnswer:
        """The answer to an image request: the next scripted one, else the default."""

    def next_image_number(self) -> int:
        """A number no picture of this service had before."""

    def pause(self, seconds: float) -> bool:
        """Waits ``seconds``; False when the service closed meanwhile and the answer should end."""


@dataclass(eq=False)
class _Waiting:
    """A connection between requests: what it sent of the next head, and when."""

    connection: socket.socket
    received: bytearray
    last_heard: float
    head_started: float = math.inf


class Server:
    """Accepts connections and waits for their requests in one thread (the door), and answers
    complete requests in worker threads.

    Only a connection whose request head has arrived whole takes a worker, so clients that send
    slowly, or nothing at all, hold no more than a socket and the bytes they sent: they cannot
    keep others from being served.
    """

    def __init__(self, desk: ServiceDesk, limits: Limits, host: str = HOST, port: int = 0) -> None:
        self.desk = desk
        self.limits = limits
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
        reached = REACHED_AT.get(host, host)
        self._host = f"[{reached}]" if ":" in reached else reached
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_reader.setblocking(False)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._selector.register(self._wake_reader, selectors.EVENT_READ)
        # Waiting connections, the one silent longest first, and those that started a head, the
        # one that started first first: each timeout is the same for all, so the next to expire
        # is always the first, found without a search, and nothing is kept of connections that
        # moved on.
        self._waiting: dict[socket.socket, _Waiting] = {}
        self._heads: dict[socket.socket, _Waiting] = {}
        self._returned: deque[tuple[socket.socket, bytearray]] = deque()
        self._jobs: queue.SimpleQueue[tuple[socket.socket, bytearray] | None] = queue.SimpleQueue()
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()
        self._workers = 0
        self._idle_workers = 0
        self._stopping = False
        self._stopped = threading.Event()

    @property
    def origin(self) -> str:
        """``http://HOST:PORT``, the root of everything the server serves."""
        return f"http://{self._host}:{self.server_address[1]}"

    # -- the door ---------------------------------------------------------------------------

    def serve(self) -> None:
        """Accepts connections and hands complete requests to workers until :meth:`close`."""
        try:
            while not self._stopping:
                deadline = self._next_deadline()
                timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
                for key, _ in self._selector.select(timeout):
                    if key.fileobj is self._listener:
                        self._accept()
                    elif key.fileobj is self._wake_reader:
                        self._take_back()
                    else:
                        self._receive(key.data)
                self._expire(time.monotonic())
        finally:
            self._stopped.set()

    def _accept(self) -> None:
        # A few at a time, so that a burst of new clients does not starve the waiting ones.
        for _ in range(64):
            try:
                connection, _ = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                # Out of descriptors, or the client gave up already; the next round tries again.
                return
            # What is sent is sent on purpose, as a whole: with Nagle's algorithm on, each event
            # of a paced stream after the first would wait for the acknowledgement of the one
            # before, which clients hold back (delayed ACK), some 40 ms a chunk.
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._connections.add(connection)
                crowded = len(self._connections) > _MAX_OPEN
            if crowded and self._waiting:
                self._close_waiting(next(iter(self._waiting.values())))
            self._wait(connection, bytearray())

    def _wait(self, connection: socket.socket, received: bytearray) -> None:
        connection.setblocking(False)
        waiting = _Waiting(connection, received, time.monotonic())
        self._waiting[connection] = waiting
        if received:
            waiting.head_started = waiting.last_heard
            self._heads[connection] = waiting
        self._selector.register(connection, selectors.EVENT_READ, waiting)

    def _next_deadline(self) -> float | None:
        silent = next(iter(self._waiting.values()), None)
        started = next(iter(self._heads.values()), None)
        deadlines = []
        if silent is not None:
            deadlines.append(silent.last_heard + self.limits.idle_timeout)
        if started is not None:
            deadlines.append(started.head_started + self.limits.head_timeout)
        return min(deadlines, default=None)

    def _receive(self, waiting: _Waiting) -> None:
        try:
            data = waiting.connection.recv(_RECEIVE_BLOCK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self._close_waiting(waiting)
            return
        searched = len(waiting.received)
        waiting.received += data
        if (
            http1.head_end(waiting.received, searched) >= 0
            or len(waiting.received) > http1.MAX_HEAD
        ):
            self._leave(waiting)
            self._hand_over(waiting.connection, waiting.received)
            return
        connection = waiting.connection
        waiting.last_heard = time.monotonic()
        self._waiting[connection] = self._waiting.pop(connection)
        if not searched:
            waiting.head_started = waiting.last_heard
            self._heads[connection] = waiting

    def _expire(self, now: float) -> None:
        while True:
            silent = next(iter(self._waiting.values()), None)
            started = next(iter(self._heads.values()), None)
            if silent is not None and silent.last_heard + self.limits.idle_timeout <= now:
                waiting = silent
            elif started is not None and started.head_started + self.limits.head_timeout <= now:
                waiting = started
            else:
                return
            if waiting.received:
                # Part of a head, and no more in time: the client learns why it is dropped.
                answer = _simple_answer(408, "The request head did not arrive in time.")
                try:
                    waiting.connection.send(answer)
                except OSError:
                    pass
            self._close_waiting(waiting)

    def _leave(self, waiting: _Waiting) -> None:
        del self._waiting[waiting.connection]
        self._heads.pop(waiting.connection, None)
        self._selector.unregister(waiting.connection)

    def _close_waiting(self, waiting: _Waiting) -> None:
        self._leave(waiting)
        self._close(waiting.connection)

    def _close(self, connection: socket.socket) -> None:
        with self._lock:
            self._connections.discard(connection)
        connection.close()

    def _take_back(self) -> None:
        try:
            while self._wake_reader.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        while self._returned:
            self._wait(*self._returned.popleft())

    # -- the workers ------------------------------------------------------------------------

    def _hand_over(self, connection: socket.socket, received: bytearray) -> None:
        with self._lock:
            if self._idle_workers:
                self._idle_workers -= 1
                start = False
            else:
                # Beyond the cap the request waits for the first worker done with its own.
                start = self._workers < self.limits.max_connections
                self._workers += start
        self._jobs.put((connection, received))
        if start:
            threading.Thread(target=self._work, name="model-service-worker", daemon=True).start()

    def _work(self) -> None:
        while (job := self._jobs.get()) is not None:
            connection, received = job
            kept = False
            try:
                connection.settimeout(self.limits.idle_timeout)
                kept = _Exchange(self, connection, received).run()
            except OSError:
                # The client went away or stopped sending (a timeout), or the service closed
                # the connection while closing: nothing is left to tell it.
                pass
            except Exception:
                traceback.print_exc()
            if kept and not self._stopping:
                self._returned.append((connection, received))
                try:
                    self._wake_writer.send(b"\0")
                except OSError:
                    pass
            else:
                self._close(connection)
            with self._lock:
                self._idle_workers += 1

    # -- closing ----------------------------------------------------------------------------

    def close(self) -> None:
        """Stops the door, closes every connection and lets the workers end."""
        self._stopping = True
        try:
            self._wake_writer.send(b"\0")
        except OSError:
            pass
        self._stopped.wait()
        for waiting in list(self._waiting.values()):
            self._close_waiting(waiting)
        while self._returned:
            self._close(self._returned.popleft()[0])
        with self._lock:
            served = list(self._connections)
            workers = self._workers
        # A worker sits in a read or a write on its connection until the socket goes away;
        # shutting it down (closing is the worker's part) ends that at once.
        for connection in served:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for _ in range(workers):
            self._jobs.put(None)
        self._selector.close()
        self._listener.close()
        self._wake_reader.close()
        self._wake_writer.close()


def _reason(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""


def _simple_answer(status: int, message: str) -> bytes:
    """A whole answer that closes the connection, for the door to send as it is."""
    payload = json.dumps(Fault(status=status, message=message).error_body()).encode()
    return (
        f"HTTP/1.1 {status} {_reason(status)}\r\nServer: {_SERVER}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n"
        "Connection: close\r\n\r\n"
    ).encode() + payload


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


class _Exchange:
    """One connection's requests, for as long as each arrives whole with the one before: reads
    each, asks the service what to answer, and writes the answer."""

    def __init__(self, server: Server, connection: socket.socket, received: bytearray) -> None:
        self.server = server
        self.desk = server.desk
        self.connection = connection
        # Bytes received and not yet used, shared with the server: what is left of them when
        # the connection goes back to waiting is the start of its next request.
        self.received = received
        self.out = bytearray()
        self.close_connection = False

    def run(self) -> bool:
        """Answers every complete request received; True when the connection can carry more."""
        while not self.close_connection:
            # Empty lines before a request are what some clients send after a body; RFC 9112
            # asks a server to skip them.
            while self.received.startswith(b"\r\n"):
                del self.received[:2]
            end = http1.head_end(self.received)
            if end < 0 and len(self.received) <= http1.MAX_HEAD:
                return True
            # A head past the size limit is refused without waiting for its end.
            end = end if end >= 0 else len(self.received)
            head = bytes(self.received[:end])
            del self.received[:end]
            try:
                request = http1.parse_head(head)
                self._answer(request)
            except Refusal as refusal:
                self._refuse(refusal)
                return False
            except (BrokenPipeError, ConnectionResetError):
                # The client went away mid-answer (a cancelled stream); nothing left to tell it.
                return False
            self._flush()
        return False

    # -- reading ----------------------------------------------------------------------------

    def _receive(self) -> bool:
        data = self.connection.recv(_RECEIVE_BLOCK)
        self.received += data
        return bool(data)

    def _read_exactly(self, size: int) -> bytes:
        while len(self.received) < size and self._receive():
            pass
        data = bytes(self.received[:size])
        del self.received[:size]
        return data

    def _read_line(self) -> bytes:
        start = 0
        while (end := self.received.find(b"\n", start)) < 0:
            if len(self.received) > _MAX_FRAMING_LINE:
                raise Refusal(400, "A chunk size line or trailer field is too long.")
            start = len(self.received)
            if not self._receive():
                raise Refusal(400, "The request body ended before its last chunk.")
        if end >= _MAX_FRAMING_LINE:
            raise Refusal(400, "A chunk size line or trailer field is too long.")
        line = bytes(self.received[: end + 1])
        del self.received[: end + 1]
        if not line.endswith(b"\r\n"):
            raise Refusal(400, "Lines of a chunked body end with CR LF.")
        return line[:-2]

    def _read_body(self, request: http1.Head, length: int) -> bytes:
        limit = self.server.limits.max_request_bytes
        if length > limit:
            raise Refusal(413, _too_large(limit))
        if length and "100-continue" in request.tokens("expect"):
            # The client waits for this before it sends the body it announced.
            self.out += b"HTTP/1.1 100 Continue\r\n\r\n"
            self._flush()
        if length == http1.CHUNKED:
            return self._read_chunks(limit)
        body = self._read_exactly(length)
        if len(body) < length:
            raise Refusal(400, "The request body ended before its Content-Length.")
        return body

    def _read_chunks(self, limit: int) -> bytes:
        body = bytearray()
        while True:
            size_line = self._read_line()
            size = size_line.split(b";", 1)[0].rstrip(b" \t")
            if not _CHUNK_SIZE.fullmatch(size):
                raise Refusal(400, f"Invalid chunk size {size[:20].decode('latin-1')!r}.")
            if int(size, 16) == 0:
                break
            if len(body) + int(size, 16) > limit:
                raise Refusal(413, _too_large(limit))
            data = self._read_exactly(int(size, 16))
            if len(data) < int(size, 16):
                raise Refusal(400, "The request body ended inside a chunk.")
            body += data
            if self._read_exactly(2) != b"\r\n":
                raise Refusal(400, "A chunk is longer than its size says.")
        # Trailer fields, up to the blank line that ends the body, are read and dropped.
        for _ in range(_MAX_TRAILER_FIELDS):
            if not self._read_line():
                return bytes(body)
        raise Refusal(400, "Too many trailer fields.")

    # -- dispatch ---------------------------------------------------------------------------

    def _answer(self, head: http1.Head) -> None:
        desk = self.desk
        length = http1.body_length(head)
        if not head.keep_alive:
            self.close_connection = True
        authorized = desk.is_authorized(head.get("authorization"))
        parts = urlsplit(head.target)
        path = parts.path.rstrip("/") or "/"
        # Read only for a client with the key: without one, a body is never wanted, and reading
        # it would let anyone fill the service's memory. Where it ends is not known after this,
        # so the connection closes after the answer.
        unread = bool(length) and not authorized
        body: Any = None
        if unread:
            self.close_connection = True
        elif raw := self._read_body(head, length) if length else b"":
            try:
                body = json.loads(raw)
            except ValueError:
                # Left None: refused below as not a JSON object, recorded as no body.
                pass
        request = RecordedRequest(
            method=head.method,
            path=path,
            query=parts.query,
            headers=MappingProxyType(
                {
                    name: values[-1]
                    for name, values in head.fields.items()
                    if name != "authorization"
                }
            ),
            body=body,
            authorized=authorized,
        )
        desk.record(request)
        try:
            self._route(head, request, path, parts.query, body)
        except wire.BadRequest as problem:
            self._send_error(
                Fault(
                    status=400,
                    message=str(problem),
                    type="invalid_request_error",
                    param=problem.param,
                )
            )
        except OSError:
            # The connection failed: there is no one left to send a 500 to.
            raise
        except Exception as problem:
            # A failing responder function is a bug in the test; answering 500 with its
            # description shows it to the client and keeps the service serving.
            self._send_error(
                Fault(status=500, message=f"The local model service failed: {problem!r}")
            )
        if unread:
            self._linger()

    def _route(
        self, head: http1.Head, request: RecordedRequest, path: str, query: str, body: Any
    ) -> None:
        method = head.method
        if method == "GET" and path.startswith(wire.FILES_PREFIX):
            # Picture URLs work without a key, like the pre-signed links the real service hands
            # out.
            self._serve_image_file(path[len(wire.FILES_PREFIX) :])
            return
        if method == "GET" and path.startswith(wire.PROMPT_PREFIX):
            self._render_prompt(unquote(path[len(wire.PROMPT_PREFIX) :]), query)
            return
        if path not in (wire.CHAT_PATH, wire.IMAGES_PATH):
            self._send_error(
                Fault(
                    status=404,
                    message=f"Invalid URL ({method} {path})",
                    type="invalid_request_error",
                )
            )
            return
        if method != "POST":
            self._send_error(
                Fault(status=405, message=f"Method {method} is not allowed for {path}")
            )
            return
        if not request.authorized:
            self._send_error(wire.authentication_fault(head.get("authorization")))
            return
        if not isinstance(body, dict):
            raise wire.BadRequest("The request body must be a JSON object.")
        if path == wire.CHAT_PATH:
            self._chat(request, body)
        else:
            self._images(request, body)

    def _refuse(self, refusal: Refusal) -> None:
        self.close_connection = True
        self._send_error(
            Fault(status=refusal.status, message=str(refusal), type="invalid_request_error")
        )
        self._flush()
        self._linger()

    def _linger(self) -> None:
        try:
            self._flush()
            self.connection.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + _LINGER
            while (left := deadline - time.monotonic()) > 0:
                self.connection.settimeout(left)
                if not self.connection.recv(_RECEIVE_BLOCK):
                    break
        except OSError:
            # The client stopped sending (timeout) or went away: either way, time to close.
            pass

    # -- chat -------------------------------------------------------------------------------

    def _chat(self, request: RecordedRequest, body: dict[str, Any]) -> None:
        model = body.get("model")
        if not isinstance(model, str) or not model:
            raise wire.BadRequest("you must provide a model parameter", "model")
        messages = body.get("messages")
        if not isinstance(messages, list) or not messages:
            raise wire.BadRequest("'messages' must be a non-empty array", "messages")
        answer = self.desk.next_chat_answer(request)
        if isinstance(answer, Fault):
            self._send_error(answer)
            return
        completion_id = f"chatcmpl-{uuid.uuid4().hex[:24]}"
        created = int(time.time())
        usage = wire.usage(answer, messages)
        if not body.get("stream"):
            self._complete(answer, completion_id, created, model, usage)
            return
        options = body.get("stream_options")
        include_usage = isinstance(options, dict) and bool(options.get("include_usage"))
        envelope = {
            "id": completion_id,
            "object": "chat.completion.chunk",
            "created": created,
            "model": model,
        }
        # Serialised before the status line goes out: once streaming has begun, a failure can
        # no longer be answered with a proper error.
        opening, content, closing = wire.stream_events(answer, envelope, usage, include_usage)
        cut = answer.break_after is not None
        if cut:
            content, closing = content[: answer.break_after], []
        elif answer.error is not None:
            closing = [json.dumps({"error": answer.error_object()})]
        elif answer.invalid_json is not None:
            # Text with line breaks takes one data line per line, which the client joins back
            # together.
            text = answer.invalid_json.replace("\r\n", "\n").replace("\r", "\n")
            closing = [text.replace("\n", "\ndata: ")]
        events = [*opening, *content, *closing]
        if not cut:
            events.append("[DONE]")
        self._stream(events, answer.delay, complete=not cut)

    def _complete(
        self, answer: Reply, completion_id: str, created: int, model: str, usage: dict[str, int]
    ) -> None:
        if not self.desk.pause(answer.delay):
            self.close_connection = True
            return
        error = answer.error_object()
        if error is not None:
            self._send_json(500, {"error": error}, {"x-should-retry": "false"})
            return
        if answer.invalid_json is not None:
            self._send_bytes(200, answer.invalid_json.encode(), "application/json")
            return
        document = {
            "id": completion_id,
            "object": "chat.completion",
            "created": created,
            "model": model,
            "choices": [
                {
                    "index": 0,
                    "message": {"role": "assistant", "content": answer.content, "refusal": None},
                    "logprobs": None,
                    "finish_reason": answer.finish_reason,
                }
            ],
            "usage": usage,
        }
        if answer.break_after is None:
            self._send_json(200, document)
            return
        payload = json.dumps(document).encode("utf-8")
        self.close_connection = True
        self._send_head(200, "application/json", len(payload))
        self.out += payload[: len(payload) // 2]

    def _stream(self, events: list[str], delay: float, *, complete: bool) -> None:
        self._send_head(
            200, "text/event-stream; charset=utf-8", None, {"Cache-Control": "no-cache"}
        )
        try:
            if delay > 0:
                # Each event goes out on its own, before the pause that follows it.
                self._send_events(events[:1])
                for event in events[1:]:
                    self._flush()
                    if not self.desk.pause(delay):
                        complete = False
                        break
                    self._send_events([event])
            else:
                # The whole answer is one piece of the body, written at once.
                self._send_events(events)
            if complete:
                self.out += b"0\r\n\r\n"
            self._flush()
        except OSError:
            # The client gave up on the stream (a read timeout, a cancelled task) or the service
            # dropped the connection while closing.
            complete = False
        if not complete:
            # Ending without the last HTTP chunk is what tells the client the body was cut.
            self.close_connection = True

    # -- images -----------------------------------------------------------------------------

    def _images(self, request: RecordedRequest, body: dict[str, Any]) -> None:
        prompt = body.get("prompt")
        if not isinstance(prompt, str) or not prompt:
            raise wire.BadRequest("you must provide a prompt", "prompt")
        size = wire.parse_size(body.get("size"))
        requested = body.get("n", 1)
        if not isinstance(requested, int) or isinstance(requested, bool) or requested < 1:
            raise wire.BadRequest("'n' must be a positive integer", "n")
        answer = self.desk.next_image_answer(request)
        fault = answer if isinstance(answer, Fault) else answer.as_fault()
        if fault is not None:
            self._send_error(fault)
            return
        assert isinstance(answer, ImageReply)
        count = answer.count if answer.count is not None else requested
        inline = body.get("response_format") == "b64_json"
        images: list[dict[str, Any]] = []
        for _ in range(count):
            image: dict[str, Any] = {}
            if answer.url is not None or answer.b64_json is not None:
                if answer.url is not None:
                    image["url"] = answer.url
                if answer.b64_json is not None:
                    image["b64_json"] = answer.b64_json
            else:
                number = self.desk.next_image_number()
                if inline:
                    png = pictures.solid_png(*size, number)
                    image["b64_json"] = base64.b64encode(png).decode("ascii")
                else:
                    name = pictures.file_name(number, *size)
                    image["url"] = f"{self.server.origin}{wire.FILES_PREFIX}{name}"
            if answer.revised_prompt is not None:
                image["revised_prompt"] = answer.revised_prompt
            images.append(image)
        self._send_json(200, {"created": int(time.time()), "data": images})

    def _serve_image_file(self, name: str) -> None:
        picture = pictures.parse_file_name(name)
        if picture is None:
            self._send_error(Fault(status=404, message=f"No such file: {name}"))
            return
        number, width, height = picture
        self._send_bytes(200, pictures.solid_png(width, height, number), "image/png")

    def _render_prompt(self, description: str, query: str) -> None:
        fields = parse_qs(query)
        sides: list[int] = []
        for name, default in zip(("width", "height"), pictures.DEFAULT_SIZE, strict=True):
            value = fields.get(name, [str(default)])[-1]
            if (
                not (value.isascii() and value.isdigit())
                or not 1 <= int(value) <= pictures.MAX_SIDE
            ):
                self._send_error(
                    Fault(status=400, message=f"Invalid {name} {value!r}: use 1 to 4096")
                )
                return
            sides.append(int(value))
        # The same description always gives the same colour, different ones (mostly) differ.
        colour = zlib.crc32(description.encode("utf-8"))
        self._send_bytes(200, pictures.solid_png(sides[0], sides[1], colour), "image/png")

    # -- writing answers --------------------------------------------------------------------

    def _send_head(
        self,
        status: int,
        content_type: str,
        length: int | None,
        headers: Mapping[str, str] | None = None,
    ) -> None:
        """The status line and header fields; ``length`` None sends the body in chunks."""
        lines = [
            f"HTTP/1.1 {status} {_reason(status)}",
            f"Server: {_SERVER}",
            f"Date: {_CLOCK.date()}",
            f"Content-Type: {content_type}",
            "Transfer-Encoding: chunked" if length is None else f"Content-Length: {length}",
            f"x-request-id: req_{uuid.uuid4().hex}",
        ]
        for name, value in (headers or {}).items():
            if name.lower() == "connection" and "close" in value.lower():
                self.close_connection = True
            else:
                lines.append(f"{name}: {value}")
        if self.close_connection:
            lines.append("Connection: close")
        lines.append("\r\n")
        self.out += "\r\n".join(lines).encode("latin-1")

    def _send_bytes(
        self,
        status: int,
        payload: bytes,
        content_type: str,
        headers: Mapping[str, str] | None = None,
    ) -> None:
        self._send_head(status, content_type, len(payload), headers)
        self.out += payload

    def _send_json(
        self, status: int, document: Any, headers: Mapping[str, str] | None = None
    ) -> None:
        payload = json.dumps(document).encode("utf-8")
        self._send_bytes(status, payload, "application/json", headers)

    def _send_error(self, fault: Fault) -> None:
        self._send_json(fault.status, fault.error_body(), fault.response_headers())

    def _send_events(self, events: list[str]) -> None:
        # One HTTP chunk however many events: where chunks end means nothing to the client,
        # which reads the events out of the body as it comes.
        data = "".join([f"data: {event}\n\n" for event in events]).encode()
        if not data:
            # An empty chunk would end the body.
            return
        self.out += b"%x\r\n%b\r\n" % (len(data), data)

    def _flush(self) -> None:
        if self.out:
            self.connection.sendall(self.out)
            self.out.clear()


def _too_large(limit: int) -> str:
    return f"The request body is larger than this service takes ({limit} bytes)."
