"""Benchmarks of the native modules, reported as ratios measured in one run.

    python bench/run.py

Each figure compares two things timed side by side in this process, so it carries over between
machines far better than seconds do: the native operation against its plain-Python counterpart
(bench/reference.py), the text scan against one memchr pass over the same bytes (`bytes.find` of
a byte that is not there, over the code units the str stores), a workload against the same
workload at twice the size (about 2.0 means the cost grows linearly), and the CPU time of whole
GPT answers against the client library streaming the same replies alone, with the embedded model
service running in a process of its own. One figure is not a ratio: the CPU milliseconds of that
floor, to size the others.
"""

from __future__ import annotations

import asyncio
import gc
import importlib
import logging
import os
import subprocess
import sys
import time
import tracemalloc
import warnings
from collections.abc import Callable
from pathlib import Path
from types import SimpleNamespace
from typing import Any

sys.path.insert(0, str(Path(__file__).parent))

import reference

os.environ.setdefault(
    "TIKTOKEN_CACHE_DIR",
    str(Path(__file__).parents[1] / "src" / "vemo_actor_openai" / "data" / "tiktoken"),
)

import vemo_actor_openai
from vemo_actor_openai import actor, graphist


def best_time(work: Callable[[], Any], repeat: int = 7, warm: bool = False) -> float:
    """The fastest of `repeat` runs: the run least disturbed by the rest of the machine.

    The collector is paused while a run is timed: its passes depend on how many objects the
    harness itself keeps alive, which would blur the ratios of the code under test. A collection
    before each run also leaves the caches as a program's other work would; `warm` leaves it
    out, so that the data a run reads stays in the caches from the run before.
    """
    times = []
    for _ in range(repeat):
        if not warm:
            gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            work()
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(times)


def structured_prompt(size: int, filler: str, line_words: int = 1) -> str:
    """A structured prompt of about `size` characters: headings, blank lines and text lines."""
    body = []
    length = 0
    while length < size:
        i = len(body)
        if i % 10 == 0:
            line = f"## Section {i}"
        elif i % 7 == 0:
            line = " \t "
        else:
            line = "  " + ", ".join([f"{filler} number {i}"] * line_words) + "  "
        body.append(line)
        length += len(line) + 1
    return "Opening words\n# Context\n" + "\n".join(body) + "\n# Instruction\nDraw it."


# How a str stores its characters: one code unit per character, of the narrowest width that
# holds them all. Encoded like this, a prompt gives back exactly the bytes the scan reads.
STORAGE = {1: "latin-1", 2: "utf-16-le", 4: "utf-32-le"}


def memory_pass(prompt: str) -> Callable[[], int]:
    """One memchr over the bytes the str stores: `bytes.find` of a byte they do not hold."""
    widest = max(map(ord, prompt))
    width = 1 if widest < 0x100 else 2 if widest < 0x10000 else 4
    stored = prompt.encode(STORAGE[width], "surrogatepass")
    absent = bytes([min(set(range(256)) - set(stored))])
    return lambda: stored.find(absent)


SHAPES = [
    ("short lines, ASCII", "a red bicycle", 1),
    ("short lines, UCS-2", "ein Fahrrad €", 1),
    ("short lines, UCS-4", "a bicycle 🚲", 1),
    ("long lines, ASCII", "a red bicycle", 40),
    ("long lines, UCS-2", "ein Fahrrad €", 40),
]


def load_with_scan(scan: str) -> Any:
    """A copy of module graphist that scans text with `scan`, or None if this machine lacks it."""
    os.environ["VEMO_TEXT_SCAN"] = scan
    sys.modules.pop("graphist", None)
    sys.path.insert(0, str(Path(graphist.__file__).parent))
    try:
        return importlib.import_module("graphist")
    except ValueError:
        return None
    finally:
        del sys.path[0]
        del os.environ["VEMO_TEXT_SCAN"]
        sys.modules.pop("graphist", None)
        sys.modules["vemo_actor_openai.graphist"] = graphist
        vemo_actor_openai.graphist = graphist


def memory_ratio(extract: Callable[[str], str], prompt: str, warm: bool = False) -> float:
    """The time of `extract` on `prompt` over the time of one memchr pass over its bytes."""
    native = best_time(lambda: extract(prompt), 21, warm)
    return native / best_time(memory_pass(prompt), 21, warm)


def bench_extract_requirements() -> list[tuple[str, float]]:
    rows = []
    extract = graphist.extract_requirements
    for label, filler, line_words in SHAPES:
        prompt = structured_prompt(1_000_000, filler, line_words)
        assert extract(prompt) == reference.extract_requirements(prompt)
        python = best_time(lambda prompt=prompt: reference.extract_requirements(prompt))
        native = best_time(lambda prompt=prompt: extract(prompt), 21)
        rows += [
            (f"extract_requirements, 1 MB prompt, {label}: Python / native", python / native),
            ("  native / one memchr pass", memory_ratio(extract, prompt)),
            ("  the same, both warm in the caches", memory_ratio(extract, prompt, warm=True)),
        ]
    # The same, for every other scan this machine runs.
    for scan in ("scalar", "sse2", "avx2", "neon"):
        module = load_with_scan(scan)
        if module is None:
            continue
        for label, filler, line_words in SHAPES[:2]:
            prompt = structured_prompt(1_000_000, filler, line_words)
            ratio = memory_ratio(module.extract_requirements, prompt)
            rows.append((f"  {scan} scan, {label}: native / one memchr pass", ratio))
    small = structured_prompt(100_000, "a red bicycle")
    large = structured_prompt(200_000, "a red bicycle")
    rows.append(
        (
            "extract_requirements, 200k characters / 100k characters",
            best_time(lambda: extract(large), 21) / best_time(lambda: extract(small), 21),
        )
    )
    return rows


class ChunkStream:
    """An async stream of ready chunks, shaped as the openai client delivers them."""

    def __init__(self, pieces: list[str]) -> None:
        def chunk(content: str | None, finish: str | None) -> SimpleNamespace:
            delta = SimpleNamespace(content=content)
            return SimpleNamespace(choices=[SimpleNamespace(delta=delta, finish_reason=finish)])

        self.chunks = [chunk(piece, None) for piece in pieces] + [chunk(None, "stop")]

    def __aiter__(self) -> Any:
        return self._iterate()

    async def _iterate(self) -> Any:
        for chunk in self.chunks:
            yield chunk


def fake_client(pieces: list[str]) -> type:
    class Completions:
        async def create(self, **request: Any) -> ChunkStream:
            return ChunkStream(pieces)

    class Client:
        def __init__(self) -> None:
            self.chat = SimpleNamespace(completions=Completions())

    return Client


def run_native_answer(pieces: list[str]) -> tuple[str, dict[str, Any]]:
    client_class = actor.AsyncOpenAI
    actor.AsyncOpenAI = fake_client(pieces)
    try:
        return asyncio.run(actor.GptMindset("gpt-4").answer("profile", "prompt"))
    finally:
        actor.AsyncOpenAI = client_class


def run_python_answer(pieces: list[str]) -> tuple[str, dict[str, Any]]:
    import tiktoken

    encoding = tiktoken.encoding_for_model("gpt-4")
    return asyncio.run(
        reference.answer(ChunkStream(pieces), 0.03, 0.06, encoding, "profile\nprompt")
    )


def bench_answer() -> list[tuple[str, float]]:
    os.environ["OPENAI_API_KEY"] = "benchmark"
    logging.disable(logging.CRITICAL)  # the handlers' cost is not ours to measure
    lines = [f"word{i} " * 3 + "\n" for i in range(2_000)]
    pieces = [piece for line in lines for piece in (line[:9], line[9:])]
    assert run_native_answer(pieces) == run_python_answer(pieces)
    rows = [
        (
            "answer, 4k chunks of 2k lines: Python / native",
            best_time(lambda: run_python_answer(pieces), 5)
            / best_time(lambda: run_native_answer(pieces), 5),
        )
    ]

    # One line that arrives in many small chunks: the pending line must not be copied per chunk.
    def one_line(chunks: int) -> list[str]:
        return ["ab"] * chunks + ["\n"]

    short, long = one_line(20_000), one_line(40_000)
    rows.append(
        (
            "answer, one line in 40k chunks / in 20k chunks",
            best_time(lambda: run_native_answer(long), 5)
            / best_time(lambda: run_native_answer(short), 5),
        )
    )
    # The same growth for the plain-Python baseline: what the stream harness alone costs.
    rows.append(
        (
            "  the same for the Python baseline",
            best_time(lambda: run_python_answer(long), 5)
            / best_time(lambda: run_python_answer(short), 5),
        )
    )

    def peak_memory(chunks: list[str]) -> int:
        tracemalloc.start()
        run_native_answer(chunks)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return peak

    rows.append(
        (
            "answer, peak traced memory, 40k chunks / 20k chunks",
            peak_memory(long) / peak_memory(short),
        )
    )
    return rows


def bench_calls() -> list[tuple[str, float]]:
    mindset = actor.GptMindset("gpt-4")

    class PythonMindset:
        @classmethod
        def _build_request(cls, system: str, message: str, context: list | None = None) -> Any:
            return None

        async def answer(
            self, profile: str, prompt: str, context: list | None = None, **kwargs: Any
        ) -> Any:
            return None

    python_mindset = PythonMindset()
    calls = range(100_000)

    def bind_native() -> None:
        for _ in calls:
            mindset.answer("p", prompt="q").close()

    def bind_python() -> None:
        for _ in calls:
            python_mindset.answer("p", prompt="q").close()

    return [
        (
            "calling answer (binding only): Python / native",
            best_time(bind_python) / best_time(bind_native),
        )
    ]


# The embedded model service, run in a process of its own so that its work is not counted: it
# prints its address and key, then serves until its input closes.
SERVICE = """
import sys
from vemo_actor_openai.testing import ModelService, Reply
with ModelService(default_reply=Reply(text=sys.argv[1], chunk_size=int(sys.argv[2]))) as service:
    print(service.base_url, service.api_key, flush=True)
    sys.stdin.read()
"""

# A reply of 12 lines in 120 chunks of 4 characters.
REPLY = "".join(f"Line {i:02} of the reply, in a few words.\n" for i in range(12))
CHUNK_SIZE = 4
MESSAGES = [{"role": "system", "content": "profile"}, {"role": "user", "content": "prompt"}]


async def default_answers(count: int) -> None:
    mindset = actor.GptMindset("gpt-4")
    for _ in range(count):
        await mindset.answer("profile", "prompt")


async def shared_answers(count: int) -> None:
    vemo_actor_openai.share_clients()
    try:
        await default_answers(count)
    finally:
        await vemo_actor_openai.close_shared_clients()
        vemo_actor_openai.share_clients(False)


async def client_library_alone(count: int) -> None:
    """The floor: one client streams the same replies and joins their text."""
    import openai

    client = openai.AsyncOpenAI()
    try:
        for _ in range(count):
            stream = await client.chat.completions.create(
                model="gpt-4", messages=MESSAGES, stream=True
            )
            parts = [
                chunk.choices[0].delta.content
                async for chunk in stream
                if chunk.choices and chunk.choices[0].delta.content
            ]
            assert "".join(parts) == REPLY
    finally:
        await client.close()


def cpu_per_answer(
    ways: list[Callable[[int], Any]], count: int = 40, rounds: int = 7
) -> list[float]:
    """The least CPU time of this process per answer, for each way of answering, over `rounds`
    runs of `count` answers. The ways take turns, so that a busier moment of the machine weighs
    on all of them alike."""
    for answers in ways:
        asyncio.run(answers(2))  # imports, tokenizer data and first connections are not measured
    best = [float("inf")] * len(ways)
    for _ in range(rounds):
        for i, answers in enumerate(ways):
            start = time.process_time()
            asyncio.run(answers(count))
            best[i] = min(best[i], (time.process_time() - start) / count)
    return best


def bench_end_to_end() -> list[tuple[str, float]]:
    from vemo_actor_openai.testing import loopback_proxy_exemption

    logging.disable(logging.CRITICAL)  # the default leaves clients for the library to close
    service = subprocess.Popen(
        [sys.executable, "-c", SERVICE, REPLY, str(CHUNK_SIZE)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        base_url, api_key = service.stdout.readline().split()
        os.environ.update(
            {"OPENAI_BASE_URL": base_url, "OPENAI_API_KEY": api_key, **loopback_proxy_exemption()}
        )
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            default, shared, floor = cpu_per_answer(
                [default_answers, shared_answers, client_library_alone]
            )
    finally:
        service.stdin.close()
        service.wait()
    return [
        (
            "GPT answer of 120 chunks, end to end: CPU ms per answer, client library alone",
            floor * 1e3,
        ),
        ("  new client per answer (the default) / client library alone", default / floor),
        ("  shared clients / client library alone", shared / floor),
    ]


def main() -> None:
    rows = bench_extract_requirements() + bench_answer() + bench_calls() + bench_end_to_end()
    width = max(len(label) for label, _ in rows)
    for label, ratio in rows:
        print(f"{label:<{width}}  {ratio:6.2f}")


if __name__ == "__main__":
    main()
