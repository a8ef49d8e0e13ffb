"""Details of CPython's coroutines and functions that tools read, for native operations as for
their Python twins: where a coroutine was made (`cr_origin` and the never-awaited warning), the
locals of its frame, what the collector sees of a function and what clearing it leaves, and how
a dying coroutine that was never awaited warns.

Each test makes the native coroutine or function and its `async def` or `def` twin the same way,
on the same line where that matters, and asks both the same question.
"""

from __future__ import annotations

import asyncio
import ctypes
import gc
import sys
import warnings
import weakref
from collections.abc import Callable, Coroutine, Iterator
from contextlib import contextmanager
from types import SimpleNamespace
from typing import Any

import pytest
from loading import load_fresh

from vemo_actor_openai import actor as native

PROFILE = "You are terse."
PROMPT = "Hi"


class NoReply(Exception):
    """What the stand-in client's request ends with, after it has waited once."""


async def wait_once() -> None:
    await asyncio.sleep(0)  # a bare yield: the coroutine suspends without an event loop


class WaitingClient:
    """Stands in for `openai.AsyncOpenAI`: its request waits once, then fails."""

    def __init__(self) -> None:
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=self.create))

    async def create(self, **request: Any) -> Any:
        await wait_once()
        raise NoReply


async def python_answer(self: Any, profile: str, prompt: str, context: Any = None, **kwargs: Any):
    """GptMindset.answer up to the request, written in Python: no local beside the arguments, and
    the keyword options, which it ignores, let go at its first step."""
    del kwargs
    await wait_once()
    raise NoReply


@pytest.fixture
def mindset(monkeypatch: pytest.MonkeyPatch, words_as_tokens: None) -> Any:
    monkeypatch.setattr(native, "AsyncOpenAI", WaitingClient)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    return native.GptMindset("gpt-3.5-turbo")


def made_by(factory: Callable[..., Coroutine[Any, Any, Any]], *arguments: Any) -> Any:
    """The one line every coroutine whose origin is compared is made on."""
    return factory(*arguments)


MADE_BY_LINE = made_by.__code__.co_firstlineno + 2


def both(mindset: Any) -> dict[str, Any]:
    """The native answer and its twin, made on the same line of the same frames."""
    return dict(zip(("native", "python"), made_by_each(mindset), strict=True))


def made_by_each(mindset: Any) -> list[Any]:
    # A loop, not a comprehension, which up to 3.11 is a frame of its own.
    made = []
    for call in ((mindset.answer, PROFILE, PROMPT), (python_answer, mindset, PROFILE, PROMPT)):
        made.append(made_by(*call))
    return made


@contextmanager
def origin_tracking(depth: int) -> Iterator[None]:
    previous = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(depth)
    try:
        yield
    finally:
        sys.set_coroutine_origin_tracking_depth(previous)


def close_all(coroutines: dict[str, Any]) -> None:
    for coroutine in coroutines.values():
        coroutine.close()


# --- cr_origin --------------------------------------------------------------------------------


@pytest.mark.parametrize("depth", [0, 1, 2, 1000])
def test_cr_origin_records_the_frames_that_made_the_coroutine(mindset: Any, depth: int) -> None:
    frames, frame = 0, sys._getframe()
    while frame is not None:
        frames, frame = frames + 1, frame.f_back
    with origin_tracking(depth):
        coroutines = both(mindset)
    origins = {side: coroutine.cr_origin for side, coroutine in coroutines.items()}
    close_all(coroutines)

    assert origins["native"] == origins["python"]
    if depth == 0:
        assert origins["native"] is None
        return
    # Innermost first: the line that made it, then its callers up to the depth asked for.
    assert origins["native"][0] == (__file__, MADE_BY_LINE, "made_by")
    names = [name for _, _, name in origins["native"]]
    assert names[:3] == ["made_by", "made_by_each", "both"][:depth]
    assert len(origins["native"]) == min(depth, frames + 3)  # made_by, made_by_each, both
    assert all(type(line) is int for _, line, _ in origins["native"])


def test_asyncio_debug_mode_records_the_origin(mindset: Any) -> None:
    async def main() -> dict[str, Any]:
        return both(mindset)

    coroutines = asyncio.run(main(), debug=True)
    origins = {side: coroutine.cr_origin for side, coroutine in coroutines.items()}
    close_all(coroutines)

    assert origins["native"] == origins["python"]
    assert [name for _, _, name in origins["native"][:4]] == [
        "made_by",
        "made_by_each",
        "both",
        "main",
    ]
    assert len(origins["native"]) == 10  # asyncio's DEBUG_STACK_DEPTH
    assert sys.get_coroutine_origin_tracking_depth() == 0


# --- the never-awaited warning ----------------------------------------------------------------


def warnings_of_dropping(coroutines: dict[str, Any]) -> dict[str, warnings.WarningMessage]:
    """The warning each coroutine gives when it is dropped unawaited, one at a time."""
    shown = {}
    for side in list(coroutines):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del coroutines[side]
            gc.collect()
        [shown[side]] = caught
    return shown


@pytest.mark.parametrize("depth", [0, 3])
def test_the_never_awaited_warning_shows_where_the_coroutine_was_made(
    mindset: Any, depth: int
) -> None:
    with origin_tracking(depth):
        shown = warnings_of_dropping(both(mindset))

    native_lines, python_lines = (str(shown[side].message).splitlines() for side in shown)
    assert native_lines[0] == "coroutine 'GptMindset.answer' was never awaited"
    assert python_lines[0] == "coroutine 'python_answer' was never awaited"
    assert native_lines[1:] == python_lines[1:]
    if depth:
        assert native_lines[1] == "Coroutine created at (most recent call last)"
        assert native_lines[-2:] == [
            f'  File "{__file__}", line {MADE_BY_LINE}, in made_by',
            "    return factory(*arguments)",
        ]
    else:
        assert native_lines[1:] == []
    for side in shown:
        assert shown[side].category is RuntimeWarning
        assert type(shown[side].source).__name__.endswith("coroutine")


def test_the_warning_in_asyncio_debug_mode_shows_where_the_coroutine_was_made(
    mindset: Any,
) -> None:
    async def main() -> dict[str, Any]:
        return warnings_of_dropping(both(mindset))

    shown = asyncio.run(main(), debug=True)

    native_lines, python_lines = (str(shown[side].message).splitlines() for side in shown)
    assert native_lines[1] == "Coroutine created at (most recent call last)"
    assert native_lines[1:] == python_lines[1:]


def test_a_coroutine_resurrected_by_its_warning_is_tracked_and_warns_once(mindset: Any) -> None:
    # The recorded warning keeps the coroutine as its source: the coroutine lives on.
    shown = warnings_of_dropping(both(mindset))

    for side, message in shown.items():
        assert gc.is_tracked(message.source), side
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del shown, message
        gc.collect()
    assert caught == []


def test_a_cycle_kept_by_its_recorded_warning_lives_as_long_as_for_a_python_coroutine(
    mindset: Any,
) -> None:
    class PythonMindset:
        answer = python_answer

    lives: dict[str, tuple[bool, bool]] = {}
    owners = {"native": lambda: native.GptMindset("gpt-3.5-turbo"), "python": PythonMindset}
    for side, make in owners.items():
        owner = make()
        # A cycle through an argument: mindset -> coroutine -> mindset.
        owner.pending = owner.answer(PROFILE, PROMPT)
        alive = weakref.ref(owner)
        del owner
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            gc.collect()
        # The record keeps the coroutine, the warning's source, and with it the cycle (which
        # keeps its weak references from 3.15 on); dropped, the next collection frees it.
        recorded = alive() is not None
        del caught
        gc.collect()
        lives[side] = (recorded, alive() is not None)

    assert lives["native"] == lives["python"]
    assert lives["native"][1] is False


def test_a_dying_unawaited_coroutine_is_untracked_while_it_warns(mindset: Any) -> None:
    gc.collect()  # nothing left by earlier tests warns in the collection below
    coroutine = mindset.answer(PROFILE, PROMPT)
    made = id(coroutine)
    tracked: list[bool] = []

    def show(message: Warning, *arguments: Any, **keywords: Any) -> None:
        tracked.append(any(id(seen) == made for seen in gc.get_objects()))
        gc.collect()  # a collection while it warns neither frees it nor warns again

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        del coroutine
        gc.collect()

    assert tracked == [False]


@pytest.mark.parametrize("side", ["native", "python"])
def test_a_warning_raised_as_an_error_is_reported_once(
    mindset: Any, monkeypatch: pytest.MonkeyPatch, side: str
) -> None:
    coroutines = both(mindset)
    reports: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report.exc_type))

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del coroutines[side]
        gc.collect()
    close_all(coroutines)

    assert reports == [RuntimeWarning]


# --- cr_frame.f_locals ------------------------------------------------------------------------


def frame_locals(coroutine: Any) -> dict[str, Any] | None:
    frame = coroutine.cr_frame
    return None if frame is None else dict(frame.f_locals)


CALLS = {
    "positional": ((PROFILE, PROMPT), {}),
    "context": ((PROFILE, PROMPT, [{"user": "Hello", "assistant": "Hi there"}]), {}),
    "keywords": ((PROFILE,), {"prompt": PROMPT, "temperature": 0.5}),
}


@pytest.mark.parametrize("first_asked", ["created", "suspended"])
@pytest.mark.parametrize("call", sorted(CALLS))
def test_cr_frame_locals_show_the_arguments(mindset: Any, call: str, first_asked: str) -> None:
    arguments, keywords = CALLS[call]
    coroutines = {
        "native": mindset.answer(*arguments, **keywords),
        "python": python_answer(mindset, *arguments, **keywords),
    }
    seen: dict[str, list[Any]] = {side: [] for side in coroutines}
    for side, coroutine in coroutines.items():
        if first_asked == "created":
            seen[side].append(frame_locals(coroutine))
        assert coroutine.send(None) is None  # suspended in the request
        seen[side].append(frame_locals(coroutine))
        with pytest.raises(NoReply):
            coroutine.send(None)
        seen[side].append(frame_locals(coroutine))

    assert seen["native"] == seen["python"]
    shown = seen["native"][0]
    options = ["kwargs"] if first_asked == "created" else []  # let go at the first step
    assert list(shown) == ["self", "profile", "prompt", "context", *options]
    assert shown["self"] is mindset and shown["profile"] is PROFILE
    assert seen["native"][-1] is None  # ended: no frame, as for a Python coroutine


def test_arguments_written_to_the_frame_before_the_first_step_are_the_bodys(
    mindset: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    used: dict[str, list[str]] = {"native": [], "python": []}

    class RecordingClient(WaitingClient):
        async def create(self, **request: Any) -> Any:
            used["native"].append(request["messages"][-1]["content"])
            return await super().create(**request)

    async def twin(self: Any, profile: str, prompt: str, context: Any = None, **kwargs: Any):
        used["python"].append(prompt)
        await wait_once()
        raise NoReply

    monkeypatch.setattr(native, "AsyncOpenAI", RecordingClient)
    for coroutine in (mindset.answer(PROFILE, PROMPT), twin(mindset, PROFILE, PROMPT)):
        coroutine.cr_frame.f_locals["prompt"] = "Written before the first step"
        assert coroutine.send(None) is None
        coroutine.close()

    # From 3.13 on `f_locals` writes through to the frame; before, it is a copy.
    expected = "Written before the first step" if sys.version_info >= (3, 13) else PROMPT
    assert used == {"native": [expected], "python": [expected]}


class Option:
    """An object passed as an answer's keyword option, to see when it is let go."""


@pytest.mark.parametrize("first_asked", ["created", "suspended"])
def test_options_are_let_go_at_the_first_step(mindset: Any, first_asked: str) -> None:
    options = {"native": Option(), "python": Option()}
    let_go = {side: weakref.ref(option) for side, option in options.items()}
    coroutines = {
        "native": mindset.answer(PROFILE, PROMPT, option=options["native"]),
        "python": python_answer(mindset, PROFILE, PROMPT, option=options["python"]),
    }
    del options
    seen: dict[str, list[Any]] = {side: [] for side in coroutines}
    for side, coroutine in coroutines.items():
        if first_asked == "created":
            # A frame read before the first step shows the options, as the twin's does.
            assert "option" in coroutine.cr_frame.f_locals["kwargs"]
        seen[side].append(let_go[side]() is None)
        assert coroutine.send(None) is None  # suspended in the request
        # Read first: up to 3.12 the twin's `f_locals` is a copy, which held the options until
        # read again.
        seen[side].append("kwargs" in coroutine.cr_frame.f_locals)
        seen[side].append(let_go[side]() is None)
        coroutine.close()

    assert seen["native"] == seen["python"] == [False, False, True]


def test_cr_frame_locals_of_a_closed_coroutine(mindset: Any) -> None:
    coroutines = both(mindset)
    for coroutine in coroutines.values():
        coroutine.close()

    assert {side: c.cr_frame for side, c in coroutines.items()} == {"native": None, "python": None}


# --- what the collector sees of a function, and what clearing it leaves ------------------------


def plain_twin(self: Any, mission: Any, request: str) -> dict:
    """GptActor.evaluate_work, as a `def`."""
    raise AssertionError("only the function object is used")


def test_the_collector_does_not_see_the_static_type_of_a_function() -> None:
    native_function = native.GptActor.evaluate_work

    assert type(native_function) not in gc.get_referents(native_function)
    assert type(plain_twin) not in gc.get_referents(plain_twin)
    # What it does see: the namespace the function runs in, as for the `def`.
    assert native_function.__globals__ in gc.get_referents(native_function)
    assert plain_twin.__globals__ in gc.get_referents(plain_twin)


def clear_as_the_collector_does(target: object) -> None:
    """Runs the tp_clear slot of `target`'s type on it, as the collector does to each object of a
    garbage cycle, leaving the object alive for whoever still reaches it."""
    api = ctypes.pythonapi
    api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
    api.PyType_GetSlot.restype = ctypes.c_void_p
    tp_clear = 51  # Py_tp_clear in typeslots.h
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
        api.PyType_GetSlot(type(target), tp_clear)
    )
    assert clear(target) == 0


CLEARED_ATTRIBUTES = [
    "__name__",
    "__qualname__",
    "__module__",
    "__doc__",
    "__defaults__",
    "__kwdefaults__",
    "__builtins__",
    "__closure__",
    "__globals__",
    "__dict__",
    "__annotations__",
    *(["__annotate__"] if sys.version_info >= (3, 14) else []),
]


def test_clearing_a_function_leaves_what_clearing_a_def_leaves(
    monkeypatch: pytest.MonkeyPatch, address: Callable[[object], str]
) -> None:
    # A fresh copy of the module and a fresh `def`, so that no other test sees them cleared.
    module = load_fresh(monkeypatch, "actor")
    native_function = module.GptActor.evaluate_work
    namespace: dict[str, Any] = {"__name__": __name__}
    exec('def evaluate_work(self, mission, request: str) -> dict:\n    "Doc."\n', namespace)
    python_function = namespace["evaluate_work"]
    python_function.marker = native_function.marker = "kept until cleared"
    codes = (native_function.__code__, python_function.__code__)

    clear_as_the_collector_does(native_function)
    clear_as_the_collector_does(python_function)

    for name in CLEARED_ATTRIBUTES:
        assert getattr(native_function, name) == getattr(python_function, name), name
    assert native_function.__name__ == native_function.__qualname__ == ""
    assert repr(native_function) == f"<function  at {address(native_function)}>"
    assert repr(python_function) == f"<function  at {address(python_function)}>"
    assert (native_function.__code__, python_function.__code__) == codes
    # The `def` cannot be called any more; the native function says why, by its code's name.
    with pytest.raises(
        RuntimeError, match=r"^function 'GptActor\.evaluate_work' was cleared by the garbage"
    ):
        native_function(None, None, "")
