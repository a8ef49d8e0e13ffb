"""Chains of coroutines awaiting one another go as deep as chains of `async def` go, and no deeper.

Each entry into a native coroutine counts against the recursion limit as a Python frame does, so a
chain too deep raises RecursionError, as the same chain written in Python does, instead of
overflowing the C stack. The chains here are of GPT answers whose client answers each request with
one more answer; the Python twin is the same answer written as an `async def`. The recursion limit
is lowered while a test runs so that the chains stay short.
"""

from __future__ import annotations

import asyncio
import gc
import sys
from collections.abc import Callable, Coroutine, Generator, Iterator
from types import SimpleNamespace
from typing import Any

import pytest

from vemo_actor_openai import actor as native

LIMIT = 400
# Far deeper than any C stack holds native coroutines: a chain that no limit stops crashes
# long before this.
CAP = 30_000


class Empty:
    """The reply stream at the bottom of a chain: no chunk at all."""

    def __aiter__(self) -> Empty:
        return self

    async def __anext__(self) -> Any:
        raise StopAsyncIteration


class Pause:
    """An await that yields once to whoever drives the chain."""

    def __await__(self) -> Generator[None, Any, Empty]:
        yield
        return Empty()


class Chain:
    """Stands in for `openai.AsyncOpenAI`: every client's `create` answers with one more answer
    of the chain's kind, until the chain is `depth` answers deep; the last one waits on a Pause.
    Counts the requests made and the clients closed."""

    def __init__(self, start: Callable[[], Coroutine[Any, Any, Any]], depth: int = CAP) -> None:
        self.start, self.depth = start, depth
        self.levels = self.closed = 0
        # Kept, so that none of them is finalised deep in the stack where its close cannot run.
        self.answers: list[Any] = []

    def __call__(self) -> SimpleNamespace:
        completions = SimpleNamespace(create=self.create)
        return SimpleNamespace(chat=SimpleNamespace(completions=completions), close=self.close)

    def create(self, **request: Any) -> Any:
        self.levels += 1
        if self.levels == self.depth:
            return Pause()
        self.answers.append(self.start())
        return self.answers[-1]

    async def close(self) -> None:
        self.closed += 1


def native_answer() -> Coroutine[Any, Any, Any]:
    return native.GptMindset("gpt-3.5-turbo").answer("You are terse.", "Hi")


async def python_answer() -> None:
    """The awaits of the GPT answer, written in Python: a request, its stream, the close."""
    client = native.AsyncOpenAI()
    try:
        stream = await client.chat.completions.create(model="gpt-3.5-turbo", stream=True)
        async for _ in stream:
            pass
    finally:
        await client.close()


STARTS = {"native": native_answer, "python": python_answer}


@pytest.fixture
def chain(
    monkeypatch: pytest.MonkeyPatch, words_as_tokens: None
) -> Iterator[Callable[[str, int], Chain]]:
    """Makes the chain of one kind the answers' client; the recursion limit is LIMIT meanwhile."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")

    def make(kind: str, depth: int = CAP) -> Chain:
        made = Chain(STARTS[kind], depth)
        monkeypatch.setattr(native, "AsyncOpenAI", made)
        return made

    before = sys.getrecursionlimit()
    sys.setrecursionlimit(LIMIT)
    try:
        yield make
    finally:
        sys.setrecursionlimit(before)
        gc.collect()


def by_hand(coroutine: Coroutine[Any, Any, Any]) -> Any:
    return coroutine.send(None)


DRIVERS = {"asyncio.run": asyncio.run, "by hand": by_hand}


def run_too_deep(chain: Callable[[str, int], Chain], kind: str, driver: str) -> tuple[str, int]:
    made = chain(kind, CAP)
    with pytest.raises(RecursionError) as raised:
        DRIVERS[driver](made.start())
    # Every answer that started made a client and closed it on its way out.
    assert made.closed == made.levels
    return str(raised.value), made.levels


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("driver", DRIVERS)
def test_a_chain_too_deep_raises_recursion_error_as_async_def_does(
    chain: Callable[[str, int], Chain], driver: str
) -> None:
    (native_message, native_levels), (python_message, python_levels) = (
        run_too_deep(chain, kind, driver) for kind in STARTS
    )

    assert native_message.startswith("maximum recursion depth exceeded")
    assert python_message.startswith("maximum recursion depth exceeded")
    # Each level holds one count, as each `async def` holds its frame; the few counts apart are
    # the Python calls that each chain makes at its bottom.
    assert abs(native_levels - python_levels) <= 5
    assert LIMIT // 2 < native_levels < LIMIT


def deeper(frames: int, call: Callable[[], Any]) -> Any:
    """`call()` from `frames` Python frames further down the stack."""
    return call() if frames == 0 else deeper(frames - 1, call)


def depth() -> int:
    """How many Python frames the stack holds here."""
    frame, frames = sys._getframe(), 0
    while frame is not None:
        frame, frames = frame.f_back, frames + 1
    return frames


PARKED = 150


def interrupt_parked(
    chain: Callable[[str, int], Chain], kind: str, action: str, frames: int
) -> tuple[str, Chain]:
    """Throws into or closes a chain PARKED answers deep, parked at its bottom, from `frames`
    frames further down the stack; gives what that raised."""
    made = chain(kind, PARKED)
    top = made.start()
    assert top.send(None) is None  # the bottom's Pause yielded
    interrupt = top.close if action == "close" else lambda: top.throw(ValueError("stop"))
    try:
        deeper(frames, interrupt)
    except BaseException as error:
        return f"{type(error).__name__}: {error}", made
    return "returned", made


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(
    ("action", "raised"), [("throw", "ValueError: stop"), ("close", "returned")]
)
def test_throw_and_close_reach_the_bottom_of_a_parked_chain_as_in_async_def(
    chain: Callable[[str, int], Chain], action: str, raised: str
) -> None:
    native_outcome, native_chain = interrupt_parked(chain, "native", action, 0)
    python_outcome, python_chain = interrupt_parked(chain, "python", action, 0)

    assert native_outcome == python_outcome == raised
    assert native_chain.levels == python_chain.levels == PARKED
    if action == "throw":  # what the error went through closed its client on the way out
        assert native_chain.closed == python_chain.closed == PARKED


@pytest.mark.parametrize("action", ["throw", "close"])
def test_throw_and_close_count_each_level_they_pass(
    chain: Callable[[str, int], Chain], action: str
) -> None:
    # Room for a third of the chain: passing the throw or the close down to its bottom, each
    # level is entered on the C stack, and counted as an entry by `send` is.
    room = PARKED // 3
    outcome, _ = interrupt_parked(chain, "native", action, LIMIT - depth() - room)

    assert outcome.startswith("RecursionError: maximum recursion depth exceeded")


@pytest.mark.parametrize("driver", DRIVERS)
def test_every_level_is_given_back_after_the_limit_is_hit(
    chain: Callable[[str, int], Chain], driver: str
) -> None:
    # A level kept by an answer that met the limit would leave each later chain one level shorter.
    reached = [run_too_deep(chain, "native", driver)[1] for _ in range(8)]

    assert reached == [reached[0]] * len(reached)
