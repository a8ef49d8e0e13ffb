"""The answer's coroutine beyond one thread: a second thread sending into a running coroutine,
and answers inside a subinterpreter."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
from typing import Any

import pytest
from coroutine_twins import (
    PROMPT,
    STARTS,
    Delegate,
    FakeOpenAI,
    connects_through,
    finish,
    outcome,
    text,
)

# --- from a second thread -------------------------------------------------------------------------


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

    if sys.platform == "win32":
        # Windows' default loop, the proactor, cannot start outside the main interpreter (it sets
        # the wakeup fd, whatever code runs on it); the selector loop can.
        asyncio.set_event_loop_policy(asyncio.WindowsSelectorEventLoopPolicy())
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
