"""The README's figures of what answers cost are those of the table that bench/run.py writes into
docs/benchmarks.md: quoted from one source, they cannot drift apart."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[1]
TABLE_BEGINS = "<!-- the rows below are written by bench/run.py --write -->"
TABLE_ENDS = "<!-- end of the rows written by bench/run.py -->"


def table() -> list[tuple[str, str, str]]:
    """The group, measure and median of every row of the table, in order."""
    text = (ROOT / "docs" / "benchmarks.md").read_text(encoding="utf-8")
    lines = text.split(TABLE_BEGINS, 1)[1].split(TABLE_ENDS, 1)[0].strip().splitlines()
    rows = []
    for line in lines[2:]:
        group, measure, median, _ = (cell.strip() for cell in line.strip("|").split("|"))
        rows.append((group.strip("`"), measure, median))
    return rows


def median(group: str, *measures: str) -> str:
    """The median of the first row of `group` that starts with the last of `measures`, found
    after the rows that start with each measure before it (sub-rows repeat their wording)."""
    rows = [(measure, value) for name, measure, value in table() if name == group]
    at = 0
    for wanted in measures:
        at = next(i for i in range(at, len(rows)) if rows[i][0].startswith(wanted))
    return rows[at][1]


ONE_CHUNK = ("GPT answer of 120 chunks",)
TEN_CHUNKS = ("GPT answer of 10 chunks",)
ASYNCIO = ("10000 default answers started together, asyncio",)
UVLOOP = ("10000 default answers started together, uvloop",)
FIRST = ("first answer of a process, default",)

# What the README says, with the figure in its place, and the row the figure comes from.
QUOTED: list[tuple[str, str, list[str]]] = [
    ("CPU per answer is {}x that of the client library alone", "end-to-end", [*ONE_CHUNK, "new"]),
    ("{}x for a 10-chunk answer", "end-to-end", [*TEN_CHUNKS, "new client per answer"]),
    ("{} answers started together all succeed", "at-scale", [*ASYNCIO]),
    ("on asyncio ({} s)", "at-scale", [*ASYNCIO, "seconds until all had ended"]),
    ("on uvloop ({} s)", "at-scale", [*UVLOOP, "seconds until all had ended"]),
    ("with {} of them cancelled", "at-scale", [*ASYNCIO, "cancel storm: cancelled"]),
    ("the other {} all succeed", "at-scale", [*ASYNCIO, "the rest: how many succeeded"]),
    ("{} ms in its longest callback", "first-answer", [*FIRST]),
    ("wakes {} ms late at most", "first-answer", [*FIRST, "the longest a probe woke late"]),
    ("share clients ({}x)", "end-to-end", [*ONE_CHUNK, "shared clients"]),
    ("in its own `asyncio.run` pays {}x", "end-to-end", [*ONE_CHUNK, "the same, shared clients"]),
]


def readme() -> str:
    return " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())


@pytest.mark.parametrize(
    ("quoted", "group", "path"), QUOTED, ids=[f"{group}: {path[-1]}" for _, group, path in QUOTED]
)
def test_the_readme_quotes_the_benchmark_table(quoted: str, group: str, path: list[str]) -> None:
    assert quoted.format(median(group, *path)) in readme()


def test_the_readme_quotes_no_other_figure_of_what_answers_cost() -> None:
    section = readme().split("## Many answers at once", 1)[1].split("```", 1)[0]
    figures = re.findall(r"\d[\d,.]*(?:x| s\b| ms\b| KB\b)", section)
    quoted = [text.format(median(group, *path)) for text, group, path in QUOTED]

    assert figures
    assert [figure for figure in figures if not any(figure in text for text in quoted)] == []


def test_every_group_of_the_bench_has_its_rows_in_the_table() -> None:
    groups = {group for group, _, _ in table()}

    assert groups == {
        "scan",
        "answer",
        "calls",
        "end-to-end",
        "first-answer",
        "in-flight",
        "at-scale",
    }
