"""However a program ends, it ends: a thread that is running an answer when the interpreter's exit
ends it (a daemon thread, or on 3.11 a thread started while the exit waits for the others), and a
never-awaited answer left in a live subinterpreter at exit on 3.11. Each program runs in a child
process, several times, beside the same program with `async def` answers."""

from __future__ import annotations

import subprocess
import sys
from typing import Any

import pytest

# Runs enough to catch the race: without care for the exit, a native run failed every time.
RUNS = 4

# Four GPT answers on an event loop in a daemon thread, while the main thread exits. The stand-in
# stream gives the interpreter lock up and takes it back many times within each step of an
# answer (as a step that parses, logs and reads does), so the exit finds the thread inside one.
DAEMON_THREAD_PROGRAM = """
import asyncio, os, sys, threading, time
from types import SimpleNamespace

os.environ["OPENAI_API_KEY"] = "sk-stand-in"
from vemo_actor_openai import GptMindset, actor

CHUNK = SimpleNamespace(
    choices=[SimpleNamespace(delta=SimpleNamespace(content="x"), finish_reason=None)]
)

class Stream:
    def __aiter__(self):
        return self

    async def __anext__(self):
        for _ in range(100):
            time.sleep(0.0005)
        return CHUNK

    async def close(self):
        pass

class Client:
    def __init__(self):
        async def create(**request):
            return Stream()

        self.chat = SimpleNamespace(completions=SimpleNamespace(create=create))

    async def close(self):
        pass

async def twin(profile, prompt):
    client = Client()
    try:
        stream = await client.chat.completions.create(prompt=prompt)
        try:
            async for chunk in stream:
                pass
        finally:
            await stream.close()
    finally:
        await client.close()

actor.AsyncOpenAI = Client
answer = GptMindset("gpt-3.5-turbo").answer if sys.argv[1] == "native" else twin
started = threading.Event()

async def main():
    started.set()
    await asyncio.gather(*(answer("", "Go on.") for _ in range(4)))

threading.Thread(target=asyncio.run, args=(main(),), daemon=True).start()
started.wait()
time.sleep(0.05)
print("exiting", flush=True)
"""

# A never-awaited answer kept by a subinterpreter that is still alive when the program exits.
SUBINTERPRETER_PROGRAM = """
import sys
import _xxsubinterpreters as interpreters

body = '''
import os
os.environ["OPENAI_API_KEY"] = "sk-stand-in"
from vemo_actor_openai import GptMindset

async def twin(profile, prompt):
    pass

kept = GptMindset("gpt-3.5-turbo").answer("", "Go on.") if %r == "native" else twin("", "Go on.")
''' % sys.argv[1]
# Kept, so the interpreter lives on: the last reference to its id would end it.
interpreter = interpreters.create()
interpreters.run_string(interpreter, body)
print("exiting", flush=True)
"""


def exits(program: str, kind: str) -> list[tuple[int, str, bool]]:
    """How each run of `program` with answers of `kind` ends: its exit status, what it printed,
    and whether it reported a crash."""
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", program, kind],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(RUNS)
    ]
    ended: list[tuple[int, str, bool]] = []
    for run in runs:
        try:
            printed, errors = run.communicate(timeout=60)
        finally:
            run.kill()
        crashed = any(sign in errors for sign in ("Fatal Python error", "terminate called"))
        ended.append((run.returncode, printed, crashed))
    return ended


CASES: list[Any] = [
    pytest.param(DAEMON_THREAD_PROGRAM, id="a daemon thread mid-answer"),
    pytest.param(
        SUBINTERPRETER_PROGRAM,
        id="a never-awaited answer in a live subinterpreter",
        marks=pytest.mark.skipif(
            sys.version_info[:2] != (3, 11),
            reason="from 3.12 on the module refuses the isolated subinterpreters create() makes",
        ),
    ),
]


@pytest.mark.parametrize("program", CASES)
def test_the_program_exits_as_with_async_def_answers(program: str) -> None:
    twin = exits(program, "twin")
    native = exits(program, "native")

    assert twin == [(0, "exiting\n", False)] * RUNS
    assert native == twin
