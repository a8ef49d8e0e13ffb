"""What the answer's coroutine awaits: the client's awaitables, and iterators that misbehave.

The body waits on whatever the client gives; `throw` and `close` pass through to it. Iterators
without `throw` or `close`, ones whose `throw` or `close` cannot be read or fail, and awaitables
that are not awaitable must leave the native coroutine where its `async def` twin is left.
"""

from __future__ import annotations

import sys
import types
from collections.abc import Callable, Generator
from typing import Any

import pytest
from coroutine_twins import (
    PROMPT,
    REUSE,
    STARTS,
    Action,
    Awaits,
    Delegate,
    FakeOpenAI,
    OddStop,
    Stream,
    awaiting_type,
    chunk,
    close,
    connects_through,
    drive_both,
    finish,
    send,
    state,
    text,
    throw,
)


class AsyncIterable:
    """An async iterable whose `__aiter__` gives `make(self)`; its `__anext__` gives `next_item`."""

    def __init__(self, make: Callable[[Any], Any], next_item: Any = None) -> None:
        self.make, self.next_item = make, next_item

    def __aiter__(self) -> Any:
        return self.make(self)

    def __anext__(self) -> Any:
        return self.next_item


def generator_returning(value: Any) -> Generator[Any, Any, Any]:
    yield from ()
    return value


@types.coroutine
def legacy_coroutine(value: Any) -> Generator[Any, Any, Any]:
    yield from ()
    return value


async def resolved(value: Any) -> Any:
    return value


def refused_await(awaitable: Any) -> str:
    """How the running Python words its refusal to await `awaitable`."""

    async def awaiting() -> None:
        await awaitable

    with pytest.raises(TypeError) as refused:
        awaiting().send(None)
    return str(refused.value)


@pytest.mark.parametrize(
    ("shape", "expected"),
    [
        pytest.param(resolved, ("returned", "A", "stop"), id="coroutine"),
        pytest.param(
            legacy_coroutine,
            ("returned", "A", "stop"),
            id="generator-based-coroutine",
        ),
        pytest.param(
            lambda stream: Awaits(lambda: generator_returning(stream)),
            ("returned", "A", "stop"),
            id="await-method-giving-a-generator",
        ),
        pytest.param(
            generator_returning,
            ("raised", TypeError, refused_await(generator_returning(None))),
            id="plain-generator",
        ),
        pytest.param(
            lambda stream: stream,
            ("raised", TypeError, refused_await(Stream([]))),
            id="the-stream-itself",
        ),
        pytest.param(
            lambda stream: Awaits(lambda: 5),
            ("raised", TypeError, refused_await(Awaits(lambda: 5))),
            id="await-method-giving-no-iterator",
        ),
        pytest.param(
            lambda stream: Awaits(lambda: legacy_coroutine(stream)),
            ("raised", TypeError, refused_await(Awaits(lambda: legacy_coroutine(None)))),
            id="await-method-giving-a-coroutine",
        ),
        pytest.param(
            lambda stream: resolved([chunk("A")]),
            ("raised", TypeError, "'async for' requires an object with __aiter__ method, got list"),
            id="reply-without-aiter",
        ),
        pytest.param(
            lambda stream: resolved(AsyncIterable(lambda iterable: object())),
            (
                "raised",
                TypeError,
                "'async for' received an object from __aiter__ that does not implement "
                "__anext__: object",
            ),
            id="aiter-giving-no-iterator",
        ),
        pytest.param(
            lambda stream: resolved(AsyncIterable(lambda iterable: iterable, next_item=5)),
            # Caused by the refusal to await what `__anext__` gave.
            (
                "raised",
                TypeError,
                "'async for' received an invalid object from __anext__: int",
                TypeError,
            ),
            id="anext-giving-no-awaitable",
        ),
    ],
)
def test_awaiting_what_the_client_gives(
    fake: FakeOpenAI, shape: Callable[[Stream], Any], expected: tuple[Any, ...]
) -> None:
    fake.shape = shape

    outcomes, _ = drive_both(fake, lambda run: [text("A"), finish()], [send()])

    assert outcomes == [expected]


@pytest.mark.parametrize(
    ("action", "expected"),
    [
        (throw(ValueError("thrown")), ("raised", ValueError, "thrown")),
        (close(), ("gave", None)),
        (
            send(),
            (
                "raised",
                TypeError,
                "'async for' requires an object with __aiter__ method, got NoneType",
            ),
        ),
    ],
    ids=["throw", "close", "send"],
)
def test_waiting_on_an_iterator_without_throw_or_close(
    fake: FakeOpenAI, action: Action, expected: tuple[Any, ...]
) -> None:
    # Such an iterator cannot take the exception, so it is raised where the body waits.
    fake.shape = lambda stream: Awaits(lambda: iter(["tick"]))

    outcomes, _ = drive_both(
        fake, lambda run: [finish()], [send(), awaiting_type(), action, send()]
    )

    assert outcomes == [("gave", "tick"), ("gave", "list_iterator"), expected, REUSE]


# --- delegates written by hand that misbehave -----------------------------------------------------


def stops_oddly(error: BaseException, result: Any) -> Any:
    raise OddStop(result)


def raises_from_throw(error: BaseException, result: Any) -> Any:
    raise KeyError("no answer from the delegate")


class ThrowUnreadable(Delegate):
    @property
    def throw(self) -> Any:  # type: ignore[override]
        raise LookupError("throw cannot be read")


@pytest.mark.parametrize(
    ("shape", "actions", "expected"),
    [
        pytest.param(
            connects_through(Delegate, stops_oddly),
            [send(), throw(ValueError("late")), state(), close()],
            # The stop's value is the stream, whatever its Python attribute says.
            [
                ("gave", "connecting"),
                ("returned", "A", "stop"),
                ("gave", (False, False)),
                ("gave", None),
            ],
            id="throw-ends-the-delegate-with-a-stop-iteration-subclass",
        ),
        pytest.param(
            connects_through(Delegate, raises_from_throw),
            [send(), throw(ValueError("late")), state(), send()],
            [
                ("gave", "connecting"),
                ("raised", KeyError, "'no answer from the delegate'"),
                ("gave", (False, False)),
                REUSE,
            ],
            id="throw-fails-in-the-delegate",
        ),
        pytest.param(
            connects_through(ThrowUnreadable, stops_oddly),
            [send(), throw(ValueError("late")), state(), awaiting_type(), send()],
            [
                ("gave", "connecting"),
                # Nothing was thrown anywhere: the coroutine waits where it waited.
                ("raised", LookupError, "throw cannot be read"),
                ("gave", (False, True)),
                ("gave", "ThrowUnreadable"),
                ("returned", "A", "stop"),
            ],
            id="throw-of-the-delegate-cannot-be-read",
        ),
    ],
)
def test_a_delegate_that_misbehaves_leaves_the_coroutine_usable(
    fake: FakeOpenAI, shape: Callable[[Stream], Any], actions: list[Action], expected: list[Any]
) -> None:
    fake.shape = shape

    outcomes, _ = drive_both(fake, lambda run: [text("A"), finish()], actions)

    assert outcomes == expected


class TakesThrowAsGiven(Delegate):
    """A delegate whose `throw` fails with the arguments it was given, so the error shows them."""

    def throw(self, *args: Any) -> Any:  # type: ignore[override]
        raise LookupError(repr(args))


RAISED_AT_THE_CALL = "exceptions must be classes or instances deriving from BaseException, not int"


@pytest.mark.parametrize(
    ("args", "given"),
    [
        pytest.param((42,), "(42,)", id="not-an-exception"),
        pytest.param(
            (ValueError, ValueError("y"), "tb"),
            "(<class 'ValueError'>, ValueError('y'), 'tb')",
            id="traceback-that-is-not-one",
        ),
        pytest.param((ValueError,), "(<class 'ValueError'>,)", id="class"),
        pytest.param((ValueError, "x"), "(<class 'ValueError'>, 'x')", id="class-and-value"),
        pytest.param((ValueError("z"),), "(ValueError('z'),)", id="instance"),
        pytest.param(
            (ValueError("z"), None, None), "(ValueError('z'), None, None)", id="instance-and-nones"
        ),
    ],
)
def test_throw_reaches_the_delegate_with_the_arguments_as_given(
    fake: FakeOpenAI, args: tuple[Any, ...], given: str
) -> None:
    # The arguments are the delegate's to judge: its error is raised inside the body, whose
    # `finally` runs, and the coroutine ends.
    fake.shape = connects_through(TakesThrowAsGiven, stops_oddly)

    outcomes, _ = drive_both(
        fake, lambda run: [finish()], [send(), throw(*args), state(), awaiting_type(), send()]
    )

    assert outcomes == [
        ("gave", "connecting"),
        ("raised", LookupError, given),
        ("gave", (False, False)),
        ("gave", "NoneType"),
        REUSE,
    ]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param((42,), RAISED_AT_THE_CALL, id="not-an-exception"),
        pytest.param(
            (ValueError, ValueError("y"), "tb"),
            "throw() third argument must be a traceback object",
            id="traceback-that-is-not-one",
        ),
        pytest.param(
            (ValueError("z"), "x"),
            "instance exception may not have a separate value",
            id="instance-with-a-value",
        ),
    ],
)
def test_throw_with_arguments_naming_no_exception_leaves_the_coroutine_waiting(
    fake: FakeOpenAI, args: tuple[Any, ...], message: str
) -> None:
    # An iterator without `throw` leaves the exception to the coroutine, which checks the
    # arguments first: they fail the call and nothing reaches the body.
    fake.shape = lambda stream: Awaits(lambda: iter(["tick"]))

    outcomes, _ = drive_both(
        fake, lambda run: [finish()], [send(), throw(*args), state(), awaiting_type()]
    )

    assert outcomes == [
        ("gave", "tick"),
        ("raised", TypeError, message),
        ("gave", (False, True)),
        ("gave", "list_iterator"),
    ]


class CloseUnreadable(Delegate):
    @property
    def close(self) -> Any:
        raise LookupError("close cannot be read")


def unraisable_reports(monkeypatch: pytest.MonkeyPatch) -> list[tuple[Any, ...]]:
    reports: list[tuple[Any, ...]] = []
    monkeypatch.setattr(
        sys,
        "unraisablehook",
        lambda report: reports.append((report.exc_type, report.object, report.err_msg)),
    )
    return reports


def generator_close_report(monkeypatch: pytest.MonkeyPatch, delegate: Any) -> tuple[Any, ...]:
    """What this CPython reports when closing a generator of its own that waits on an iterator
    whose `close` cannot be read, told of `delegate` in place of that iterator."""

    class Unreadable:
        def __iter__(self) -> Any:
            return self

        def __next__(self) -> str:
            return "tick"

        @property
        def close(self) -> Any:
            raise LookupError("close cannot be read")

    def waits(iterator: Any) -> Any:
        yield from iterator

    iterator = Unreadable()
    reports = unraisable_reports(monkeypatch)
    generator = waits(iterator)
    next(generator)
    generator.close()
    [(exc_type, found, message)] = reports
    return (
        exc_type,
        delegate if found is iterator else found,
        message and message.replace(repr(iterator), repr(delegate)),
    )


@pytest.mark.parametrize("start", sorted(STARTS))
def test_a_close_that_cannot_be_read_is_reported_and_the_body_still_closes(
    fake: FakeOpenAI, monkeypatch: pytest.MonkeyPatch, start: str
) -> None:
    fake.shape = connects_through(CloseUnreadable, stops_oddly)
    fake.reply(PROMPT, [finish()])
    coroutine = STARTS[start]()
    assert coroutine.send(None) == "connecting"
    delegate = coroutine.cr_await
    reports = unraisable_reports(monkeypatch)

    assert coroutine.close() is None

    assert reports == [generator_close_report(monkeypatch, delegate)]
    assert (coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_await) == (
        False,
        False,
        None,
    )
