"""A call of a native coroutine function only binds, as a call of an `async def` does: the new
coroutine holds its arguments where the collector sees them, lets them go with itself, and closing
it before it starts runs nothing. Each test asks the same of the native `answer` and of its twin
written in Python.
"""

from __future__ import annotations

import gc
import sys
import weakref
from collections.abc import Callable
from typing import Any

import pytest

from vemo_actor_openai import actor as native

# Low enough that the descent to it stays quick, well above what pytest itself stands on.
LIMIT = 200


class PythonMindset:
    async def answer(
        self, profile: str, prompt: str, context: list | None = None, **kwargs: Any
    ) -> Any:
        raise AssertionError("a test here never runs the body")


class Marker(list):
    """An argument whose life a weak reference shows."""


MINDSETS: dict[str, Callable[[], Any]] = {
    "native": lambda: native.GptMindset("gpt-4"),
    "python": PythonMindset,
}

CALLS: dict[str, Callable[[Any, Marker], Any]] = {
    "by position": lambda mindset, marker: mindset.answer("p", "q", marker),
    "by keyword": lambda mindset, marker: mindset.answer("p", prompt="q", context=marker),
    "in **kwargs": lambda mindset, marker: mindset.answer("p", "q", extra=marker),
}


@pytest.fixture(params=sorted(MINDSETS))
def mindset(request: pytest.FixtureRequest) -> Any:
    return MINDSETS[request.param]()


def holds(referents: list[Any], value: Any) -> bool:
    """Whether `value` is among the referents, or in the dict of the `**` parameter there."""
    return any(
        item is value or (type(item) is dict and any(v is value for v in item.values()))
        for item in referents
    )


@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_new_coroutine_holds_its_arguments_where_the_collector_sees_them(
    mindset: Any, call: str
) -> None:
    marker = Marker()
    coroutine = CALLS[call](mindset, marker)
    alive = weakref.ref(marker)
    del marker

    assert holds(gc.get_referents(coroutine), alive())

    coroutine.close()
    del coroutine
    assert alive() is None


def close_outcomes(mindset: Any) -> dict[int, str]:
    """How closing a coroutine that never started ends, at each depth near the recursion limit."""

    def descend(levels: int) -> tuple[str, Any]:
        if levels:
            return descend(levels - 1)
        coroutine = mindset.answer("p", "q")
        try:
            coroutine.close()
        except RecursionError:
            return "RecursionError", coroutine
        return "closed", coroutine

    outcomes: dict[int, str] = {}
    before = sys.getrecursionlimit()
    sys.setrecursionlimit(LIMIT)
    try:
        for levels in range(LIMIT - 60, LIMIT):
            try:
                outcome, coroutine = descend(levels)
            except RecursionError:
                continue
            coroutine.close()  # where the stack has room again, if it was refused down there
            outcomes[levels] = outcome
    finally:
        sys.setrecursionlimit(before)
    return outcomes


def test_closing_before_the_start_at_the_recursion_limit_ends_as_async_def_does() -> None:
    native_outcomes = close_outcomes(MINDSETS["native"]())
    python_outcomes = close_outcomes(MINDSETS["python"]())

    # Depth by depth, where both coroutines could be made (on 3.11 making an `async def`'s enters
    # its frame, which takes one more level at the deepest): the close takes a level exactly
    # where the `async def`'s does.
    both = sorted(native_outcomes.keys() & python_outcomes.keys())
    assert len(both) > 10
    assert [native_outcomes[levels] for levels in both] == [
        python_outcomes[levels] for levels in both
    ]
    # From 3.12 on CPython closes a coroutine that never started without entering its frame.
    closes = [python_outcomes[levels] for levels in both]
    assert ("RecursionError" in closes) == (sys.version_info < (3, 12))
