"""Chunk texts of str subclasses whose ``split`` is their own: the GPT answer logs whatever the
split gives, iterated as Python code iterates it, and fails as ``parts[0]`` fails when it gives
nothing.

A fault here used to take the interpreter down, so the native outcomes are computed in one child
interpreter: a crash fails these tests instead of ending the test run.
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest


class SplitsAs(str):
    """Text whose split at newlines gives what ``pieces`` makes of the text."""

    pieces: Callable[[str], Any]

    def split(self, sep: Any = None, maxsplit: int = -1) -> Any:
        return type(self).pieces(str(self))


def text_of(name: str, pieces: Callable[[str], Any]) -> type[SplitsAs]:
    return type(name, (SplitsAs,), {"pieces": staticmethod(pieces)})


def words_generator(text: str) -> Iterator[str]:
    yield from text.split("\n")


class Pieces:
    """An iterable that is not a sequence."""

    def __init__(self, text: str) -> None:
        self.items = text.split("\n")

    def __iter__(self) -> Iterator[str]:
        return iter(self.items)


# Each case: the kind of chunk text, and the contents of the stream's text chunks.
CASES: dict[str, tuple[type[SplitsAs], list[str]]] = {
    "tuple": (text_of("TupleText", lambda t: tuple(t.split("\n"))), ["a", "b\nc\nd", "e"]),
    "generator": (text_of("GeneratorText", words_generator), ["x\ny\nz"]),
    "iterable": (text_of("IterableText", Pieces), ["p", "q\nr"]),
    "one piece": (text_of("OnePieceText", lambda t: [t.replace("\n", "")]), ["a\nb", "c"]),
    "empty list": (text_of("EmptyListText", lambda t: []), ["a", "b\nc"]),
    "empty tuple": (text_of("EmptyTupleText", lambda t: ()), ["b\nc"]),
    "reversed": (text_of("ReversedText", lambda t: t.split("\n")[::-1]), ["1", "2\n3\n4"]),
}


def python_lines(contents: Iterable[str], log: Callable[[str], None]) -> None:
    """The line handling as Python code writes it: what the native answer must match. What is
    pending when the stream ends, with or without an error, is logged."""
    line_cache = ""
    try:
        for content in contents:
            if "\n" in content:
                parts = content.split("\n")
                pieces = iter(parts)
                first = next(pieces, None)
                if first is None:
                    raise IndexError(f"{type(parts).__name__} index out of range")
                log(line_cache + first)
                *middle, line_cache = ["", *pieces]
                for line in middle[1:]:
                    log(line)
            else:
                line_cache += content
    finally:
        if line_cache:
            log(line_cache)


def outcome(run: Callable[[Callable[[str], None]], None]) -> dict[str, Any]:
    lines: list[str] = []
    try:
        run(lines.append)
    except Exception as error:
        return {"lines": lines, "error": [type(error).__name__, str(error)]}
    return {"lines": lines, "error": None}


def native_outcomes() -> dict[str, dict[str, Any]]:
    """Runs every case through the native answer with a stand-in client (no service sends such
    texts); called in the child interpreter."""
    from vemo_actor_openai import GptMindset, actor

    def chunk(content: str | None) -> Any:
        choice = SimpleNamespace(delta=SimpleNamespace(content=content), finish_reason=None)
        return SimpleNamespace(choices=[choice])

    async def stream(contents: list[str]) -> Any:
        for content in contents:
            yield chunk(content)

    class Client:
        def __init__(self, contents: list[str]) -> None:
            async def create(**request: Any) -> Any:
                return stream(contents)

            self.chat = SimpleNamespace(completions=SimpleNamespace(create=create))

    results = {}
    for name, (kind, contents) in CASES.items():
        texts = [kind(content) for content in contents]

        def run(log: Callable[[str], None], texts: list[str] = texts) -> None:
            actor.AsyncOpenAI = lambda: Client(texts)
            actor.logging = SimpleNamespace(info=log)
            asyncio.run(GptMindset("gpt-4").answer("profile", "prompt"))

        results[name] = outcome(run)
    return results


@pytest.fixture(scope="module")
def native() -> dict[str, dict[str, Any]]:
    child = subprocess.run(
        [
            sys.executable,
            "-c",
            "import json, sys; sys.path.insert(0, sys.argv[1]); import test_answer_texts as t;"
            " print(json.dumps(t.native_outcomes()))",
            str(Path(__file__).parent),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "OPENAI_API_KEY": "sk-stand-in"},
    )
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@pytest.mark.parametrize("case", list(CASES))
def test_odd_split_is_handled_as_python_does(native: dict[str, dict[str, Any]], case: str) -> None:
    kind, contents = CASES[case]

    expected = outcome(lambda log: python_lines([kind(c) for c in contents], log))

    assert native[case] == expected


@pytest.mark.parametrize(("case", "kind"), [("empty list", "list"), ("empty tuple", "tuple")])
def test_split_without_pieces_is_an_index_error(
    native: dict[str, dict[str, Any]], case: str, kind: str
) -> None:
    assert native[case]["error"] == ["IndexError", f"{kind} index out of range"]
