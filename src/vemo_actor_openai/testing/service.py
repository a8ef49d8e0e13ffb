"""The local model service itself: what a test starts, scripts and inspects."""

from __future__ import annotations

import dataclasses
import hmac
import itertools
import os
import threading
from collections import deque
from collections.abc import Callable
from types import TracebackType
from typing import TYPE_CHECKING, TypeVar

from .. import offline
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
from .limits import HOST, Limits, reached_at

if TYPE_CHECKING:
    from .server import Server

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
    """The service's side of every request (a :class:`~.server.ServiceDesk`): the script, the
    record and the key, shared by the service's loop and the test, under one lock."""

    def __init__(
        self,
        api_key: str,
        default_reply: ChatAnswer | ChatResponder,
        default_image_reply: ImageAnswer | ImageResponder,
        max_recorded: int,
        max_recorded_bytes: int,
        strict: bool,
    ) -> None:
        self.api_key = api_key
        self.default_reply = default_reply
        self.default_image_reply = default_image_reply
        self.lock = threading.Lock()
        self.chat_script: deque[ChatAnswer] = deque()
        self.image_script: deque[ImageAnswer] = deque()
        # The most recent requests only: a service that runs for days answers millions.
        self.requests: deque[RecordedRequest] = deque(maxlen=max_recorded)
        # And their bodies up to this many bytes (as sent): 1,000 bodies of 32 MiB would be
        # tens of GB.
        self.max_recorded_bytes = max_recorded_bytes
        self._recorded_bytes = 0
        self._image_numbers = itertools.count(1)
        self.strict = strict
        # What kinds of request ("chat", "image") the test scripted answers for since the start
        # (or the last reset), and the requests of those kinds that then found nothing left.
        self.scripted: set[str] = set()
        self.unscripted: list[RecordedRequest] = []

    def record(self, request: RecordedRequest) -> None:
        with self.lock:
            if len(self.requests) == self.requests.maxlen:
                self._recorded_bytes -= _kept_bytes(self.requests[0])
            self.requests.append(request)
            self._recorded_bytes += _kept_bytes(request)
            # The oldest bodies go first, each leaving its request in the record, marked.
            index = 0
            while self._recorded_bytes > self.max_recorded_bytes:
                kept = self.requests[index]
                if _kept_bytes(kept):
                    self._recorded_bytes -= _kept_bytes(kept)
                    self.requests[index] = dataclasses.replace(kept, body=None, body_dropped=True)
                index += 1

    def clear_record(self) -> None:
        self.requests.clear()
        self._recorded_bytes = 0

    def is_authorized(self, header: str | None) -> bool:
        expected = f"Bearer {self.api_key}".encode()
        given = (header or "").strip().encode("utf-8", "surrogateescape")
        return hmac.compare_digest(given, expected)

    def next_chat_answer(self, request: RecordedRequest) -> ChatAnswer | ChatResponder:
        return self._next_answer("chat", self.chat_script, self.default_reply, request)

    def next_image_answer(self, request: RecordedRequest) -> ImageAnswer | ImageResponder:
        return self._next_answer("image", self.image_script, self.default_image_reply, request)

    def _next_answer(
        self,
        kind: str,
        script: deque[_Answer],
        default: _Answer | Callable[[RecordedRequest], _Answer],
        request: RecordedRequest,
    ) -> _Answer | Callable[[RecordedRequest], _Answer]:
        """The next scripted answer, else the default: an answer, or a function of the request
        (which the server calls in a thread of its own: it may block). Strict, once the test
        scripted answers of this kind, a request that finds none left fails, and the test with
        it."""
        with self.lock:
            if script:
                return script.popleft()
            if self.strict and kind in self.scripted:
                self.unscripted.append(request)
                return _nothing_scripted(request)
            return default

    def next_image_number(self) -> int:
        with self.lock:
            return next(self._image_numbers)


def _shown(answer: ChatAnswer | ImageAnswer) -> str:
    """The answer as it was written: its class and the fields not left at their defaults."""
    given = []
    for each in dataclasses.fields(answer):
        value = getattr(answer, each.name)
        default = each.default_factory() if callable(each.default_factory) else each.default
        if value != default:
            given.append(f"{each.name}={value!r}")
    text = f"{type(answer).__name__}({', '.join(given)})"
    return text if len(text) <= 200 else text[:197] + "..."


def _kept_bytes(request: RecordedRequest) -> int:
    return request.body_size if request.body is not None else 0


def _nothing_scripted(request: RecordedRequest) -> Fault:
    return Fault(
        status=500,
        message=(
            f"Nothing scripted is left for this request ({request.summary()}). Script an answer "
            "for it, or set the service's strict to False to answer it with the default reply."
        ),
        type="unscripted_request",
        # Retrying would only find nothing again.
        should_retry=False,
    )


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

    ``strict`` (what the pytest fixture ``model_service`` uses) makes a test that scripted its
    answers fail where it went astray: once chat (or image) answers were scripted, a chat (or
    image) request that finds none left is answered with 500 (not retried) and noted, and
    :meth:`verify` names it, and names every scripted answer left unused. A test that scripts
    nothing gets the default replies.

    It listens on ``host`` (an IPv4 or IPv6 address, or a name) and ``port``, by default a free
    port on the loopback interface. What it takes from clients is bounded: a request body larger
    than ``max_request_bytes`` is answered with 413 without being read, a malformed one with
    400, and one without the service's key is answered without being read; a connection silent
    for ``idle_timeout`` seconds is closed, and one that takes longer than ``head_timeout``
    seconds to send a request head is answered with 408 and closed; at most
    ``max_connections`` requests are answered at once, and the others wait until one is done,
    while connections with no complete request (slow, silent or between requests) take no part
    of that. The record keeps the ``max_recorded`` most recent requests, and of their bodies at
    most ``max_recorded_bytes`` bytes (counted as sent): beyond that the oldest bodies are let go,
    their requests kept with ``body`` None and ``body_dropped`` True.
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
        max_recorded_bytes: int = 64 * 1024 * 1024,
        strict: bool = False,
    ) -> None:
        if not api_key:
            raise ValueError("the service needs a non-empty api_key to check requests against")
        if not 0 <= port <= 65535:
            raise ValueError(f"port must be 0 (any free port) to 65535, not {port}")
        if max_recorded < 1:
            raise ValueError("max_recorded must be at least 1")
        if max_recorded_bytes < 0:
            raise ValueError("max_recorded_bytes must be at least 0")
        self._limits = Limits(max_request_bytes, idle_timeout, max_connections, head_timeout)
        self._address = (host, port)
        self._desk = _Desk(
            api_key,
            default_reply if default_reply is not None else Reply(text=DEFAULT_TEXT),
            default_image_reply if default_image_reply is not None else ImageReply(),
            max_recorded,
            max_recorded_bytes,
            strict,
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
        # The HTTP side loads with the first service: importing the package's testing tools
        # costs no event loop machinery.
        from .endpoints import route
        from .server import Server

        server = Server(self._desk, self._limits, route, *self._address)
        thread = threading.Thread(
            target=server.serve,
            name=f"model-service-{server.server_address[1]}",
            daemon=True,
        )
        self._server, self._thread = server, thread
        thread.start()
        return self

    def close(self) -> None:
        """Stop the service and drop its open connections. Safe to call more than once."""
        server, thread = self._server, self._thread
        self._server = self._thread = None
        if server is None:
            return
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
        return reached_at(self._address[0])

    @property
    def base_url(self) -> str:
        """The API root to give an OpenAI client, ``http://HOST:PORT/v1``."""
        return f"{self.origin}/v1"

    @property
    def api_key(self) -> str:
        """The key the service accepts."""
        return self._desk.api_key

    def environ(self) -> dict[str, str]:
        """Environment variables that let another process answer offline against this service:
        ``OPENAI_BASE_URL`` and ``OPENAI_API_KEY`` for an argument-less OpenAI client,
        ``no_proxy``/``NO_PROXY`` extended with the service's host
        (:func:`loopback_proxy_exemption`), so that a proxy set in the environment does not
        carry the client's requests, and the tokenizer's cache folder
        (:func:`vemo_actor_openai.offline.environ`: the one this process uses, else the
        vocabulary the package ships)."""
        return {
            "OPENAI_BASE_URL": self.base_url,
            "OPENAI_API_KEY": self._desk.api_key,
            **loopback_proxy_exemption(self._reached_host()),
            **offline.environ(),
        }

    # -- scripting --------------------------------------------------------------------------

    def script(self, *replies: ChatAnswer) -> None:
        """Queue answers for the next chat requests, one request each, in order (a
        :class:`Fault` with ``times`` answers that many)."""
        for reply in replies:
            if not isinstance(reply, (Reply, Fault)):
                raise TypeError(f"a chat request is answered by a Reply or a Fault, not {reply!r}")
        self._queue("chat", self._desk.chat_script, replies)

    def script_images(self, *replies: ImageAnswer) -> None:
        """Queue answers for the next image generation requests, one request each, in order (a
        :class:`Fault` with ``times`` answers that many)."""
        for reply in replies:
            if not isinstance(reply, (ImageReply, Fault)):
                raise TypeError(
                    f"an image request is answered by an ImageReply or a Fault, not {reply!r}"
                )
        self._queue("image", self._desk.image_script, replies)

    def _queue(self, kind: str, script: deque[_Answer], replies: tuple[_Answer, ...]) -> None:
        with self._desk.lock:
            for reply in replies:
                script.extend([reply] * (reply.times if isinstance(reply, Fault) else 1))
            if replies:
                self._desk.scripted.add(kind)

    @property
    def strict(self) -> bool:
        """Whether a request that finds nothing scripted, once answers of its kind were, fails
        (see the class's description). Settable at any time."""
        return self._desk.strict

    @strict.setter
    def strict(self, strict: bool) -> None:
        self._desk.strict = strict

    @property
    def unused(self) -> list[ChatAnswer | ImageAnswer]:
        """The scripted answers not used yet, chat answers first, each in its order."""
        with self._desk.lock:
            return [*self._desk.chat_script, *self._desk.image_script]

    @property
    def unscripted(self) -> list[RecordedRequest]:
        """The requests that found nothing scripted while the service was strict."""
        with self._desk.lock:
            return list(self._desk.unscripted)

    def verify(self) -> None:
        """Raises :class:`AssertionError` naming every scripted answer left unused and every
        request that found nothing scripted (strict), as a test that scripted them expects
        none. The pytest fixture calls it when a test ends; a test that means to leave answers
        unused calls :meth:`reset` first."""
        problems = [f"  scripted, never used: {_shown(answer)}" for answer in self.unused] + [
            f"  request with nothing scripted for it: {r.summary()}" for r in self.unscripted
        ]
        if problems:
            raise AssertionError(
                "The local model service's script did not match the requests:\n"
                + "\n".join(problems)
            )

    @property
    def pending(self) -> int:
        """How many scripted answers (chat and image) have not been used yet."""
        with self._desk.lock:
            return len(self._desk.chat_script) + len(self._desk.image_script)

    def reset(self) -> None:
        """Forget scripted answers not yet used, all recorded requests, and that anything was
        scripted."""
        with self._desk.lock:
            self._desk.chat_script.clear()
            self._desk.image_script.clear()
            self._desk.clear_record()
            self._desk.scripted.clear()
            self._desk.unscripted.clear()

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
