"""The coroutine of GptMindset.answer must behave as a Python coroutine does.

The answer is driven through a stand-in for the OpenAI client whose reply stream the test scripts
step by step: a chunk can be ready, be waited for, or fail, and the stream records what reaches
it. Driven by hand, the native coroutine is compared with `python_answer`, the same awaits written
as an `async def`; under asyncio it is run as applications run it.
"""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import inspect
import os
import subprocess
import sys
import sysconfig
import threading
import traceback
import types
import warnings
import weakref
from collections import deque
from collections.abc import Awaitable, Callable, Coroutine, Generator
from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import Any

import pytest

from vemo_actor_openai import actor as native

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


@pytest.fixture
def fake(monkeypatch: pytest.MonkeyPatch, words_as_tokens: None) -> FakeOpenAI:
    client = FakeOpenAI()
    monkeypatch.setattr(native, "AsyncOpenAI", client)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    return client


def cost(request_text: str, reply: str) -> float:
    return 0.0015 * len(request_text.split()) / 1000 + 0.002 * len(reply.split()) / 1000


def answer(prompt: str = PROMPT) -> Coroutine[Any, Any, Any]:
    return native.GptMindset("gpt-3.5-turbo").answer(PROFILE, prompt)


# A stand-in's stream has no HTTP response whose content type the error could name.
NOT_STREAMED = (
    "the model service answered the streamed chat request without a single stream event "
    "(content type None)"
)


async def python_answer(prompt: str = PROMPT) -> tuple[str, dict[str, Any]]:
    """The awaits of GptMindset.answer, written in Python."""
    client = native.AsyncOpenAI()
    messages = [{"role": "system", "content": PROFILE}, {"role": "user", "content": prompt}]
    stream = await client.chat.completions.create(
        model="gpt-3.5-turbo", messages=messages, stream=True
    )
    pieces, reason, streamed = [], "", False
    async for item in stream:
        streamed = True
        choice = item.choices[0]
        if choice.delta.content:
            pieces.append(choice.delta.content)
        else:
            reason = choice.finish_reason
    if not streamed:
        raise ValueError(NOT_STREAMED)
    return "".join(pieces), {"finished_reason": reason}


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
    """What one protocol call did, in a form that compares across coroutine types."""
    try:
        with warnings.catch_warnings():
            # Newer Pythons deprecate the three-argument throw(); its meaning is unchanged.
            warnings.simplefilter("ignore", DeprecationWarning)
            value = call()
    except StopIteration as stop:
        reply, record = stop.value
        return ("returned", reply, record["finished_reason"])
    except BaseException as error:
        return ("raised", type(error), str(error))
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


class Awaits:
    """An awaitable whose `__await__` gives `make()`."""

    def __init__(self, make: Callable[[], Any]) -> None:
        self.make = make

    def __await__(self) -> Any:
        return self.make()


class AsyncIterable:
    """An async iterable whose `__aiter__` gives `make(self)`; its `__anext__` gives `next_item`."""

    def __init__(self, make: Callable[[Any], Any], next_item: Any = None) -> None:
        self.make, self.next_item = make, next_item

    def __aiter__(self) -> Any:
        return self.make(self)

    def __anext__(self) -> Any:
        return self.next_item


def generator_returning(value: Any) -> Generator[Any, Any, Any]:
    yield from ()
    return value


@types.coroutine
def legacy_coroutine(value: Any) -> Generator[Any, Any, Any]:
    yield from ()
    return value


async def resolved(value: Any) -> Any:
    return value


def refused_await(awaitable: Any) -> str:
    """How the running Python words its refusal to await `awaitable`."""

    async def awaiting() -> None:
        await awaitable

    with pytest.raises(TypeError) as refused:
        awaiting().send(None)
    return str(refused.value)


def test_ready_chunks_finish_without_giving_way(fake: FakeOpenAI) -> None:
    # No await in between really has to wait, so the first send runs the whole answer.
    outcomes, run = drive_both(
        fake, lambda run: [text("Hello"), text(" there"), finish()], [send(), state(), send()]
    )

    assert outcomes == [("returned", "Hello there", "stop"), ("gave", (False, False)), REUSE]
    assert run.log == []
    assert len(fake.requests) == 2


def test_result_of_a_by_hand_run(fake: FakeOpenAI) -> None:
    fake.reply(PROMPT, [text("Hello"), text(" there"), finish("length")])
    coroutine = answer()

    with pytest.raises(StopIteration) as done:
        coroutine.send(None)

    assert done.value.value == (
        "Hello there",
        {"finished_reason": "length", "cost": cost(f"{PROFILE}\n{PROMPT}", "Hello there")},
    )
    assert fake.requests == [
        {
            "model": "gpt-3.5-turbo",
            "messages": [
                {"role": "system", "content": PROFILE},
                {"role": "user", "content": PROMPT},
            ],
            "stream": True,
        }
    ]


@pytest.mark.parametrize(
    ("script", "actions", "expected", "log"),
    [
        pytest.param(
            lambda run: [text("A"), waits("b", run.log, "B"), finish()],
            [send(), state(), awaiting(), send("resumed"), state(), awaiting()],
            [
                ("gave", "b"),
                ("gave", (False, True)),
                ("gave", "Stream.__anext__"),
                ("returned", "AB", "stop"),
                ("gave", (False, False)),
                ("gave", None),
            ],
            ["b: waiting", "b: done", "b: got 'resumed'"],
            id="suspends-and-resumes-with-the-sent-value",
        ),
        pytest.param(
            lambda run: [text("A"), recovers("b", run.log, "B"), finish()],
            [send(), throw(ValueError("late")), send()],
            [("gave", "b"), ("returned", "AB<late>", "stop"), REUSE],
            ["b: waiting", "b: ValueError", "b: done"],
            id="throw-reaches-the-stream-first-which-answers-it",
        ),
        pytest.param(
            lambda run: [recovers("b", run.log, "B"), waits("c", run.log, "C"), finish()],
            [send(), throw(ValueError, "late"), state(), send()],
            [
                ("gave", "b"),
                ("gave", "c"),
                ("gave", (False, True)),
                ("returned", "B<late>C", "stop"),
            ],
            ["b: waiting", "b: ValueError", "b: done", "c: waiting", "c: done", "c: got None"],
            id="body-goes-on-to-the-next-wait-after-a-handled-throw",
        ),
        pytest.param(
            lambda run: [text("A"), waits("b", run.log, "B"), finish()],
            [send(), throw(ValueError("broken")), state(), send()],
            [("gave", "b"), ("raised", ValueError, "broken"), ("gave", (False, False)), REUSE],
            ["b: waiting", "b: ValueError", "b: done"],
            id="unhandled-throw-ends-the-coroutine",
        ),
        pytest.param(
            lambda run: [waits("b", run.log, "B")],
            [send(), throw(GeneratorExit), send()],
            [("gave", "b"), ("raised", GeneratorExit, ""), REUSE],
            ["b: waiting", "b: GeneratorExit", "b: done"],
            id="thrown-generator-exit-closes-the-stream",
        ),
        pytest.param(
            lambda run: [text("A"), waits("b", run.log, "B"), finish()],
            [send(), close(), state(), send(), close()],
            [("gave", "b"), ("gave", None), ("gave", (False, False)), REUSE, ("gave", None)],
            ["b: waiting", "b: GeneratorExit", "b: done"],
            id="close-while-suspended-closes-the-stream",
        ),
        pytest.param(
            lambda run: [ignores_exit("b", run.log)],
            [send(), close(), state(), close()],
            [
                ("gave", "b"),
                # The stream's refusal ends the body with the error, as `await` passes it on.
                ("raised", RuntimeError, "coroutine ignored GeneratorExit"),
                ("gave", (False, False)),
                ("gave", None),
            ],
            [
                "b: waiting",
                "b: GeneratorExit",
                "b: done",
                "b again: waiting",
                "b again: GeneratorExit",
                "b again: done",
            ],
            id="close-refused-by-the-stream",
        ),
        pytest.param(
            lambda run: [fails_on_exit("b", run.log)],
            [send(), close(), send()],
            [("gave", "b"), ("raised", ConnectionResetError, "reset while closing"), REUSE],
            ["b: waiting", "b: GeneratorExit", "b: done"],
            id="close-failing-in-the-stream",
        ),
        pytest.param(
            lambda run: [text("A"), reenters(run), finish()],
            [send(), state()],
            [("returned", "Ainside", "stop"), ("gave", (False, False))],
            [
                "running: True, suspended: False",
                "ValueError: coroutine already executing",
                "ValueError: coroutine already executing",
            ],
            id="reentry-is-refused",
        ),
    ],
)
def test_protocol_by_hand(
    fake: FakeOpenAI,
    script: Script,
    actions: list[Action],
    expected: list[tuple[Any, ...]],
    log: list[str],
) -> None:
    outcomes, run = drive_both(fake, script, actions)

    assert outcomes == expected
    assert run.log == log


@pytest.mark.parametrize(
    ("shape", "expected"),
    [
        pytest.param(resolved, ("returned", "A", "stop"), id="coroutine"),
        pytest.param(
            legacy_coroutine,
            ("returned", "A", "stop"),
            id="generator-based-coroutine",
        ),
        pytest.param(
            lambda stream: Awaits(lambda: generator_returning(stream)),
            ("returned", "A", "stop"),
            id="await-method-giving-a-generator",
        ),
        pytest.param(
            generator_returning,
            ("raised", TypeError, refused_await(generator_returning(None))),
            id="plain-generator",
        ),
        pytest.param(
            lambda stream: stream,
            ("raised", TypeError, refused_await(Stream([]))),
            id="the-stream-itself",
        ),
        pytest.param(
            lambda stream: Awaits(lambda: 5),
            ("raised", TypeError, refused_await(Awaits(lambda: 5))),
            id="await-method-giving-no-iterator",
        ),
        pytest.param(
            lambda stream: Awaits(lambda: legacy_coroutine(stream)),
            ("raised", TypeError, refused_await(Awaits(lambda: legacy_coroutine(None)))),
            id="await-method-giving-a-coroutine",
        ),
        pytest.param(
            lambda stream: resolved([chunk("A")]),
            ("raised", TypeError, "'async for' requires an object with __aiter__ method, got list"),
            id="reply-without-aiter",
        ),
        pytest.param(
            lambda stream: resolved(AsyncIterable(lambda iterable: object())),
            (
                "raised",
                TypeError,
                "'async for' received an object from __aiter__ that does not implement "
                "__anext__: object",
            ),
            id="aiter-giving-no-iterator",
        ),
        pytest.param(
            lambda stream: resolved(AsyncIterable(lambda iterable: iterable, next_item=5)),
            ("raised", TypeError, "'async for' received an invalid object from __anext__: int"),
            id="anext-giving-no-awaitable",
        ),
    ],
)
def test_awaiting_what_the_client_gives(
    fake: FakeOpenAI, shape: Callable[[Stream], Any], expected: tuple[Any, ...]
) -> None:
    fake.shape = shape

    outcomes, _ = drive_both(fake, lambda run: [text("A"), finish()], [send()])

    assert outcomes == [expected]


def test_cr_await_shows_the_client_call_while_it_waits(fake: FakeOpenAI) -> None:
    def script(run: Run) -> list[Step]:
        async def slow_connect() -> None:
            await Pause("connecting", run.log)

        fake.before_reply = slow_connect
        return [text("A"), finish()]

    outcomes, run = drive_both(fake, script, [send(), awaiting(), send()])

    assert outcomes == [
        ("gave", "connecting"),
        ("gave", "FakeOpenAI.create"),
        ("returned", "A", "stop"),
    ]
    assert run.log == ["connecting: waiting", "connecting: done", "connecting: got None"]


@pytest.mark.parametrize(
    ("actions", "expected"),
    [
        pytest.param(
            [close(), send(), close()], [("gave", None), REUSE, ("gave", None)], id="close"
        ),
        pytest.param(
            [throw(ValueError("early")), state(), send()],
            [("raised", ValueError, "early"), ("gave", (False, False)), REUSE],
            id="throw-instance",
        ),
        pytest.param(
            [throw(ValueError, "early"), send()],
            [("raised", ValueError, "early"), REUSE],
            id="throw-type-and-value",
        ),
        pytest.param(
            [throw(ValueError, ValueError("made")), send()],
            [("raised", ValueError, "made"), REUSE],
            id="throw-type-and-instance",
        ),
        pytest.param([throw(KeyError), send()], [("raised", KeyError, ""), REUSE], id="throw-type"),
        pytest.param(
            [close(), throw(ValueError("late"))], [("gave", None), REUSE], id="throw-after-close"
        ),
        pytest.param(
            [send(1), send()],
            [
                ("raised", TypeError, "can't send non-None value to a just-started coroutine"),
                ("returned", "A", "stop"),
            ],
            id="send-value-first",
        ),
        pytest.param(
            [throw(1), send()],
            [
                (
                    "raised",
                    TypeError,
                    "exceptions must be classes or instances deriving from BaseException, not int",
                ),
                ("returned", "A", "stop"),
            ],
            id="throw-not-an-exception",
        ),
        pytest.param(
            [throw(ValueError("a"), "b"), send()],
            [
                ("raised", TypeError, "instance exception may not have a separate value"),
                ("returned", "A", "stop"),
            ],
            id="throw-instance-with-value",
        ),
        pytest.param(
            [throw(ValueError, "a", "not a traceback"), send()],
            [
                ("raised", TypeError, "throw() third argument must be a traceback object"),
                ("returned", "A", "stop"),
            ],
            id="throw-bad-traceback",
        ),
    ],
)
def test_protocol_before_the_start(
    fake: FakeOpenAI, actions: list[Action], expected: list[tuple[Any, ...]]
) -> None:
    outcomes, run = drive_both(fake, lambda run: [text("A"), finish()], actions)

    assert outcomes == expected
    started = any(result[0] == "returned" for result in outcomes)
    # A coroutine that never started never made a client nor sent a request.
    assert run.log == []
    assert (PROMPT in fake.replies) is not started
    fake.replies.clear()


def test_throw_keeps_the_given_exception_and_traceback(fake: FakeOpenAI) -> None:
    def raise_here() -> BaseException:
        try:
            raise ValueError("with a past")
        except ValueError as error:
            return error

    error = raise_here()
    run = Run()
    fake.reply(PROMPT, [waits("b", run.log, "B")])
    coroutine = answer()
    coroutine.send(None)

    with pytest.raises(ValueError) as raised:
        coroutine.throw(error)

    assert raised.value is error
    assert "raise_here" in [frame.name for frame in traceback.extract_tb(error.__traceback__)]


@pytest.mark.parametrize("start", sorted(STARTS))
def test_close_before_the_start_does_not_warn(fake: FakeOpenAI, start: str) -> None:
    fake.reply(PROMPT, [finish()])
    coroutine = STARTS[start]()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coroutine.close()
        del coroutine
        gc.collect()

    assert caught == []
    fake.replies.clear()


def test_never_awaited_coroutine_warns(fake: FakeOpenAI) -> None:
    coroutine = answer()

    with pytest.warns(RuntimeWarning, match=r"^coroutine 'GptMindset\.answer' was never awaited$"):
        del coroutine
        gc.collect()


@pytest.mark.parametrize("start", sorted(STARTS))
def test_dropping_a_suspended_coroutine_closes_its_stream(fake: FakeOpenAI, start: str) -> None:
    run = Run()
    fake.reply(PROMPT, [text("A"), waits("b", run.log, "B"), finish()])
    coroutine = STARTS[start]()
    assert coroutine.send(None) == "b"

    del coroutine
    gc.collect()

    assert run.log == ["b: waiting", "b: GeneratorExit", "b: done"]


@pytest.mark.parametrize("through", ["client", "call"])
@pytest.mark.parametrize("start", sorted(STARTS))
def test_a_suspended_coroutine_in_a_reference_cycle_is_collected(
    fake: FakeOpenAI, start: str, through: str
) -> None:
    # The cycle runs through a local of the body, the client or the method it calls:
    # coroutine -> client (or its `chat.completions`) -> run -> coroutine. Nothing else refers to
    # it once `run` is dropped.
    run = Run()
    log = run.log
    fake.reply(PROMPT, [waits("b", log, "B")])
    run.coroutine = STARTS[start]()
    setattr(fake, f"{through}_refers_to", run)
    assert run.coroutine.send(None) == "b"
    setattr(fake, f"{through}_refers_to", None)

    del run
    gc.collect()

    assert log == ["b: waiting", "b: GeneratorExit", "b: done"]


# The answer sits in a cycle through its `**kwargs`, is resurrected once (so the collector will not
# finalise it again), started, then collected while a `__del__` that its body's locals run sends
# into it through a weak reference made during that collection. The sender is the client, or the
# tokenizer's encoding, a local the body does not show to the collector.
SENT_TO_WHILE_COLLECTED = """
import gc, os, types, weakref, warnings
os.environ["OPENAI_API_KEY"] = "x"
from vemo_actor_openai.offline import tokenizer_settings
os.environ.update(tokenizer_settings())
from vemo_actor_openai import actor
warnings.simplefilter("ignore")
holder = {{}}
class Parked:
    def __await__(self):
        yield "parked"
class Sender:
    def __del__(self):
        c = holder["ref"]() if "ref" in holder else None
        if c is not None:
            c.send(None)
class Client({client_base}):
    def __init__(self):
        create = lambda **kw: Parked()
        self.chat = types.SimpleNamespace(completions=types.SimpleNamespace(create=create))
actor.AsyncOpenAI = Client
class Encoding({encoding_base}):
    encode = str.split
actor.tiktoken = types.SimpleNamespace(encoding_for_model=lambda model: Encoding())
class Resurrect:
    def __del__(self): holder["res"] = self.c
class HandOut:
    def __del__(self): holder["ref"] = weakref.ref(self.c)
gc.disable()
# The same with objects of Python's own: whether this CPython leaves a weak reference made while
# it finalises a cycle alive while it breaks the cycle (3.14 clears it first).
class Peer: pass
class Looks:
    def __del__(self): holder["reachable"] = holder["peer"]() is not None
class HandOutPeer:
    def __del__(self):
        holder["peer"] = weakref.ref(self.peer)
        self.peer.looks = Looks()
p = Peer(); p.me = p
h = HandOutPeer(); h.peer = p; h.me = h
del p, h
gc.collect()
print("reachable:", holder.pop("reachable"))
D = {{}}
c = actor.GptMindset("gpt-3.5-turbo").answer("p", "q", None, extra=D)
D["c"] = c
r = Resurrect(); r.c = c; r.me = r
del c, r, D
gc.collect()
c = holder.pop("res")
c.send(None)
h = HandOut(); h.c = c; h.me = h
del c, h
gc.collect()
print("no crash")
"""


@pytest.mark.parametrize(
    ("sender", "refused"),
    [
        # The collector sees the client and finalises it before it breaks the cycle, while the
        # weak reference is not made yet: nothing is sent.
        pytest.param("client", False, id="client"),
        pytest.param("encoding", True, id="encoding"),
    ],
)
def test_a_coroutine_sent_to_while_the_collector_drops_its_body_is_finished(
    sender: str, refused: bool
) -> None:
    # The coroutine is marked finished before its body is destroyed, so a send made from a
    # destructor its locals run is refused as for any finished coroutine. Where CPython clears the
    # weak reference before it breaks the cycle, nothing reaches the coroutine to send.
    script = SENT_TO_WHILE_COLLECTED.format(
        client_base="Sender" if sender == "client" else "object",
        encoding_base="Sender" if sender == "encoding" else "object",
    )

    finished = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )

    reachable, crashed = finished.stdout.splitlines()
    assert (finished.returncode, crashed) == (0, "no crash")
    sent = refused and reachable == "reachable: True"
    assert ("RuntimeError: cannot reuse already awaited coroutine" in finished.stderr) == sent


@pytest.mark.parametrize("start", sorted(STARTS))
def test_a_second_thread_sending_into_a_running_coroutine_is_refused(
    fake: FakeOpenAI, start: str
) -> None:
    entered, release = threading.Event(), threading.Event()

    def blocks(error: BaseException, result: Any) -> Any:
        raise AssertionError("not thrown into")

    class Blocking(Delegate):
        def send(self, value: Any) -> Any:
            if self.yielded:
                entered.set()
                release.wait(timeout=30)
            return super().send(value)

    fake.shape = connects_through(Blocking, blocks)
    fake.reply(PROMPT, [text("A"), finish()])
    coroutine = STARTS[start]()
    assert coroutine.send(None) == "connecting"
    outcomes: list[Any] = []
    first = threading.Thread(target=lambda: outcomes.append(outcome(lambda: coroutine.send(None))))

    first.start()
    assert entered.wait(timeout=30)
    second = outcome(lambda: coroutine.send(None))
    release.set()
    first.join(timeout=30)

    assert second == ("raised", ValueError, "coroutine already executing")
    assert outcomes == [("returned", "A", "stop")]


def test_a_coroutine_kept_by_its_own_mindset_is_collected_and_warns(fake: FakeOpenAI) -> None:
    # The cycle runs through an argument: coroutine -> mindset (self) -> coroutine.
    mindset = native.GptMindset("gpt-3.5-turbo")
    mindset.pending = mindset.answer(PROFILE, PROMPT)
    alive = weakref.ref(mindset)

    with pytest.warns(RuntimeWarning, match=r"^coroutine 'GptMindset\.answer' was never awaited$"):
        del mindset
        gc.collect()

    assert alive() is None


def test_a_suspended_coroutine_in_a_cycle_through_its_arguments_is_collected(
    fake: FakeOpenAI,
) -> None:
    # coroutine -> context (an argument) -> coroutine: the collector sees the arguments. The
    # dialog entry keeps the coroutine under a key that request building ignores.
    run = Run()
    fake.reply(PROMPT, [waits("b", run.log, "B")])
    context: list[dict[str, Any]] = [{"user": "U", "assistant": "A"}]
    coroutine = native.GptMindset("gpt-3.5-turbo").answer(PROFILE, PROMPT, context)
    context[0]["pending"] = coroutine
    assert coroutine.send(None) == "b"

    del coroutine, context
    gc.collect()

    assert run.log == ["b: waiting", "b: GeneratorExit", "b: done"]


def test_a_close_failing_at_collection_is_reported_as_python_reports_it(
    fake: FakeOpenAI, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Which object the report names, and with what words, is up to the running Python's version.
    def reported(start: str) -> tuple[list[tuple[Any, ...]], list[str]]:
        reports: list[tuple[Any, ...]] = []
        log: list[str] = []
        fake.reply(PROMPT, [fails_on_exit("b", log)])
        coroutine = STARTS[start]()
        assert coroutine.send(None) == "b"
        described = repr(coroutine)
        monkeypatch.setattr(
            sys,
            "unraisablehook",
            lambda report: reports.append(
                (
                    report.exc_type,
                    str(report.exc_value),
                    "the coroutine" if hasattr(report.object, "cr_code") else report.object,
                    (report.err_msg or "").replace(described, "<the coroutine>"),
                )
            ),
        )

        del coroutine
        gc.collect()
        return reports, log

    native_reports, native_log = reported("native")

    assert (native_reports, native_log) == reported("python")
    assert [report[:2] for report in native_reports] == [
        (ConnectionResetError, "reset while closing")
    ]
    assert native_log == ["b: waiting", "b: GeneratorExit", "b: done"]


@pytest.mark.parametrize(
    ("action", "expected"),
    [
        (throw(ValueError("thrown")), ("raised", ValueError, "thrown")),
        (close(), ("gave", None)),
        (
            send(),
            (
                "raised",
                TypeError,
                "'async for' requires an object with __aiter__ method, got NoneType",
            ),
        ),
    ],
    ids=["throw", "close", "send"],
)
def test_waiting_on_an_iterator_without_throw_or_close(
    fake: FakeOpenAI, action: Action, expected: tuple[Any, ...]
) -> None:
    # Such an iterator cannot take the exception, so it is raised where the body waits.
    fake.shape = lambda stream: Awaits(lambda: iter(["tick"]))

    outcomes, _ = drive_both(
        fake, lambda run: [finish()], [send(), awaiting_type(), action, send()]
    )

    assert outcomes == [("gave", "tick"), ("gave", "list_iterator"), expected, REUSE]


class Refusing(native.GptMindset):
    """A mindset whose request building fails with the error the test chooses."""

    error: BaseException = ValueError("unset")

    @classmethod
    def _build_request(cls, **parts: Any) -> Any:
        raise cls.error


@pytest.mark.parametrize(
    "error",
    [
        StopIteration("built"),
        StopAsyncIteration("built"),
        ValueError("built"),
        GeneratorExit(),
    ],
    ids=lambda error: type(error).__name__,
)
def test_errors_escaping_the_body_as_in_python(
    fake: FakeOpenAI, monkeypatch: pytest.MonkeyPatch, error: BaseException
) -> None:
    async def python_body() -> None:
        Refusing._build_request()

    monkeypatch.setattr(Refusing, "error", error)
    caught = []
    for coroutine in (python_body(), Refusing("gpt-3.5-turbo").answer(PROFILE, PROMPT)):
        with pytest.raises(BaseException) as raised:
            coroutine.send(None)
        caught.append(raised.value)

    expected, got = caught
    assert (type(got), str(got)) == (type(expected), str(expected))
    assert (got is error) == (expected is error)
    assert (got.__cause__ is error) == (expected.__cause__ is error)


# --- awaits and throw arguments that misbehave ----------------------------------------------------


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


def stops_oddly(error: BaseException, result: Any) -> Any:
    raise OddStop(result)


def raises_from_throw(error: BaseException, result: Any) -> Any:
    raise KeyError("no answer from the delegate")


class ThrowUnreadable(Delegate):
    @property
    def throw(self) -> Any:  # type: ignore[override]
        raise LookupError("throw cannot be read")


def connects_through(delegate: type[Delegate], on_throw: Callable[[BaseException, Any], Any]):
    """A client whose request is awaited through `delegate`, which answers with the stream."""
    return lambda stream: Awaits(lambda: delegate("connecting", stream, on_throw))


@pytest.mark.parametrize(
    ("shape", "actions", "expected"),
    [
        pytest.param(
            connects_through(Delegate, stops_oddly),
            [send(), throw(ValueError("late")), state(), close()],
            # The stop's value is the stream, whatever its Python attribute says.
            [
                ("gave", "connecting"),
                ("returned", "A", "stop"),
                ("gave", (False, False)),
                ("gave", None),
            ],
            id="throw-ends-the-delegate-with-a-stop-iteration-subclass",
        ),
        pytest.param(
            connects_through(Delegate, raises_from_throw),
            [send(), throw(ValueError("late")), state(), send()],
            [
                ("gave", "connecting"),
                ("raised", KeyError, "'no answer from the delegate'"),
                ("gave", (False, False)),
                REUSE,
            ],
            id="throw-fails-in-the-delegate",
        ),
        pytest.param(
            connects_through(ThrowUnreadable, stops_oddly),
            [send(), throw(ValueError("late")), state(), awaiting_type(), send()],
            [
                ("gave", "connecting"),
                # Nothing was thrown anywhere: the coroutine waits where it waited.
                ("raised", LookupError, "throw cannot be read"),
                ("gave", (False, True)),
                ("gave", "ThrowUnreadable"),
                ("returned", "A", "stop"),
            ],
            id="throw-of-the-delegate-cannot-be-read",
        ),
    ],
)
def test_a_delegate_that_misbehaves_leaves_the_coroutine_usable(
    fake: FakeOpenAI, shape: Callable[[Stream], Any], actions: list[Action], expected: list[Any]
) -> None:
    fake.shape = shape

    outcomes, _ = drive_both(fake, lambda run: [text("A"), finish()], actions)

    assert outcomes == expected


class TakesThrowAsGiven(Delegate):
    """A delegate whose `throw` fails with the arguments it was given, so the error shows them."""

    def throw(self, *args: Any) -> Any:  # type: ignore[override]
        raise LookupError(repr(args))


RAISED_AT_THE_CALL = "exceptions must be classes or instances deriving from BaseException, not int"


@pytest.mark.parametrize(
    ("args", "given"),
    [
        pytest.param((42,), "(42,)", id="not-an-exception"),
        pytest.param(
            (ValueError, ValueError("y"), "tb"),
            "(<class 'ValueError'>, ValueError('y'), 'tb')",
            id="traceback-that-is-not-one",
        ),
        pytest.param((ValueError,), "(<class 'ValueError'>,)", id="class"),
        pytest.param((ValueError, "x"), "(<class 'ValueError'>, 'x')", id="class-and-value"),
        pytest.param((ValueError("z"),), "(ValueError('z'),)", id="instance"),
        pytest.param(
            (ValueError("z"), None, None), "(ValueError('z'), None, None)", id="instance-and-nones"
        ),
    ],
)
def test_throw_reaches_the_delegate_with_the_arguments_as_given(
    fake: FakeOpenAI, args: tuple[Any, ...], given: str
) -> None:
    # The arguments are the delegate's to judge: its error is raised inside the body, whose
    # `finally` runs, and the coroutine ends.
    fake.shape = connects_through(TakesThrowAsGiven, stops_oddly)

    outcomes, _ = drive_both(
        fake, lambda run: [finish()], [send(), throw(*args), state(), awaiting_type(), send()]
    )

    assert outcomes == [
        ("gave", "connecting"),
        ("raised", LookupError, given),
        ("gave", (False, False)),
        ("gave", "NoneType"),
        REUSE,
    ]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param((42,), RAISED_AT_THE_CALL, id="not-an-exception"),
        pytest.param(
            (ValueError, ValueError("y"), "tb"),
            "throw() third argument must be a traceback object",
            id="traceback-that-is-not-one",
        ),
        pytest.param(
            (ValueError("z"), "x"),
            "instance exception may not have a separate value",
            id="instance-with-a-value",
        ),
    ],
)
def test_throw_with_arguments_naming_no_exception_leaves_the_coroutine_waiting(
    fake: FakeOpenAI, args: tuple[Any, ...], message: str
) -> None:
    # An iterator without `throw` leaves the exception to the coroutine, which checks the
    # arguments first: they fail the call and nothing reaches the body.
    fake.shape = lambda stream: Awaits(lambda: iter(["tick"]))

    outcomes, _ = drive_both(
        fake, lambda run: [finish()], [send(), throw(*args), state(), awaiting_type()]
    )

    assert outcomes == [
        ("gave", "tick"),
        ("raised", TypeError, message),
        ("gave", (False, True)),
        ("gave", "list_iterator"),
    ]


class CloseUnreadable(Delegate):
    @property
    def close(self) -> Any:
        raise LookupError("close cannot be read")


def unraisable_reports(monkeypatch: pytest.MonkeyPatch) -> list[tuple[Any, ...]]:
    reports: list[tuple[Any, ...]] = []
    monkeypatch.setattr(
        sys,
        "unraisablehook",
        lambda report: reports.append((report.exc_type, report.object, report.err_msg)),
    )
    return reports


def generator_close_report(monkeypatch: pytest.MonkeyPatch, delegate: Any) -> tuple[Any, ...]:
    """What this CPython reports when closing a generator of its own that waits on an iterator
    whose `close` cannot be read, told of `delegate` in place of that iterator."""

    class Unreadable:
        def __iter__(self) -> Any:
            return self

        def __next__(self) -> str:
            return "tick"

        @property
        def close(self) -> Any:
            raise LookupError("close cannot be read")

    def waits(iterator: Any) -> Any:
        yield from iterator

    iterator = Unreadable()
    reports = unraisable_reports(monkeypatch)
    generator = waits(iterator)
    next(generator)
    generator.close()
    [(exc_type, found, message)] = reports
    return (
        exc_type,
        delegate if found is iterator else found,
        message and message.replace(repr(iterator), repr(delegate)),
    )


@pytest.mark.parametrize("start", sorted(STARTS))
def test_a_close_that_cannot_be_read_is_reported_and_the_body_still_closes(
    fake: FakeOpenAI, monkeypatch: pytest.MonkeyPatch, start: str
) -> None:
    fake.shape = connects_through(CloseUnreadable, stops_oddly)
    fake.reply(PROMPT, [finish()])
    coroutine = STARTS[start]()
    assert coroutine.send(None) == "connecting"
    delegate = coroutine.cr_await
    reports = unraisable_reports(monkeypatch)

    assert coroutine.close() is None

    assert reports == [generator_close_report(monkeypatch, delegate)]
    assert (coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_await) == (
        False,
        False,
        None,
    )


def thrown(coroutine: Any, via: str, *args: Any) -> tuple[Any, ...]:
    """What `throw(*args)` raised, called on the coroutine or on its `__await__` iterator."""
    target = coroutine if via == "coroutine" else coroutine.__await__()
    with pytest.raises(BaseException) as raised:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            target.throw(*args)
    error = raised.value
    cause = error.__cause__
    return (type(error), str(error), type(cause), None if cause is None else str(cause))


class NeverMade(ValueError):
    def __init__(self, *args: Any) -> None:
        raise KeyError("cannot make it")


class NotAnException(ValueError):
    def __new__(cls, *args: Any) -> Any:
        return 5


class ChecksNoInstances(type):
    def __instancecheck__(cls, instance: Any) -> bool:
        raise LookupError("instance check")


class ChecksNoSubclasses(type):
    def __subclasscheck__(cls, subclass: type) -> bool:
        raise LookupError("subclass check")


class InstanceChecked(ValueError, metaclass=ChecksNoInstances):
    pass


class SubclassChecked(ValueError, metaclass=ChecksNoSubclasses):
    pass


THROWN_INTO_A_NEW_COROUTINE = [
    pytest.param((StopIteration("stop"),), id="stop-iteration"),
    pytest.param((StopIteration,), id="stop-iteration-class"),
    pytest.param((OddStop("odd"),), id="stop-iteration-subclass"),
    pytest.param((KeyboardInterrupt("interrupted"),), id="keyboard-interrupt"),
    pytest.param((GeneratorExit(),), id="generator-exit"),
    pytest.param((NeverMade, "x"), id="class-that-cannot-be-made"),
    pytest.param((NotAnException, "x"), id="class-making-no-exception"),
    pytest.param((InstanceChecked, ValueError("other")), id="instance-check-raising"),
    pytest.param((InstanceChecked, InstanceChecked("own")), id="instance-check-of-its-own"),
    pytest.param((SubclassChecked, ValueError("other")), id="subclass-check-raising"),
    pytest.param((SubclassChecked, SubclassChecked("own")), id="subclass-check-of-its-own"),
    pytest.param((ValueError, (1, 2)), id="value-tuple-as-arguments"),
    pytest.param((ValueError, KeyError("k")), id="value-of-another-class"),
]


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


@pytest.mark.parametrize("via", ["coroutine", "await-iterator"])
@pytest.mark.parametrize("args", THROWN_INTO_A_NEW_COROUTINE)
def test_throw_into_a_new_coroutine_as_the_running_python_does(
    fake: FakeOpenAI, via: str, args: tuple[Any, ...]
) -> None:
    native_coroutine, python_coroutine = answer(), python_answer()

    got = thrown(native_coroutine, via, *args)

    stop = stop_left_as_it_is(python_coroutine, args[0])
    if stop is not None:
        assert got == (type(stop), str(stop), type(None), None)
    if stop is not None and DEBUG_BUILD:
        python_coroutine.close()
    else:
        assert got == thrown(python_coroutine, via, *args)
    # Whatever it raised, the throw ended the coroutine.
    for coroutine in (native_coroutine, python_coroutine):
        assert coroutine.cr_frame is None
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coroutine.send(None)
    assert fake.requests == []


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="3.12 raises the StopIteration as it is")
def test_stop_iteration_thrown_into_a_new_coroutine_is_a_runtime_error(fake: FakeOpenAI) -> None:
    stop = StopIteration("stop")

    with pytest.raises(RuntimeError, match=r"^coroutine raised StopIteration$") as raised:
        answer().throw(stop)

    assert raised.value.__cause__ is stop


@pytest.mark.parametrize("args", THROWN_INTO_A_NEW_COROUTINE[5:])
def test_throw_into_a_waiting_coroutine_makes_the_exception_as_python_does(
    fake: FakeOpenAI, args: tuple[Any, ...]
) -> None:
    outcomes, run = drive_both(
        fake,
        lambda run: [waits("b", run.log, "B"), finish()],
        [send(), lambda coroutine: coroutine.throw(*args), state(), send()],
    )

    assert outcomes[0] == ("gave", "b")
    assert outcomes[2:] == [("gave", (False, False)), REUSE]
    # What the stream was given to raise is what the throw raised.
    assert run.log[:2] == ["b: waiting", f"b: {outcomes[1][1].__name__}"]


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((ValueError("a"),), id="instance"),
        pytest.param((ValueError, "a"), id="type-and-value"),
        pytest.param((ValueError, ValueError("a"), None), id="type-value-and-traceback"),
        pytest.param((ValueError("a"), None, None), id="instance-and-nones"),
    ],
)
def test_throw_warns_about_the_old_signature_as_python_does(
    fake: FakeOpenAI, args: tuple[Any, ...]
) -> None:
    def warned(coroutine: Any) -> list[tuple[Any, ...]]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(ValueError, match=r"^a$"):
                coroutine.throw(*args)
        return [(w.category, str(w.message), w.filename) for w in caught]

    got = warned(answer())

    assert got == warned(python_answer())
    assert len(got) == (0 if len(args) == 1 or sys.version_info < (3, 12) else 1)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the old signature warns from 3.12 on")
@pytest.mark.parametrize("start", sorted(STARTS))
def test_a_throw_refused_by_the_warning_filter_leaves_the_coroutine_alone(
    fake: FakeOpenAI, start: str
) -> None:
    fake.reply(PROMPT, [text("A"), finish()])
    coroutine = STARTS[start]()

    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=r"^the \(type, exc, tb\) signature"):
            coroutine.throw(ValueError, "a")

    with pytest.raises(StopIteration) as done:
        coroutine.send(None)
    assert done.value.value[0] == "A"


# --- the coroutine as an object -------------------------------------------------------------------


def test_it_is_a_coroutine_to_python(fake: FakeOpenAI, address: Callable[[object], str]) -> None:
    coroutine = answer()
    try:
        assert asyncio.iscoroutine(coroutine)
        assert isinstance(coroutine, collections.abc.Coroutine)
        assert isinstance(coroutine, collections.abc.Awaitable)
        assert inspect.isawaitable(coroutine)
        assert not isinstance(coroutine, collections.abc.Iterator)
        assert coroutine.__name__ == "answer"
        assert coroutine.__qualname__ == "GptMindset.answer"
        assert coroutine.cr_code is native.GptMindset.answer.__code__
        assert (coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_await) == (
            False,
            False,
            None,
        )
        assert repr(coroutine) == f"<coroutine object GptMindset.answer at {address(coroutine)}>"
    finally:
        coroutine.close()


def inspected(coroutine: Any) -> tuple[str, str | None]:
    """The state as inspect reads it, and the `cr_state` attribute where the Python has one."""
    return inspect.getcoroutinestate(coroutine), getattr(coroutine, "cr_state", None)


def test_inspect_reads_every_state_as_for_python(fake: FakeOpenAI) -> None:
    def script(run: Run) -> list[Step]:
        async def inspecting() -> SimpleNamespace:
            run.log.append(repr(inspected(run.coroutine)))
            return chunk("A")

        return [inspecting, waits("b", run.log, "B"), finish()]

    outcomes, run = drive_both(fake, script, [inspected, send(), inspected, send(), inspected])

    def read(state: str) -> tuple[str, str | None]:
        return state, state if sys.version_info >= (3, 15) else None

    assert outcomes[::2] == [
        ("gave", read("CORO_CREATED")),
        ("gave", read("CORO_SUSPENDED")),
        ("gave", read("CORO_CLOSED")),
    ]
    assert run.log[0] == repr(read("CORO_RUNNING"))


def test_inspect_reads_the_state_of_a_new_coroutine(fake: FakeOpenAI) -> None:
    coroutine, twin = answer(), python_answer()
    try:
        assert inspect.getcoroutinestate(coroutine) == inspect.getcoroutinestate(twin)
    finally:
        coroutine.close()
        twin.close()


@pytest.mark.asyncio
async def test_a_pending_task_shows_where_its_coroutine_was_defined(fake: FakeOpenAI) -> None:
    gate = Gate("B")
    fake.reply(PROMPT, [gate, finish()])
    task = asyncio.create_task(answer())
    await gate.reached.wait()

    try:
        assert "running at" in repr(task)
        assert inspect.getcoroutinestate(task.get_coro()) != inspect.CORO_CLOSED
    finally:
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert inspect.getcoroutinestate(task.get_coro()) == inspect.CORO_CLOSED


@pytest.mark.parametrize("start", sorted(STARTS))
def test_names_can_be_rewritten(fake: FakeOpenAI, start: str) -> None:
    coroutine = STARTS[start]()
    try:
        coroutine.__name__ = "renamed"
        coroutine.__qualname__ = "Somewhere.renamed"
        with pytest.raises(TypeError, match="__name__ must be set to a string object"):
            coroutine.__name__ = 3
        assert (coroutine.__name__, coroutine.__qualname__) == ("renamed", "Somewhere.renamed")
    finally:
        coroutine.close()


@pytest.mark.parametrize("start", sorted(STARTS))
def test_the_coroutine_is_not_iterable_but_its_await_iterator_is(
    fake: FakeOpenAI, start: str
) -> None:
    fake.reply(PROMPT, [text("A"), finish()])
    coroutine = STARTS[start]()

    with pytest.raises(TypeError, match="object is not iterable"):
        iter(coroutine)

    iterator = coroutine.__await__()
    assert isinstance(iterator, collections.abc.Iterator)
    assert iter(iterator) is iterator
    with pytest.raises(StopIteration) as done:
        next(iterator)
    assert done.value.value[0] == "A"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        next(coroutine.__await__())


def test_await_iterator_forwards_throw_and_close(fake: FakeOpenAI) -> None:
    run = Run()
    fake.reply(PROMPT, [recovers("b", run.log, "B"), waits("c", run.log, "C"), finish()])
    coroutine = answer()
    iterator = coroutine.__await__()

    assert next(iterator) == "b"
    assert iterator.throw(ValueError("late")) == "c"
    assert coroutine.cr_suspended
    assert iterator.close() is None

    assert run.log == [
        "b: waiting",
        "b: ValueError",
        "b: done",
        "c: waiting",
        "c: GeneratorExit",
        "c: done",
    ]
    assert not coroutine.cr_suspended


def test_awaited_from_python_code_by_hand(fake: FakeOpenAI) -> None:
    """`await` in an `async def` goes through the native coroutine's `__await__` iterator."""
    run = Run()
    fake.reply(PROMPT, [waits("b", run.log, "B"), recovers("c", run.log, "C"), finish()])

    async def caller() -> tuple[str, dict[str, Any]]:
        return await answer()

    outer = caller()
    assert outer.send(None) == "b"
    assert outer.send("go") == "c"
    with pytest.raises(StopIteration) as done:
        outer.throw(ValueError("late"))

    assert done.value.value[0] == "BC<late>"
    assert run.log == [
        "b: waiting",
        "b: done",
        "b: got 'go'",
        "c: waiting",
        "c: ValueError",
        "c: done",
    ]


def test_errors_from_the_stream_keep_type_message_and_traceback(fake: FakeOpenAI) -> None:
    raised = ConnectionResetError("the service hung up")

    async def break_stream() -> None:
        raise raised

    fake.reply(PROMPT, [text("A"), break_stream, finish()])
    coroutine = answer()

    with pytest.raises(ConnectionResetError) as caught:
        coroutine.send(None)

    assert caught.value is raised
    assert str(caught.value) == "the service hung up"
    names = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "break_stream" in names
    assert "__anext__" in names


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


def test_asyncio_run(fake: FakeOpenAI) -> None:
    fake.reply(PROMPT, [text("Hello\nwor"), text("ld"), finish()])

    reply, record = asyncio.run(answer())

    assert reply == "Hello\nworld"
    assert record == {"finished_reason": "stop", "cost": cost(f"{PROFILE}\n{PROMPT}", reply)}


@pytest.mark.asyncio
async def test_task_waits_for_the_stream(fake: FakeOpenAI) -> None:
    gate = Gate(" there")
    fake.reply(PROMPT, [text("Hello"), gate, finish()])

    task = asyncio.create_task(answer())
    await gate.reached.wait()
    assert not task.done()
    gate.opened.set()
    reply, record = await task

    assert (reply, record["finished_reason"]) == ("Hello there", "stop")
    assert gate.interrupted == []


@pytest.mark.asyncio
async def test_gather_runs_answers_side_by_side(fake: FakeOpenAI) -> None:
    prompts = ["first", "second", "third"]
    gates = {prompt: Gate(f"<{prompt}>") for prompt in prompts}
    for prompt in prompts:
        fake.reply(prompt, [text(prompt), gates[prompt], finish()])

    gathered = asyncio.gather(*(answer(prompt) for prompt in prompts))
    # Every answer is parked in its own stream at once: none waits for another to finish.
    for prompt in prompts:
        await gates[prompt].reached.wait()
    for prompt in reversed(prompts):
        gates[prompt].opened.set()
    results = await gathered

    assert [reply for reply, _ in results] == [f"{prompt}<{prompt}>" for prompt in prompts]


@pytest.mark.asyncio
async def test_wait_for_times_out_and_cancels_the_stream(fake: FakeOpenAI) -> None:
    gate = Gate("never")
    fake.reply(PROMPT, [text("A"), gate, finish()])

    with pytest.raises(TimeoutError):
        await asyncio.wait_for(answer(), timeout=0.01)

    assert [type(error) for error in gate.interrupted] == [asyncio.CancelledError]
    assert gate.left


@pytest.mark.asyncio
async def test_cancel_reaches_the_stream_and_ends_the_task(fake: FakeOpenAI) -> None:
    gate = Gate("never")
    fake.reply(PROMPT, [text("A"), gate, finish()])
    task = asyncio.create_task(answer())
    await gate.reached.wait()

    task.cancel("user left")

    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert [type(error) for error in gate.interrupted] == [asyncio.CancelledError]
    assert gate.interrupted[0].args == ("user left",)


@pytest.mark.asyncio
async def test_a_stream_that_swallows_cancel_lets_the_answer_finish(fake: FakeOpenAI) -> None:
    reached = asyncio.Event()

    async def shrugs() -> SimpleNamespace:
        reached.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            return chunk(" anyway")
        return chunk("never")

    fake.reply(PROMPT, [text("A"), shrugs, finish()])
    task = asyncio.create_task(answer())
    await reached.wait()

    task.cancel()
    reply, _ = await task

    assert reply == "A anyway"
    assert not task.cancelled()


@pytest.mark.asyncio
async def test_error_in_the_stream_reaches_the_awaiting_task(fake: FakeOpenAI) -> None:
    gate = Gate("late")

    async def break_stream() -> None:
        await gate()
        raise ConnectionResetError("the service hung up")

    fake.reply(PROMPT, [text("A"), break_stream, finish()])
    task = asyncio.create_task(answer())
    await gate.reached.wait()
    gate.opened.set()

    with pytest.raises(ConnectionResetError, match="the service hung up") as caught:
        await task

    names = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "break_stream" in names


@pytest.mark.asyncio
@pytest.mark.parametrize("start", sorted(STARTS))
async def test_ready_awaits_do_not_give_way_to_the_loop(fake: FakeOpenAI, start: str) -> None:
    fake.reply(PROMPT, [text("A"), text("B"), finish()])
    turns: list[str] = []
    asyncio.get_running_loop().call_soon(turns.append, "loop turned")

    reply, _ = await STARTS[start]()

    # A callback scheduled before the await could only have run if the answer gave way.
    assert reply == "AB"
    assert turns == []
    await asyncio.sleep(0)
    assert turns == ["loop turned"]


@pytest.mark.asyncio
async def test_runs_in_the_awaiting_task_without_threads(fake: FakeOpenAI) -> None:
    seen: dict[str, Any] = {}

    async def look_around() -> SimpleNamespace:
        await asyncio.sleep(0)  # really give way to the loop once
        seen["task"] = asyncio.current_task()
        seen["tasks"] = len(asyncio.all_tasks())
        seen["thread"] = threading.get_ident()
        seen["threads"] = threading.active_count()
        return chunk("A")

    fake.reply(PROMPT, [look_around, finish()])
    tasks, threads = len(asyncio.all_tasks()), threading.active_count()

    reply, _ = await answer()

    assert reply == "A"
    assert seen == {
        "task": asyncio.current_task(),
        "tasks": tasks,
        "thread": threading.get_ident(),
        "threads": threads,
    }
    assert threading.active_count() == threads


@pytest.mark.asyncio
async def test_awaiting_twice_is_refused(fake: FakeOpenAI) -> None:
    fake.reply(PROMPT, [text("A"), finish()])
    coroutine = answer()

    assert (await coroutine)[0] == "A"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        await coroutine


@pytest.mark.asyncio
async def test_without_a_key_the_answer_asks_for_help_at_once(
    fake: FakeOpenAI, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.delenv("OPENAI_API_KEY")
    mindset = native.GptMindset("gpt-3.5-turbo")

    result = await mindset.answer(PROFILE, PROMPT)

    assert result == (mindset.sign_for_help, {"finished_reason": "need_help", "cost": 0})
    assert fake.requests == []


# --- inside a subinterpreter ----------------------------------------------------------------------

# The client and tokenizer libraries refuse to load in a subinterpreter, so small stand-ins take
# their place there. The prompt picks the stream: a reply, a service that breaks off mid-stream,
# and one that never answers.
STAND_IN_OPENAI = """
import asyncio
from types import SimpleNamespace


def chunk(content, finish_reason=None):
    delta = SimpleNamespace(content=content)
    return SimpleNamespace(choices=[SimpleNamespace(delta=delta, finish_reason=finish_reason)])


class Stream:
    def __init__(self, prompt):
        self.steps = {
            "reply": [chunk("Hello"), chunk(" there"), chunk(None, "stop")],
            "broken": [chunk("Hel"), ConnectionResetError("the service hung up")],
            "silent": [None],
        }[prompt]

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self.steps:
            raise StopAsyncIteration
        step = self.steps.pop(0)
        if step is None:
            await asyncio.sleep(3600)
        if isinstance(step, BaseException):
            raise step
        return step


class AsyncOpenAI:
    def __init__(self):
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=self.create))

    async def create(self, **request):
        await asyncio.sleep(0)
        return Stream(request["messages"][-1]["content"])
"""

STAND_IN_TIKTOKEN = """
from types import SimpleNamespace


def encoding_for_model(model):
    return SimpleNamespace(encode=str.split)
"""

# Every way an error crosses an await: the end of a stream, an error of the service, a
# cancellation; and the answer that asks for help without awaiting anything.
# asyncio is imported only where the answers run: importing it in a subinterpreter makes CPython
# 3.12.1 abort at exit ("free(): invalid pointer"), whatever else the interpreter did.
IN_THE_SUBINTERPRETER = """
import os
import sys

sys.path.insert(0, {stand_ins!r})


async def main():
    mindset = actor.GptMindset("gpt-3.5-turbo")
    reply, record = await mindset.answer("You are terse.", "reply")
    print("reply:", reply, record["finished_reason"])
    try:
        await mindset.answer("You are terse.", "broken")
    except ConnectionResetError as error:
        print("raised:", error)
    task = asyncio.ensure_future(mindset.answer("You are terse.", "silent"))
    await asyncio.sleep(0.01)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        print("cancelled:", task.cancelled())
    del os.environ["OPENAI_API_KEY"]
    reply, record = await mindset.answer("You are terse.", "reply")
    print("help:", reply == mindset.sign_for_help, record)


try:
    from vemo_actor_openai import actor
except ImportError as error:
    print("refused:", error)
else:
    import asyncio

    asyncio.run(main())
"""

# 3.11's subinterpreters share the main interpreter's lock and take the module; from 3.12 on the
# ones `create()` makes are isolated, and the module refuses them (as the client and tokenizer
# libraries do) with CPython's own ImportError, before any of it runs.
IN_AN_ISOLATED_INTERPRETER = [
    "refused: module vemo_actor_openai.actor does not support loading in subinterpreters"
]
ANSWERS_IN_A_SUBINTERPRETER = [
    "reply: Hello there stop",
    "raised: the service hung up",
    "cancelled: True",
    "help: True {'finished_reason': 'need_help', 'cost': 0}",
]


def test_answers_inside_a_subinterpreter(tmp_path: Any) -> None:
    (tmp_path / "openai.py").write_text(STAND_IN_OPENAI)
    (tmp_path / "tiktoken.py").write_text(STAND_IN_TIKTOKEN)
    body = IN_THE_SUBINTERPRETER.format(stand_ins=str(tmp_path))
    # The module of low-level calls is named _interpreters from 3.13 on.
    driver = (
        "try:\n"
        "    import _interpreters as interpreters\n"
        "except ImportError:\n"
        "    import _xxsubinterpreters as interpreters\n"
        "interpreter = interpreters.create()\n"
        f"interpreters.run_string(interpreter, {body!r})\n"
        "interpreters.destroy(interpreter)\n"
    )
    environment = {**os.environ, "OPENAI_API_KEY": "sk-test"}

    # A deadlock cannot be caught in process: the child is killed when it outlives the timeout.
    try:
        finished = subprocess.run(
            [sys.executable, "-c", driver],
            capture_output=True,
            text=True,
            timeout=60,
            env=environment,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("an answer inside a subinterpreter hung")

    assert finished.stderr == ""
    assert finished.stdout.splitlines() == (
        ANSWERS_IN_A_SUBINTERPRETER if sys.version_info < (3, 12) else IN_AN_ISOLATED_INTERPRETER
    )
    assert finished.returncode == 0
