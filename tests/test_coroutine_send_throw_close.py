"""The answer's coroutine takes `send`, `throw` and `close` as a Python coroutine does.

Driven by hand through a scripted stream, the native coroutine and its `async def` twin must give
the same values, raise the same errors and leave their streams with the same record: before the
start, while suspended, once finished, and through the `__await__` iterator.
"""

from __future__ import annotations

import traceback
from typing import Any

import pytest
from coroutine_twins import (
    PROFILE,
    PROMPT,
    REUSE,
    Action,
    FakeOpenAI,
    Pause,
    Run,
    Script,
    Step,
    answer,
    awaiting,
    close,
    cost,
    drive_both,
    fails_on_exit,
    finish,
    ignores_exit,
    recovers,
    reenters,
    send,
    state,
    text,
    throw,
    waits,
)

from vemo_actor_openai import actor as native


def test_ready_chunks_finish_without_giving_way(fake: FakeOpenAI) -> None:
    # No await in between really has to wait, so the first send runs the whole answer.
    outcomes, run = drive_both(
        fake, lambda run: [text("Hello"), text(" there"), finish()], [send(), state(), send()]
    )

    assert outcomes == [("returned", "Hello there", "stop"), ("gave", (False, False)), REUSE]
    assert run.log == []
    assert len(fake.requests) == 2


def test_result_of_a_by_hand_run(fake: FakeOpenAI) -> None:
    fake.reply(PROMPT, [text("Hello"), text(" there"), finish("length")])
    coroutine = answer()

    with pytest.raises(StopIteration) as done:
        coroutine.send(None)

    assert done.value.value == (
        "Hello there",
        {"finished_reason": "length", "cost": cost(f"{PROFILE}\n{PROMPT}", "Hello there")},
    )
    assert fake.requests == [
        {
            "model": "gpt-3.5-turbo",
            "messages": [
                {"role": "system", "content": PROFILE},
                {"role": "user", "content": PROMPT},
            ],
            "stream": True,
        }
    ]


@pytest.mark.parametrize(
    ("script", "actions", "expected", "log"),
    [
        pytest.param(
            lambda run: [text("A"), waits("b", run.log, "B"), finish()],
            [send(), state(), awaiting(), send("resumed"), state(), awaiting()],
            [
                ("gave", "b"),
                ("gave", (False, True)),
                ("gave", "Stream.__anext__"),
                ("returned", "AB", "stop"),
                ("gave", (False, False)),
                ("gave", None),
            ],
            ["b: waiting", "b: done", "b: got 'resumed'"],
            id="suspends-and-resumes-with-the-sent-value",
        ),
        pytest.param(
            lambda run: [text("A"), recovers("b", run.log, "B"), finish()],
            [send(), throw(ValueError("late")), send()],
            [("gave", "b"), ("returned", "AB<late>", "stop"), REUSE],
            ["b: waiting", "b: ValueError", "b: done"],
            id="throw-reaches-the-stream-first-which-answers-it",
        ),
        pytest.param(
            lambda run: [recovers("b", run.log, "B"), waits("c", run.log, "C"), finish()],
            [send(), throw(ValueError, "late"), state(), send()],
            [
                ("gave", "b"),
                ("gave", "c"),
                ("gave", (False, True)),
                ("returned", "B<late>C", "stop"),
            ],
            ["b: waiting", "b: ValueError", "b: done", "c: waiting", "c: done", "c: got None"],
            id="body-goes-on-to-the-next-wait-after-a-handled-throw",
        ),
        pytest.param(
            lambda run: [text("A"), waits("b", run.log, "B"), finish()],
            [send(), throw(ValueError("broken")), state(), send()],
            [("gave", "b"), ("raised", ValueError, "broken"), ("gave", (False, False)), REUSE],
            ["b: waiting", "b: ValueError", "b: done"],
            id="unhandled-throw-ends-the-coroutine",
        ),
        pytest.param(
            lambda run: [waits("b", run.log, "B")],
            [send(), throw(GeneratorExit), send()],
            [("gave", "b"), ("raised", GeneratorExit, ""), REUSE],
            ["b: waiting", "b: GeneratorExit", "b: done"],
            id="thrown-generator-exit-closes-the-stream",
        ),
        pytest.param(
            lambda run: [text("A"), waits("b", run.log, "B"), finish()],
            [send(), close(), state(), send(), close()],
            [("gave", "b"), ("gave", None), ("gave", (False, False)), REUSE, ("gave", None)],
            ["b: waiting", "b: GeneratorExit", "b: done"],
            id="close-while-suspended-closes-the-stream",
        ),
        pytest.param(
            lambda run: [ignores_exit("b", run.log)],
            [send(), close(), state(), close()],
            [
                ("gave", "b"),
                # The stream's refusal ends the body with the error, as `await` passes it on.
                ("raised", RuntimeError, "coroutine ignored GeneratorExit"),
                ("gave", (False, False)),
                ("gave", None),
            ],
            [
                "b: waiting",
                "b: GeneratorExit",
                "b: done",
                "b again: waiting",
                "b again: GeneratorExit",
                "b again: done",
            ],
            id="close-refused-by-the-stream",
        ),
        pytest.param(
            lambda run: [fails_on_exit("b", run.log)],
            [send(), close(), send()],
            [("gave", "b"), ("raised", ConnectionResetError, "reset while closing"), REUSE],
            ["b: waiting", "b: GeneratorExit", "b: done"],
            id="close-failing-in-the-stream",
        ),
        pytest.param(
            lambda run: [text("A"), reenters(run), finish()],
            [send(), state()],
            [("returned", "Ainside", "stop"), ("gave", (False, False))],
            [
                "running: True, suspended: False",
                "ValueError: coroutine already executing",
                "ValueError: coroutine already executing",
            ],
            id="reentry-is-refused",
        ),
    ],
)
def test_protocol_by_hand(
    fake: FakeOpenAI,
    script: Script,
    actions: list[Action],
    expected: list[tuple[Any, ...]],
    log: list[str],
) -> None:
    outcomes, run = drive_both(fake, script, actions)

    assert outcomes == expected
    assert run.log == log


def test_cr_await_shows_the_client_call_while_it_waits(fake: FakeOpenAI) -> None:
    def script(run: Run) -> list[Step]:
        async def slow_connect() -> None:
            await Pause("connecting", run.log)

        fake.before_reply = slow_connect
        return [text("A"), finish()]

    outcomes, run = drive_both(fake, script, [send(), awaiting(), send()])

    assert outcomes == [
        ("gave", "connecting"),
        ("gave", "FakeOpenAI.create"),
        ("returned", "A", "stop"),
    ]
    assert run.log == ["connecting: waiting", "connecting: done", "connecting: got None"]


@pytest.mark.parametrize(
    ("actions", "expected"),
    [
        pytest.param(
            [close(), send(), close()], [("gave", None), REUSE, ("gave", None)], id="close"
        ),
        pytest.param(
            [throw(ValueError("early")), state(), send()],
            [("raised", ValueError, "early"), ("gave", (False, False)), REUSE],
            id="throw-instance",
        ),
        pytest.param(
            [throw(ValueError, "early"), send()],
            [("raised", ValueError, "early"), REUSE],
            id="throw-type-and-value",
        ),
        pytest.param(
            [throw(ValueError, ValueError("made")), send()],
            [("raised", ValueError, "made"), REUSE],
            id="throw-type-and-instance",
        ),
        pytest.param([throw(KeyError), send()], [("raised", KeyError, ""), REUSE], id="throw-type"),
        pytest.param(
            [close(), throw(ValueError("late"))], [("gave", None), REUSE], id="throw-after-close"
        ),
        pytest.param(
            [send(1), send()],
            [
                ("raised", TypeError, "can't send non-None value to a just-started coroutine"),
                ("returned", "A", "stop"),
            ],
            id="send-value-first",
        ),
        pytest.param(
            [throw(1), send()],
            [
                (
                    "raised",
                    TypeError,
                    "exceptions must be classes or instances deriving from BaseException, not int",
                ),
                ("returned", "A", "stop"),
            ],
            id="throw-not-an-exception",
        ),
        pytest.param(
            [throw(ValueError("a"), "b"), send()],
            [
                ("raised", TypeError, "instance exception may not have a separate value"),
                ("returned", "A", "stop"),
            ],
            id="throw-instance-with-value",
        ),
        pytest.param(
            [throw(ValueError, "a", "not a traceback"), send()],
            [
                ("raised", TypeError, "throw() third argument must be a traceback object"),
                ("returned", "A", "stop"),
            ],
            id="throw-bad-traceback",
        ),
    ],
)
def test_protocol_before_the_start(
    fake: FakeOpenAI, actions: list[Action], expected: list[tuple[Any, ...]]
) -> None:
    outcomes, run = drive_both(fake, lambda run: [text("A"), finish()], actions)

    assert outcomes == expected
    started = any(result[0] == "returned" for result in outcomes)
    # A coroutine that never started never made a client nor sent a request.
    assert run.log == []
    assert (PROMPT in fake.replies) is not started
    fake.replies.clear()


def test_throw_keeps_the_given_exception_and_traceback(fake: FakeOpenAI) -> None:
    def raise_here() -> BaseException:
        try:
            raise ValueError("with a past")
        except ValueError as error:
            return error

    error = raise_here()
    run = Run()
    fake.reply(PROMPT, [waits("b", run.log, "B")])
    coroutine = answer()
    coroutine.send(None)

    with pytest.raises(ValueError) as raised:
        coroutine.throw(error)

    assert raised.value is error
    assert "raise_here" in [frame.name for frame in traceback.extract_tb(error.__traceback__)]


class Refusing(native.GptMindset):
    """A mindset whose request building fails with the error the test chooses."""

    error: BaseException = ValueError("unset")

    @classmethod
    def _build_request(cls, **parts: Any) -> Any:
        raise cls.error


@pytest.mark.parametrize(
    "error",
    [
        StopIteration("built"),
        StopAsyncIteration("built"),
        ValueError("built"),
        GeneratorExit(),
    ],
    ids=lambda error: type(error).__name__,
)
def test_errors_escaping_the_body_as_in_python(
    fake: FakeOpenAI, monkeypatch: pytest.MonkeyPatch, error: BaseException
) -> None:
    async def python_body() -> None:
        Refusing._build_request()

    monkeypatch.setattr(Refusing, "error", error)
    caught = []
    for coroutine in (python_body(), Refusing("gpt-3.5-turbo").answer(PROFILE, PROMPT)):
        with pytest.raises(BaseException) as raised:
            coroutine.send(None)
        caught.append(raised.value)

    expected, got = caught
    assert (type(got), str(got)) == (type(expected), str(expected))
    assert (got is error) == (expected is error)
    assert (got.__cause__ is error) == (expected.__cause__ is error)


def test_await_iterator_forwards_throw_and_close(fake: FakeOpenAI) -> None:
    run = Run()
    fake.reply(PROMPT, [recovers("b", run.log, "B"), waits("c", run.log, "C"), finish()])
    coroutine = answer()
    iterator = coroutine.__await__()

    assert next(iterator) == "b"
    assert iterator.throw(ValueError("late")) == "c"
    assert coroutine.cr_suspended
    assert iterator.close() is None

    assert run.log == [
        "b: waiting",
        "b: ValueError",
        "b: done",
        "c: waiting",
        "c: GeneratorExit",
        "c: done",
    ]
    assert not coroutine.cr_suspended


def test_awaited_from_python_code_by_hand(fake: FakeOpenAI) -> None:
    """`await` in an `async def` goes through the native coroutine's `__await__` iterator."""
    run = Run()
    fake.reply(PROMPT, [waits("b", run.log, "B"), recovers("c", run.log, "C"), finish()])

    async def caller() -> tuple[str, dict[str, Any]]:
        return await answer()

    outer = caller()
    assert outer.send(None) == "b"
    assert outer.send("go") == "c"
    with pytest.raises(StopIteration) as done:
        outer.throw(ValueError("late"))

    assert done.value.value[0] == "BC<late>"
    assert run.log == [
        "b: waiting",
        "b: done",
        "b: got 'go'",
        "c: waiting",
        "c: ValueError",
        "c: done",
    ]


def test_errors_from_the_stream_keep_type_message_and_traceback(fake: FakeOpenAI) -> None:
    raised = ConnectionResetError("the service hung up")

    async def break_stream() -> None:
        raise raised

    fake.reply(PROMPT, [text("A"), break_stream, finish()])
    coroutine = answer()

    with pytest.raises(ConnectionResetError) as caught:
        coroutine.send(None)

    assert caught.value is raised
    assert str(caught.value) == "the service hung up"
    names = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "break_stream" in names
    assert "__anext__" in names
