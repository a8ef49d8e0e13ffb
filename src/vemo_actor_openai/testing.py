"""A local, OpenAI-compatible model service for tests and offline runs.

:class:`ModelService` runs a small HTTP server on the loopback interface that speaks enough of
the OpenAI wire format for the official ``openai`` client to talk to it unchanged: streamed and
non-streamed chat completions, and image generation. What it answers is scripted, and every
request it receives is recorded, so a test can say exactly what the model replies and then check
exactly what an agent sent::

    from vemo_actor_openai.testing import ModelService, Reply

    with ModelService() as service:
        service.script(Reply(chunks=["Hel", "lo"]))
        client = openai.OpenAI(base_url=service.base_url, api_key=service.api_key)
        stream = client.chat.completions.create(
            model="gpt-4o-mini", messages=[{"role": "user", "content": "Hi"}], stream=True
        )
        ...
        assert service.chat_requests[0].body["model"] == "gpt-4o-mini"

``service.environ()`` gives the environment variables that point a client built with no
arguments (``openai.OpenAI()``, ``openai.AsyncOpenAI()``) at the service; the pytest fixture
``model_service`` in :mod:`vemo_actor_openai.pytest_plugin` sets them for one test.

The service also stands in for the picture-rendering service the pollination actor links to:
``GET {service.origin}/prompt/{description}?width=W&height=H`` answers with a PNG of that size
(1024x1024 by default), so with ``VEMO_IMAGE_SERVICE_URL`` set to ``service.origin`` before
``vemo_actor_openai.graphist`` is imported, the links an agent writes can be fetched too.

Only the standard library is used, so the service can run wherever the package runs.
"""

from __future__ import annotations

import base64
import functools
import hmac
import itertools
import json
import math
import os
import re
import socket
import struct
import sys
import threading
import time
import uuid
import zlib
from collections import deque
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import MappingProxyType, TracebackType
from typing import Any, TypeAlias, TypeVar
from urllib.parse import parse_qs, unquote, urlsplit

__all__ = [
    "DEFAULT_API_KEY",
    "DEFAULT_TEXT",
    "Fault",
    "ImageReply",
    "ModelService",
    "RecordedRequest",
    "Reply",
    "loopback_proxy_exemption",
]

DEFAULT_TEXT = "Hello from the local model service."
"""What the service answers to a chat request nobody scripted a reply for."""

DEFAULT_API_KEY = "sk-test-local"
"""The key the service accepts unless told otherwise. Not a secret: it only opens this service."""

_HOST = "127.0.0.1"
_CHAT_PATH = "/v1/chat/completions"
_IMAGES_PATH = "/v1/images/generations"
_FILES_PREFIX = "/files/"
_PROMPT_PREFIX = "/prompt/"
_IMAGE_FILE = re.compile(r"image-(\d+)-(\d+)x(\d+)\.png")
_DEFAULT_IMAGE_SIZE = (1024, 1024)
# Large enough for every size the real service offers, small enough that a typo cannot make
# the service build a gigantic picture in memory.
_MAX_IMAGE_SIDE = 4096
_TOKEN = re.compile(r"\w+|[^\w\s]")


@dataclass(frozen=True)
class Reply:
    """One scripted chat answer.

    The answer's content is ``text``, or the concatenation of ``chunks`` when those are given.
    Streamed, it is sent the way the real service sends it: a first chunk with the assistant
    role and empty content, one chunk per content piece, then a chunk with an empty delta and
    ``finish_reason``; with ``stream_options={"include_usage": True}`` a usage chunk follows.

    A reply can also go wrong part way, the ways a real service or the network fail mid-answer:
    ``break_after``, ``error`` and ``invalid_json`` (at most one of them). The content chunks
    before the failure still arrive, so a test sees what an agent makes of a partial answer.
    With the ``openai`` client (sync and async alike; streamed, the error comes out of the
    iteration, non-streamed out of ``create``)::

        Reply(chunks=["Hel", "lo", "!"], break_after=2)  # openai.APIConnectionError
        Reply(chunks=["Hel", "lo"], error="Overloaded")  # openai.APIError, body = error object
        Reply(chunks=["Hel", "lo"], invalid_json="{")    # json.JSONDecodeError
        Reply(text="Hello", delay=30)                    # openai.APITimeoutError, if the
                                                         # client's timeout is shorter

    Attributes:
        text: The answer's content.
        chunks: Explicit content pieces, sent one per chunk. If given together with ``text``,
            they must add up to it.
        chunk_size: How many characters go into each piece when ``chunks`` is not given;
            ``None`` cuts the text into words instead (each keeping the whitespace before it).
        finish_reason: Sent with the last chunk (or in the completion); ``None`` leaves it out,
            as a cut-off stream would.
        raw_chunks: Full control over the stream, for sequences the normal shape cannot make.
            Each mapping is one event: one that has a ``"choices"`` or ``"error"`` key is sent as
            the whole event body (``id``, ``object``, ``created`` and ``model`` are filled in
            when a ``"choices"`` body leaves them out); any other mapping is sent verbatim as the
            single entry of the event's ``choices`` list. Nothing else is added except the final
            ``data: [DONE]``: no role chunk, no finish chunk, no usage chunk. A non-streamed
            request gets a completion whose content is the concatenated delta contents.
        usage: Token counts to report instead of the service's own rough estimate
            (``prompt_tokens``, ``completion_tokens``, ``total_tokens``; missing ones are
            estimated).
        delay: Seconds the service waits before each stream event after the first. The role
            chunk (or the first of ``raw_chunks``) goes out at once, so ``create`` returns and
            the wait happens while the client iterates, as with a slow model. A non-streamed
            request waits this long once, before its answer. Closing the service ends the wait.
        break_after: The connection closes after this many content chunks (events, with
            ``raw_chunks``; 0 closes it right after the role chunk), without a finish chunk,
            without ``[DONE]`` and without ending the HTTP body. A non-streamed request gets
            the response head and half its body, then the connection closes. Mind that the
            ``openai`` client retries a non-streamed request that failed this way.
        error: An error event sent after the content chunks, in place of the finish and usage
            chunks: ``{"error": ...}`` holding this text as ``message`` with type
            ``"server_error"``, or this mapping as the whole error object. The stream had
            already answered 200, so the client raises the plain :class:`openai.APIError`, not a
            status error. A non-streamed request gets the error object with status 500 and
            ``x-should-retry: false`` (:class:`openai.InternalServerError`, not retried).
        invalid_json: Text that is not JSON. Streamed, it is the data of one event sent after
            the content chunks, in place of the finish and usage chunks, and ``[DONE]``
            follows; non-streamed, it is the whole response body, sent as ``application/json``.
    """

    text: str = ""
    chunks: Sequence[str] | None = None
    chunk_size: int | None = 4
    finish_reason: str | None = "stop"
    raw_chunks: Sequence[Mapping[str, Any]] | None = None
    usage: Mapping[str, int] | None = None
    delay: float = 0.0
    break_after: int | None = None
    error: str | Mapping[str, Any] | None = None
    invalid_json: str | None = None

    def __post_init__(self) -> None:
        if self.chunks is not None:
            chunks = tuple(self.chunks)
            if not all(isinstance(piece, str) for piece in chunks):
                raise TypeError("Reply.chunks must all be text")
            if self.text and self.text != "".join(chunks):
                raise ValueError("Reply.text and Reply.chunks disagree; give one of them")
            object.__setattr__(self, "chunks", chunks)
        if self.chunk_size is not None and self.chunk_size < 1:
            raise ValueError("Reply.chunk_size must be at least 1, or None to cut by words")
        if self.raw_chunks is not None:
            object.__setattr__(self, "raw_chunks", tuple(dict(raw) for raw in self.raw_chunks))
        if not (self.delay >= 0 and math.isfinite(self.delay)):
            raise ValueError("Reply.delay must be a finite number of seconds, at least 0")
        failures = [
            name
            for name in ("break_after", "error", "invalid_json")
            if getattr(self, name) is not None
        ]
        if len(failures) > 1:
            raise ValueError(f"a Reply can go wrong one way only, not {' and '.join(failures)}")
        if self.break_after is not None and self.break_after < 0:
            raise ValueError("Reply.break_after cannot be negative")
        if isinstance(self.error, Mapping):
            object.__setattr__(self, "error", MappingProxyType(dict(self.error)))
        if self.invalid_json is not None and _is_json(self.invalid_json):
            raise ValueError(f"Reply.invalid_json is valid JSON: {self.invalid_json!r}")

    def error_object(self) -> dict[str, Any] | None:
        """The error object an ``error`` reply sends, or None when it has no ``error``."""
        if self.error is None:
            return None
        if isinstance(self.error, Mapping):
            return dict(self.error)
        return {"message": self.error, "type": "server_error", "param": None, "code": None}

    @property
    def content(self) -> str:
        """The whole answer text, as a non-streamed completion carries it."""
        if self.raw_chunks is not None:
            return "".join(_raw_delta_contents(self.raw_chunks))
        if self.chunks is not None:
            return "".join(self.chunks)
        return self.text

    def pieces(self) -> list[str]:
        """The content pieces, in the order the stream sends them."""
        if self.raw_chunks is not None:
            return _raw_delta_contents(self.raw_chunks)
        if self.chunks is not None:
            return list(self.chunks)
        if not self.text:
            return []
        if self.chunk_size is None:
            return re.findall(r"\s*\S+|\s+$", self.text)
        size = self.chunk_size
        return [self.text[start : start + size] for start in range(0, len(self.text), size)]


@dataclass(frozen=True)
class Fault:
    """A scripted failure: the request is answered with an HTTP error and an OpenAI error body.

    The body is ``{"error": {"message", "type", "param", "code"}}``; ``type`` and ``code``
    default to what the real service uses for that status. The ``openai`` client turns it into
    the matching :class:`openai.APIStatusError` subclass. Mind that the client retries 408, 409,
    429 and 5xx answers on its own (twice by default), taking one scripted item per attempt;
    ``should_retry`` sets the ``x-should-retry`` header that tells it whether to, and a
    ``retry-after-ms`` entry in ``headers`` shortens its wait.
    """

    status: int = 500
    message: str = "The local model service was told to fail this request."
    type: str | None = None
    code: str | None = None
    param: str | None = None
    headers: Mapping[str, str] = field(default_factory=dict)
    should_retry: bool | None = None

    def __post_init__(self) -> None:
        if not 400 <= self.status <= 599:
            raise ValueError(f"Fault.status must be an HTTP error status, not {self.status}")
        object.__setattr__(self, "headers", MappingProxyType(dict(self.headers)))

    def error_body(self) -> dict[str, Any]:
        """The JSON body sent with the error status."""
        kind, code = _error_kind(self.status)
        return {
            "error": {
                "message": self.message,
                "type": self.type if self.type is not None else kind,
                "param": self.param,
                "code": self.code if self.code is not None else code,
            }
        }

    def response_headers(self) -> dict[str, str]:
        headers = dict(self.headers)
        if self.should_retry is not None:
            headers["x-should-retry"] = "true" if self.should_retry else "false"
        return headers


@dataclass(frozen=True)
class ImageReply:
    """One scripted answer to an image generation request.

    With neither ``url`` nor ``b64_json`` the service makes the pictures itself: plain PNG files
    of the requested size, given as URLs on the service (``{service.origin}/files/...``, which
    it serves) or inline as base64 when the request asks for ``response_format="b64_json"``.

    Attributes:
        url: The URL to give for every picture.
        b64_json: The base64 text to give for every picture.
        count: How many pictures; by default the request's ``n`` (or 1).
        revised_prompt: Sent along with each picture when given.
        status: An HTTP error status (400-599) makes the request fail with ``message``, as a
            :class:`Fault` with that status would; 200 answers normally.
        message: The error message for a failing ``status``.
    """

    url: str | None = None
    b64_json: str | None = None
    count: int | None = None
    revised_prompt: str | None = None
    status: int = 200
    message: str = "The local model service was told to fail this image request."

    def __post_init__(self) -> None:
        if self.count is not None and self.count < 0:
            raise ValueError("ImageReply.count cannot be negative")
        if self.status != 200 and not 400 <= self.status <= 599:
            raise ValueError("ImageReply.status must be 200 or an HTTP error status")

    def as_fault(self) -> Fault | None:
        """The failure this reply stands for, or None when it answers normally."""
        if self.status == 200:
            return None
        return Fault(status=self.status, message=self.message)


@dataclass(frozen=True)
class RecordedRequest:
    """A request as the service received it.

    The ``Authorization`` header is never kept: ``authorized`` says whether it carried the
    service's key.

    Attributes:
        method: ``"POST"``, ``"GET"``, ...
        path: The URL path, e.g. ``"/v1/chat/completions"``.
        query: The raw query string ("" when there is none).
        headers: The other headers, names in lower case.
        body: The parsed JSON body; None when the request had none or it was not JSON.
        authorized: Whether the request carried ``Authorization: Bearer <api_key>``.
    """

    method: str
    path: str
    query: str
    headers: Mapping[str, str]
    body: Any
    authorized: bool


def loopback_proxy_exemption() -> dict[str, str]:
    """``no_proxy`` and ``NO_PROXY``, extended so that clients reach the service directly.

    A proxy set in the shell (``HTTP_PROXY``, ``ALL_PROXY``, ...) would otherwise carry the
    loopback requests too, and fail them. Where both spellings are set the lower case one wins,
    so both get the same value: what was there, plus ``127.0.0.1`` and ``localhost``.
    """
    current = os.environ.get("no_proxy") or os.environ.get("NO_PROXY") or ""
    entries = [entry.strip() for entry in current.split(",") if entry.strip()]
    entries.extend(host for host in (_HOST, "localhost") if host not in entries)
    value = ",".join(entries)
    return {"no_proxy": value, "NO_PROXY": value}


ChatAnswer: TypeAlias = Reply | Fault
ImageAnswer: TypeAlias = ImageReply | Fault
_Answer = TypeVar("_Answer", ChatAnswer, ImageAnswer)
ChatResponder: TypeAlias = Callable[[RecordedRequest], ChatAnswer]
"""A function that decides the answer to a chat request nobody scripted."""
ImageResponder: TypeAlias = Callable[[RecordedRequest], ImageAnswer]
"""A function that decides the answer to an image request nobody scripted."""


class ModelService:
    """An OpenAI-compatible model service on 127.0.0.1, run in a background thread.

    Use it as a context manager (or call :meth:`start` and :meth:`close`). Scripted replies
    (:meth:`script`, :meth:`script_images`) are used one per request, first in first out; when
    none is left the default reply answers. Defaults can be fixed answers or functions of the
    recorded request, e.g. an echo for an offline demo::

        def echo(request: RecordedRequest) -> Reply:
            return Reply(text=request.body["messages"][-1]["content"])

        ModelService(default_reply=echo)

    The service is safe to use from several client threads or tasks at once.
    """

    def __init__(
        self,
        *,
        api_key: str = DEFAULT_API_KEY,
        default_reply: ChatAnswer | ChatResponder | None = None,
        default_image_reply: ImageAnswer | ImageResponder | None = None,
    ) -> None:
        if not api_key:
            raise ValueError("the service needs a non-empty api_key to check requests against")
        self._api_key = api_key
        self.default_reply: ChatAnswer | ChatResponder = (
            default_reply if default_reply is not None else Reply(text=DEFAULT_TEXT)
        )
        self.default_image_reply: ImageAnswer | ImageResponder = (
            default_image_reply if default_image_reply is not None else ImageReply()
        )
        self._lock = threading.Lock()
        self._chat_script: deque[ChatAnswer] = deque()
        self._image_script: deque[ImageAnswer] = deque()
        self._requests: list[RecordedRequest] = []
        self._image_numbers = itertools.count(1)
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None
        # Set when the service closes, so that answers paced with Reply.delay stop waiting at
        # once instead of holding their threads for the rest of the delay.
        self._stopped = threading.Event()

    # -- life cycle -------------------------------------------------------------------------

    def start(self) -> ModelService:
        """Start listening on a free loopback port. Returns the service itself."""
        if self._server is not None:
            raise RuntimeError("the model service is already running")
        server = _Server(self)
        thread = threading.Thread(
            target=server.serve_forever,
            kwargs={"poll_interval": 0.05},
            name=f"model-service-{server.server_address[1]}",
            daemon=True,
        )
        self._server, self._thread = server, thread
        self._stopped.clear()
        thread.start()
        return self

    def close(self) -> None:
        """Stop the service and drop its open connections. Safe to call more than once."""
        server, thread = self._server, self._thread
        self._server = self._thread = None
        if server is None:
            return
        self._stopped.set()
        server.shutdown()
        server.drop_connections()
        server.server_close()
        if thread is not None:
            thread.join()

    def __enter__(self) -> ModelService:
        return self.start()

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    @property
    def running(self) -> bool:
        """Whether the service is listening."""
        return self._server is not None

    # -- where it is ------------------------------------------------------------------------

    @property
    def origin(self) -> str:
        """``http://127.0.0.1:PORT``, the root of everything the service serves."""
        if self._server is None:
            raise RuntimeError("the model service is not running; start it first")
        return f"http://{_HOST}:{self._server.server_address[1]}"

    @property
    def base_url(self) -> str:
        """The API root to give an OpenAI client, ``http://127.0.0.1:PORT/v1``."""
        return f"{self.origin}/v1"

    @property
    def api_key(self) -> str:
        """The key the service accepts."""
        return self._api_key

    def environ(self) -> dict[str, str]:
        """Environment variables that point an argument-less OpenAI client at this service."""
        return {"OPENAI_BASE_URL": self.base_url, "OPENAI_API_KEY": self._api_key}

    # -- scripting --------------------------------------------------------------------------

    def script(self, *replies: ChatAnswer) -> None:
        """Queue answers for the next chat requests, one request each, in order."""
        for reply in replies:
            if not isinstance(reply, (Reply, Fault)):
                raise TypeError(f"a chat request is answered by a Reply or a Fault, not {reply!r}")
        with self._lock:
            self._chat_script.extend(replies)

    def script_images(self, *replies: ImageAnswer) -> None:
        """Queue answers for the next image generation requests, one request each, in order."""
        for reply in replies:
            if not isinstance(reply, (ImageReply, Fault)):
                raise TypeError(
                    f"an image request is answered by an ImageReply or a Fault, not {reply!r}"
                )
        with self._lock:
            self._image_script.extend(replies)

    @property
    def pending(self) -> int:
        """How many scripted answers (chat and image) have not been used yet."""
        with self._lock:
            return len(self._chat_script) + len(self._image_script)

    def reset(self) -> None:
        """Forget scripted answers not yet used and all recorded requests."""
        with self._lock:
            self._chat_script.clear()
            self._image_script.clear()
            self._requests.clear()

    # -- recording --------------------------------------------------------------------------

    @property
    def requests(self) -> list[RecordedRequest]:
        """Every request received so far, oldest first (a copy)."""
        with self._lock:
            return list(self._requests)

    @property
    def chat_requests(self) -> list[RecordedRequest]:
        """The chat completion requests received so far, oldest first."""
        return [request for request in self.requests if request.path == _CHAT_PATH]

    @property
    def image_requests(self) -> list[RecordedRequest]:
        """The image generation requests received so far, oldest first."""
        return [request for request in self.requests if request.path == _IMAGES_PATH]

    def __repr__(self) -> str:
        where = self.base_url if self.running else "stopped"
        return f"<ModelService {where} requests={len(self.requests)} pending={self.pending}>"

    # -- used by the request handler --------------------------------------------------------

    def _record(self, request: RecordedRequest) -> None:
        with self._lock:
            self._requests.append(request)

    def _is_authorized(self, header: str | None) -> bool:
        expected = f"Bearer {self._api_key}".encode()
        given = (header or "").strip().encode("utf-8", "surrogateescape")
        return hmac.compare_digest(given, expected)

    def _next_chat_answer(self, request: RecordedRequest) -> ChatAnswer:
        return self._next_answer(self._chat_script, self.default_reply, request)

    def _next_image_answer(self, request: RecordedRequest) -> ImageAnswer:
        return self._next_answer(self._image_script, self.default_image_reply, request)

    def _next_answer(
        self,
        script: deque[_Answer],
        default: _Answer | Callable[[RecordedRequest], _Answer],
        request: RecordedRequest,
    ) -> _Answer:
        """The next scripted answer, else the default: an answer, or a function of the request."""
        with self._lock:
            scripted = script.popleft() if script else None
        if scripted is not None:
            return scripted
        return default(request) if callable(default) else default

    def _next_image_number(self) -> int:
        with self._lock:
            return next(self._image_numbers)

    def _pause(self, seconds: float) -> bool:
        """Waits ``seconds``; False when the service closed meanwhile and the answer should end."""
        if seconds <= 0:
            return not self._stopped.is_set()
        return not self._stopped.wait(seconds)


class _BadRequest(Exception):
    """A request the real service would refuse with 400; carries the offending parameter."""

    def __init__(self, message: str, param: str | None = None) -> None:
        super().__init__(message)
        self.param = param


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # Several clients may connect at once (asyncio.gather in a test); the default backlog of 5
    # is plenty for tests but cheap to raise.
    request_queue_size = 64

    def __init__(self, service: ModelService) -> None:
        self.service = service
        self._connections: set[socket.socket] = set()
        self._connections_lock = threading.Lock()
        super().__init__((_HOST, 0), _Handler)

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
    server: _Server

    def setup(self) -> None:
        super().setup()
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
        service = self.server.service
        parts = urlsplit(self.path)
        path = parts.path.rstrip("/") or "/"
        raw = self._read_body()
        body: Any = None
        body_is_json = True
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                body_is_json = False
        authorized = service._is_authorized(self.headers.get("Authorization"))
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
        service._record(request)
        try:
            if self.command == "GET" and path.startswith(_FILES_PREFIX):
                # Picture URLs work without a key, like the pre-signed links the real service
                # hands out.
                self._serve_image_file(path[len(_FILES_PREFIX) :])
                return
            if self.command == "GET" and path.startswith(_PROMPT_PREFIX):
                self._render_prompt(unquote(path[len(_PROMPT_PREFIX) :]), parts.query)
                return
            if path not in (_CHAT_PATH, _IMAGES_PATH):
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
                self._send_error(_authentication_fault(self.headers.get("Authorization")))
                return
            if not body_is_json or not isinstance(body, dict):
                raise _BadRequest("The request body must be a JSON object.")
            if path == _CHAT_PATH:
                self._chat(request, body)
            else:
                self._images(request, body)
        except _BadRequest as problem:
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

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    # Skip trailer fields up to the blank line that ends the body.
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    # -- chat -------------------------------------------------------------------------------

    def _chat(self, request: RecordedRequest, body: dict[str, Any]) -> None:
        model = body.get("model")
        if not isinstance(model, str) or not model:
            raise _BadRequest("you must provide a model parameter", "model")
        messages = body.get("messages")
        if not isinstance(messages, list) or not messages:
            raise _BadRequest("'messages' must be a non-empty array", "messages")
        answer = self.server.service._next_chat_answer(request)
        if isinstance(answer, Fault):
            self._send_error(answer)
            return
        completion_id = f"chatcmpl-{uuid.uuid4().hex[:24]}"
        created = int(time.time())
        usage = _usage(answer, messages)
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
        opening, content, closing = _stream_events(answer, envelope, usage, include_usage)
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
        service = self.server.service
        if not service._pause(answer.delay):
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
        service = self.server.service
        self._start_event_stream()
        try:
            for number, event in enumerate(events):
                if number and not service._pause(delay):
                    complete = False
                    break
                self._send_event(event)
            if complete:
                self._end_event_stream()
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
            raise _BadRequest("you must provide a prompt", "prompt")
        size = _parse_size(body.get("size"))
        requested = body.get("n", 1)
        if not isinstance(requested, int) or isinstance(requested, bool) or requested < 1:
            raise _BadRequest("'n' must be a positive integer", "n")
        answer = self.server.service._next_image_answer(request)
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
                number = self.server.service._next_image_number()
                if inline:
                    png = _solid_png(*size, number)
                    image["b64_json"] = base64.b64encode(png).decode("ascii")
                else:
                    name = f"image-{number}-{size[0]}x{size[1]}.png"
                    image["url"] = f"{self.server.service.origin}{_FILES_PREFIX}{name}"
            if answer.revised_prompt is not None:
                image["revised_prompt"] = answer.revised_prompt
            images.append(image)
        self._send_json(200, {"created": int(time.time()), "data": images})

    def _serve_image_file(self, name: str) -> None:
        match = _IMAGE_FILE.fullmatch(name)
        if match is None:
            self._send_error(Fault(status=404, message=f"No such file: {name}"))
            return
        number, width, height = (int(group) for group in match.groups())
        if not (1 <= width <= _MAX_IMAGE_SIDE and 1 <= height <= _MAX_IMAGE_SIDE):
            self._send_error(Fault(status=404, message=f"No such file: {name}"))
            return
        self._send_bytes(200, _solid_png(width, height, number), "image/png")

    def _render_prompt(self, description: str, query: str) -> None:
        fields = parse_qs(query)
        sides: list[int] = []
        for name, default in zip(("width", "height"), _DEFAULT_IMAGE_SIZE, strict=True):
            value = fields.get(name, [str(default)])[-1]
            if not (value.isascii() and value.isdigit()) or not 1 <= int(value) <= _MAX_IMAGE_SIDE:
                self._send_error(
                    Fault(status=400, message=f"Invalid {name} {value!r}: use 1 to 4096")
                )
                return
            sides.append(int(value))
        # The same description always gives the same colour, different ones (mostly) differ.
        colour = zlib.crc32(description.encode("utf-8"))
        self._send_bytes(200, _solid_png(sides[0], sides[1], colour), "image/png")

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
        # One HTTP chunk per event, written at once, so the client sees each event as soon as
        # it is sent rather than when a buffer fills. Text with line breaks (only ever scripted
        # invalid JSON) takes one data line per line, which the client joins back together.
        lines = data.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        event = "".join(f"data: {line}\n" for line in lines).encode() + b"\n"
        self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
        self.wfile.flush()

    def _end_event_stream(self) -> None:
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


_Events: TypeAlias = list[dict[str, Any]]


def _stream_events(
    answer: Reply,
    envelope: Mapping[str, Any],
    usage: dict[str, int],
    include_usage: bool,
) -> tuple[_Events, _Events, _Events]:
    """The chunk bodies of a streamed answer, without the final ``[DONE]``: the opening role
    chunk, the content chunks (all events of ``raw_chunks``), and the finish and usage chunks.
    """
    if answer.raw_chunks is not None:
        events: _Events = []
        for raw in answer.raw_chunks:
            if "error" in raw:
                events.append(dict(raw))
            elif "choices" in raw:
                events.append({**envelope, **raw})
            else:
                events.append({**envelope, "choices": [dict(raw)]})
        return [], events, []

    # The real service puts "usage": null on every chunk once usage was asked for, and the
    # numbers only on the last one.
    extra: dict[str, Any] = {"usage": None} if include_usage else {}

    def chunk(delta: dict[str, Any], finish_reason: str | None) -> dict[str, Any]:
        choice = {"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish_reason}
        return {**envelope, "choices": [choice], **extra}

    opening = [chunk({"role": "assistant", "content": ""}, None)]
    content = [chunk({"content": piece}, None) for piece in answer.pieces()]
    closing: _Events = []
    if answer.finish_reason is not None:
        closing.append(chunk({}, answer.finish_reason))
    if include_usage:
        closing.append({**envelope, "choices": [], "usage": usage})
    return opening, content, closing


def _is_json(text: str) -> bool:
    try:
        json.loads(text)
    except ValueError:
        return False
    return True


def _raw_delta_contents(raw_chunks: Sequence[Mapping[str, Any]]) -> list[str]:
    pieces: list[str] = []
    for raw in raw_chunks:
        choices = raw.get("choices") if "choices" in raw else [raw]
        for choice in choices if isinstance(choices, list) else []:
            delta = choice.get("delta") if isinstance(choice, Mapping) else None
            content = delta.get("content") if isinstance(delta, Mapping) else None
            if isinstance(content, str) and content:
                pieces.append(content)
    return pieces


def _count_tokens(text: str) -> int:
    # A rough stand-in for a tokenizer: words and punctuation marks. Good enough for tests that
    # only need stable, plausible numbers.
    return len(_TOKEN.findall(text))


def _message_text(message: Any) -> str:
    if not isinstance(message, Mapping):
        return ""
    content = message.get("content")
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return " ".join(
            part["text"]
            for part in content
            if isinstance(part, Mapping) and isinstance(part.get("text"), str)
        )
    return ""


def _usage(answer: Reply, messages: list[Any]) -> dict[str, int]:
    prompt = sum(_count_tokens(_message_text(message)) for message in messages)
    completion = len(answer.pieces())
    given = dict(answer.usage or {})
    prompt = given.get("prompt_tokens", prompt)
    completion = given.get("completion_tokens", completion)
    return {
        "prompt_tokens": prompt,
        "completion_tokens": completion,
        "total_tokens": given.get("total_tokens", prompt + completion),
    }


def _error_kind(status: int) -> tuple[str, str | None]:
    """The error ``type`` and ``code`` the real service uses for a status."""
    if status == HTTPStatus.UNAUTHORIZED:
        return "invalid_request_error", "invalid_api_key"
    if status == HTTPStatus.TOO_MANY_REQUESTS:
        return "requests", "rate_limit_exceeded"
    if status >= 500:
        return "server_error", None
    return "invalid_request_error", None


def _authentication_fault(header: str | None) -> Fault:
    # Never echo what was sent: it may be a real key that ended up pointed at this service.
    if not header:
        return Fault(
            status=401,
            message=(
                "You didn't provide an API key. You need to provide your API key in an "
                "Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY)."
            ),
        )
    return Fault(status=401, message="Incorrect API key provided.")


def _parse_size(size: Any) -> tuple[int, int]:
    if size is None or size == "auto":
        return _DEFAULT_IMAGE_SIZE
    match = re.fullmatch(r"(\d+)x(\d+)", size) if isinstance(size, str) else None
    if match is None:
        raise _BadRequest(f"Invalid size {size!r}: use WIDTHxHEIGHT, e.g. 1024x1024", "size")
    width, height = int(match.group(1)), int(match.group(2))
    if not (1 <= width <= _MAX_IMAGE_SIDE and 1 <= height <= _MAX_IMAGE_SIDE):
        raise _BadRequest(f"Invalid size {size!r}: each side must be 1 to 4096", "size")
    return width, height


@functools.lru_cache(maxsize=16)
def _solid_png(width: int, height: int, number: int) -> bytes:
    """A single-colour RGB PNG; the colour varies with ``number`` so pictures differ."""
    red, green, blue = (number * 67) % 256, (number * 151) % 256, (number * 211) % 256
    row = b"\x00" + bytes((red, green, blue)) * width
    pixels = zlib.compress(row * height, 9)

    def part(kind: bytes, data: bytes) -> bytes:
        return (
            struct.pack(">I", len(data))
            + kind
            + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        )

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + part(b"IHDR", header) + part(b"IDAT", pixels) + part(b"IEND", b"")
