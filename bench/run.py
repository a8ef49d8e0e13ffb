"""Benchmarks of the native modules, reported as ratios measured in one run.

    python bench/run.py

Each figure compares two things timed side by side in this process, so it carries over between
machines far better than seconds do: the native operation against its plain-Python counterpart
(bench/reference.py), and a workload against the same workload at twice the size (about 2.0 means
the cost grows linearly).
"""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import sys
import time
import tracemalloc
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

from vemo_actor_openai import actor, graphist


def best_time(work: Callable[[], Any], repeat: int = 7) -> float:
    """The fastest of `repeat` runs: the run least disturbed by the rest of the machine.

    The collector is paused while a run is timed: its passes depend on how many objects the
    harness itself keeps alive, which would blur the ratios of the code under test.
    """
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            work()
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(times)


def structured_prompt(lines: int, filler: str) -> str:
    body = []
    for i in range(lines):
        body.append(f"## Section {i}" if i % 10 == 0 else f"  {filler} number {i}, {filler}  ")
        if i % 7 == 0:
            body.append(" \t ")
    return "Opening words\n# Context\n" + "\n".join(body) + "\n# Instruction\nDraw it."


def bench_extract_requirements() -> list[tuple[str, float]]:
    rows = []
    for label, filler in [
        ("ASCII", "a red bicycle"),
        ("UCS-2", "ein Fahrrad €"),
        ("UCS-4", "a bicycle 🚲"),
    ]:
        prompt = structured_prompt(20_000, filler)
        assert graphist.extract_requirements(prompt) == reference.extract_requirements(prompt)
        native = best_time(lambda prompt=prompt: graphist.extract_requirements(prompt))
        python = best_time(lambda prompt=prompt: reference.extract_requirements(prompt))
        rows.append(
            (f"extract_requirements, {label} prompt of 20k lines: Python / native", python / native)
        )
    small = structured_prompt(2_000, "a red bicycle")
    large = structured_prompt(4_000, "a red bicycle")
    rows.append(
        (
            "extract_requirements, 4k lines / 2k lines",
            best_time(lambda: graphist.extract_requirements(large))
            / best_time(lambda: graphist.extract_requirements(small)),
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
    actor.AsyncOpenAI = fake_client(pieces)
    return asyncio.run(actor.GptMindset("gpt-4").answer("profile", "prompt"))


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


def main() -> None:
    rows = bench_extract_requirements() + bench_answer() + bench_calls()
    width = max(len(label) for label, _ in rows)
    for label, ratio in rows:
        print(f"{label:<{width}}  {ratio:6.2f}")


if __name__ == "__main__":
    main()
