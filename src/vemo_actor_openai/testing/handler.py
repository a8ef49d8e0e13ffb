"""The HTTP side of the local model service: the server, and the handler that reads each
request, asks the service what to answer, and writes the answer in the OpenAI wire format."""

from __future__ import annotations

import base64
import json
import math
import re
import socket
import sys
import threading
import time
import uuid
import zlib
from collections.abc import Mapping
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import MappingProxyType
from typing import Any, Protocol
from urllib.parse import parse_qs, unquote, urlsplit

from . import pictures, wire
from .answers import ChatAnswer, Fault, ImageAnswer, ImageReply, RecordedRequest, Reply

__all__ = ["HOST", "Limits", "Server", "ServiceDesk"]

HOST = "127.0.0.1"

# A request's chunk size lines and trailer fields are a few bytes in practice; these bound what
# a malformed one can make the service read before it refuses the request.
_MAX_FRAMING_LINE = 1024
_MAX_TRAILER_FIELDS = 64
_CHUNK_SIZE = re.compile(rb"[0-9A-Fa-f]{1,16}")
# After refusing a body, how long the service keeps reading (and dropping) what the client still
# sends before it closes the connection: closing a socket that has unread data resets the
# connection, and the client could lose the answer before reading it.
_LINGER = 1.0
_DISCARD_BLOCK = 64 * 1024
# How long the accepting thread waits for a free connection slot before it looks whether the
# service is closing.
_SLOT_WAIT = 0.05


@dataclass(frozen=True)
class Limits:
    """What one service takes from its clients.

    Attributes:
        max_request_bytes: The largest request body read; a larger one, declared or sent, is
            answered with 413 without being read.
        idle_timeout: Seconds a connection may stay silent (between requests, or in the middle
            of one) before the service closes it.
        max_connections: How many connections are served at once; more wait in the listening
            socket's queue until one of them closes.
    """

    max_request_bytes: int = 32 * 1024 * 1024
    idle_timeout: float = 30.0
    max_connections: int = 128

    def __post_init__(self) -> None:
        if self.max_request_bytes < 0:
            raise ValueError("max_request_bytes must be at least 0")
        if not (self.idle_timeout > 0 and math.isfinite(self.idle_timeout)):
            raise ValueError("idle_timeout must be a finite number of seconds, more than 0")
        if self.max_connections < 1:
            raise ValueError("max_connections must be at least 1")


class _Refusal(Exception):
    """A request body the service will not read: it is answered with ``status``, and its
    connection closed, since where the body ends can no longer be told."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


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


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Connections beyond the cap wait in the listening socket's queue. A burst of clients (many
    # answers started together) larger than the queue would have its connections dropped and
    # tried again by the system seconds later; the default of 5 is cheap to raise.
    request_queue_size = 1024
    # On Windows the option lets a second server take a port that one is listening on, instead
    # of only one left in TIME_WAIT as elsewhere.
    allow_reuse_address = sys.platform != "win32"

    def __init__(self, desk: ServiceDesk, limits: Limits, host: str = HOST, port: int = 0) -> None:
        self.desk = desk
        self.limits = limits
        self._connections: set[socket.socket] = set()
        self._connections_lock = threading.Lock()
        self._slots = threading.BoundedSemaphore(limits.max_connections)
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, port), _Handler)
        self._host = f"[{host}]" if ":" in host else host

    @property
    def origin(self) -> str:
        """``http://HOST:PORT``, the root of everything the server serves."""
        return f"http://{self._host}:{self.server_address[1]}"

    def get_request(self) -> tuple[socket.socket, Any]:
        # Connections beyond the cap stay in the listening socket's queue rather than each
        # taking a thread. Failing here makes the serving loop try again after it has looked
        # for a shutdown.
        if not self._slots.acquire(timeout=_SLOT_WAIT):
            raise OSError("every connection slot is taken")
        try:
            return super().get_request()
        except BaseException:
            self._slots.release()
            raise

    def process_request(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._slots.release()
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def track(self, connection: socket.socket, open_: bool) -> None:
        with self._connections_lock:
            if open_:
                self._connections.add(connection)
            else:
                self._connections.discard(connection)

    def handle_error(self, request: Any, client_address: Any) -> None:
        # Clients drop idle keep-alive connections whenever they like (a closed event loop, a
        # garbage-collected client); that is ordinary, not worth a traceback in the test output.
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def drop_connections(self) -> None:
        # Clients keep connections alive between requests; their handler threads sit in a read
        # until the socket goes away, so closing the service has to end them explicitly.
        with self._connections_lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vemo-model-service"
    # Answers are written into this buffer and sent when complete, or, for a paced stream,
    # before each pause: one system call per answer or per paced event, not one per write.
    wbufsize = 64 * 1024
    # What is sent is sent on purpose, as a whole: with Nagle's algorithm on, each event of a
    # paced stream after the first would wait for the acknowledgement of the one before, which
    # clients hold back (delayed ACK), some 40 ms a chunk.
    disable_nagle_algorithm = True
    server: Server

    def setup(self) -> None:
        super().setup()
        self.connection.settimeout(self.server.limits.idle_timeout)
        self.server.track(self.connection, True)

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.server.track(self.connection, False)

    def log_message(self, format: str, *args: Any) -> None:
        # A test run should not be flooded with access logs on stderr.
        pass

    # -- dispatch ---------------------------------------------------------------------------

    def do_POST(self) -> None:
        self._dispatch()

    def do_GET(self) -> None:
        self._dispatch()

    def do_PUT(self) -> None:
        self._dispatch()

    def do_DELETE(self) -> None:
        self._dispatch()

    def do_PATCH(self) -> None:
        self._dispatch()

    def _dispatch(self) -> None:
        desk = self.server.desk
        parts = urlsplit(self.path)
        path = parts.path.rstrip("/") or "/"
        try:
            raw = self._read_body()
        except _Refusal as refusal:
            self._refuse(refusal)
            return
        body: Any = None
        body_is_json = True
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                body_is_json = False
        authorized = desk.is_authorized(self.headers.get("Authorization"))
        request = RecordedRequest(
            method=self.command,
            path=path,
            query=parts.query,
            headers=MappingProxyType(
                {
                    name.lower(): value
                    for name, value in self.headers.items()
                    if name.lower() != "authorization"
                }
            ),
            body=body,
            authorized=authorized,
        )
        desk.record(request)
        try:
            if self.command == "GET" and path.startswith(wire.FILES_PREFIX):
                # Picture URLs work without a key, like the pre-signed links the real service
                # hands out.
                self._serve_image_file(path[len(wire.FILES_PREFIX) :])
                return
            if self.command == "GET" and path.startswith(wire.PROMPT_PREFIX):
                self._render_prompt(unquote(path[len(wire.PROMPT_PREFIX) :]), parts.query)
                return
            if path not in (wire.CHAT_PATH, wire.IMAGES_PATH):
                self._send_error(
                    Fault(
                        status=404,
                        message=f"Invalid URL ({self.command} {path})",
                        type="invalid_request_error",
                    )
                )
                return
            if self.command != "POST":
                self._send_error(
                    Fault(status=405, message=f"Method {self.command} is not allowed for {path}")
                )
                return
            if not authorized:
                self._send_error(wire.authentication_fault(self.headers.get("Authorization")))
                return
            if not body_is_json or not isinstance(body, dict):
                raise wire.BadRequest("The request body must be a JSON object.")
            if path == wire.CHAT_PATH:
                self._chat(request, body)
            else:
                self._images(request, body)
        except wire.BadRequest as problem:
            self._send_error(
                Fault(
                    status=400,
                    message=str(problem),
                    type="invalid_request_error",
                    param=problem.param,
                )
            )
        except (BrokenPipeError, ConnectionResetError):
            # The client went away mid-answer (a cancelled stream); nothing left to tell it.
            self.close_connection = True
        except Exception as problem:
            # A failing responder function is a bug in the test; answering 500 with its
            # description shows it to the client and keeps the service serving.
            self._send_error(
                Fault(status=500, message=f"The local model service failed: {problem!r}")
            )

    # -- reading the body -------------------------------------------------------------------

    def _read_body(self) -> bytes:
        limit = self.server.limits.max_request_bytes
        codings = [
            coding.strip().lower()
            for value in self.headers.get_all("Transfer-Encoding", [])
            for coding in value.split(",")
        ]
        lengths = [value.strip() for value in self.headers.get_all("Content-Length", [])]
        if codings:
            if codings != ["chunked"]:
                raise _Refusal(501, f"Transfer-Encoding {', '.join(codings)!r} is not supported.")
            if lengths:
                # Which of the two frames the body is exactly what a request smuggled past a
                # proxy relies on; neither is taken.
                raise _Refusal(400, "A request may not have both Content-Length and chunks.")
            return self._read_chunks(limit)
        if not lengths:
            return b""
        length = lengths[0]
        if len(set(lengths)) > 1 or not (length.isascii() and length.isdigit()):
            raise _Refusal(400, f"Invalid Content-Length: {', '.join(lengths)[:40]!r}.")
        if len(length) > len(str(limit)) or int(length) > limit:
            raise _Refusal(413, _too_large(limit))
        body = self.rfile.read(int(length))
        if len(body) < int(length):
            raise _Refusal(400, "The request body ended before its Content-Length.")
        return body

    def _read_chunks(self, limit: int) -> bytes:
        body = bytearray()
        while True:
            size_line = self._read_framing_line()
            size = size_line.split(b";", 1)[0].strip()
            if not _CHUNK_SIZE.fullmatch(size):
                raise _Refusal(400, f"Invalid chunk size {size[:20].decode('latin-1')!r}.")
            if int(size, 16) == 0:
                break
            if len(body) + int(size, 16) > limit:
                raise _Refusal(413, _too_large(limit))
            data = self.rfile.read(int(size, 16))
            if len(data) < int(size, 16):
                raise _Refusal(400, "The request body ended inside a chunk.")
            body += data
            if self._read_framing_line().strip():
                raise _Refusal(400, "A chunk is longer than its size says.")
        # Trailer fields, up to the blank line that ends the body, are read and dropped.
        for _ in range(_MAX_TRAILER_FIELDS):
            if not self._read_framing_line().strip():
                return bytes(body)
        raise _Refusal(400, "Too many trailer fields.")

    def _read_framing_line(self) -> bytes:
        line = self.rfile.readline(_MAX_FRAMING_LINE + 1)
        if not line.endswith(b"\n"):
            if len(line) > _MAX_FRAMING_LINE:
                raise _Refusal(400, "A chunk size line or trailer field is too long.")
            raise _Refusal(400, "The request body ended before its last chunk.")
        return line

    def _refuse(self, refusal: _Refusal) -> None:
        self._send_error(
            Fault(
                status=refusal.status,
                message=str(refusal),
                type="invalid_request_error",
                headers={"Connection": "close"},
            )
        )
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + _LINGER
            while (left := deadline - time.monotonic()) > 0:
                self.connection.settimeout(left)
                if not self.connection.recv(_DISCARD_BLOCK):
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
        answer = self.server.desk.next_chat_answer(request)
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
            closing = [{"error": answer.error_object()}]
        elif answer.invalid_json is not None:
            closing = []
        events = [json.dumps(event) for event in [*opening, *content, *closing]]
        if answer.invalid_json is not None:
            events.append(answer.invalid_json)
        if not cut:
            events.append("[DONE]")
        self._stream(events, answer.delay, complete=not cut)

    def _complete(
        self, answer: Reply, completion_id: str, created: int, model: str, usage: dict[str, int]
    ) -> None:
        if not self.server.desk.pause(answer.delay):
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
        self._send_head(200, len(payload), "application/json")
        self.wfile.write(payload[: len(payload) // 2])
        self.wfile.flush()
        self.close_connection = True

    def _stream(self, events: list[str], delay: float, *, complete: bool) -> None:
        desk = self.server.desk
        self._start_event_stream()
        try:
            for number, event in enumerate(events):
                if number and delay > 0:
                    # What the client has been sent so far goes out before the pause, as one
                    # write.
                    self.wfile.flush()
                if number and not desk.pause(delay):
                    complete = False
                    break
                self._send_event(event)
            if complete:
                self._end_event_stream()
            self.wfile.flush()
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
        answer = self.server.desk.next_image_answer(request)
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
                number = self.server.desk.next_image_number()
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
        length: int,
        content_type: str,
        headers: Mapping[str, str] | None = None,
    ) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        self.send_header("x-request-id", f"req_{uuid.uuid4().hex}")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()

    def _send_bytes(
        self,
        status: int,
        payload: bytes,
        content_type: str,
        headers: Mapping[str, str] | None = None,
    ) -> None:
        self._send_head(status, len(payload), content_type, headers)
        self.wfile.write(payload)

    def _send_json(
        self, status: int, document: Any, headers: Mapping[str, str] | None = None
    ) -> None:
        payload = json.dumps(document).encode("utf-8")
        self._send_bytes(status, payload, "application/json", headers)

    def _send_error(self, fault: Fault) -> None:
        self._send_json(fault.status, fault.error_body(), fault.response_headers())

    def _start_event_stream(self) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("x-request-id", f"req_{uuid.uuid4().hex}")
        self.end_headers()

    def _send_event(self, data: str) -> None:
        # One HTTP chunk per event. Text with line breaks (only ever scripted invalid JSON)
        # takes one data line per line, which the client joins back together.
        lines = data.replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\ndata: ")
        event = f"data: {lines}\n\n".encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))

    def _end_event_stream(self) -> None:
        self.wfile.write(b"0\r\n\r\n")


def _too_large(limit: int) -> str:
    return f"The request body is larger than this service takes ({limit} bytes)."
