"""The answer's coroutine under asyncio: tasks, gather, timeouts and cancellation reach its stream
as they would reach an `async def`'s."""

from __future__ import annotations

import asyncio
import threading
import traceback
from types import SimpleNamespace
from typing import Any

import pytest
from coroutine_twins import (
    PROFILE,
    PROMPT,
    STARTS,
    FakeOpenAI,
    Gate,
    answer,
    chunk,
    cost,
    finish,
    text,
)

from vemo_actor_openai import _answers
from vemo_actor_openai import actor as native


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


class NotedTokenizers(set[Any]):
    """The record of loaded tokenizers as a process starts, empty, which tells when a model's
    tokenizer is noted as loaded."""

    def __init__(self) -> None:
        super().__init__()
        self.noted = threading.Event()

    def add(self, model: Any) -> None:
        super().add(model)
        self.noted.set()


async def reached_in_time(event: threading.Event) -> None:
    """Waits off the loop for an event set by a worker thread; the limit only ends a broken run."""
    assert await asyncio.to_thread(event.wait, 30)


@pytest.mark.asyncio
@pytest.mark.parametrize("start", sorted(STARTS))
async def test_first_answer_for_a_model_fetches_its_tokenizer_in_a_worker_thread(
    fake: FakeOpenAI, monkeypatch: pytest.MonkeyPatch, start: str
) -> None:
    tokenizers = NotedTokenizers()
    monkeypatch.setattr(_answers, "_tokenizers", tokenizers)
    fetching, loaded = threading.Event(), threading.Event()
    fetched_on: list[int] = []

    def encoding_for_model(model: str) -> Any:
        fetched_on.append(threading.get_ident())
        fetching.set()
        loaded.wait(30)  # bounded: fetched on the loop's thread, it would hold the loop
        return SimpleNamespace(encode=str.split)

    monkeypatch.setattr(native, "tiktoken", SimpleNamespace(encoding_for_model=encoding_for_model))
    fake.reply(PROMPT, [text("A"), finish()])

    # Cancelled while the tokenizer loads: the loop ran on meanwhile, nothing was sent, and the
    # fetch goes on to the end in its thread.
    task = asyncio.create_task(STARTS[start]())
    try:
        await reached_in_time(fetching)
        assert not task.done()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    finally:
        loaded.set()
    await reached_in_time(tokenizers.noted)
    assert fake.requests == []

    # Loaded, the tokenizer is fetched in place by the next answer.
    reply, _ = await STARTS[start]()

    loop_thread = threading.get_ident()
    assert reply == "A"
    assert fetched_on[0] != loop_thread
    assert fetched_on[1:] == [loop_thread]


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
