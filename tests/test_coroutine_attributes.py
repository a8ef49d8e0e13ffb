"""The answer's coroutine as an object: its type, names, state and repr, as Python shows them."""

from __future__ import annotations

import asyncio
import collections.abc
import inspect
import sys
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

import pytest
from coroutine_twins import (
    PROMPT,
    STARTS,
    FakeOpenAI,
    Gate,
    Run,
    Step,
    answer,
    chunk,
    drive_both,
    finish,
    python_answer,
    send,
    text,
    waits,
)

from vemo_actor_openai import actor as native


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
