"""Cutting the requirement lines out of a structured prompt."""

from __future__ import annotations

import inspect
import sys
from collections import UserString
from typing import Any

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from vemo_actor_openai.graphist import extract_requirements


def plain_extract(prompt: Any) -> str:
    """The same cut, written with str methods."""
    part = prompt.split("# Context", 1)[-1].split("# Instruction")[0]
    return "\n".join(
        line for line in part.splitlines() if line.strip() and not line.strip().startswith("##")
    )


def test_reads_as_a_plain_function() -> None:
    assert extract_requirements.__name__ == "extract_requirements"
    assert extract_requirements.__module__ == "vemo_actor_openai.graphist"
    assert str(inspect.signature(extract_requirements)) == "(prompt: str)"
    assert extract_requirements.__doc__ == (
        "Get requirement part as new prompt\n\n    Args:\n        prompt (str): prompt text\n    "
    )
    assert extract_requirements(prompt="# Context\nA cat") == "A cat"


@pytest.mark.parametrize(
    ("prompt", "expected"),
    [
        pytest.param(
            "Draw what the team asked for.\n"
            "# Context\n"
            "## Scene\n"
            "\n"
            "A red bicycle leaning on a lamp post\n"
            "  a brick wall behind it, late afternoon light\n"
            "# Instruction\n"
            "Answer with one picture only.",
            "A red bicycle leaning on a lamp post\n  a brick wall behind it, late afternoon light",
            id="structured prompt",
        ),
        pytest.param(
            "A lighthouse at dusk\n\n \t \t\n   ## x",
            "A lighthouse at dusk",
            id="no markers",
        ),
        pytest.param("# Instruction\nDraw a cat", "", id="instruction first, no context"),
        pytest.param(
            "Paint this # Context a calm lake at dawn",
            " a calm lake at dawn",
            id="context mid-sentence",
        ),
        pytest.param("## Context\nA fox in snow", "A fox in snow", id="sub-heading context"),
        pytest.param("", "", id="empty"),
        pytest.param("# Context\nA\n# Context\nB", "A\n# Context\nB", id="two contexts"),
        pytest.param(
            "# Instruction first\n# Context\nA boat\nat sea",
            "A boat\nat sea",
            id="instruction only before context",
        ),
        pytest.param("# Context\nA boat\n# Instructions\nsail", "A boat", id="plural cuts"),
        pytest.param(
            "# context\nA\n# INSTRUCTION\nB",
            "# context\nA\n# INSTRUCTION\nB",
            id="wrong capitals",
        ),
        pytest.param("# Context\n# Title\nA\n  ### x\n", "# Title\nA", id="headings"),
        pytest.param("# Context\n\xa0\u3000\xa0\nA", "A", id="no-break spaces only"),
        pytest.param("# Context\rA\r\nB\n\rC\r", "A\nB\nC", id="line ends"),
        pytest.param("# Context\n  A  \n\tB\t", "  A  \n\tB\t", id="blanks kept"),
        pytest.param("# Context\n中文\u2028😀 x\x85\ud800", "中文\n😀 x\n\ud800", id="wide"),
        pytest.param(
            "Caf\xe9 order\n# Context\nA cat",
            "A cat",
            id="accented intro, plain requirement",
        ),
    ],
)
def test_worked_cases(prompt: str, expected: str) -> None:
    assert plain_extract(prompt) == expected  # the table itself is right
    assert extract_requirements(prompt) == expected


class Prompt(str):
    pass


@pytest.mark.parametrize(
    "prompt",
    [
        Prompt("intro\n# Context\n## h\nA cat\n# Instruction\nx"),
        UserString("intro\n# Context\n## h\nA cat\n# Instruction\nx"),
    ],
    ids=["str subclass", "UserString"],
)
def test_text_like_prompts(prompt: Any) -> None:
    result = extract_requirements(prompt)

    assert result == "A cat"
    assert type(result) is str


@pytest.mark.parametrize("prompt", [None, 42, b"# Context\nA", ["# Context"]], ids=repr)
def test_other_prompts_fail_as_split_does(prompt: Any) -> None:
    with pytest.raises(Exception) as expected:
        plain_extract(prompt)

    with pytest.raises(type(expected.value)) as raised:
        extract_requirements(prompt)

    assert str(raised.value) == str(expected.value)


def test_none_message() -> None:
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'split'$"):
        extract_requirements(None)


# Every line boundary of str.splitlines, every character str.strip removes, and look-alikes
# that are neither; letters of all three storage widths of str, lone surrogates included.
BOUNDARIES = ["\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
SPACES = [chr(code) for code in range(0x3001) if chr(code).isspace()]
NOT_SPACES = ["\x00", "\x1f\x1f", "\u200b", "\ufeff"]
MARKERS = ["# Context", "# Instruction", "# Instructions", "## Context", "#", "##", "# "]
LETTERS = ["a", "Z", "x y", "é", "\xff", "€", "中", "\uffff", "😀", "\U0001f600", "\U0010ffff"]
SURROGATES = ["\ud800", "\udfff"]
PIECES = BOUNDARIES + SPACES + NOT_SPACES + MARKERS + LETTERS + SURROGATES

prompts = st.lists(st.sampled_from(PIECES), max_size=40).map("".join)


def test_alphabet_covers_every_boundary_and_strip_character() -> None:
    characters = [chr(code) for code in range(sys.maxunicode + 1)]
    assert set(SPACES) == {c for c in characters if c.isspace()}
    assert {piece for piece in BOUNDARIES if len(piece) == 1} == {
        c for c in characters if len(f"a{c}b".splitlines()) == 2
    }


@settings(max_examples=2000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
# A one-byte-wide source whose kept text is pure ASCII: the copy once checked the wrong characters.
@example("\x85#")
@given(prompts)
def test_same_as_str_methods(prompt: str) -> None:
    expected = plain_extract(prompt)

    result = extract_requirements(prompt)

    assert result == expected
    # Stored at the narrowest width, as every str Python makes: an ASCII result kept in wider
    # units compares equal yet is larger. (One-character texts are left out: Python may hand out
    # its shared single-character strings, whose size includes a cached UTF-8 copy.)
    if len(result) > 1:
        assert sys.getsizeof(result) == sys.getsizeof(expected)
