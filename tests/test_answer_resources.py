"""What an answer makes it also releases: the client is closed however the answer ends, the
Dalle request runs beside the event loop, and a run of real answers leaves no warning behind.
"""

from __future__ import annotations

import asyncio
import gc
import subprocess
import sys
import textwrap
import threading
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

import openai
import pytest

from vemo_actor_openai import GptMindset, actor, graphist
from vemo_actor_openai.graphist import DalleMindset, PollinationMindset
from vemo_actor_openai.testing import Fault, ImageReply, ModelService, Reply

PROFILE = "You are terse."
PROMPT = "# Context\nA red kite 256x256\n# Instruction\nDraw it."


@pytest.fixture
def made_clients(monkeypatch: pytest.MonkeyPatch) -> list[Any]:
    """Every real client the answers make, in order."""
    made: list[Any] = []

    def keep(kind: type[Any]) -> Callable[[], Any]:
        def make() -> Any:
            made.append(kind())
            return made[-1]

        return make

    monkeypatch.setattr(actor, "AsyncOpenAI", keep(openai.AsyncOpenAI))
    monkeypatch.setattr(graphist, "OpenAI", keep(openai.OpenAI))
    return made


async def cancelled(answer: Any) -> None:
    task = asyncio.ensure_future(answer)
    await asyncio.sleep(0.2)
    task.cancel()
    await task


GPT_ENDINGS = [
    pytest.param(Reply(chunks=["fine"]), None, id="success"),
    pytest.param(Fault(status=400), openai.BadRequestError, id="error status"),
    pytest.param(Reply(chunks=["a", "b"], break_after=1), openai.APIConnectionError, id="broken"),
    pytest.param(Reply(chunks=["a"], error="Overloaded"), openai.APIError, id="error event"),
    pytest.param(Reply(text="slow reply", delay=5), asyncio.CancelledError, id="cancelled"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("mindset_class", [GptMindset, PollinationMindset])
@pytest.mark.parametrize(("reply", "error"), GPT_ENDINGS)
async def test_gpt_answer_closes_its_client(
    model_service: ModelService,
    made_clients: list[Any],
    mindset_class: type[GptMindset],
    reply: Reply | Fault,
    error: type[BaseException] | None,
) -> None:
    # A pollination answer asks again for a reply without a link; what the service answers
    # then does not matter here.
    model_service.strict = False
    model_service.script(reply)
    answer = mindset_class("gpt-4").answer(PROFILE, PROMPT)

    if error is asyncio.CancelledError:
        with pytest.raises(asyncio.CancelledError):
            await cancelled(answer)
    elif error is not None:
        with pytest.raises(error):
            await answer
    else:
        await answer

    assert made_clients
    assert [client.is_closed() for client in made_clients] == [True] * len(made_clients)


class ClosingStandIn:
    """A client whose close is plain, a coroutine, or absent; it records what happened."""

    def __init__(self, close: str, events: list[str]) -> None:
        self.events = events

        async def create(**request: Any) -> Any:
            events.append("request")
            return self.stream()

        self.chat = SimpleNamespace(completions=SimpleNamespace(create=create))
        if close == "plain":
            self.close = lambda: events.append("closed")
        elif close == "coroutine":
            self.close = self.close_later

    async def close_later(self) -> None:
        await asyncio.sleep(0)
        self.events.append("closed")

    async def stream(self) -> Any:
        choice = SimpleNamespace(delta=SimpleNamespace(content="hi"), finish_reason="stop")
        yield SimpleNamespace(choices=[choice])


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("close", "events"),
    [
        ("plain", ["request", "closed"]),
        ("coroutine", ["request", "closed"]),
        ("absent", ["request"]),
    ],
)
async def test_close_only_when_there_is_one(
    monkeypatch: pytest.MonkeyPatch, close: str, events: list[str]
) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    happened: list[str] = []
    monkeypatch.setattr(actor, "AsyncOpenAI", lambda: ClosingStandIn(close, happened))

    reply, record = await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    assert (reply, record["finished_reason"]) == ("hi", "stop")
    assert happened == events


@pytest.mark.asyncio
async def test_error_of_the_answer_comes_after_the_close(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    happened: list[str] = []
    monkeypatch.setattr(actor, "AsyncOpenAI", lambda: ClosingStandIn("coroutine", happened))

    with pytest.raises(KeyError, match="no-such-model"):
        await GptMindset("no-such-model").answer(PROFILE, PROMPT)

    assert happened == ["closed"]


class Yield:
    """One bare yield, as `asyncio.sleep(0)` makes: a step that hands control back."""

    def __await__(self) -> Any:
        yield


class Suspended:
    """A stand-in client whose stream stays suspended, and whose close finishes at once, hands
    control back once (as the HTTP clients' close does), or waits on a timer of the loop."""

    def __init__(self, close: str, events: list[str]) -> None:
        self.close_kind = close
        self.events = events

        async def create(**request: Any) -> Any:
            events.append("request")
            return self.stream()

        self.chat = SimpleNamespace(completions=SimpleNamespace(create=create))

    async def stream(self) -> Any:
        while True:
            await Yield()
            yield None

    async def close(self) -> None:
        self.events.append("started")
        try:
            if self.close_kind == "hands control back":
                await asyncio.sleep(0)
            elif self.close_kind == "waits on a timer":
                await asyncio.sleep(0.01)
        except GeneratorExit:
            self.events.append("interrupted")
            raise
        self.events.append("closed")


async def twin_answer(client: Any) -> Any:
    """The answer's use of its client, as Python code writes it."""
    try:
        stream = await client.chat.completions.create(model="gpt-4", messages=[], stream=True)
        async for _ in stream:
            pass
    finally:
        await client.close()


def suspend(answer: Any) -> Any:
    assert answer.send(None) is None  # parked on the stream's bare yield
    return answer


def close_there(answer: Any, where: str) -> Callable[[], Any]:
    """Closes the suspended `answer` in the given way; returns what close() gave."""
    if where == "collected":
        del answer
        gc.collect()
        return lambda: None
    return lambda: answer.close()


CLOSES = ["finishes at once", "hands control back", "waits on a timer"]
STARTED = {
    "finishes at once": ["request", "started", "closed"],
    "hands control back": ["request", "started", "interrupted"],
    "waits on a timer": ["request", "started", "interrupted"],
}
IGNORED = "coroutine ignored GeneratorExit"


@pytest.fixture
def unraisable(monkeypatch: pytest.MonkeyPatch) -> list[BaseException]:
    """What Python reports as raised where nothing could catch it (finalisers)."""
    reported: list[BaseException] = []
    # What earlier tests left to the collector (a transport of a loop closed since) is finalised
    # first, so that only what this test lets go is seen.
    gc.collect()
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))
    return reported


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["close()", "collected"])
@pytest.mark.parametrize("close", CLOSES)
async def test_answer_closed_in_a_task_starts_its_close_and_never_resumes_it(
    monkeypatch: pytest.MonkeyPatch, unraisable: list[BaseException], close: str, how: str
) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    native: list[str] = []
    monkeypatch.setattr(actor, "AsyncOpenAI", lambda: Suspended(close, native))

    # Closed from this test's task, which has nothing to do with the answer.
    close_native = close_there(suspend(GptMindset("gpt-4").answer(PROFILE, PROMPT)), how)
    assert close_native() is None

    assert native == STARTED[close]
    assert unraisable == []

    # The Python twin starts the close the same way, and is refused when the close suspends.
    twin: list[str] = []
    close_twin = close_there(suspend(twin_answer(Suspended(close, twin))), how)
    if close == "finishes at once":
        assert close_twin() is None
        assert twin == native
    elif how == "close()":
        with pytest.raises(RuntimeError, match=IGNORED):
            close_twin()
    else:
        close_twin()
        assert IGNORED in str(unraisable)


@pytest.mark.parametrize("how", ["close()", "collected"])
@pytest.mark.parametrize("close", CLOSES)
def test_answer_closed_outside_a_task_leaves_its_close_unstarted(
    monkeypatch: pytest.MonkeyPatch, unraisable: list[BaseException], close: str, how: str
) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    events: list[str] = []
    monkeypatch.setattr(actor, "AsyncOpenAI", lambda: Suspended(close, events))

    close_there(suspend(GptMindset("gpt-4").answer(PROFILE, PROMPT)), how)()

    # No event loop runs, so the HTTP clients could not close here; dropped without a "never
    # awaited" warning, the client is left to its own finaliser.
    assert events == ["request"]
    assert unraisable == []


@pytest.mark.asyncio
async def test_answer_closed_in_a_loop_callback_leaves_its_close_unstarted(
    monkeypatch: pytest.MonkeyPatch, unraisable: list[BaseException]
) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    events: list[str] = []
    monkeypatch.setattr(actor, "AsyncOpenAI", lambda: Suspended("finishes at once", events))
    answer = suspend(GptMindset("gpt-4").answer(PROFILE, PROMPT))

    closed = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(lambda: closed.set_result(answer.close()))

    assert await closed is None
    assert events == ["request"]
    assert unraisable == []


# -- the Dalle answer ---------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("image", "error"),
    [
        (ImageReply(), None),
        (ImageReply(status=400), openai.BadRequestError),
        (ImageReply(count=0), IndexError),
    ],
    ids=["success", "error status", "no picture"],
)
async def test_dalle_answer_closes_its_client(
    model_service: ModelService,
    made_clients: list[Any],
    image: ImageReply,
    error: type[Exception] | None,
) -> None:
    model_service.script_images(image)

    if error is None:
        await DalleMindset().answer(PROFILE, PROMPT)
    else:
        with pytest.raises(error):
            await DalleMindset().answer(PROFILE, PROMPT)

    [client] = made_clients
    assert client.is_closed()


@pytest.mark.asyncio
async def test_dalle_closes_before_any_request_when_the_call_is_refused(
    model_service: ModelService, made_clients: list[Any]
) -> None:
    with pytest.raises(TypeError, match="multiple values for keyword argument 'size'"):
        await DalleMindset().answer(PROFILE, PROMPT, size="512x512")

    [client] = made_clients
    assert client.is_closed()
    assert model_service.requests == []


class BlockingImages:
    """A blocking client whose request waits until the test lets it finish."""

    def __init__(self, events: list[str]) -> None:
        self.events = events
        self.started = threading.Event()
        self.finish = threading.Event()
        self.threads: list[str] = []
        self.images = SimpleNamespace(generate=self.generate)

    def generate(self, **request: Any) -> Any:
        self.threads.append(threading.current_thread().name)
        self.events.append("request")
        self.started.set()
        assert self.finish.wait(10)
        self.events.append("answered")
        picture = SimpleNamespace(url="https://pictures.example/kite.png")
        return SimpleNamespace(data=[picture])

    def close(self) -> None:
        self.events.append(f"closed in {threading.current_thread().name}")


@pytest.fixture
def blocking(monkeypatch: pytest.MonkeyPatch) -> BlockingImages:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    client = BlockingImages([])
    monkeypatch.setattr(graphist, "OpenAI", lambda: client)
    return client


@pytest.mark.asyncio
async def test_dalle_request_leaves_the_loop_free(
    blocking: BlockingImages, logged_lines: Callable[[], list[str]]
) -> None:
    task = asyncio.ensure_future(DalleMindset().answer(PROFILE, PROMPT))
    ticks = 0
    while not blocking.started.is_set() or ticks < 5:
        await asyncio.sleep(0.01)
        ticks += 1
    blocking.finish.set()

    reply, record = await task

    assert reply == "![Image](https://pictures.example/kite.png)"
    assert record == {"finished_reason": "stop", "cost": 0.012}
    assert blocking.threads != [threading.current_thread().name]
    loop_thread = threading.current_thread().name
    assert blocking.events == ["request", "answered", f"closed in {loop_thread}"]
    assert logged_lines() == [
        "Picture generated of the context: A red kite 256x256",
        "Image Url: ![Image](https://pictures.example/kite.png)",
    ]


@pytest.mark.asyncio
async def test_dalle_request_sees_the_callers_context(blocking: BlockingImages) -> None:
    import contextvars

    marker = contextvars.ContextVar("marker", default="unset")
    seen: list[str] = []
    generate = blocking.generate

    def generate_and_look(**request: Any) -> Any:
        seen.append(marker.get())
        return generate(**request)

    blocking.images.generate = generate_and_look
    blocking.finish.set()
    marker.set("the caller's")

    await DalleMindset().answer(PROFILE, PROMPT)

    assert seen == ["the caller's"]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("options", "mime"),
    [
        ({}, "image/png"),
        ({"output_format": "png"}, "image/png"),
        ({"output_format": "jpeg"}, "image/jpeg"),
        ({"output_format": "jpg"}, "image/jpeg"),
        ({"output_format": "webp"}, "image/webp"),
        ({"output_format": None}, "image/png"),
    ],
)
async def test_data_link_type_follows_the_output_format(
    model_service: ModelService, options: dict[str, Any], mime: str
) -> None:
    model_service.script_images(ImageReply(b64_json="QUJD"))

    reply, _ = await DalleMindset().answer(PROFILE, PROMPT, **options)

    assert reply == f"![Image](data:{mime};base64,QUJD)"


@pytest.mark.asyncio
# "data:image/png;base64," is 22 characters: payloads of 77, 78 and 79 make links of 99, 100
# and 101 characters, either side of where the log starts to shorten them.
@pytest.mark.parametrize("size", [10, 77, 78, 79, 90, 5000])
async def test_long_data_link_is_shortened_in_the_log_only(
    model_service: ModelService, logged_lines: Callable[[], list[str]], size: int
) -> None:
    payload = "A" * size
    model_service.script_images(ImageReply(b64_json=payload))

    reply, _ = await DalleMindset().answer(PROFILE, PROMPT)

    address = f"data:image/png;base64,{payload}"
    assert reply == f"![Image]({address})"
    logged = logged_lines()[-1]
    if len(address) <= 100:
        assert logged == f"Image Url: ![Image]({address})"
    else:
        assert logged == f"Image Url: ![Image]({address[:100]}... ({len(address)} characters))"


# -- a run of real answers under the development mode -------------------------------------------

DEV_MODE_SCRIPT = """
import asyncio, os, sys, tiktoken
import openai
from vemo_actor_openai.testing import Fault, ImageReply, ModelService, Reply

tiktoken.encoding_for_model("gpt-4")  # loaded before any loop runs: it takes a while
from vemo_actor_openai import GptMindset
from vemo_actor_openai.graphist import DalleMindset, PollinationMindset

async def cancel_soon(answer):
    task = asyncio.ensure_future(answer)
    await asyncio.sleep(0.2)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        return "cancelled"

async def outcome(answer):
    try:
        await answer
        return "answered"
    except openai.OpenAIError as error:
        return type(error).__name__

with ModelService() as service:
    os.environ.update(service.environ())
    cases = [
        (service.script, Reply(chunks=["one\\n", "two"]), GptMindset, outcome),
        (service.script, Fault(status=400), GptMindset, outcome),
        (service.script, Reply(chunks=["a", "b"], break_after=1), GptMindset, outcome),
        (service.script, Reply(chunks=["a"], error="Overloaded"), GptMindset, outcome),
        (service.script, Reply(text="slow", delay=5), GptMindset, cancel_soon),
        (service.script, Reply(text="![Image](x)"), PollinationMindset, outcome),
        (service.script_images, ImageReply(), DalleMindset, outcome),
        (service.script_images, ImageReply(status=400), DalleMindset, outcome),
    ]
    for script, reply, kind, run in cases:
        script(reply)
        mindset = kind("gpt-4") if kind is not DalleMindset else kind()
        print(asyncio.run(run(mindset.answer("profile", "# Context\\nA kite"))))
"""


def test_real_answers_leave_no_warning_in_development_mode() -> None:
    child = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error", "-c", textwrap.dedent(DEV_MODE_SCRIPT)],
        capture_output=True,
        text=True,
        timeout=120,
    )

    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [
        "answered",
        "BadRequestError",
        "APIConnectionError",
        "APIError",
        "cancelled",
        "answered",
        "answered",
        "BadRequestError",
    ]
    assert "Warning" not in child.stderr
    assert "never retrieved" not in child.stderr
    assert "Exception ignored" not in child.stderr


# The answer's error carries a context chain that loops (B -> C -> B) without passing through the
# close's interruption; chaining the interruption to it walks that chain, and the walk must end.
# Run in a child process, since a walk that does not end holds the interpreter lock for good.
LOOPING_CONTEXT = """
import asyncio, os, types
os.environ["OPENAI_API_KEY"] = "x"
from vemo_actor_openai import actor
actor.tiktoken = types.SimpleNamespace(
    encoding_for_model=lambda model: types.SimpleNamespace(encode=str.split)
)
class Interrupt(BaseException):
    pass
class Client:
    def __init__(self):
        async def create(**request):
            return self.stream()
        self.chat = types.SimpleNamespace(completions=types.SimpleNamespace(create=create))
    async def stream(self):
        answer_error, b, c = ValueError("A"), KeyError("B"), LookupError("C")
        answer_error.__context__, b.__context__, c.__context__ = b, c, b
        raise answer_error
        yield
    async def close(self):
        raise Interrupt("the close was interrupted")
async def twin():
    client = Client()
    try:
        async for _ in await client.chat.completions.create(model="gpt-4", messages=[]):
            pass
    finally:
        await client.close()
actor.AsyncOpenAI = Client
for name, start in [("native", lambda: actor.GptMindset("gpt-4").answer("p", "q")), ("twin", twin)]:
    try:
        asyncio.run(start())
    except Interrupt as error:
        chain = [error]
        while len(chain) < 6:
            chain.append(chain[-1].__context__)
        print(name, [str(link) for link in chain])
"""


def test_an_interrupted_close_is_chained_to_an_answer_error_whose_context_loops() -> None:
    done = subprocess.run(
        [sys.executable, "-c", LOOPING_CONTEXT], capture_output=True, text=True, timeout=60
    )

    assert done.returncode == 0, done.stderr
    # The interruption leads to the answer's error, whose own loop is kept as it was.
    chain = "['the close was interrupted', 'A', \"'B'\", 'C', \"'B'\", 'C']"
    assert done.stdout.splitlines() == [f"native {chain}", f"twin {chain}"]
