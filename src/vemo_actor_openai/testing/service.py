"""The local model service itself: what a test starts, scripts and inspects."""

from __future__ import annotations

import hmac
import itertools
import os
import threading
from collections import deque
from collections.abc import Callable
from types import TracebackType
from typing import TypeVar

from . import wire
from .answers import (
    DEFAULT_TEXT,
    ChatAnswer,
    ChatResponder,
    Fault,
    ImageAnswer,
    ImageReply,
    ImageResponder,
    RecordedRequest,
    Reply,
)
from .handler import HOST, REACHED_AT, Limits, Server

__all__ = ["DEFAULT_API_KEY", "ModelService", "loopback_proxy_exemption"]

DEFAULT_API_KEY = "sk-test-local"
"""The key the service accepts unless told otherwise. Not a secret: it only opens this service."""

_Answer = TypeVar("_Answer", ChatAnswer, ImageAnswer)


# The names of this machine that a client may be given for a service on it.
_LOOPBACK = (HOST, "localhost", "::1")


def loopback_proxy_exemption(*hosts: str) -> dict[str, str]:
    """``no_proxy`` and ``NO_PROXY``, extended so that clients reach the service directly.

    A proxy set in the shell (``HTTP_PROXY``, ``ALL_PROXY``, ...) would otherwise carry the
    loopback requests too, and fail them. Where both spellings are set the lower case one wins,
    so both get the same value: what was there, plus ``127.0.0.1``, ``localhost``, ``::1`` and
    ``hosts`` (the address a service was given, when it is another).
    """
    current = os.environ.get("no_proxy") or os.environ.get("NO_PROXY") or ""
    entries = [entry.strip() for entry in current.split(",") if entry.strip()]
    for host in (*_LOOPBACK, *hosts):
        if host not in entries:
            entries.append(host)
    value = ",".join(entries)
    return {"no_proxy": value, "NO_PROXY": value}


class _Desk:
    """The service's side of every request (a :class:`~.handler.ServiceDesk`): the script, the
    record and the key, shared by the handler threads and the test, under one lock."""

    def __init__(
        self,
        api_key: str,
        default_reply: ChatAnswer | ChatResponder,
        default_image_reply: ImageAnswer | ImageResponder,
        max_recorded: int,
    ) -> None:
        self.api_key = api_key
        self.default_reply = default_reply
        self.default_image_reply = default_image_reply
        self.lock = threading.Lock()
        self.chat_script: deque[ChatAnswer] = deque()
        self.image_script: deque[ImageAnswer] = deque()
        # The most recent requests only: a service that runs for days answers millions.
        self.requests: deque[RecordedRequest] = deque(maxlen=max_recorded)
        self._image_numbers = itertools.count(1)
        # Set when the service closes, so that answers paced with Reply.delay stop waiting at
        # once instead of holding their threads for the rest of the delay.
        self.stopped = threading.Event()

    def record(self, request: RecordedRequest) -> None:
        with self.lock:
            self.requests.append(request)

    def is_authorized(self, header: str | None) -> bool:
        expected = f"Bearer {self.api_key}".encode()
        given = (header or "").strip().encode("utf-8", "surrogateescape")
        return hmac.compare_digest(given, expected)

    def next_chat_answer(self, request: RecordedRequest) -> ChatAnswer:
        return self._next_answer(self.chat_script, self.default_reply, request)

    def next_image_answer(self, request: RecordedRequest) -> ImageAnswer:
        return self._next_answer(self.image_script, self.default_image_reply, request)

    def _next_answer(
        self,
        script: deque[_Answer],
        default: _Answer | Callable[[RecordedRequest], _Answer],
        request: RecordedRequest,
    ) -> _Answer:
        """The next scripted answer, else the default: an answer, or a function of the request."""
        with self.lock:
            scripted = script.popleft() if script else None
        if scripted is not None:
            return scripted
        return default(request) if callable(default) else default

    def next_image_number(self) -> int:
        with self.lock:
            return next(self._image_numbers)

    def pause(self, seconds: float) -> bool:
        if seconds <= 0:
            return not self.stopped.is_set()
        return not self.stopped.wait(seconds)


class ModelService:
    """An OpenAI-compatible model service, on 127.0.0.1 by default, run in a background thread.

    Use it as a context manager (or call :meth:`start` and :meth:`close`). Scripted replies
    (:meth:`script`, :meth:`script_images`) are used one per request, first in first out; when
    none is left the default reply answers. Defaults can be fixed answers or functions of the
    recorded request, e.g. an echo for an offline demo::

        def echo(request: RecordedRequest) -> Reply:
            return Reply(text=request.body["messages"][-1]["content"])

        ModelService(default_reply=echo)

    The service is safe to use from several client threads or tasks at once.

    It listens on ``host`` (an IPv4 or IPv6 address, or a name) and ``port``, by default a free
    port on the loopback interface. What it takes from clients is bounded: a request body larger
    than ``max_request_bytes`` is answered with 413 without being read, a malformed one with
    400, and one without the service's key is answered without being read; a connection silent
    for ``idle_timeout`` seconds is closed, and one that takes longer than ``head_timeout``
    seconds to send a request head is answered with 408 and closed; at most
    ``max_connections`` requests are answered at once, and the others wait until one is done,
    while connections with no complete request (slow, silent or between requests) take no part
    of that. The record keeps the ``max_recorded`` most recent requests.
    """

    def __init__(
        self,
        *,
        api_key: str = DEFAULT_API_KEY,
        default_reply: ChatAnswer | ChatResponder | None = None,
        default_image_reply: ImageAnswer | ImageResponder | None = None,
        host: str = HOST,
        port: int = 0,
        max_request_bytes: int = Limits.max_request_bytes,
        idle_timeout: float = Limits.idle_timeout,
        max_connections: int = Limits.max_connections,
        head_timeout: float = Limits.head_timeout,
        max_recorded: int = 1000,
    ) -> None:
        if not api_key:
            raise ValueError("the service needs a non-empty api_key to check requests against")
        if not 0 <= port <= 65535:
            raise ValueError(f"port must be 0 (any free port) to 65535, not {port}")
        if max_recorded < 1:
            raise ValueError("max_recorded must be at least 1")
        self._limits = Limits(max_request_bytes, idle_timeout, max_connections, head_timeout)
        self._address = (host, port)
        self._desk = _Desk(
            api_key,
            default_reply if default_reply is not None else Reply(text=DEFAULT_TEXT),
            default_image_reply if default_image_reply is not None else ImageReply(),
            max_recorded,
        )
        self._server: Server | None = None
        self._thread: threading.Thread | None = None

    @property
    def default_reply(self) -> ChatAnswer | ChatResponder:
        """What answers a chat request when no scripted one is left: an answer or a function."""
        return self._desk.default_reply

    @default_reply.setter
    def default_reply(self, reply: ChatAnswer | ChatResponder) -> None:
        self._desk.default_reply = reply

    @property
    def default_image_reply(self) -> ImageAnswer | ImageResponder:
        """What answers an image request when no scripted one is left: an answer or a function."""
        return self._desk.default_image_reply

    @default_image_reply.setter
    def default_image_reply(self, reply: ImageAnswer | ImageResponder) -> None:
        self._desk.default_image_reply = reply

    # -- life cycle -------------------------------------------------------------------------

    def start(self) -> ModelService:
        """Start listening. Returns the service itself.

        Raises :class:`OSError` when the address cannot be taken (a port in use, say).
        """
        if self._server is not None:
            raise RuntimeError("the model service is already running")
        server = Server(self._desk, self._limits, *self._address)
        thread = threading.Thread(
            target=server.serve,
            name=f"model-service-{server.server_address[1]}",
            daemon=True,
        )
        self._server, self._thread = server, thread
        self._desk.stopped.clear()
        thread.start()
        return self

    def close(self) -> None:
        """Stop the service and drop its open connections. Safe to call more than once."""
        server, thread = self._server, self._thread
        self._server = self._thread = None
        if server is None:
            return
        self._desk.stopped.set()
        server.close()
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
        """``http://HOST:PORT`` (``http://127.0.0.1:PORT`` by default), the root of everything
        the service serves. A service listening on every interface (``0.0.0.0``, ``::``) is
        given here by its loopback address, where this machine reaches it."""
        if self._server is None:
            raise RuntimeError("the model service is not running; start it first")
        return self._server.origin

    def _reached_host(self) -> str:
        return REACHED_AT.get(self._address[0], self._address[0])

    @property
    def base_url(self) -> str:
        """The API root to give an OpenAI client, ``http://HOST:PORT/v1``."""
        return f"{self.origin}/v1"

    @property
    def api_key(self) -> str:
        """The key the service accepts."""
        return self._desk.api_key

    def environ(self) -> dict[str, str]:
        """Environment variables that point an argument-less OpenAI client at this service:
        ``OPENAI_BASE_URL``, ``OPENAI_API_KEY``, and ``no_proxy``/``NO_PROXY`` extended with the
        service's host (:func:`loopback_proxy_exemption`), so that a proxy set in the
        environment does not carry the client's requests."""
        return {
            "OPENAI_BASE_URL": self.base_url,
            "OPENAI_API_KEY": self._desk.api_key,
            **loopback_proxy_exemption(self._reached_host()),
        }

    # -- scripting --------------------------------------------------------------------------

    def script(self, *replies: ChatAnswer) -> None:
        """Queue answers for the next chat requests, one request each, in order."""
        for reply in replies:
            if not isinstance(reply, (Reply, Fault)):
                raise TypeError(f"a chat request is answered by a Reply or a Fault, not {reply!r}")
        with self._desk.lock:
            self._desk.chat_script.extend(replies)

    def script_images(self, *replies: ImageAnswer) -> None:
        """Queue answers for the next image generation requests, one request each, in order."""
        for reply in replies:
            if not isinstance(reply, (ImageReply, Fault)):
                raise TypeError(
                    f"an image request is answered by an ImageReply or a Fault, not {reply!r}"
                )
        with self._desk.lock:
            self._desk.image_script.extend(replies)

    @property
    def pending(self) -> int:
        """How many scripted answers (chat and image) have not been used yet."""
        with self._desk.lock:
            return len(self._desk.chat_script) + len(self._desk.image_script)

    def reset(self) -> None:
        """Forget scripted answers not yet used and all recorded requests."""
        with self._desk.lock:
            self._desk.chat_script.clear()
            self._desk.image_script.clear()
            self._desk.requests.clear()

    # -- recording --------------------------------------------------------------------------

    @property
    def requests(self) -> list[RecordedRequest]:
        """The requests received so far, oldest first (a copy): the ``max_recorded`` most recent."""
        with self._desk.lock:
            return list(self._desk.requests)

    @property
    def chat_requests(self) -> list[RecordedRequest]:
        """The chat completion requests received so far, oldest first."""
        return [request for request in self.requests if request.path == wire.CHAT_PATH]

    @property
    def image_requests(self) -> list[RecordedRequest]:
        """The image generation requests received so far, oldest first."""
        return [request for request in self.requests if request.path == wire.IMAGES_PATH]

    def __repr__(self) -> str:
        where = self.base_url if self.running else "stopped"
        return f"<ModelService {where} requests={len(self.requests)} pending={self.pending}>"
