"""A client whose close fails never changes how an answer ends: a finished answer returns its
pair, a failed one raises its own error, and the close's error is reported as CPython reports an
error that nothing can catch (`sys.unraisablehook`, naming the client). Only what stops the
program rather than the close (an exception that is not an Exception) takes the outcome's place,
as from a `finally:` block.

The GPT answer is compared with the same awaits written in Python (`twin`); the picture answers
are checked against the same expectations.
"""

from __future__ import annotations

import asyncio
import inspect
import sys
import threading
from collections.abc import Callable, Coroutine
from types import SimpleNamespace
from typing import Any

import pytest
from coroutine_twins import python_answer

from vemo_actor_openai import GptMindset, actor, graphist
from vemo_actor_openai.graphist import DalleMindset, PollinationMindset

PROFILE = "You are terse."
PROMPT = "# Context\nA red kite 256x256\n# Instruction\nDraw it."
LINK = "![Image](http://pictures.test/kite)"
PICTURE = "https://pictures.test/kite.png"
CLOSE_FAILED = "the close failed"


class Interrupt(BaseException):
    """Stops the program, as KeyboardInterrupt does: not an error of the close."""


class FailingClose:
    """A stand-in client whose close fails at `point`: calling it, awaiting what it returned at
    once or after handing control back once, looking it up, or interrupted."""

    def __init__(self, point: str) -> None:
        self.point = point

    @property
    def close(self) -> Callable[[], Any]:
        if self.point == "looked up":
            raise OSError(CLOSE_FAILED)
        return {
            "called": self.refuse,
            "awaited at once": self.refuse_when_awaited,
            "awaited after a yield": self.refuse_after_a_yield,
            "interrupted": self.interrupt,
        }[self.point]

    def refuse(self) -> None:
        raise OSError(CLOSE_FAILED)

    async def refuse_when_awaited(self) -> None:
        self.refuse()

    async def refuse_after_a_yield(self) -> None:
        await asyncio.sleep(0)
        self.refuse()

    def interrupt(self) -> None:
        raise Interrupt("stop")


def chunk(content: str | None, finish_reason: str | None = None) -> SimpleNamespace:
    delta = SimpleNamespace(content=content)
    return SimpleNamespace(choices=[SimpleNamespace(delta=delta, finish_reason=finish_reason)])


class ChatClient(FailingClose):
    """`AsyncOpenAI` stand-in: the reply is a markdown image link, so that it serves the
    pollination answer as well, and the answer ends as `ending` says."""

    def __init__(self, point: str, ending: str) -> None:
        super().__init__(point)
        self.ending = ending
        self.streaming = asyncio.Event()
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=self.create))

    async def create(self, **request: Any) -> Any:
        if self.ending == "request fails":
            raise ConnectionError("the request failed")
        return self.stream()

    async def stream(self) -> Any:
        yield chunk(LINK)
        if self.ending == "stream breaks":
            raise ConnectionResetError("the stream broke")
        if self.ending == "cancelled":
            self.streaming.set()
            await asyncio.Event().wait()
        yield chunk(None, "stop")


async def close_reporting(client: Any) -> None:
    """The close, as Python code that keeps the outcome writes it."""
    try:
        close = getattr(client, "close", None)
        if close is not None:
            result = close()
            if inspect.isawaitable(result):
                await result
    except Exception as error:
        report = SimpleNamespace(
            exc_type=type(error),
            exc_value=error,
            exc_traceback=error.__traceback__,
            err_msg=None,
            object=client,
        )
        sys.unraisablehook(report)


async def twin(client: ChatClient) -> tuple[str, dict[str, Any]]:
    """The GPT answer written in Python (`python_answer`, which makes `client`), and its close."""
    try:
        result = await python_answer()
    except BaseException:
        await close_reporting(client)
        raise
    await close_reporting(client)
    return result


@pytest.fixture
def reports(monkeypatch: pytest.MonkeyPatch) -> list[Any]:
    """What was reported to `sys.unraisablehook`, from any thread."""
    reported: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    return reported


def reported(reports: list[Any], client: Any) -> list[tuple[Any, ...]]:
    return [(report.exc_type, str(report.exc_value), report.object is client) for report in reports]


async def ending(answer: Coroutine[Any, Any, Any], client: ChatClient) -> tuple[Any, ...]:
    """How `answer` ends, cancelled while it streams when the client's ending says so."""
    task = asyncio.ensure_future(answer)
    if client.ending == "cancelled":
        await client.streaming.wait()
        task.cancel()
    try:
        reply, record = await task
    except BaseException as error:
        context = error.__context__
        return ("raised", type(error), str(error), context and (type(context), str(context)))
    return ("returned", reply, record["finished_reason"])


POINTS = ["called", "awaited at once", "awaited after a yield", "looked up"]
ENDINGS = {
    "replies": ("returned", LINK, "stop"),
    "request fails": ("raised", ConnectionError, "the request failed", None),
    "stream breaks": ("raised", ConnectionResetError, "the stream broke", None),
    "cancelled": ("raised", asyncio.CancelledError, "", None),
}


@pytest.fixture
def use_chat_client(
    monkeypatch: pytest.MonkeyPatch, words_as_tokens: None
) -> Callable[[ChatClient], None]:
    """Puts a stand-in in place of `AsyncOpenAI`, with a key set."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    return lambda client: monkeypatch.setattr(actor, "AsyncOpenAI", lambda: client)


async def native_and_twin(
    use_chat_client: Callable[[ChatClient], None], reports: list[Any], point: str, answer_ends: str
) -> dict[str, tuple[Any, ...]]:
    """How the GPT answer and its twin end with a client whose close fails at `point`, and what
    each reported."""
    seen = {}
    for side in ("native", "python"):
        client = ChatClient(point, answer_ends)
        use_chat_client(client)
        answer = GptMindset("gpt-4").answer(PROFILE, PROMPT) if side == "native" else twin(client)
        seen[side] = (await ending(answer, client), reported(reports, client))
        reports.clear()
    return seen


@pytest.mark.asyncio
@pytest.mark.parametrize("answer_ends", sorted(ENDINGS))
@pytest.mark.parametrize("point", POINTS)
async def test_gpt_answer_keeps_its_outcome_when_the_close_fails(
    use_chat_client: Callable[[ChatClient], None],
    reports: list[Any],
    point: str,
    answer_ends: str,
) -> None:
    seen = await native_and_twin(use_chat_client, reports, point, answer_ends)

    failed_close = [(OSError, CLOSE_FAILED, True)]
    assert seen["native"] == seen["python"] == (ENDINGS[answer_ends], failed_close)


@pytest.mark.asyncio
@pytest.mark.parametrize("answer_ends", sorted(ENDINGS))
async def test_an_interrupted_close_takes_the_outcomes_place(
    use_chat_client: Callable[[ChatClient], None], reports: list[Any], answer_ends: str
) -> None:
    seen = await native_and_twin(use_chat_client, reports, "interrupted", answer_ends)

    # The answer's own error, if any, is the interruption's context, as in a `finally:` block.
    context = None if answer_ends == "replies" else ENDINGS[answer_ends][1:3]
    assert seen["native"] == seen["python"] == (("raised", Interrupt, "stop", context), [])


@pytest.mark.asyncio
@pytest.mark.parametrize("answer_ends", ["replies", "request fails"])
@pytest.mark.parametrize("point", POINTS)
async def test_pollination_answer_keeps_its_outcome_when_the_close_fails(
    use_chat_client: Callable[[ChatClient], None],
    reports: list[Any],
    point: str,
    answer_ends: str,
) -> None:
    client = ChatClient(point, answer_ends)
    use_chat_client(client)

    outcome = await ending(PollinationMindset("gpt-4").answer(PROFILE, PROMPT), client)

    assert outcome == ENDINGS[answer_ends]
    assert reported(reports, client) == [(OSError, CLOSE_FAILED, True)]


def test_gpt_answer_closed_while_suspended_reports_a_close_that_fails_at_once(
    use_chat_client: Callable[[ChatClient], None], reports: list[Any]
) -> None:
    async def main() -> list[tuple[Any, ...]]:
        seen = []
        for point in POINTS:
            client = ChatClient(point, "cancelled")
            use_chat_client(client)
            answer = GptMindset("gpt-4").answer(PROFILE, PROMPT)
            while not client.streaming.is_set():
                answer.send(None)
            # Closed from a task: the close is started, and a close that yields is closed there.
            answer.close()
            seen.append((point, reported(reports, client)))
            reports.clear()
        return seen

    assert asyncio.run(main()) == [
        ("called", [(OSError, CLOSE_FAILED, True)]),
        ("awaited at once", [(OSError, CLOSE_FAILED, True)]),
        ("awaited after a yield", []),
        ("looked up", [(OSError, CLOSE_FAILED, True)]),
    ]


# -- the picture answer's blocking client ---------------------------------------------------------


class ImageClient(FailingClose):
    """`OpenAI` stand-in whose request answers, fails, or waits until the test lets it go."""

    def __init__(self, point: str, ending: str) -> None:
        super().__init__(point)
        self.ending = ending
        self.started = threading.Event()
        self.go_on = threading.Event()
        self.images = SimpleNamespace(generate=self.generate)

    def generate(self, **request: Any) -> Any:
        self.started.set()
        if self.ending == "request fails":
            raise ConnectionError("the request failed")
        if self.ending == "cancelled":
            assert self.go_on.wait(10)
        return SimpleNamespace(data=[SimpleNamespace(url=PICTURE)])


DALLE_POINTS = ["called", "looked up"]
DALLE_ENDINGS = {
    "replies": ("returned", f"![Image]({PICTURE})", "stop"),
    "request fails": ("raised", ConnectionError, "the request failed", None),
}


@pytest.fixture
def image_client(monkeypatch: pytest.MonkeyPatch) -> Callable[[str, str], ImageClient]:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")

    def use(point: str, answer_ends: str) -> ImageClient:
        client = ImageClient(point, answer_ends)
        monkeypatch.setattr(graphist, "OpenAI", lambda: client)
        return client

    return use


@pytest.mark.asyncio
@pytest.mark.parametrize("answer_ends", sorted(DALLE_ENDINGS))
@pytest.mark.parametrize("point", DALLE_POINTS)
async def test_dalle_answer_keeps_its_outcome_when_the_close_fails(
    image_client: Callable[[str, str], ImageClient],
    reports: list[Any],
    point: str,
    answer_ends: str,
) -> None:
    client = image_client(point, answer_ends)

    outcome = await ending(DalleMindset().answer(PROFILE, PROMPT), client)  # type: ignore[arg-type]

    assert outcome == DALLE_ENDINGS[answer_ends]
    assert reported(reports, client) == [(OSError, CLOSE_FAILED, True)]


@pytest.mark.parametrize("answer_ends", sorted(DALLE_ENDINGS))
@pytest.mark.parametrize("point", DALLE_POINTS)
def test_dalle_answer_stepped_by_hand_keeps_its_outcome_when_the_close_fails(
    image_client: Callable[[str, str], ImageClient],
    reports: list[Any],
    point: str,
    answer_ends: str,
) -> None:
    client = image_client(point, answer_ends)
    answer = DalleMindset().answer(PROFILE, PROMPT)

    # No event loop: the request is made in place, within the first step.
    if answer_ends == "replies":
        with pytest.raises(StopIteration) as stop:
            answer.send(None)
        reply, record = stop.value.value
        assert ("returned", reply, record["finished_reason"]) == DALLE_ENDINGS[answer_ends]
    else:
        with pytest.raises(ConnectionError, match="the request failed") as raised:
            answer.send(None)
        assert raised.value.__context__ is None
    assert reported(reports, client) == [(OSError, CLOSE_FAILED, True)]


@pytest.mark.asyncio
@pytest.mark.parametrize("point", DALLE_POINTS)
async def test_cancelled_dalle_answer_reports_the_close_its_thread_makes(
    image_client: Callable[[str, str], ImageClient],
    monkeypatch: pytest.MonkeyPatch,
    point: str,
) -> None:
    client = image_client(point, "cancelled")
    reported_now = threading.Event()
    seen: list[Any] = []

    def hook(report: Any) -> None:
        seen.append(report)
        reported_now.set()

    monkeypatch.setattr(sys, "unraisablehook", hook)
    task = asyncio.ensure_future(DalleMindset().answer(PROFILE, PROMPT))
    assert await asyncio.to_thread(client.started.wait, 10)
    task.cancel()

    with pytest.raises(asyncio.CancelledError):
        await task
    assert seen == []  # the request still runs: its thread closes the client when it ends
    client.go_on.set()
    assert await asyncio.to_thread(reported_now.wait, 10)

    assert reported(seen, client) == [(OSError, CLOSE_FAILED, True)]
