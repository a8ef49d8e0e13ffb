"""Where the Dalle answer's blocking request runs, and how it ends when the answer is cancelled.

Under an event loop (asyncio or trio) the request runs in a worker thread, never in the loop's
default executor, and at most a fixed number of them run for one loop; a cancelled answer raises
the cancellation at once and cuts the request's connection, and the request's thread closes the
client once the request ends, so nothing waits for the client's timeout, at whatever point of the
request the cut comes, and Ctrl-C ends a program at once. Stepped by hand, with no loop, the answer
makes the call itself.

The real ``openai`` client talks over HTTP to the local model service, or to loopback services on
bare sockets that take requests and never answer them, at each point of a request. A stand-in
client is used only where the test must hold a request at will. Each case runs the native answer
side by side with ``twin_answer``, the same steps written in Python.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import contextvars
import dataclasses
import functools
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Awaitable, Callable, Iterator
from types import SimpleNamespace
from typing import Any

import anyio
import anyio.lowlevel
import anyio.to_thread
import openai
import pytest
import sniffio
import trio
import trio.lowlevel

from vemo_actor_openai import _answers, graphist, share_clients
from vemo_actor_openai.graphist import DalleMindset
from vemo_actor_openai.sharing import SharedClient
from vemo_actor_openai.testing import ImageReply, ModelService

PROFILE = "You are an illustrator."
PROMPT = "# Context\nA lighthouse at dusk 256x256\n# Instruction\nOne picture."
PICTURE = "https://pictures.example/lighthouse.png"
RUNNERS = ["asyncio", "trio"]
CANCELLED = {"asyncio": asyncio.CancelledError, "trio": trio.Cancelled}
# Far below the client's own timeout (600 s), far above what the machine needs.
PROMPTLY = 10.0
# How long a whole run may take before it counts as hung: forty answers' clients and threads take
# seconds under the sanitizers; a request left waiting would hold the run for minutes.
RUN_ENDS_WITHIN = 60.0


# -- the same answer written in Python ---------------------------------------------------------

# How many picture requests run at once for one event loop, and the name of their threads.
WORKER_THREADS_PER_LOOP = 40
WORKER_THREAD = "vemo_actor_openai worker thread"


def cut(streams: list[Any]) -> None:
    for stream in streams:
        sock = stream.get_extra_info("socket")
        if sock is not None:
            try:
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass


twin_recorded: contextvars.ContextVar[TwinConnections] = contextvars.ContextVar("twin recorded")


def twin_trace_request(request: Any) -> None:
    connections = twin_recorded.get(None)
    if connections is None:
        return
    if connections.is_cut:
        raise RuntimeError("the request was cut off: the operation that made it has ended")
    request.extensions["trace"] = connections.trace


class TwinConnections:
    def __init__(self) -> None:
        self.streams: list[Any] = []
        self.is_cut = False

    def record(self, client: Any, call: Callable[[], Any]) -> Callable[[], Any]:
        hooks = getattr(getattr(client, "_client", None), "event_hooks", None)
        if not isinstance(hooks, dict) or not isinstance(hooks.get("request"), list):
            return call
        if twin_trace_request not in hooks["request"]:
            hooks["request"].append(twin_trace_request)

        def traced_call() -> Any:
            context = contextvars.copy_context()
            context.run(twin_recorded.set, self)
            return context.run(call)

        return traced_call

    def trace(self, event: str, info: dict[str, Any]) -> None:
        opened = info.get("return_value")
        if event.endswith(".complete") and hasattr(opened, "get_extra_info"):
            self.streams.append(opened)
            if self.is_cut:
                cut([opened])

    def cut(self) -> None:
        self.is_cut = True
        cut(list(self.streams))


twin_limiters: anyio.lowlevel.RunVar[anyio.CapacityLimiter] = anyio.lowlevel.RunVar(
    "twin worker threads"
)


class TwinWorkerCall:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.stage = "waiting"
        self.when_done: Callable[[], Any] | None = None

    async def run(self, library: str, call: Callable[[], Any]) -> Any:
        self.limiter = twin_limiters.get(None)
        if self.limiter is None:
            self.limiter = anyio.CapacityLimiter(WORKER_THREADS_PER_LOOP)
            twin_limiters.set(self.limiter)
        await self.limiter.acquire_on_behalf_of(self)
        try:
            return await self.start_thread(library, call)
        except BaseException:
            with self.lock:
                dropped = self.stage == "waiting"
                if dropped:
                    self.stage = "dropped"
            if dropped:
                self.limiter.release_on_behalf_of(self)
            raise

    async def start_thread(self, library: str, call: Callable[[], Any]) -> Any:
        outcome: list[Any] = []
        if library == "trio":
            self.post = trio.lowlevel.current_trio_token().run_sync_soon
            event = trio.Event()

            def deliver(result: Any, error: BaseException | None) -> None:
                outcome[:] = [result, error]
                event.set()

            awaitable: Awaitable[Any] = event.wait()
        else:
            loop = asyncio.get_running_loop()
            self.post = loop.call_soon_threadsafe
            future = loop.create_future()
            awaitable = future

            def deliver(result: Any, error: BaseException | None) -> None:
                if not future.done():
                    if error is None:
                        future.set_result(result)
                    else:
                        future.set_exception(error)

        def thread() -> None:
            result, error = None, None
            try:
                result = self.call_in_thread(call)
            except BaseException as raised:
                error = raised
            if isinstance(error, StopIteration):
                replaced = RuntimeError("coroutine raised StopIteration")
                replaced.__cause__ = error
                error = replaced
            with contextlib.suppress(RuntimeError):
                self.post(deliver, result, error)

        context = contextvars.copy_context()
        context.run(sniffio.current_async_library_cvar.set, None)
        threading.Thread(target=context.run, args=(thread,), name=WORKER_THREAD).start()
        result = await awaitable
        if outcome:
            result, error = outcome
            if error is not None:
                raise error
        return result

    def call_in_thread(self, call: Callable[[], Any]) -> Any:
        with self.lock:
            if self.stage == "dropped":
                return None
            self.stage = "running"
        try:
            return call()
        finally:
            with self.lock:
                self.stage = "ended"
                action, self.when_done = self.when_done, None
            if action is not None:
                action()
            with contextlib.suppress(RuntimeError):
                self.post(self.limiter.release_on_behalf_of, self)

    def close_when_done(self, resource: Any) -> bool:
        close = getattr(resource, "close", None)
        with self.lock:
            if close is None or self.stage != "running":
                return False
            self.when_done = close
            return True


async def twin_answer(
    self: Any, profile: str, prompt: str, context: Any = None, **kwargs: Any
) -> tuple[str, dict[str, Any]]:
    client = graphist.OpenAI()
    connections = TwinConnections()
    worker = TwinWorkerCall()
    handed_over = False
    try:
        new_prompt = graphist.extract_requirements(prompt)
        size = self.extract_size(new_prompt)
        request_picture = connections.record(
            client,
            functools.partial(client.images.generate, prompt=new_prompt, size=size, **kwargs),
        )
        try:
            library = sniffio.current_async_library()
        except sniffio.AsyncLibraryNotFoundError:
            library = None
        if library in RUNNERS:
            image_result = await worker.run(library, request_picture)
        else:
            image_result = request_picture()
        link = f"![Image]({image_result.data[0].url})"
        return link, {"finished_reason": "stop", "cost": self.cost_map[size]}
    except BaseException:
        connections.cut()
        handed_over = worker.close_when_done(client)
        raise
    finally:
        if not handed_over and hasattr(client, "close"):
            client.close()


def native(profile: str, prompt: str, **options: Any) -> Awaitable[Any]:
    return DalleMindset().answer(profile, prompt, **options)


def twin(profile: str, prompt: str, **options: Any) -> Awaitable[Any]:
    return twin_answer(DalleMindset(), profile, prompt, **options)


ANSWERS = [pytest.param(native, id="native"), pytest.param(twin, id="twin")]
Answer = Callable[..., Awaitable[Any]]


# -- services that never answer ----------------------------------------------------------------


class CountingListener:
    """What the bare-socket services below share: counts of what they saw, which a test waits on,
    and a listening socket closed so that its blocked accept() wakes."""

    def __init__(self, listener: socket.socket) -> None:
        self._listener = listener
        self.base_url = f"http://127.0.0.1:{listener.getsockname()[1]}/v1"
        self._changed = threading.Condition()

    def _count(self, name: str) -> None:
        with self._changed:
            setattr(self, name, getattr(self, name) + 1)
            self._changed.notify_all()

    def wait_for(self, condition: Callable[[], bool]) -> bool:
        with self._changed:
            return self._changed.wait_for(condition, PROMPTLY)

    def close(self) -> None:
        # On Linux a listening socket closed under a blocked accept() would not wake it, and is
        # shut down first; Windows refuses to shut a listening socket down, and wakes the accept()
        # when the socket is closed.
        if sys.platform != "win32":
            self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()


class HoldingService(CountingListener):
    """A loopback service that takes every request and never answers it, as an image service that
    takes longer than anyone waits would. It counts the requests that arrive and the connections
    the clients close."""

    def __init__(self) -> None:
        super().__init__(socket.create_server(("127.0.0.1", 0)))
        self.requests = 0
        self.closed = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._hold, args=(connection,), daemon=True).start()

    def _hold(self, connection: socket.socket) -> None:
        with connection:
            received = connection.recv(65536)
            self._count("requests")
            try:
                while received:
                    received = connection.recv(65536)
            except ConnectionError:
                pass
        self._count("closed")


@pytest.fixture
def holding(model_service: ModelService, monkeypatch: pytest.MonkeyPatch) -> Iterator[Any]:
    """Points the clients at a service that never answers (the key and proxy settings come from
    the model service's fixture)."""
    service = HoldingService()
    monkeypatch.setenv("OPENAI_BASE_URL", service.base_url)
    yield service
    service.close()


async def until(condition: Callable[[], bool]) -> None:
    with anyio.fail_after(PROMPTLY):
        while not condition():
            await anyio.sleep(0.01)


def run(runner: str, main: Callable[[], Awaitable[Any]]) -> Any:
    """Runs `main` under `runner` in a thread of its own, so that a run that waits for a request
    the service never answers fails the test instead of holding it."""
    outcome: dict[str, Any] = {}

    def target() -> None:
        try:
            outcome["result"] = anyio.run(main, backend=runner)
        except BaseException as error:
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(RUN_ENDS_WITHIN)
    assert not thread.is_alive(), f"the {runner} run did not end"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


async def cancel_when(condition: Callable[[], bool], *answers: Awaitable[Any]) -> list[Any]:
    """Runs the answers, cancels them once `condition` holds, and gives what each one raised."""
    ended: list[Any] = []

    async def keep_ending(answer: Awaitable[Any]) -> None:
        try:
            ended.append(await answer)
        except BaseException as error:
            ended.append(error)
            raise

    async with anyio.create_task_group() as group:
        for answer in answers:
            group.start_soon(keep_ending, answer)
        await until(condition)
        group.cancel_scope.cancel()
    return ended


@pytest.fixture
def requests_ended(monkeypatch: pytest.MonkeyPatch) -> threading.Semaphore:
    """Released each time a blocking request of a real client made by an answer returns or fails,
    in whatever thread it ran."""
    ended = threading.Semaphore(0)

    def make() -> openai.OpenAI:
        client = openai.OpenAI()
        generate = client.images.generate

        def generate_and_note(**request: Any) -> Any:
            try:
                return generate(**request)
            finally:
                ended.release()

        client.images = SimpleNamespace(generate=generate_and_note)  # type: ignore[misc,assignment]
        return client

    monkeypatch.setattr(graphist, "OpenAI", make)
    return ended


# -- the real client ---------------------------------------------------------------------------


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_answer_under_each_runner(model_service: ModelService, runner: str, answer: Answer) -> None:
    model_service.script_images(ImageReply(url=PICTURE))

    result = run(runner, lambda: answer(PROFILE, PROMPT))

    assert result == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})
    assert len(model_service.image_requests) == 1


class RefusingExecutor(concurrent.futures.ThreadPoolExecutor):
    def submit(self, *args: Any, **kwargs: Any) -> Any:
        raise AssertionError("the loop's default executor was used")


@pytest.mark.parametrize("answer", ANSWERS)
def test_the_loops_default_executor_is_left_alone(
    model_service: ModelService, answer: Answer
) -> None:
    model_service.script_images(ImageReply(url=PICTURE))

    async def main() -> Any:
        asyncio.get_running_loop().set_default_executor(RefusingExecutor())
        return await answer(PROFILE, PROMPT)

    result = run("asyncio", main)

    assert result == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_cancelled_answer_cuts_its_request_off(
    holding: HoldingService, requests_ended: threading.Semaphore, runner: str, answer: Answer
) -> None:
    async def main() -> list[Any]:
        return await cancel_when(lambda: holding.requests == 1, answer(PROFILE, PROMPT))

    [error] = run(runner, main)

    assert isinstance(error, CANCELLED[runner])
    assert holding.wait_for(lambda: holding.closed == 1)
    # The blocking call ends in its thread, which a program's exit would otherwise wait for.
    assert requests_ended.acquire(timeout=PROMPTLY)
    assert holding.requests == 1


@pytest.mark.parametrize("answer", ANSWERS)
def test_asyncio_run_returns_after_a_cancelled_answer(
    holding: HoldingService, requests_ended: threading.Semaphore, answer: Answer
) -> None:
    async def main() -> None:
        task = asyncio.ensure_future(answer(PROFILE, PROMPT))
        await until(lambda: holding.requests == 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    # Run aside, so that a run that waits for the request fails the test instead of holding it.
    runner = threading.Thread(target=asyncio.run, args=(main(),), daemon=True)
    runner.start()
    runner.join(PROMPTLY)

    assert not runner.is_alive()
    assert holding.wait_for(lambda: holding.closed == 1)
    assert requests_ended.acquire(timeout=PROMPTLY)


@pytest.mark.parametrize("answer", ANSWERS)
def test_cancelled_answers_leave_later_answers_and_getaddrinfo_alone(
    model_service: ModelService,
    holding: HoldingService,
    monkeypatch: pytest.MonkeyPatch,
    answer: Answer,
) -> None:
    # More than the loop's default executor ever has threads (32).
    count = 33
    model_service.script_images(ImageReply(url=PICTURE))

    async def main() -> tuple[Any, Any]:
        answers = [answer(PROFILE, PROMPT) for _ in range(count)]
        ended = await cancel_when(lambda: holding.requests == count, *answers)
        assert all(isinstance(error, asyncio.CancelledError) for error in ended)
        monkeypatch.setenv("OPENAI_BASE_URL", model_service.base_url)
        loop = asyncio.get_running_loop()
        async with asyncio.timeout(PROMPTLY):
            address = await loop.getaddrinfo("localhost", 80)
            return address, await answer(PROFILE, PROMPT)

    address, result = run("asyncio", main)

    assert address
    assert result == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})
    assert holding.wait_for(lambda: holding.closed == count)


@pytest.mark.parametrize("answer", ANSWERS)
def test_answer_stepped_by_hand_requests_in_place(
    model_service: ModelService, answer: Answer
) -> None:
    model_service.script_images(ImageReply(url=PICTURE))
    coroutine = answer(PROFILE, PROMPT)

    with pytest.raises(StopIteration) as stop:
        coroutine.send(None)  # type: ignore[attr-defined]

    assert stop.value.value == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})
    assert len(model_service.image_requests) == 1


# -- a request held at will --------------------------------------------------------------------


class HeldImages:
    """A blocking client whose request waits until the test lets it answer, and which notes for
    each step whether it happens in the `caller`'s thread (the loop's, once a run starts)."""

    def __init__(self) -> None:
        self.events: list[tuple[str, bool]] = []
        self.started = threading.Event()
        self.finish = threading.Event()
        self.closed = threading.Event()
        self.images = SimpleNamespace(generate=self.generate)
        self.caller = threading.get_ident()

    def note(self, event: str) -> None:
        self.events.append((event, threading.get_ident() == self.caller))

    def generate(self, **request: Any) -> Any:
        self.note("request")
        self.started.set()
        assert self.finish.wait(PROMPTLY)
        self.note("answered")
        return SimpleNamespace(data=[SimpleNamespace(url=PICTURE)])

    def close(self) -> None:
        self.note("closed")
        self.closed.set()


@pytest.fixture
def held(monkeypatch: pytest.MonkeyPatch) -> HeldImages:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    client = HeldImages()
    monkeypatch.setattr(graphist, "OpenAI", lambda: client)
    return client


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_request_runs_beside_the_loop(held: HeldImages, runner: str, answer: Answer) -> None:
    async def main() -> Any:
        held.caller = threading.get_ident()
        async with anyio.create_task_group() as group:
            ticks = 0

            async def tick() -> None:
                nonlocal ticks
                while not held.started.is_set() or ticks < 5:
                    await anyio.sleep(0.01)
                    ticks += 1
                held.finish.set()

            group.start_soon(tick)
            return await answer(PROFILE, PROMPT)

    result = run(runner, main)

    assert result == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})
    # (event, in the loop's thread)
    assert held.events == [("request", False), ("answered", False), ("closed", True)]


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_cancellation_does_not_wait_for_the_request(
    held: HeldImages, runner: str, answer: Answer
) -> None:
    async def main() -> list[Any]:
        held.caller = threading.get_ident()
        return await cancel_when(held.started.is_set, answer(PROFILE, PROMPT))

    [error] = run(runner, main)

    assert isinstance(error, CANCELLED[runner])
    # The request's thread may be about to use the client's sockets: the client is closed there,
    # once the request ends, and by nothing else meanwhile.
    assert held.events == [("request", False)]
    held.finish.set()
    assert held.closed.wait(PROMPTLY)
    assert held.events == [("request", False), ("answered", False), ("closed", False)]


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_a_request_that_raises_stop_iteration_fails_the_answer(
    held: HeldImages, monkeypatch: pytest.MonkeyPatch, runner: str, answer: Answer
) -> None:
    stop = StopIteration("out of pictures")

    def generate(**request: Any) -> Any:
        raise stop

    monkeypatch.setattr(held.images, "generate", generate)

    with pytest.raises(RuntimeError, match="raised StopIteration") as failed:
        run(runner, lambda: answer(PROFILE, PROMPT))

    assert failed.value.__cause__ is stop


def in_context_of(library: str | None) -> contextvars.Context:
    context = contextvars.copy_context()
    context.run(sniffio.current_async_library_cvar.set, library)
    return context


@pytest.mark.parametrize(
    "library",
    [None, "curio"],
    ids=["no library", "a library without worker threads for anyio"],
)
@pytest.mark.parametrize("answer", ANSWERS)
def test_stepped_by_hand_the_call_is_made_in_place(
    held: HeldImages, library: str | None, answer: Answer
) -> None:
    held.finish.set()
    coroutine: Any = answer(PROFILE, PROMPT)

    with pytest.raises(StopIteration) as stop:
        in_context_of(library).run(coroutine.send, None)

    assert stop.value.value == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})
    assert held.events == [("request", True), ("answered", True), ("closed", True)]


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_a_client_without_close_is_left_open_and_nothing_is_reported(
    held: HeldImages, monkeypatch: pytest.MonkeyPatch, runner: str, answer: Answer
) -> None:
    without_close = SimpleNamespace(images=held.images)
    monkeypatch.setattr(graphist, "OpenAI", lambda: without_close)
    reported: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    async def main() -> list[Any]:
        held.caller = threading.get_ident()
        return await cancel_when(held.started.is_set, answer(PROFILE, PROMPT))

    [error] = run(runner, main)
    held.finish.set()

    assert isinstance(error, CANCELLED[runner])
    # The request's thread ends with nothing to close, and says nothing about it.
    assert watch_threads_end()
    assert held.events == [("request", False), ("answered", False)]
    assert reported == []


def watch_threads_end() -> bool:
    """Whether the worker threads of the answers end within the test's patience."""
    deadline = time.monotonic() + PROMPTLY
    for thread in threading.enumerate():
        if thread.name == WORKER_THREAD:
            thread.join(max(0.0, deadline - time.monotonic()))
            if thread.is_alive():
                return False
    return True


# -- every timing of a cut ---------------------------------------------------------------------


class RawService(CountingListener):
    """A loopback service on a bare socket whose connections wait as a slow image service's would.

    ``reading`` takes each request and never answers it; ``never reading`` takes each connection
    and reads nothing until the test says so, so a client sending a large request blocks; ``full``
    accepts nothing until the test opens its queue (`open_queued`): its listening queue is full, so
    a client's connection attempt waits. In every mode the service keeps its side of a connection
    open after the client's FIN, which it notes, as a service that never sees the FIN would."""

    def __init__(self, mode: str) -> None:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        super().__init__(listener)
        address = listener.getsockname()
        self.start_reading = threading.Event()
        self.accepted = 0
        self.requests = 0
        self.fins = 0
        self._held: list[socket.socket] = []
        self._fillers: list[socket.socket] = []
        if mode == "full":
            # Connections that take the queue's places; the next attempt waits for one to go.
            while True:
                filler = socket.socket()
                filler.settimeout(0.2)
                try:
                    filler.connect(address)
                except OSError:
                    filler.close()
                    break
                self._fillers.append(filler)
        else:
            self.open_queued()
        if mode != "never reading":
            self.start_reading.set()

    def open_queued(self) -> None:
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        fillers = {filler.getsockname() for filler in self._fillers}
        while True:
            try:
                connection, peer = self._listener.accept()
            except OSError:
                return
            self._held.append(connection)
            if peer not in fillers:
                self._count("accepted")
                threading.Thread(target=self._hold, args=(connection,), daemon=True).start()

    def _hold(self, connection: socket.socket) -> None:
        self.start_reading.wait()
        try:
            if connection.recv(65536):
                self._count("requests")
                while connection.recv(65536):
                    pass
        except OSError:
            return
        self._count("fins")

    def close(self) -> None:
        super().close()
        for connection in [*self._held, *self._fillers]:
            connection.close()


class WatchedClients:
    """Makes the answers' real clients, and notes each blocking request in whatever thread it
    runs: when it begins, and when it ends. A request may be made to wait at a gate first, as one
    whose thread has started and not yet connected; `connect_timeout` shortens the wait of a
    connection attempt that nothing answers. With `shared`, every answer gets one client, handed
    out as sharing hands out its clients (without `close`)."""

    def __init__(self) -> None:
        self.gate = threading.Event()
        self.gate.set()
        self._lock = threading.Lock()
        self.at_gate = 0
        self.began = 0
        self.began_at = 0.0
        self.ended = threading.Semaphore(0)
        self.connect_timeout: float | None = None
        self.shared = False
        self._shared: SharedClient | None = None

    def make(self) -> Any:
        if not self.shared:
            return self._make()
        if self._shared is None:
            self._shared = SharedClient(self._make())
        return self._shared

    def close(self) -> None:
        if self._shared is not None:
            self._shared.client.close()

    def _make(self) -> openai.OpenAI:
        timeout = None if self.connect_timeout is None else (600.0, self.connect_timeout)
        client = (
            openai.OpenAI()
            if timeout is None
            else openai.OpenAI(timeout=openai.Timeout(timeout[0], connect=timeout[1]))
        )
        generate = client.images.generate

        def watched(**request: Any) -> Any:
            try:
                with self._lock:
                    self.at_gate += 1
                assert self.gate.wait(PROMPTLY)
                self.began += 1
                self.began_at = time.monotonic()
                return generate(**request)
            finally:
                self.ended.release()

        client.images = SimpleNamespace(generate=watched)  # type: ignore[misc,assignment]
        return client

    def all_ended(self, count: int) -> bool:
        return all(self.ended.acquire(timeout=PROMPTLY) for _ in range(count))


@pytest.fixture
def watched(monkeypatch: pytest.MonkeyPatch) -> Iterator[WatchedClients]:
    clients = WatchedClients()
    monkeypatch.setattr(graphist, "OpenAI", clients.make)
    yield clients
    clients.close()


def some_time_after_it_began(clients: WatchedClients) -> bool:
    return clients.began == 1 and time.monotonic() - clients.began_at > 0.3


# A request large enough to fill the loopback buffers of both sides, so that sending it blocks.
LARGE_PROMPT = f"# Context\nA lighthouse at dusk 256x256 {'x' * (32 << 20)}\n# Instruction\nOne."


@dataclasses.dataclass(frozen=True)
class Timing:
    mode: str
    cancel_when: Callable[[RawService, WatchedClients], bool]
    # What happens once the answer is cancelled: a gate opens, a queue opens, reading starts.
    then: Callable[[RawService, WatchedClients], None] = lambda service, clients: None
    # Whether the request's connection reaches the service (and so must end with a FIN).
    connects: bool = True
    gated: bool = False
    connect_timeout: float | None = None
    prompt: str = PROMPT


# Windows refuses a connection that a full queue has no place for, instead of letting it wait.
WAITING_QUEUE = pytest.mark.skipif(
    sys.platform == "win32", reason="Windows refuses connections beyond a full queue"
)

TIMINGS = [
    pytest.param(
        Timing(
            "reading",
            cancel_when=lambda service, clients: clients.at_gate == 1,
            then=lambda service, clients: clients.gate.set(),
            connects=False,
            gated=True,
        ),
        id="before connecting",
    ),
    pytest.param(
        Timing(
            "full",
            cancel_when=lambda service, clients: some_time_after_it_began(clients),
            connects=False,
            connect_timeout=1.0,
        ),
        id="while connecting",
        marks=WAITING_QUEUE,
    ),
    pytest.param(
        Timing(
            "full",
            cancel_when=lambda service, clients: some_time_after_it_began(clients),
            then=lambda service, clients: service.open_queued(),
        ),
        id="a connection opened after the cut",
        marks=WAITING_QUEUE,
    ),
    pytest.param(
        Timing(
            "never reading",
            cancel_when=lambda service, clients: (
                service.accepted == 1 and some_time_after_it_began(clients)
            ),
            then=lambda service, clients: service.start_reading.set(),
            prompt=LARGE_PROMPT,
        ),
        id="while writing",
    ),
    pytest.param(
        Timing("reading", cancel_when=lambda service, clients: service.requests == 1),
        id="while reading",
    ),
]


SHARING = [pytest.param(False, id="own client"), pytest.param(True, id="shared client")]


@pytest.mark.parametrize("sharing", SHARING)
@pytest.mark.parametrize("timing", TIMINGS)
@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_a_cut_at_any_point_ends_the_request_thread(
    model_service: ModelService,
    monkeypatch: pytest.MonkeyPatch,
    watched: WatchedClients,
    timing: Timing,
    runner: str,
    answer: Answer,
    sharing: bool,
) -> None:
    watched.shared = sharing
    service = RawService(timing.mode)
    monkeypatch.setenv("OPENAI_BASE_URL", service.base_url)
    if timing.gated:
        watched.gate.clear()
    watched.connect_timeout = timing.connect_timeout
    try:

        async def main() -> list[Any]:
            return await cancel_when(
                lambda: timing.cancel_when(service, watched), answer(PROFILE, timing.prompt)
            )

        [error] = run(runner, main)
        timing.then(service, watched)

        assert isinstance(error, CANCELLED[runner])
        # The blocking request ends in its thread, which would otherwise wait for the client's
        # timeout (600 s), holding a thread and a connection.
        assert watched.all_ended(1)
        if timing.connects:
            assert service.wait_for(lambda: service.fins == 1)
        else:
            assert service.accepted == 0
        # The client's retry after the cut never reaches the service.
        assert service.requests <= 1
    finally:
        service.close()


# -- the loop's limit on worker threads --------------------------------------------------------


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_more_answers_than_worker_threads_all_finish_within_the_limit(
    model_service: ModelService, runner: str, answer: Answer
) -> None:
    count = WORKER_THREADS_PER_LOOP + 20
    running = 0
    most = 0
    lock = threading.Lock()

    def slow_picture(request: Any) -> ImageReply:
        nonlocal running, most
        with lock:
            running += 1
            most = max(most, running)
        time.sleep(0.05)
        with lock:
            running -= 1
        return ImageReply(url=PICTURE)

    model_service.default_image_reply = slow_picture

    async def main() -> list[Any]:
        results: list[Any] = []

        async def one() -> None:
            results.append(await answer(PROFILE, PROMPT))

        async with anyio.create_task_group() as group:
            for _ in range(count):
                group.start_soon(one)
        return results

    results = run(runner, main)

    assert results == [(f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})] * count
    assert 1 < most <= WORKER_THREADS_PER_LOOP


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_other_thread_work_runs_while_picture_requests_take_every_place(
    model_service: ModelService, watched: WatchedClients, runner: str, answer: Answer
) -> None:
    model_service.script_images(*[ImageReply(url=PICTURE)] * WORKER_THREADS_PER_LOOP)
    watched.gate.clear()

    async def main() -> tuple[Any, list[Any]]:
        results: list[Any] = []

        async def one() -> None:
            results.append(await answer(PROFILE, PROMPT))

        async with anyio.create_task_group() as group:
            for _ in range(WORKER_THREADS_PER_LOOP):
                group.start_soon(one)
            await until(lambda: watched.at_gate == WORKER_THREADS_PER_LOOP)
            # The library's own thread work has its own places.
            with anyio.fail_after(PROMPTLY):
                other = await anyio.to_thread.run_sync(lambda: "other work")
            watched.gate.set()
        return other, results

    other, results = run(runner, main)

    assert other == "other work"
    assert len(results) == WORKER_THREADS_PER_LOOP


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_a_cancelled_answers_thread_keeps_its_place_until_it_ends(
    model_service: ModelService, watched: WatchedClients, runner: str, answer: Answer
) -> None:
    model_service.script_images(ImageReply(url=PICTURE))
    watched.gate.clear()

    async def main() -> tuple[list[Any], int, Any]:
        # Every place taken by a request whose thread waits at the gate, then the answers cancelled.
        ended = await cancel_when(
            lambda: watched.at_gate == WORKER_THREADS_PER_LOOP,
            *[answer(PROFILE, PROMPT) for _ in range(WORKER_THREADS_PER_LOOP)],
        )
        async with anyio.create_task_group() as group:
            later: list[Any] = []

            async def one() -> None:
                later.append(await answer(PROFILE, PROMPT))

            group.start_soon(one)
            # The cancelled answers' threads still run: the later answer's request waits.
            await anyio.sleep(0.3)
            reached = watched.at_gate
            watched.gate.set()
        return ended, reached, later

    ended, reached, later = run(runner, main)

    assert all(isinstance(error, CANCELLED[runner]) for error in ended)
    assert reached == WORKER_THREADS_PER_LOOP
    assert later == [(f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})]
    assert watched.all_ended(WORKER_THREADS_PER_LOOP + 1)


# -- Ctrl-C ------------------------------------------------------------------------------------

# A program that logs as programs do and runs four picture answers at once, started in the way
# its first argument names, sharing clients when its second says so. It says when it starts them.
INTERRUPTED_PROGRAM = """
import asyncio, logging, signal, sys
import trio
import vemo_actor_openai
from vemo_actor_openai.graphist import DalleMindset

logging.basicConfig(level=logging.INFO)
if sys.argv[2] == "shared clients":
    vemo_actor_openai.share_clients()
PROMPT = "# Context\\nA lighthouse at dusk 256x256\\n# Instruction\\nOne picture."

async def with_asyncio():
    if sys.argv[1] == "asyncio.run, interrupted inside the loop":
        signal.signal(signal.SIGINT, signal.default_int_handler)
    print("starting", flush=True)
    await asyncio.gather(*(DalleMindset().answer("", PROMPT) for _ in range(4)))

# Trio raises the interrupt where it lands in unprotected code; landing between making the
# nursery's exit and awaiting it, it breaks trio itself (TrioInternalError). Protected, the main
# task gets it at its next checkpoint, as trio recommends for code that must stay consistent.
@trio.lowlevel.enable_ki_protection
async def with_trio():
    print("starting", flush=True)
    async with trio.open_nursery() as nursery:
        for _ in range(4):
            nursery.start_soon(DalleMindset().answer, "", PROMPT)

if sys.argv[1] == "trio.run":
    trio.run(with_trio)
elif sys.argv[1] == "a loop run by hand":
    asyncio.new_event_loop().run_until_complete(with_asyncio())
else:
    asyncio.run(with_asyncio())
"""


@pytest.mark.skipif(sys.platform == "win32", reason="Windows has no SIGINT to send to a program")
@pytest.mark.parametrize("clients", ["own clients", "shared clients"])
@pytest.mark.parametrize("when", ["as the answers start", "while the requests wait"])
@pytest.mark.parametrize(
    "run_by",
    ["asyncio.run", "asyncio.run, interrupted inside the loop", "a loop run by hand", "trio.run"],
)
def test_ctrl_c_ends_a_program_running_picture_answers(
    model_service: ModelService,
    monkeypatch: pytest.MonkeyPatch,
    run_by: str,
    when: str,
    clients: str,
) -> None:
    service = RawService("reading")
    monkeypatch.setenv("OPENAI_BASE_URL", service.base_url)
    program = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_PROGRAM, run_by, clients],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert program.stdout is not None
        assert program.stdout.readline() == "starting\n"
        if when == "while the requests wait":
            assert service.wait_for(lambda: service.requests == 4)
        program.send_signal(signal.SIGINT)

        _, errors = program.communicate(timeout=PROMPTLY)

        # The program ends by the interrupt (trio's within an exception group), instead of waiting
        # for its requests' threads, and its exit does not crash under threads still ending.
        assert program.returncode in (-signal.SIGINT, 1), errors
        assert "KeyboardInterrupt" in errors, errors
        assert "Fatal Python error" not in errors
    finally:
        program.kill()
        program.communicate()
        service.close()


# -- shared clients ----------------------------------------------------------------------------


@pytest.fixture
def sharing() -> Iterator[None]:
    share_clients()
    yield
    share_clients(False)


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("answer", ANSWERS)
def test_a_cancelled_answer_cuts_its_own_request_on_a_shared_client(
    model_service: ModelService,
    monkeypatch: pytest.MonkeyPatch,
    sharing: None,
    runner: str,
    answer: Answer,
) -> None:
    service = RawService("reading")
    monkeypatch.setenv("OPENAI_BASE_URL", service.base_url)
    try:

        async def kept() -> None:
            await answer(PROFILE, PROMPT)

        async def main() -> tuple[Any, list[Any]]:
            async with anyio.create_task_group() as group:
                group.start_soon(kept)
                ended = await cancel_when(lambda: service.requests == 2, answer(PROFILE, PROMPT))
                # Only the cancelled answer's connection is cut; the other still waits.
                assert service.wait_for(lambda: service.fins == 1)
                fins_while_kept = service.fins
                group.cancel_scope.cancel()
            return fins_while_kept, ended

        fins_while_kept, [error] = run(runner, main)

        assert isinstance(error, CANCELLED[runner])
        assert fins_while_kept == 1
        assert service.wait_for(lambda: service.fins == 2)
        assert watch_threads_end()
        # Cut for its answers alone: the shared client still serves the next one.
        monkeypatch.setenv("OPENAI_BASE_URL", model_service.base_url)
        model_service.script_images(ImageReply(url=PICTURE))
        result = run(runner, lambda: answer(PROFILE, PROMPT))
        assert result == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})
    finally:
        service.close()


def test_sharing_turned_off_frees_the_requests_of_the_clients_it_closes(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch
) -> None:
    service = RawService("reading")
    monkeypatch.setenv("OPENAI_BASE_URL", service.base_url)
    share_clients()
    outcome: list[Any] = []

    def main() -> None:
        try:
            outcome.append(asyncio.run(native(PROFILE, PROMPT)))
        except BaseException as error:
            outcome.append(error)

    runner = threading.Thread(target=main, daemon=True)
    try:
        runner.start()
        assert service.wait_for(lambda: service.requests == 1)

        share_clients(False)

        runner.join(PROMPTLY)
        assert not runner.is_alive()
        assert service.wait_for(lambda: service.fins == 1)
        [error] = outcome
        assert isinstance(error, Exception)
        assert watch_threads_end()
    finally:
        share_clients(False)
        service.close()


# -- the places of the loop's worker threads ---------------------------------------------------


@pytest.fixture
def one_place(monkeypatch: pytest.MonkeyPatch) -> None:
    """Each loop lets one picture request run at a time."""
    monkeypatch.setattr(_answers, "WORKER_THREADS_PER_LOOP", 1)


def test_a_call_cancelled_before_it_runs_sends_nothing_and_gives_its_place_back(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch, one_place: None
) -> None:
    model_service.script_images(ImageReply(url=PICTURE))
    thread_context = _answers.WorkerLoop.thread_context
    cancelled: list[Any] = []
    seen_cancelled = threading.Event()

    def cancel_the_first(loop: _answers.WorkerLoop) -> contextvars.Context:
        # The answer holds its place, and its thread is about to start: cancelled here, the call
        # is dropped before it runs.
        if not cancelled:
            task = asyncio.current_task()
            assert task is not None
            task.cancel()
            cancelled.append(task)
        return thread_context(loop)

    class LateThread(threading.Thread):
        """A worker thread that takes its call only once the answer has seen its cancellation,
        as a thread slow to start would."""

        def run(self) -> None:
            if self.name == WORKER_THREAD:
                assert seen_cancelled.wait(PROMPTLY)
            super().run()

    monkeypatch.setattr(_answers.WorkerLoop, "thread_context", cancel_the_first)
    monkeypatch.setattr(threading, "Thread", LateThread)

    async def main() -> tuple[Any, Any]:
        first = asyncio.ensure_future(native(PROFILE, PROMPT))
        with pytest.raises(asyncio.CancelledError):
            await first
        seen_cancelled.set()
        # The only place is free again: the next answer runs.
        async with asyncio.timeout(PROMPTLY):
            return await native(PROFILE, PROMPT), first

    result, first = run("asyncio", main)

    assert cancelled == [first]
    assert result == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})
    assert watch_threads_end()
    # The dropped call never reached the service.
    assert len(model_service.image_requests) == 1


@pytest.mark.parametrize("runner", RUNNERS)
def test_the_next_call_starts_after_a_cancelled_ones_client_is_closed(
    monkeypatch: pytest.MonkeyPatch, one_place: None, runner: str
) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    events: list[str] = []
    first, second = HeldImages(), HeldImages()
    for name, client in (("first", first), ("second", second)):
        client.note = functools.partial(lambda name, event: events.append(f"{name} {event}"), name)  # type: ignore[method-assign]
    clients = iter([first, second])
    monkeypatch.setattr(graphist, "OpenAI", lambda: next(clients))
    second.finish.set()
    close = first.close

    def slow_close() -> None:
        # A request of the next call that started meanwhile would end the wait.
        second.started.wait(0.5)
        close()

    first.close = slow_close  # type: ignore[method-assign]

    async def main() -> Any:
        [error] = await cancel_when(first.started.is_set, native(PROFILE, PROMPT))
        assert isinstance(error, CANCELLED[runner])
        async with anyio.create_task_group() as group:
            results: list[Any] = []

            async def later() -> None:
                results.append(await native(PROFILE, PROMPT))

            group.start_soon(later)
            # The cancelled call still holds the only place.
            await anyio.sleep(0.1)
            first.finish.set()
        return results

    results = run(runner, main)

    assert results == [(f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})]
    assert events == [
        "first request",
        "first answered",
        "first closed",
        "second request",
        "second answered",
        "second closed",
    ]
