"""Runs one answer of an actor with its N-th memory allocation failing, for N = 1, 2, ... until
the answer no longer reaches that many, and reports what each run gave.

`python allocation_scan.py ACTOR` (gpt, pollination or dalle), with the client settings in the
environment pointing at a model service. An allocation that fails makes a run end in MemoryError
or get through with the right reply, never crash; a crash ends this process, and the progress
lines it printed say where.

The model service's reply is fetched with the real client before any allocation fails, and
replayed by a stand-in client inside the window, so that the window holds the answer itself
rather than the HTTP stack's thousands of allocations. Runs are driven by hand, without an event
loop, for the same reason. The tokenizer is a word count: tiktoken's own extension aborts the
process when an allocation fails.

Two kinds of scan: "from" fails every allocation from the N-th on (the error paths then run out
of memory too), "only" fails the N-th alone (the code goes on after one failure). The report is
the last line, in JSON: per kind, how many runs got through, the errors the others ended with,
and any run that got through with another reply than a run without failures gives.
"""

from __future__ import annotations

import _testcapi
import asyncio
import json
import sys
from collections import Counter
from collections.abc import Callable, Iterator
from types import SimpleNamespace
from typing import Any

import openai

from vemo_actor_openai import actor, graphist

# Runs in a row that must get through before the scan ends: the answer then makes fewer
# allocations than N, so larger ones fail nothing.
CLEAN_RUNS = 30
MOST = 5000
FREED = 100


async def fetch_chunks() -> list[Any]:
    client = openai.AsyncOpenAI()
    messages = [{"role": "user", "content": "Hi"}]
    stream = await client.chat.completions.create(
        model="gpt-3.5-turbo", messages=messages, stream=True
    )
    chunks = [chunk async for chunk in stream]
    await client.close()
    return chunks


class Replay:
    """The fetched reply stream, chunk by chunk."""

    def __init__(self, chunks: list[Any]) -> None:
        self.chunks = iter(chunks)

    def __aiter__(self) -> Replay:
        return self

    async def __anext__(self) -> Any:
        for chunk in self.chunks:
            return chunk
        raise StopAsyncIteration


def stand_ins() -> None:
    """Puts clients that replay what the service answered where the answers make theirs."""
    chunks = asyncio.run(fetch_chunks())
    with openai.OpenAI() as client:
        picture = client.images.generate(prompt="a cat", size="256x256")

    class AsyncClient:
        def __init__(self) -> None:
            self.chat = SimpleNamespace(completions=SimpleNamespace(create=self.create))

        async def create(self, **request: Any) -> Replay:
            return Replay(chunks)

        async def close(self) -> None:
            pass

    class Client:
        def __init__(self) -> None:
            self.images = SimpleNamespace(generate=self.generate)

        def generate(self, **request: Any) -> Any:
            return picture

        def close(self) -> None:
            pass

    actor.AsyncOpenAI = AsyncClient
    graphist.OpenAI = Client
    words = SimpleNamespace(encode=str.split)
    actor.tiktoken = SimpleNamespace(encoding_for_model=lambda model: words)


STARTS: dict[str, Callable[[], Any]] = {
    "gpt": lambda: actor.GptMindset("gpt-3.5-turbo").answer("You are terse.", "Hi"),
    "pollination": lambda: graphist.PollinationMindset("gpt-3.5-turbo").answer(
        "You draw.", "Draw it.\n# Context\na cat\n# Instruction\nOne picture."
    ),
    "dalle": lambda: graphist.DalleMindset().answer("", "a cat, 256x256"),
}


def answer(start: Callable[[], Any]) -> Any:
    try:
        start().send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the answer waited, with nothing to wait for")


def run(
    start: Callable[[], Any],
    first: int,
    last: int,
    fail_from: Callable[[int, int], None] = _testcapi.set_nomemory,
    stop_failing: Callable[[], None] = _testcapi.remove_mem_hooks,
) -> tuple[str, Any]:
    """One answer with allocations `first` to `last` failing (0: all from `first` on). Nothing
    here allocates between turning the failures on and off but the answer itself."""
    # CPython keeps up to 80 freed lists and dicts for reuse, and makes new empty ones from them
    # without allocating; taken out of reach first, every list and dict the answer makes is an
    # allocation that can fail.
    reused = [[] for _ in range(FREED)], [{} for _ in range(FREED)]
    fail_from(first, last)
    try:
        result = answer(start)
    except BaseException as error:
        stop_failing()
        return type(error).__name__, None
    stop_failing()
    del reused
    return "ok", result


def scan(start: Callable[[], Any], kind: str) -> Iterator[tuple[int, str, Any]]:
    clean = 0
    for n in range(1, MOST):
        print(kind, n, flush=True)
        outcome, result = run(start, n, 0 if kind == "from" else n + 1)
        clean = clean + 1 if outcome == "ok" else 0
        yield n, outcome, result
        if clean == CLEAN_RUNS:
            return


def main(name: str) -> None:
    stand_ins()
    start = STARTS[name]
    expected = answer(start)
    report = {}
    for kind in ("from", "only"):
        outcomes: Counter[str] = Counter()
        wrong = []
        for n, outcome, result in scan(start, kind):
            outcomes[outcome] += 1
            if outcome == "ok" and result != expected:
                wrong.append([n, repr(result)])
        report[kind] = {"outcomes": outcomes, "wrong": wrong}
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
