"""What GPT answers share beyond one answer: their clients' settings, made once, the gate of each
event loop, and which tokenizers are loaded.

Every answer makes a client of its own and closes it when it ends. Two things make that costly
where the client library's own classes are concerned, and both are made once here instead:

- The TLS settings the HTTP library builds for a client that is given none load the whole
  certificate store (tens of milliseconds). They are made once for the process, from the
  variables that choose the store (``SSL_CERT_FILE``, ``SSL_CERT_DIR``), and made again when
  either changes.
- The description of the platform that the client library sends with each request: a client
  finds it out in a worker thread before its first request, which costs a thread round trip per
  client. It is found out once for the process and handed to each new client.

The first client of the process also loads modules that the HTTP library imports only then, so
the answers make it where it does not hold their event loop (``client_aside``), as they fetch
a model's tokenizer the first time (``tokenizer_aside``).

The gate: each event loop lets as many answers hold a client at once as the client library's own
connection pool lets one client open connections (``openai.DEFAULT_CONNECTION_LIMITS``); the
others wait for a place in the order they came, before they make their clients. Without it, many
answers started together would all make their clients and connect at once, holding the loop for
longer than the client library waits for a connection. Answers stepped by hand, with no
asynchronous library driving them, pass no gate.
"""

from __future__ import annotations

import asyncio
import contextvars
import os
import sys
import threading
import weakref
from collections.abc import Awaitable, Callable
from typing import Any

import anyio
import openai
import sniffio

__all__ = [
    "WORKER_THREADS_PER_LOOP",
    "Admission",
    "WorkerLoop",
    "admission",
    "client_aside",
    "library_client",
    "load_tokenizer",
    "made_after",
    "make_settings",
    "shared_client_aside",
    "tokenizer_aside",
    "worker_loop",
]

# Guards the settings below: answers on several threads (or loops) make clients at once.
_lock = threading.Lock()
# The variables the TLS settings were made from, and the settings (None where the HTTP library
# cannot make them alone); nothing until the first client.
_tls: tuple[tuple[str | None, str | None], Any] | None = None
# The platform's description once found out; None where the client library has no such step.
_NOT_KNOWN = object()
_platform: Any = _NOT_KNOWN
# Whether threads run in this interpreter; found out when first needed.
_threads: bool | None = None


def _tls_inputs() -> tuple[str | None, str | None]:
    return os.environ.get("SSL_CERT_FILE"), os.environ.get("SSL_CERT_DIR")


def _context_maker(http_client_class: type) -> Any:
    """The HTTP library's own ``create_ssl_context``, found through the classes that the client
    library's HTTP client derives from; None when none of their modules has one."""
    for base in http_client_class.__mro__:
        maker = getattr(sys.modules.get(base.__module__), "create_ssl_context", None)
        if maker is not None:
            return maker
    return None


def _tls_settings(http_client_class: type) -> Any:
    """The TLS settings the HTTP library builds for a client that is given none, made once for
    the variables that choose the certificate store; None when it cannot make them alone."""
    global _tls
    inputs = _tls_inputs()
    with _lock:
        kept = _tls
    if kept is not None and kept[0] == inputs:
        return kept[1]
    maker = _context_maker(http_client_class)
    settings = None if maker is None else maker()
    with _lock:
        _tls = (inputs, settings)
    return settings


def _platform_description() -> Any:
    """What the client library finds out about the platform before a client's first request, or
    None where the library has no such step."""
    global _platform
    with _lock:
        known = _platform
    if known is not _NOT_KNOWN:
        return known
    find_out = getattr(sys.modules.get("openai._base_client"), "get_platform", None)
    known = None if find_out is None else find_out()
    with _lock:
        _platform = known
    return known


def _threads_run() -> bool:
    """Whether this interpreter runs threads (an isolated subinterpreter does not), found out
    once by starting one, as the asynchronous libraries start their worker threads."""
    global _threads
    if _threads is None:
        try:
            probe = threading.Thread(target=lambda: None, daemon=True)
            probe.start()
            probe.join()
            _threads = True
        except RuntimeError:
            _threads = False
    return _threads


def client_aside() -> bool:
    """Whether a client of the library's own class is better made in a worker thread: making it
    would load what takes long (the first client of the process, or new TLS settings for
    changed variables), and threads run here."""
    with _lock:
        cold = _platform is _NOT_KNOWN or _tls is None or _tls[0] != _tls_inputs()
    return cold and _threads_run()


def shared_client_aside(bound: Any) -> Any:
    """When ``bound``, the client class an answer's module has, hands out clients of the client
    library's own class shared on the running event loop (``share_clients()``) and making one
    would load what takes long: the HTTP client class whose settings to make in a worker thread
    first. None otherwise."""
    # Nothing is shared before the sharing module is loaded, and it is not loaded for this.
    sharing = sys.modules.get(f"{__package__}.sharing")
    if sharing is None or not sharing.shares_library_clients(bound) or not client_aside():
        return None
    return openai.DefaultAsyncHttpxClient


def make_settings(http_client_class: type) -> None:
    """Makes the settings the client library's clients are made with, for the process: what a
    shared client, which is made on its event loop's thread, needs made beforehand in a worker
    thread."""
    _tls_settings(http_client_class)
    _platform_description()


async def made_after(settings_made: Awaitable[Any], make: Callable[[], Any]) -> Any:
    """``make()`` once ``settings_made`` is done."""
    await settings_made
    return make()


def library_client(client_class: type, http_client_class: type) -> Any:
    """``client_class()``, one of the client library's own classes, on an ``http_client_class``
    with the process's TLS settings, and told the platform's description; everything else is
    left to the library's defaults."""
    settings = _tls_settings(http_client_class)
    if settings is None:
        client = client_class()
    else:
        client = client_class(http_client=http_client_class(verify=settings))
    platform = _platform_description()
    if platform is not None and getattr(client, "_platform", _NOT_KNOWN) is None:
        client._platform = platform
    return client


# The gate of each event loop (each trio run), made by the first answer that runs on it. The loop
# is found once, here, not again through sniffio (as anyio's own run variables find it): near the
# recursion limit sniffio takes the RecursionError it meets for "no event loop", and an answer
# there must fail with the RecursionError.
_gates: weakref.WeakKeyDictionary[Any, Any] = weakref.WeakKeyDictionary()


def _driving_loop() -> tuple[str, Any] | None:
    """The library that drives the running task, with its asyncio event loop or its trio run (by
    its token); None when neither drives it (an answer stepped by hand)."""
    try:
        library = sniffio.current_async_library()
    except sniffio.AsyncLibraryNotFoundError:
        return None
    if library == "asyncio":
        return library, asyncio.get_running_loop()
    if library == "trio":
        import trio

        return library, trio.lowlevel.current_trio_token()
    return None


class Admission:
    """One answer's place at its event loop's gate: taken by ``enter``, given back by ``leave``,
    which the answer calls however it ends."""

    __slots__ = ("_gate", "_held")

    def __init__(self, gate: Any) -> None:
        self._gate = gate
        self._held = False

    async def enter(self) -> None:
        # A free place is taken without giving the loop a turn, which waiting does.
        try:
            self._gate.acquire_on_behalf_of_nowait(self)
        except anyio.WouldBlock:
            await self._gate.acquire_on_behalf_of(self)
        self._held = True

    def leave(self) -> None:
        if self._held:
            self._held = False
            self._gate.release_on_behalf_of(self)


def admission() -> Admission | None:
    """A new place at the gate of the event loop that drives the running task; None when no
    asynchronous library that anyio runs on drives it (an answer stepped by hand), or when the
    client library caps no connections."""
    driving = _driving_loop()
    if driving is None:
        return None
    _, loop = driving
    gate = _gates.get(loop)
    if gate is None:
        # A client library that caps no pool (or a stand-in for one) gets no gate either.
        limits = getattr(openai, "DEFAULT_CONNECTION_LIMITS", None)
        size = getattr(limits, "max_connections", None)
        if size is None:
            return None
        gate = anyio.CapacityLimiter(size)
        _gates[loop] = gate
    return Admission(gate)


# The models whose tokenizers the answers have fetched: the first fetch for a model loads its data
# (a tenth of a second or more), so the answers make it in a worker thread.
_tokenizers: set[Any] = set()


def tokenizer_aside(model: Any) -> bool:
    """Whether the tokenizer of ``model`` is better fetched in a worker thread: it is not loaded
    yet, and threads run here. Only model names (str) are noted, so whatever else stands for a
    model is fetched in place, as before."""
    if not isinstance(model, str):
        return False
    with _lock:
        loaded = model in _tokenizers
    return not loaded and _threads_run()


def load_tokenizer(encoding_for_model: Any, model: str) -> Any:
    """``encoding_for_model(model)``, noting that the model's tokenizer is loaded from then on."""
    encoding = encoding_for_model(model)
    with _lock:
        _tokenizers.add(model)
    return encoding


# At most this many blocking calls of answers (a Dalle answer's request, a first client, a first
# tokenizer) run in worker threads for one event loop at a time; the rest wait for one of them to
# end. A call's thread counts until the call really ends, also after its answer stopped waiting
# for it, so cancelled answers whose requests still run cannot start threads without bound.
WORKER_THREADS_PER_LOOP = 40

# The worker-thread limiter of each event loop (each trio run), found as the gates are.
_worker_limiters: weakref.WeakKeyDictionary[Any, Any] = weakref.WeakKeyDictionary()

Deliver = Callable[[Any, BaseException | None], None]


def _asyncio_waiter() -> tuple[Awaitable[Any], Deliver]:
    future = asyncio.get_running_loop().create_future()

    def deliver(result: Any, error: BaseException | None) -> None:
        # The answer may have stopped waiting: a cancelled future takes no outcome.
        if future.done():
            return
        if error is None:
            future.set_result(result)
        else:
            future.set_exception(error)

    return future, deliver


def _trio_waiter() -> tuple[Awaitable[Any], Deliver]:
    import trio

    # An event, not a reschedule of the task: the task may have stopped waiting (cancelled, or
    # interrupted before it began to wait), and setting an event nobody waits on does no harm.
    event = trio.Event()
    outcome: list[tuple[Any, BaseException | None]] = []

    def deliver(result: Any, error: BaseException | None) -> None:
        outcome.append((result, error))
        event.set()

    async def wait() -> Any:
        await event.wait()
        result, error = outcome[0]
        if error is not None:
            raise error
        return result

    return wait(), deliver


class WorkerLoop:
    """How the blocking calls of answers run beside the event loop that drives them: each in a
    thread of its own (never in the loop's default executor nor in anyio's worker threads, which
    those of a loop left by a KeyboardInterrupt wait for work for ever while the interpreter's exit
    waits for them), holding a token of the loop's own limiter and none of the library's default
    one, which other thread work draws on (trio's ``getaddrinfo`` among it)."""

    __slots__ = ("_library", "limiter", "post")

    thread_name = "vemo_actor_openai worker thread"

    def __init__(self, library: str, limiter: Any, post: Callable[..., Any]) -> None:
        self._library = library
        self.limiter = limiter
        self.post = post

    def waiter(self) -> tuple[Awaitable[Any], Deliver]:
        """What the answer awaits, and what the thread posts the call's outcome to."""
        return _trio_waiter() if self._library == "trio" else _asyncio_waiter()

    def thread_context(self) -> contextvars.Context:
        """A copy of the answer's context in which, as in anyio's threads, no asynchronous
        library drives the code."""
        context = contextvars.copy_context()
        context.run(sniffio.current_async_library_cvar.set, None)
        return context


def worker_loop() -> WorkerLoop | None:
    """The worker threads of the event loop that drives the running task; None when no library
    with worker threads drives it (an answer stepped by hand), and the answer makes its call in
    place."""
    driving = _driving_loop()
    if driving is None:
        return None
    library, loop = driving
    limiter = _worker_limiters.get(loop)
    if limiter is None:
        limiter = _worker_limiters[loop] = anyio.CapacityLimiter(WORKER_THREADS_PER_LOOP)
    post = loop.call_soon_threadsafe if library == "asyncio" else loop.run_sync_soon
    return WorkerLoop(library, limiter, post)
