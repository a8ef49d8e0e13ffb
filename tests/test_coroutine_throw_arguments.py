"""What `throw` makes of its arguments, as the running Python makes it.

Odd exception classes, StopIteration and its subclasses, and the old three-argument signature,
thrown into a new coroutine and into a waiting one, native and `async def` side by side.
"""

from __future__ import annotations

import sys
import warnings
from typing import Any

import pytest
from coroutine_twins import (
    DEBUG_BUILD,
    PROMPT,
    REUSE,
    STARTS,
    FakeOpenAI,
    OddStop,
    answer,
    drive_both,
    finish,
    python_answer,
    send,
    state,
    stop_left_as_it_is,
    text,
    waits,
)


def thrown(coroutine: Any, via: str, *args: Any) -> tuple[Any, ...]:
    """What `throw(*args)` raised, called on the coroutine or on its `__await__` iterator."""
    target = coroutine if via == "coroutine" else coroutine.__await__()
    with pytest.raises(BaseException) as raised:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            target.throw(*args)
    error = raised.value
    cause = error.__cause__
    return (type(error), str(error), type(cause), None if cause is None else str(cause))


class NeverMade(ValueError):
    def __init__(self, *args: Any) -> None:
        raise KeyError("cannot make it")


class NotAnException(ValueError):
    def __new__(cls, *args: Any) -> Any:
        return 5


class ChecksNoInstances(type):
    def __instancecheck__(cls, instance: Any) -> bool:
        raise LookupError("instance check")


class ChecksNoSubclasses(type):
    def __subclasscheck__(cls, subclass: type) -> bool:
        raise LookupError("subclass check")


class InstanceChecked(ValueError, metaclass=ChecksNoInstances):
    pass


class SubclassChecked(ValueError, metaclass=ChecksNoSubclasses):
    pass


THROWN_INTO_A_NEW_COROUTINE = [
    pytest.param((StopIteration("stop"),), id="stop-iteration"),
    pytest.param((StopIteration,), id="stop-iteration-class"),
    pytest.param((OddStop("odd"),), id="stop-iteration-subclass"),
    pytest.param((KeyboardInterrupt("interrupted"),), id="keyboard-interrupt"),
    pytest.param((GeneratorExit(),), id="generator-exit"),
    pytest.param((NeverMade, "x"), id="class-that-cannot-be-made"),
    pytest.param((NotAnException, "x"), id="class-making-no-exception"),
    pytest.param((InstanceChecked, ValueError("other")), id="instance-check-raising"),
    pytest.param((InstanceChecked, InstanceChecked("own")), id="instance-check-of-its-own"),
    pytest.param((SubclassChecked, ValueError("other")), id="subclass-check-raising"),
    pytest.param((SubclassChecked, SubclassChecked("own")), id="subclass-check-of-its-own"),
    pytest.param((ValueError, (1, 2)), id="value-tuple-as-arguments"),
    pytest.param((ValueError, KeyError("k")), id="value-of-another-class"),
]


@pytest.mark.parametrize("via", ["coroutine", "await-iterator"])
@pytest.mark.parametrize("args", THROWN_INTO_A_NEW_COROUTINE)
def test_throw_into_a_new_coroutine_as_the_running_python_does(
    fake: FakeOpenAI, via: str, args: tuple[Any, ...]
) -> None:
    native_coroutine, python_coroutine = answer(), python_answer()

    got = thrown(native_coroutine, via, *args)

    stop = stop_left_as_it_is(python_coroutine, args[0])
    if stop is not None:
        assert got == (type(stop), str(stop), type(None), None)
    if stop is not None and DEBUG_BUILD:
        python_coroutine.close()
    else:
        assert got == thrown(python_coroutine, via, *args)
    # Whatever it raised, the throw ended the coroutine.
    for coroutine in (native_coroutine, python_coroutine):
        assert coroutine.cr_frame is None
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coroutine.send(None)
    assert fake.requests == []


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="3.12 raises the StopIteration as it is")
def test_stop_iteration_thrown_into_a_new_coroutine_is_a_runtime_error(fake: FakeOpenAI) -> None:
    stop = StopIteration("stop")

    with pytest.raises(RuntimeError, match=r"^coroutine raised StopIteration$") as raised:
        answer().throw(stop)

    assert raised.value.__cause__ is stop


@pytest.mark.parametrize("args", THROWN_INTO_A_NEW_COROUTINE[5:])
def test_throw_into_a_waiting_coroutine_makes_the_exception_as_python_does(
    fake: FakeOpenAI, args: tuple[Any, ...]
) -> None:
    outcomes, run = drive_both(
        fake,
        lambda run: [waits("b", run.log, "B"), finish()],
        [send(), lambda coroutine: coroutine.throw(*args), state(), send()],
    )

    assert outcomes[0] == ("gave", "b")
    assert outcomes[2:] == [("gave", (False, False)), REUSE]
    # What the stream was given to raise is what the throw raised.
    assert run.log[:2] == ["b: waiting", f"b: {outcomes[1][1].__name__}"]


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((ValueError("a"),), id="instance"),
        pytest.param((ValueError, "a"), id="type-and-value"),
        pytest.param((ValueError, ValueError("a"), None), id="type-value-and-traceback"),
        pytest.param((ValueError("a"), None, None), id="instance-and-nones"),
    ],
)
def test_throw_warns_about_the_old_signature_as_python_does(
    fake: FakeOpenAI, args: tuple[Any, ...]
) -> None:
    def warned(coroutine: Any) -> list[tuple[Any, ...]]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(ValueError, match=r"^a$"):
                coroutine.throw(*args)
        return [(w.category, str(w.message), w.filename) for w in caught]

    got = warned(answer())

    assert got == warned(python_answer())
    assert len(got) == (0 if len(args) == 1 or sys.version_info < (3, 12) else 1)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the old signature warns from 3.12 on")
@pytest.mark.parametrize("start", sorted(STARTS))
def test_a_throw_refused_by_the_warning_filter_leaves_the_coroutine_alone(
    fake: FakeOpenAI, start: str
) -> None:
    fake.reply(PROMPT, [text("A"), finish()])
    coroutine = STARTS[start]()

    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=r"^the \(type, exc, tb\) signature"):
            coroutine.throw(ValueError, "a")

    with pytest.raises(StopIteration) as done:
        coroutine.send(None)
    assert done.value.value[0] == "A"
