"""Random runs of the coroutine protocol: the native answer and its `async def` twin side by side.

Each run scripts one reply stream and drives both coroutines through the same random sequence of
`send`, `throw`, `close` and runs inside an asyncio task (cancelled or not). After every step both
must have done the same: the same value or the same exception, the same `cr_running`,
`cr_suspended` and `cr_await`, and the same record of what reached their streams.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

import pytest
from coroutine_twins import (
    DEBUG_BUILD,
    PROFILE,
    OddStop,
    chunk,
    outcome,
    python_answer,
    stop_left_as_it_is,
)
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    initialize,
    invariant,
    precondition,
    rule,
    run_state_machine_as_test,
)

from vemo_actor_openai import actor as native


class Wait:
    """A wait in the stream: a bare yield, which a task takes as giving way for one loop turn and
    a driver by hand sees as None. What it is resumed or interrupted with goes to the log."""

    def __init__(self, label: str, log: list[str]) -> None:
        self.label, self.log = label, log

    def __await__(self) -> Any:
        self.log.append(f"{self.label}: waiting")
        try:
            received = yield
        except BaseException as error:
            self.log.append(f"{self.label}: {type(error).__name__}({error})")
            raise
        self.log.append(f"{self.label}: got {received!r}")
        return received


async def play(step: str, label: str, log: list[str]) -> SimpleNamespace:
    """One scripted chunk of the stream."""
    if step == "text":
        return chunk(label)
    if step == "finish":
        return chunk(None, "stop")
    try:
        await Wait(label, log)
    except ValueError as error:
        if step != "recovers":
            raise
        return chunk(f"<{error}>")
    except GeneratorExit:
        if step != "ignores-exit":
            raise
        await Wait(f"{label} again", log)
    return chunk(label)


class Stream:
    def __init__(self, script: list[str], log: list[str]) -> None:
        self.steps = list(enumerate(script))
        self.log = log

    def __aiter__(self) -> Stream:
        return self

    async def __anext__(self) -> SimpleNamespace:
        if not self.steps:
            raise StopAsyncIteration
        index, step = self.steps.pop(0)
        return await play(step, str(index), self.log)


class ScriptedClient:
    """Stands in for `openai.AsyncOpenAI`: every request may wait once, then streams the script.
    The prompt names the side, so each side's stream logs to its own list."""

    def __init__(self) -> None:
        self.script: list[str] = []
        self.connect = "text"
        self.logs: dict[str, list[str]] = {}

    def __call__(self) -> SimpleNamespace:
        return SimpleNamespace(
            chat=SimpleNamespace(completions=SimpleNamespace(create=self.create))
        )

    async def create(self, **request: Any) -> Stream:
        log = self.logs[request["messages"][-1]["content"]]
        if self.connect != "text":
            await play(self.connect, "connect", log)
        return Stream(self.script, log)


# Made anew for every throw: an exception object carries its traceback and context along.
EXCEPTIONS: dict[str, Callable[[], tuple[Any, ...]]] = {
    "value-error": lambda: (ValueError("thrown"),),
    "value-error-class": lambda: (ValueError,),
    "type-and-value": lambda: (ValueError, "two"),
    "stop-iteration": lambda: (StopIteration("stop"),),
    "stop-iteration-subclass": lambda: (OddStop("odd"),),
    "stop-async-iteration": lambda: (StopAsyncIteration("end"),),
    "generator-exit": lambda: (GeneratorExit(),),
    "keyboard-interrupt": lambda: (KeyboardInterrupt("interrupted"),),
    "cancelled": lambda: (asyncio.CancelledError("cancelled"),),
}

STEPS = ["text", "waits", "waits", "recovers", "ignores-exit", "finish"]


class CoroutineStates(RuleBasedStateMachine):
    client: ScriptedClient

    def __init__(self) -> None:
        super().__init__()
        self.coroutines: dict[str, Any] = {}

    @initialize(
        script=st.lists(st.sampled_from(STEPS), max_size=5),
        connect=st.sampled_from(["text", "waits", "recovers"]),
    )
    def start(self, script: list[str], connect: str) -> None:
        self.client.script, self.client.connect = script, connect
        self.fresh_pair()

    def live(self) -> bool:
        return self.coroutines["python"].cr_frame is not None

    @precondition(lambda self: not self.live())
    @rule()
    def finished_pair_refuses_to_run(self) -> None:
        self.both(lambda coroutine: coroutine.send(None))
        self.both(lambda coroutine: coroutine.throw(ValueError("late")))
        self.both(lambda coroutine: coroutine.close())

    @precondition(lambda self: not self.live())
    @rule()
    def fresh_pair(self) -> None:
        """Starts over with new coroutines over the same script once both have finished."""
        self.client.logs = {"native": [], "python": []}
        self.coroutines = {
            "native": native.GptMindset("gpt-3.5-turbo").answer(PROFILE, "native"),
            "python": python_answer("python"),
        }

    def both(self, act: Callable[[Any], Any]) -> tuple[Any, ...]:
        got = {side: outcome(lambda c=c: act(c)) for side, c in self.coroutines.items()}
        assert got["native"] == got["python"]
        return got["native"]

    # Two rules for `send`, so that runs go on more often than they are ended.
    @precondition(live)
    @rule()
    def send_none(self) -> None:
        self.both(lambda coroutine: coroutine.send(None))

    @precondition(live)
    @rule()
    def send_value(self) -> None:
        self.both(lambda coroutine: coroutine.send("sent"))

    @precondition(live)
    @rule(kind=st.sampled_from(sorted(EXCEPTIONS)), through_await=st.booleans())
    def throw(self, kind: str, through_await: bool) -> None:
        def throw_into(coroutine: Any) -> Any:
            target = coroutine.__await__() if through_await else coroutine
            return target.throw(*EXCEPTIONS[kind]())

        stop = stop_left_as_it_is(self.coroutines["python"], EXCEPTIONS[kind]()[0])
        if stop is not None and DEBUG_BUILD:
            # The twin would abort the interpreter: it ends as a release build's twin does.
            self.coroutines["python"].close()
            got = outcome(lambda: throw_into(self.coroutines["native"]))
            assert got == ("raised", type(stop), str(stop))
        else:
            self.both(throw_into)

    @precondition(live)
    @rule()
    def close(self) -> None:
        self.both(lambda coroutine: coroutine.close())

    @precondition(lambda self: self.live() and self.coroutines["python"].cr_await is None)
    @rule(turns_before_cancel=st.none() | st.integers(min_value=0, max_value=3))
    def run_in_a_task(self, turns_before_cancel: int | None) -> None:
        """Awaits the coroutine from an asyncio task, cancelling the task after some loop turns."""

        def run(coroutine: Any) -> Any:
            async def awaiting() -> Any:
                return await coroutine

            loop = asyncio.new_event_loop()
            try:
                task = loop.create_task(awaiting())
                if turns_before_cancel is not None:
                    for _ in range(turns_before_cancel):
                        loop.call_soon(loop.stop)
                        loop.run_forever()
                    task.cancel("stop it")
                result = loop.run_until_complete(task)
            finally:
                loop.close()
            raise StopIteration(result)

        self.both(run)

    @invariant()
    def same_state(self) -> None:
        if not self.coroutines:
            return
        states = {
            side: (c.cr_running, c.cr_suspended, c.cr_await is None, c.cr_frame is None)
            for side, c in self.coroutines.items()
        }
        assert states["native"] == states["python"]
        assert not states["native"][0]  # never left running between steps
        assert self.client.logs["native"] == self.client.logs["python"]

    def teardown(self) -> None:
        if self.coroutines:
            # Closed here, not by the collector, so that a refused close is compared too.
            self.both(lambda coroutine: coroutine.close())
            self.same_state()


@pytest.fixture
def scripted(monkeypatch: pytest.MonkeyPatch, words_as_tokens: None) -> ScriptedClient:
    client = ScriptedClient()
    monkeypatch.setattr(native, "AsyncOpenAI", client)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    return client


def test_native_and_python_coroutines_go_through_the_same_states(
    scripted: ScriptedClient, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(CoroutineStates, "client", scripted, raising=False)
    run_state_machine_as_test(
        CoroutineStates,
        settings=settings(max_examples=300, stateful_step_count=15, deadline=None),
    )
