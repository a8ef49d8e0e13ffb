"""GPT answers started together take turns at their event loop's gate: no more of them hold a
client, and so a connection, at once than the client library's pool lets one client open; the
others wait for a place in the order they came, and every one of them succeeds.

The answers run with the real ``openai`` client over HTTP against the local model service, which
holds each chat request until the test lets it through, and counts how many it holds at once.
The gate's size is the client library's own pool default, made small here.
"""

from __future__ import annotations

import threading
from collections.abc import Awaitable, Callable, Iterator
from typing import Any

import anyio
import openai
import pytest
import tiktoken

from vemo_actor_openai import GptMindset
from vemo_actor_openai.testing import ModelService, RecordedRequest, Reply

PROFILE = "You are terse."
GATE = 3
RUNNERS = ["asyncio", "trio"]
# Far above what the machine needs for a step (under the sanitizers too), far below the client's
# own read timeout.
PROMPTLY = 60.0


class Turnstile:
    """Answers each chat request with an echo of its prompt, once the test lets it through, and
    counts the requests it holds."""

    def __init__(self) -> None:
        self.condition = threading.Condition()
        self.arrived = 0
        self.held = 0
        self.most_held = 0
        self.passes = 0
        self.open = False

    def __call__(self, request: RecordedRequest) -> Reply:
        with self.condition:
            self.arrived += 1
            self.held += 1
            self.most_held = max(self.most_held, self.held)
            # No timeout: a failing test opens up, and its own wait for the answers has one.
            self.condition.wait_for(lambda: self.passes > 0 or self.open)
            self.passes = max(self.passes - 1, 0)
            self.held -= 1
        return Reply(text=f"echo: {request.body['messages'][-1]['content']}")

    def let_through(self, count: int) -> None:
        with self.condition:
            self.passes += count
            self.condition.notify_all()

    def open_up(self) -> None:
        with self.condition:
            self.open = True
            self.condition.notify_all()

    def holding(self) -> int:
        with self.condition:
            return self.held

    def counts(self) -> tuple[int, int]:
        """How many requests arrived so far, and how many are held."""
        with self.condition:
            return self.arrived, self.held


@pytest.fixture
def turnstile(model_service: ModelService) -> Iterator[Turnstile]:
    gate = Turnstile()
    model_service.default_reply = gate
    try:
        yield gate
    finally:
        gate.open_up()  # nothing stays held if the test failed half way


@pytest.fixture(autouse=True)
def small_pool(monkeypatch: pytest.MonkeyPatch) -> None:
    limits = openai.DEFAULT_CONNECTION_LIMITS
    monkeypatch.setattr(
        openai,
        "DEFAULT_CONNECTION_LIMITS",
        type(limits)(max_connections=GATE, max_keepalive_connections=GATE),
    )


def expected(prompt: str) -> tuple[str, dict[str, Any]]:
    reply = f"echo: {prompt}"
    encoding = tiktoken.encoding_for_model("gpt-4")
    prices = GptMindset.model_table["gpt-4"]
    cost = (
        prices["in"] * len(encoding.encode(f"{PROFILE}\n{prompt}")) / 1000
        + prices["out"] * len(encoding.encode(reply)) / 1000
    )
    return reply, {"finished_reason": "stop", "cost": cost}


async def until(condition: Callable[[], bool]) -> None:
    with anyio.fail_after(PROMPTLY):
        while not condition():
            await anyio.sleep(0.005)


class Answers:
    """Answers started together in one task group, each in a cancel scope of its own."""

    def __init__(self, group: Any, prompts: list[str]) -> None:
        self.results: dict[str, Any] = {}
        self.scopes = {prompt: anyio.CancelScope() for prompt in prompts}
        mindset = GptMindset("gpt-4")
        for prompt in prompts:
            group.start_soon(self._answer, mindset, prompt)

    async def _answer(self, mindset: GptMindset, prompt: str) -> None:
        with self.scopes[prompt]:
            self.results[prompt] = await mindset.answer(PROFILE, prompt)

    def cancel(self, prompt: str) -> None:
        self.scopes[prompt].cancel()


def run(runner: str, main: Callable[[], Awaitable[None]]) -> None:
    async def promptly() -> None:
        with anyio.fail_after(2 * PROMPTLY):
            await main()

    anyio.run(promptly, backend=runner)


@pytest.mark.parametrize("runner", RUNNERS)
def test_answers_beyond_the_gate_wait_their_turn_and_all_succeed(
    turnstile: Turnstile, runner: str
) -> None:
    prompts = [f"question {i}" for i in range(3 * GATE)]

    async def main() -> None:
        async with anyio.create_task_group() as group:
            answers = Answers(group, prompts)
            for turn in range(1, 4):
                # An answer arrives only once an earlier one has ended, after its request left.
                await until(lambda turn=turn: turnstile.counts()[0] >= turn * GATE)
                # A moment for any answer beyond the gate to arrive, which none may.
                await anyio.sleep(0.05)
                assert turnstile.counts() == (turn * GATE, GATE)
                turnstile.let_through(GATE)
        assert answers.results == {prompt: expected(prompt) for prompt in prompts}

    run(runner, main)
    assert turnstile.most_held == GATE


@pytest.mark.parametrize("runner", RUNNERS)
def test_cancelled_answers_give_their_places_back(
    model_service: ModelService, turnstile: Turnstile, runner: str
) -> None:
    prompts = [f"question {i}" for i in range(3 * GATE)]
    # The first answers hold the places; the later ones wait at the gate.
    cancelled = {prompts[0], prompts[GATE + 1], prompts[GATE + 2]}

    async def main() -> None:
        async with anyio.create_task_group() as group:
            answers = Answers(group, prompts)
            await until(lambda: turnstile.holding() == GATE)
            for prompt in cancelled:
                answers.cancel(prompt)
            turnstile.open_up()
        survivors = [prompt for prompt in prompts if prompt not in cancelled]
        assert answers.results == {prompt: expected(prompt) for prompt in survivors}

        # Every place is free again: as many answers as the gate admits are in at once.
        model_service.default_reply = second
        later = [f"later question {i}" for i in range(GATE)]
        async with anyio.create_task_group() as group:
            answers = Answers(group, later)
            await until(lambda: second.holding() == GATE)
            second.open_up()
        assert answers.results == {prompt: expected(prompt) for prompt in later}

    second = Turnstile()
    try:
        run(runner, main)
    finally:
        second.open_up()
