"""The answer's coroutine and its `async def` twin, and what the coroutine tests drive them with.

The answer is driven through a stand-in for the OpenAI client whose reply stream a test scripts
step by step: a chunk can be ready, be waited for, or fail, and the stream records what reaches
it. Driven by hand, the native coroutine is compared with `python_answer`, the same awaits written
as an `async def`; under asyncio it is run as applications run it. The `fake` fixture that puts
the stand-in in place is in conftest.py.
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import sys
import sysconfig
import warnings
from collections import deque
from collections.abc import Awaitable, Callable, Coroutine, Generator
from dataclasses import dataclass, field
from functools import partial
from types import SimpleNamespace
from typing import Any

import anyio
import openai
import sniffio

from vemo_actor_openai import _answers
from vemo_actor_openai import actor as native

# --- the stand-in client --------------------------------------------------------------------------


PROFILE = "You are terse."
PROMPT = "Hi"

Step = Callable[[], Awaitable[Any]]


def chunk(content: str | None, finish_reason: str | None = None) -> SimpleNamespace:
    delta = SimpleNamespace(content=content, role="assistant")
    return SimpleNamespace(choices=[SimpleNamespace(delta=delta, finish_reason=finish_reason)])


def text(content: str) -> Step:
    async def ready() -> SimpleNamespace:
        return chunk(content)

    return ready


def finish(reason: str = "stop") -> Step:
    async def ready() -> SimpleNamespace:
        return chunk(None, reason)

    return ready


class Stream:
    """A streamed reply: each `__anext__` runs the next step, so the test decides whether a chunk
    is ready, has to be waited for, or fails."""

    def __init__(self, steps: list[Step]) -> None:
        self._steps = deque(steps)

    def __aiter__(self) -> Stream:
        return self

    async def __anext__(self) -> Any:
        if not self._steps:
            raise StopAsyncIteration
        return await self._steps.popleft()()


class Completions:
    """The client's `chat.completions`: its `create` is bound to it, as in the real client."""

    def __init__(self, answer: Callable[..., Any], refers_to: Any) -> None:
        self.answer, self.refers_to = answer, refers_to

    def create(self, **request: Any) -> Any:
        return self.answer(**request)


class FakeOpenAI:
    """Stands in for `openai.AsyncOpenAI`: `chat.completions.create` answers a prompt with the
    stream scripted for it."""

    def __init__(self) -> None:
        self.replies: dict[str, Stream] = {}
        self.requests: list[dict[str, Any]] = []
        self.before_reply: Step | None = None
        self.client_refers_to: Any = None
        self.call_refers_to: Any = None
        # What `create` gives instead of a coroutine, made from the scripted stream.
        self.shape: Callable[[Stream], Any] | None = None

    def reply(self, prompt: str, steps: list[Step]) -> None:
        self.replies[prompt] = Stream(steps)

    def __call__(self) -> SimpleNamespace:
        completions = Completions(
            self.create if self.shape is None else self.shaped, refers_to=self.call_refers_to
        )
        return SimpleNamespace(
            chat=SimpleNamespace(completions=completions), refers_to=self.client_refers_to
        )

    async def create(self, **request: Any) -> Stream:
        self.requests.append(request)
        if self.before_reply is not None:
            await self.before_reply()
        return self.replies.pop(request["messages"][-1]["content"])

    def shaped(self, **request: Any) -> Any:
        assert self.shape is not None
        self.requests.append(request)
        return self.shape(self.replies.pop(request["messages"][-1]["content"]))


def cost(request_text: str, reply: str) -> float:
    return 0.0015 * len(request_text.split()) / 1000 + 0.002 * len(reply.split()) / 1000


def answer(prompt: str = PROMPT) -> Coroutine[Any, Any, Any]:
    return native.GptMindset("gpt-3.5-turbo").answer(PROFILE, prompt)


async def in_worker_thread(call: Callable[[], Any]) -> Any:
    """`call()` in a worker thread of the library that drives the task, left to run on if the
    task is cancelled; in place when neither asyncio nor trio drives it (a coroutine stepped by
    hand)."""
    try:
        library = sniffio.current_async_library()
    except sniffio.AsyncLibraryNotFoundError:
        return call()
    if library not in ("asyncio", "trio"):
        return call()
    return await anyio.to_thread.run_sync(call, abandon_on_cancel=True)


async def python_answer(prompt: str = PROMPT) -> tuple[str, dict[str, Any]]:
    """The awaits of GptMindset.answer, written in Python: a place at the event loop's gate, the
    client (made in a worker thread while the process has made none of the library's own class;
    a shared one on the loop's thread once its settings are made in a worker thread),
    the model's tokenizer (fetched in a worker thread for the model's first answer), the request
    and its stream."""
    place = _answers.admission()
    if place is not None:
        await place.enter()
    try:
        client_class = native.AsyncOpenAI
        if client_class is openai.AsyncOpenAI and _answers.client_aside():
            make = partial(_answers.library_client, client_class, openai.DefaultAsyncHttpxClient)
            client = await in_worker_thread(make)
        elif (http_client_class := _answers.shared_client_aside(client_class)) is not None:
            await in_worker_thread(partial(_answers.make_settings, http_client_class))
            client = client_class()
        else:
            client = client_class()
        model = "gpt-3.5-turbo"
        encoding_for_model = native.tiktoken.encoding_for_model
        if _answers.tokenizer_aside(model):
            fetch = partial(_answers.load_tokenizer, encoding_for_model, model)
            encoding = await in_worker_thread(fetch)
        else:
            encoding = encoding_for_model(model)
        messages = [{"role": "system", "content": PROFILE}, {"role": "user", "content": prompt}]
        stream = await client.chat.completions.create(model=model, messages=messages, stream=True)
        pieces, reason = [], ""
        async for item in stream:
            choice = item.choices[0]
            if choice.delta.content:
                pieces.append(choice.delta.content)
            else:
                reason = choice.finish_reason
        reply = "".join(pieces)
        spent_in = 0.0015 * len(encoding.encode(f"{PROFILE}\n{prompt}")) / 1000
        spent_out = 0.002 * len(encoding.encode(reply)) / 1000
        return reply, {"finished_reason": reason, "cost": spent_in + spent_out}
    finally:
        if place is not None:
            place.leave()


STARTS = {"native": answer, "python": python_answer}


# --- driving by hand ------------------------------------------------------------------------------


@dataclass
class Run:
    """One coroutine driven by hand, and what its stream saw."""

    log: list[str] = field(default_factory=list)
    coroutine: Any = None


class Pause:
    """A wait in the stream: yields `label` to whoever drives the coroutine and logs what it is
    resumed with."""

    def __init__(self, label: str, log: list[str]) -> None:
        self.label, self.log = label, log

    def __await__(self) -> Generator[str, Any, Any]:
        log = self.log
        log.append(f"{self.label}: waiting")
        try:
            received = yield self.label
        except BaseException as error:
            log.append(f"{self.label}: {type(error).__name__}")
            raise
        finally:
            log.append(f"{self.label}: done")
        log.append(f"{self.label}: got {received!r}")
        return received


def waits(label: str, log: list[str], content: str) -> Step:
    async def waiting() -> SimpleNamespace:
        await Pause(label, log)
        return chunk(content)

    return waiting


def recovers(label: str, log: list[str], content: str) -> Step:
    """Answers an error thrown into its wait with a chunk that names the error."""

    async def recovering() -> SimpleNamespace:
        try:
            await Pause(label, log)
        except ValueError as error:
            return chunk(f"{content}<{error}>")
        return chunk(content)

    return recovering


def ignores_exit(label: str, log: list[str]) -> Step:
    async def stubborn() -> SimpleNamespace:
        try:
            await Pause(label, log)
        except GeneratorExit:
            await Pause(f"{label} again", log)
        return chunk("late")

    return stubborn


def fails_on_exit(label: str, log: list[str]) -> Step:
    async def failing() -> SimpleNamespace:
        try:
            await Pause(label, log)
        except GeneratorExit:
            raise ConnectionResetError("reset while closing") from None
        return chunk("never")

    return failing


def reenters(run: Run) -> Step:
    """Calls the coroutine that is running it, as a confused callback would."""

    async def reentering() -> SimpleNamespace:
        coroutine = run.coroutine
        run.log.append(f"running: {coroutine.cr_running}, suspended: {coroutine.cr_suspended}")
        for call in (lambda: coroutine.send(None), lambda: coroutine.throw(KeyError)):
            try:
                call()
            except ValueError as error:
                run.log.append(f"{type(error).__name__}: {error}")
        return chunk("inside")

    return reentering


def outcome(call: Callable[[], Any]) -> tuple[Any, ...]:
    """What one protocol call did, in a form that compares across coroutine types: the value it
    gave, the answer it returned, or the exception it raised (with its cause's type, if it has
    one)."""
    try:
        with warnings.catch_warnings():
            # Newer Pythons deprecate the three-argument throw(); its meaning is unchanged.
            warnings.simplefilter("ignore", DeprecationWarning)
            value = call()
    except StopIteration as stop:
        # Read from its arguments: a subclass thrown in and raised as it is may hide `value`.
        value = stop.args[0] if stop.args else None
        if isinstance(value, tuple):
            reply, record = value
            return ("returned", reply, record["finished_reason"])
        return ("raised", type(stop), str(stop))
    except BaseException as error:
        cause = error.__cause__
        raised = ("raised", type(error), str(error))
        return raised if cause is None else (*raised, type(cause))
    return ("gave", value)


Script = Callable[[Run], list[Step]]
Action = Callable[[Any], Any]


def drive(start: Callable[[], Any], fake: FakeOpenAI, script: Script, actions: list[Action]):
    run = Run()
    fake.reply(PROMPT, script(run))
    run.coroutine = start()
    outcomes = [outcome(lambda act=act: act(run.coroutine)) for act in actions]
    # Streams left waiting are closed when collected: collect now, so the log is complete.
    gc.collect()
    return outcomes, run


def drive_both(fake: FakeOpenAI, script: Script, actions: list[Action]):
    """Drives the native coroutine and its Python twin alike; both must do the same."""
    native_run = drive(answer, fake, script, actions)
    python_run = drive(python_answer, fake, script, actions)
    assert native_run[0] == python_run[0]
    assert native_run[1].log == python_run[1].log
    return native_run


def send(value: Any = None) -> Action:
    return lambda coroutine: coroutine.send(value)


def throw(*args: Any) -> Action:
    return lambda coroutine: coroutine.throw(*args)


def close() -> Action:
    return lambda coroutine: coroutine.close()


def state() -> Action:
    return lambda coroutine: (coroutine.cr_running, coroutine.cr_suspended)


def awaiting() -> Action:
    """Names what a suspended coroutine waits on, or None."""

    def describe(coroutine: Any) -> str | None:
        awaited = coroutine.cr_await
        return None if awaited is None else awaited.cr_code.co_qualname

    return describe


def awaiting_type() -> Action:
    return lambda coroutine: type(coroutine.cr_await).__name__


REUSE = ("raised", RuntimeError, "cannot reuse already awaited coroutine")


# --- awaits written by hand -----------------------------------------------------------------------


class Awaits:
    """An awaitable whose `__await__` gives `make()`."""

    def __init__(self, make: Callable[[], Any]) -> None:
        self.make = make

    def __await__(self) -> Any:
        return self.make()


class OddStop(StopIteration):
    """A StopIteration whose `value` attribute fails when read through Python."""

    @property  # type: ignore[override]
    def value(self) -> Any:
        raise LookupError("value is not for reading")


class Delegate:
    """An await iterator written by hand: yields `label` once, then returns `result`; what its
    `throw` does is up to `on_throw`."""

    def __init__(
        self, label: str, result: Any, on_throw: Callable[[BaseException, Any], Any]
    ) -> None:
        self.label, self.result, self.on_throw = label, result, on_throw
        self.yielded = False

    def __iter__(self) -> Delegate:
        return self

    def __next__(self) -> Any:
        return self.send(None)

    def send(self, value: Any) -> Any:
        if not self.yielded:
            self.yielded = True
            return self.label
        raise StopIteration(self.result)

    def throw(self, error: BaseException) -> Any:
        return self.on_throw(error, self.result)


def connects_through(delegate: type[Delegate], on_throw: Callable[[BaseException, Any], Any]):
    """A client whose request is awaited through `delegate`, which answers with the stream."""
    return lambda stream: Awaits(lambda: delegate("connecting", stream, on_throw))


# --- a StopIteration thrown into a new coroutine ----------------------------------------------


DEBUG_BUILD = bool(sysconfig.get_config_var("Py_DEBUG"))


def stop_left_as_it_is(coroutine: Any, thrown_first: Any) -> StopIteration | None:
    """The StopIteration that throwing `thrown_first` (an exception or its class) into the
    `async def` `coroutine` lets out unchanged; None where it would be changed or not thrown in.

    From 3.12 on, a StopIteration thrown into an `async def` that has not started leaves it as it
    is, instead of the RuntimeError that a running one turns it into; a debug build of CPython
    asserts that no StopIteration leaves a coroutine, so there the twin of such a throw aborts
    the interpreter. The tests then compare the native side with what a release build's twin
    does, which the release runs check against the twin itself.
    """
    kind = thrown_first if isinstance(thrown_first, type) else type(thrown_first)
    if (
        sys.version_info < (3, 12)
        or not issubclass(kind, StopIteration)
        or inspect.getcoroutinestate(coroutine) != inspect.CORO_CREATED
    ):
        return None
    return thrown_first() if isinstance(thrown_first, type) else thrown_first


# --- under asyncio --------------------------------------------------------------------------------


class Gate:
    """A chunk that has not arrived yet: the stream waits on the loop until the test opens it."""

    def __init__(self, content: str) -> None:
        self.content = content
        self.reached = asyncio.Event()
        self.opened = asyncio.Event()
        self.interrupted: list[BaseException] = []
        self.left = False

    async def __call__(self) -> SimpleNamespace:
        self.reached.set()
        try:
            await self.opened.wait()
        except BaseException as error:
            self.interrupted.append(error)
            raise
        finally:
            self.left = True
        return chunk(self.content)
