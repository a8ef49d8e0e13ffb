"""Cutting the requirement lines out of a structured prompt."""

from __future__ import annotations

import inspect
import sys
from collections import UserString
from collections.abc import Callable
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


class Shouting(str):
    """A str whose own methods answer differently; as text it is still its characters."""

    def split(self, *args: Any, **kwargs: Any) -> list[str]:
        return [piece.upper() for piece in str.split(self, *args, **kwargs)]

    def splitlines(self, *args: Any, **kwargs: Any) -> list[str]:
        return ["SHOUTED"]


@pytest.mark.parametrize("kind", [Prompt, Shouting, UserString], ids=lambda kind: kind.__name__)
@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("intro\n# Context\n## h\nA cat\n# Instruction\nx", "A cat"),
        # Only the first marker cuts, once: the second one is text of the requirement part.
        ("# Context# Context", "# Context"),
        ("# Context\nred bike\n# Context\nbrick wall", "red bike\n# Context\nbrick wall"),
        ("# Instruction# Context\nA", "A"),
    ],
)
def test_text_like_prompts(kind: type, text: str, expected: str) -> None:
    result = extract_requirements(kind(text))

    assert result == expected
    assert type(result) is str
    assert plain_extract(str(text)) == expected


class SplitsInto:
    """A prompt whose `split` gives the pieces `make` makes of the text's own pieces."""

    def __init__(self, text: str, make: Callable[[list[str]], Any]) -> None:
        self.text = text
        self.make = make

    def split(self, *args: Any) -> Any:
        return self.make(self.text.split(*args))


def uncut(text: str) -> SplitsInto:
    """A prompt whose splits keep the whole text, and give a str at the second."""
    return SplitsInto(text, lambda _: [SplitsInto(text, lambda _: [text])])


class Lines:
    """A piece that is not text but has the methods the later steps call."""

    def __init__(self, lines: list[Any]) -> None:
        self.lines = lines

    def split(self, *args: Any) -> list[Lines]:
        return [self]

    def splitlines(self) -> list[Any]:
        return self.lines


def outcome(work: Callable[[], Any]) -> tuple[str, Any]:
    try:
        return ("result", work())
    except Exception as error:
        return (type(error).__name__, str(error))


@pytest.mark.parametrize(
    ("prompt", "expected"),
    [
        pytest.param(SplitsInto("# Context\nA", lambda p: p), ("result", "A"), id="list of str"),
        pytest.param(
            SplitsInto("# Context\nA\n## h", lambda p: [UserString(x) for x in p]),
            ("result", "A"),
            id="UserString pieces",
        ),
        pytest.param(
            uncut("A\n# Instruction\nB"),
            ("result", "A\n# Instruction\nB"),
            id="splits that do not cut",
        ),
        pytest.param(
            SplitsInto("# Context\nA", lambda p: [x.encode() for x in p]),
            ("TypeError", "a bytes-like object is required, not 'str'"),
            id="bytes pieces",
        ),
        pytest.param(
            SplitsInto("# Context\nA", lambda p: {-1: p[-1], 0: p[0]}),
            ("result", "A"),
            id="mapping that Python subscripts",
        ),
        pytest.param(
            SplitsInto("# Context\nA", set),
            ("TypeError", "'set' object is not subscriptable"),
            id="not subscriptable",
        ),
        pytest.param(
            Lines(["A", " ", "## h", "B"]), ("result", "A\nB"), id="lines of str, not text"
        ),
        pytest.param(
            Lines([UserString("A")]),
            ("TypeError", "sequence item 0: expected str instance, UserString found"),
            id="lines that are not text",
        ),
        pytest.param(
            Lines([None]),
            ("AttributeError", "'NoneType' object has no attribute 'strip'"),
            id="a line without strip",
        ),
    ],
)
def test_other_objects_take_the_steps_once(prompt: Any, expected: Any) -> None:
    assert outcome(lambda: plain_extract(prompt)) == expected  # the table itself is right
    assert outcome(lambda: extract_requirements(prompt)) == expected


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
# that are neither: among them the control characters the scan's quick test takes for possible
# line ends, and wide characters whose low bits are those of a line end or '#'; letters of all
# three storage widths of str, lone surrogates included.
BOUNDARIES = ["\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
SPACES = [chr(code) for code in range(0x3001) if chr(code).isspace()]
NOT_SPACES = ["\x00", "\x1f\x1f", "\u200b", "\ufeff", "\x0e", "\x1a", "\x1b"]
LOOK_ALIKES = ["\u010a", "\u0123", "\u0185", "\u3028", "\U0001000a", "\U00012029"]
MARKERS = ["# Context", "# Instruction", "# Instructions", "## Context", "#", "##", "# "]
LETTERS = ["a", "Z", "x y", "é", "\xff", "€", "中", "\uffff", "😀", "\U0001f600", "\U0010ffff"]
SURROGATES = ["\ud800", "\udfff"]
PIECES = BOUNDARIES + SPACES + NOT_SPACES + LOOK_ALIKES + MARKERS + LETTERS + SURROGATES

# Runs long enough to fill whole vectors and words of flags of one kind of unit, so that the
# vectorised tests, not only the tails of a stretch, meet every kind.
RUNS = ["a" * 61, " " * 67, "\n" * 70, "#" * 65, "é" * 40, "中" * 33, "\u2028" * 17, "\x85" * 64]

prompts = st.lists(st.sampled_from(PIECES), max_size=40).map("".join)
long_prompts = st.lists(st.sampled_from(PIECES + RUNS), max_size=300).map("".join)


def test_alphabet_covers_every_boundary_and_strip_character() -> None:
    characters = [chr(code) for code in range(sys.maxunicode + 1)]
    assert set(SPACES) == {c for c in characters if c.isspace()}
    assert {piece for piece in BOUNDARIES if len(piece) == 1} == {
        c for c in characters if len(f"a{c}b".splitlines()) == 2
    }


HEALTH = [HealthCheck.too_slow]


@settings(max_examples=2000, deadline=None, suppress_health_check=HEALTH)
# A one-byte-wide source whose kept text is pure ASCII: the copy once checked the wrong characters.
@example("\x85#")
@given(prompt=prompts)
def test_same_as_str_methods(prompt: str) -> None:
    assert_same_as_str_methods(prompt)


@settings(max_examples=300, deadline=None, suppress_health_check=HEALTH)
# Markers and line ends on both sides of the edges of vectors, words and stretches.
@example("a" * 60 + "# Context" + "b" * 60 + "# Instruction")
@example(" " * 63 + "\n## x\n" + "x" * 8000 + "\r\n  y")
@example("a" * 1020 + "# Context\nb" + "c" * 1010 + "# Instruction")
@given(prompt=long_prompts)
def test_long_prompts_same_as_str_methods(prompt: str) -> None:
    assert_same_as_str_methods(prompt)


# The units from the first after "# Context" on are tested in stretches of 1024, a vector of the
# build's width at a time, and their flags read in words of eight; 64 is an edge of each vector
# and word, 1024 the edge of a stretch.
BLOCK = 64
STRETCH = 1024


def straddling(filler: str, piece: str, at: int, edge: int) -> tuple[str, str]:
    """A prompt with a kept line of `filler`, then `piece`, whose unit `at` begins at `edge`."""
    line = filler * (edge - 1 - at)
    return f"# Context{line}\n{piece}", line


# Each piece puts a line end, a heading, a marker or a blank line across an edge; `{line}` in
# the expected result stands for the kept line before it.
@pytest.mark.parametrize("edge", [2 * BLOCK, STRETCH, 2 * STRETCH], ids=["block", "stretch", "two"])
@pytest.mark.parametrize("filler", ["x", "€", "😀"], ids=["ASCII", "UCS-2", "UCS-4"])
@pytest.mark.parametrize(
    ("piece", "at", "expected"),
    [
        pytest.param("##x\nB", 1, "{line}\nB", id="heading's second '#' begins a block"),
        pytest.param("## x\nB", 0, "{line}\nB", id="heading begins a block"),
        pytest.param("   ## x\nB", 3, "{line}\nB", id="heading's blanks in the block before"),
        pytest.param("##" + "h" * 150 + "\nB", 1, "{line}\nB", id="heading over three blocks"),
        pytest.param("## x\n  \n\t## y\nB", 5, "{line}\nB", id="dropped lines in a row"),
        pytest.param("##", 1, "{line}", id="heading ends the text"),
        pytest.param("## x\n", 3, "{line}", id="heading, then an empty last line"),
        pytest.param("#\nB", 1, "{line}\n#\nB", id="'#' alone ends a block"),
        pytest.param("### x\nB", 2, "{line}\nB", id="'###' across a block edge"),
        pytest.param("## Instruction", 2, "{line}\n#", id="cut after '#' in the block before"),
        pytest.param("## Instruction", 1, "{line}\n#", id="cut begins a block"),
        pytest.param("# Instruction", 1, "{line}", id="cut's first letter begins a block"),
        pytest.param("\r\nB", 1, "{line}\nB", id="CR LF across blocks"),
        pytest.param("\r\r\nB", 1, "{line}\nB", id="CR, CR LF across blocks"),
        pytest.param("\nB", 0, "{line}\nB", id="line end begins a block"),
        pytest.param(" \t \t \nB", 2, "{line}\nB", id="blank line across blocks"),
        pytest.param(" " * 140 + "\nB", 1, "{line}\nB", id="blank line over three blocks"),
        pytest.param(" " * 140, 1, "{line}", id="blank last line over three blocks"),
        pytest.param("\n", 1, "{line}", id="empty last line"),
        pytest.param("  B  \n\n C", 1, "{line}\n  B  \n C", id="blanks kept across blocks"),
        pytest.param("\x85B\u2028C", 1, "{line}\nB\nC", id="other line ends across blocks"),
    ],
)
def test_lines_across_block_edges(
    edge: int, filler: str, piece: str, at: int, expected: str
) -> None:
    prompt, line = straddling(filler, piece, at, edge)
    wanted = expected.format(line=line)

    assert plain_extract(prompt) == wanted  # the table itself is right
    assert extract_requirements(prompt) == wanted


# Each white-space character at each unit of the first two blocks, first in a line of its own
# and then before a heading: line ends are flagged by vector lane, so a fault in one lane shows
# only at that lane's offsets.
@pytest.mark.parametrize("filler", ["x", "€", "😀"], ids=["ASCII", "UCS-2", "UCS-4"])
def test_white_space_at_every_offset(filler: str) -> None:
    differing = []
    for space in SPACES:
        for at in range(2 * BLOCK):
            before = filler * (at - 1) + "\n" if at else ""
            for line in (space, f"{space}## h", f"{space}B{space}"):
                prompt = f"# Context{before}{line}\nB"
                if extract_requirements(prompt) != plain_extract(prompt):
                    differing.append((hex(ord(space)), at, line))

    assert differing == []


def assert_same_as_str_methods(prompt: str) -> None:
    expected = plain_extract(prompt)

    result = extract_requirements(prompt)

    assert result == expected
    # Stored at the narrowest width, as every str Python makes: an ASCII result kept in wider
    # units compares equal yet is larger. (One-character texts are left out: Python may hand out
    # its shared single-character strings, whose size includes a cached UTF-8 copy.)
    if len(result) > 1:
        assert sys.getsizeof(result) == sys.getsizeof(expected)
