"""The GPT mindset's answer: one streamed chat request, logged line by line, then priced.

The normal paths run the real ``openai`` client over HTTP against the local model service and
price with the real tokenizer; a stand-in client is used only where a case needs a stream that
no service sends.
"""

from __future__ import annotations

import asyncio
import http.server
import json
import threading
from collections.abc import AsyncIterator, Callable, Iterator, Mapping
from types import MappingProxyType, SimpleNamespace
from typing import Any

import openai
import pytest
import tiktoken
from openai.types.chat import ChatCompletionChunk

from vemo_actor_openai import GptMindset, actor
from vemo_actor_openai.graphist import PollinationMindset
from vemo_actor_openai.testing import Fault, ModelService, RecordedRequest, Reply

PROFILE = "You are a terse assistant."
PROMPT = "Say hi."
BUILT_MESSAGE = f"{PROFILE}\n{PROMPT}"


def expected_cost(
    model: str,
    built_message: str,
    reply: str,
    table: Mapping[str, Mapping[str, float]] = GptMindset.model_table,
) -> float:
    encoding = tiktoken.encoding_for_model(model)
    prices = table[model]
    return (
        prices["in"] * len(encoding.encode(built_message)) / 1000
        + prices["out"] * len(encoding.encode(reply)) / 1000
    )


def text(content: str) -> dict[str, Any]:
    return {"index": 0, "delta": {"content": content}, "finish_reason": None}


def no_text(finish_reason: str | None, content: str | None = None) -> dict[str, Any]:
    return {"index": 0, "delta": {"content": content}, "finish_reason": finish_reason}


def chunk(choice: dict[str, Any]) -> ChatCompletionChunk:
    return ChatCompletionChunk.model_validate(
        {
            "id": "chatcmpl-test",
            "object": "chat.completion.chunk",
            "created": 0,
            "model": "gpt-4",
            "choices": [choice],
        }
    )


class ScriptedClient:
    """Stands in for ``AsyncOpenAI()``: streams the given chunks, raising the exceptions among
    them where they stand."""

    def __init__(self, items: list[Any]) -> None:
        self.items = items
        self.calls: list[dict[str, Any]] = []
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=self._create))

    async def _create(self, **kwargs: Any) -> AsyncIterator[Any]:
        self.calls.append(kwargs)
        return self._stream()

    async def _stream(self) -> AsyncIterator[Any]:
        for item in self.items:
            if isinstance(item, BaseException):
                raise item
            if isinstance(item, asyncio.Future):
                await item
                continue
            yield item


@pytest.fixture
def scripted_client(monkeypatch: pytest.MonkeyPatch) -> Callable[[list[Any]], ScriptedClient]:
    """Puts a stand-in client with the given stream where the mindset makes its client."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-any")

    def install(items: list[Any]) -> ScriptedClient:
        client = ScriptedClient(items)
        monkeypatch.setattr(actor, "AsyncOpenAI", lambda: client)
        return client

    return install


# -- the request ------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_answer_sends_one_streamed_request(
    model_service: ModelService, logged_lines: Callable[[], list[str]]
) -> None:
    context = [{"user": "Hello", "assistant": "Hi."}]
    model_service.script(Reply(chunks=["Hi", " again."]))
    mindset = GptMindset("gpt-4")

    result = await mindset.answer(PROFILE, PROMPT, context)

    built_request, built_message = GptMindset._build_request(PROFILE, PROMPT, context)
    assert type(result) is tuple
    assert result == (
        "Hi again.",
        {"finished_reason": "stop", "cost": expected_cost("gpt-4", built_message, "Hi again.")},
    )
    assert list(result[1]) == ["finished_reason", "cost"]
    [request] = model_service.chat_requests
    assert request.authorized
    assert request.body == {"model": "gpt-4", "messages": built_request, "stream": True}
    assert logged_lines() == ["Hi again."]


@pytest.mark.asyncio
async def test_answer_options_are_not_sent(model_service: ModelService) -> None:
    await GptMindset("gpt-3.5-turbo").answer(PROFILE, PROMPT, None, temperature=0.9, user="me")

    [request] = model_service.chat_requests
    assert set(request.body) == {"model", "messages", "stream"}


class Settings(Mapping[str, Any]):
    """A read-only mapping that is not a dict."""

    def __init__(self, **items: Any) -> None:
        self._items = items

    def __getitem__(self, key: str) -> Any:
        return self._items[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", [dict, MappingProxyType, lambda items: Settings(**items)])
async def test_extra_params_are_sent(model_service: ModelService, kind: Callable[..., Any]) -> None:
    extra = {"temperature": 0.25, "max_tokens": 40, "stop": ["END"]}
    mindset = GptMindset("gpt-4")
    mindset.extra_params = kind(extra)

    reply, _ = await mindset.answer(PROFILE, PROMPT)

    [request] = model_service.chat_requests
    assert request.body == {
        "model": "gpt-4",
        "messages": GptMindset._build_request(PROFILE, PROMPT)[0],
        "stream": True,
        **extra,
    }
    assert reply == model_service.default_reply.content


@pytest.mark.asyncio
async def test_extra_params_from_the_constructor_are_sent(model_service: ModelService) -> None:
    await GptMindset("gpt-4", temperature=0.0, seed=3).answer(PROFILE, PROMPT)

    [request] = model_service.chat_requests
    assert request.body["temperature"] == 0.0
    assert request.body["seed"] == 3


def python_call_error(extra_params: Any) -> str:
    """What Python's call syntax raises for the request the mindset makes, on this version."""
    client = openai.AsyncOpenAI(api_key="sk-test", base_url="http://127.0.0.1:9")
    with pytest.raises(TypeError) as raised:
        client.chat.completions.create(model="gpt-4", messages=[], stream=True, **extra_params)
    return str(raised.value)


class NotAMapping:
    """Named with its module in some versions' "must be a mapping" message."""


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "extra_params",
    [
        {"model": "gpt-4"},
        {"messages": []},
        {"stream": False},
        5,
        ["temperature"],
        NotAMapping(),
        {1: 2},
    ],
    ids=["model", "messages", "stream", "int", "list", "class", "int key"],
)
async def test_unusable_extra_params_fail_before_sending(
    model_service: ModelService, logged_lines: Callable[[], list[str]], extra_params: Any
) -> None:
    mindset = GptMindset("gpt-4")
    mindset.extra_params = extra_params

    with pytest.raises(TypeError) as got:
        await mindset.answer(PROFILE, PROMPT)

    assert str(got.value) == python_call_error(extra_params)
    assert model_service.chat_requests == []
    assert logged_lines() == []


@pytest.mark.asyncio
async def test_keywords_reach_create_in_order(
    scripted_client: Callable[[list[Any]], ScriptedClient],
) -> None:
    client = scripted_client([chunk(no_text("stop"))])
    mindset = GptMindset("gpt-4")
    mindset.extra_params = Settings(top_p=0.5, temperature=0.1, n=1)

    await mindset.answer(PROFILE, PROMPT)

    [call] = client.calls
    assert list(call) == ["model", "messages", "stream", "top_p", "temperature", "n"]
    assert call["messages"] == GptMindset._build_request(PROFILE, PROMPT)[0]


# -- the models' prices and tokenizer ---------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("model", "table", "error"),
    [
        ("no-such-model", None, "'no-such-model'"),
        ("gpt-4", {"gpt-4": {"in": 0.03, "token": 8000}}, "'out'"),
        ("gpt-4", {"gpt-4": {"out": 0.06, "token": 8000}}, "'in'"),
        ("house-model", {"house-model": {"in": 0.1, "out": 0.2}}, "Could not automatically map"),
    ],
    ids=["unknown model", "no out price", "no in price", "unknown to the tokenizer"],
)
async def test_model_problems_fail_before_sending(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    model: str,
    table: dict[str, Any] | None,
    error: str,
) -> None:
    mindset = GptMindset(model)
    if table is not None:
        mindset.model_table = table

    with pytest.raises(KeyError, match=error):
        await mindset.answer(PROFILE, PROMPT)

    assert model_service.chat_requests == []
    assert logged_lines() == []


class HouseMindset(GptMindset):
    """A mindset with a model table of its own, as a subclass that prices other models has."""

    model_table = {"house-model": {"in": 0.1, "out": 0.2, "token": 4000}}  # noqa: RUF012


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("mindset_class", "model", "table"),
    [
        (GptMindset, "gpt-4o", None),
        (PollinationMindset, "gpt-4o", None),
        (HouseMindset, "gpt-4", None),
        (GptMindset, "gpt-4", {"gpt-4o": {"in": 0.0025, "out": 0.01}}),
    ],
    ids=["gpt", "pollination", "subclass table", "instance table"],
)
async def test_a_model_the_table_lacks_fails_with_a_note_on_pricing_it(
    model_service: ModelService,
    mindset_class: type[GptMindset],
    model: str,
    table: dict[str, Any] | None,
) -> None:
    mindset = mindset_class(model)
    if table is not None:
        mindset.model_table = table

    with pytest.raises(KeyError) as raised:
        await mindset.answer(PROFILE, PROMPT)

    # What code that catches the lookup's KeyError relies on stays as it was.
    assert type(raised.value) is KeyError
    assert raised.value.args == (model,)
    [note] = raised.value.__notes__
    name = mindset_class.__name__
    assert note.startswith(f"this {name}'s model_table has no {model!r}; ")
    assert "per 1,000 tokens" in note
    assert f"on a subclass: model_table = {{**{name}.model_table, {model!r}: {{'in': " in note
    assert (
        f"on this mindset alone: mindset.model_table = {{**mindset.model_table, {model!r}" in note
    )
    assert model_service.chat_requests == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("table", "error", "noted"),
    [
        (MappingProxyType({}), KeyError, True),
        ({"gpt-4": {"out": 0.06}}, KeyError, False),
        (None, TypeError, False),
    ],
    ids=["read-only table", "price missing from the entry", "no table"],
)
async def test_only_a_model_the_table_lacks_gets_the_note(
    model_service: ModelService, table: Any, error: type[Exception], noted: bool
) -> None:
    mindset = GptMindset("gpt-4")
    mindset.model_table = table

    with pytest.raises(error) as raised:
        await mindset.answer(PROFILE, PROMPT)

    assert len(getattr(raised.value, "__notes__", [])) == int(noted)
    assert model_service.chat_requests == []


# -- the streamed reply -----------------------------------------------------------------------


STREAMS = [
    pytest.param(
        Reply(chunks=["A", "B", "\n", "K", "L", "\n", "M"]),
        ["AB", "KL", "M"],
        "stop",
        id="lines over chunks",
    ),
    pytest.param(Reply(chunks=["\n", "A"]), ["", "A"], "stop", id="newline first"),
    pytest.param(Reply(chunks=["A\n", "\n", "B"]), ["A", "", "B"], "stop", id="blank line"),
    pytest.param(Reply(chunks=["X", "P\nQ"]), ["XP", "Q"], "stop", id="newline inside"),
    pytest.param(Reply(chunks=["X", "A\nB\nC"]), ["XA", "B", "C"], "stop", id="two newlines"),
    pytest.param(Reply(chunks=["A\n"]), ["A"], "stop", id="ends with newline"),
    pytest.param(Reply(chunks=["A\n\n"]), ["A", ""], "stop", id="ends with blank line"),
    pytest.param(Reply(chunks=["a\r\nb"]), ["a\r", "b"], "stop", id="only newline splits"),
    pytest.param(Reply(chunks=["A", "B"], finish_reason="length"), ["AB"], "length", id="length"),
    pytest.param(
        Reply(raw_chunks=[text("A"), no_text(None), text("B"), no_text("stop")]),
        ["A", "B"],
        "stop",
        id="pending line logged once",
    ),
    pytest.param(
        Reply(raw_chunks=[text("a"), no_text(None, ""), text("b")]),
        ["a", "b"],
        None,
        id="empty content ends the line",
    ),
    pytest.param(
        Reply(chunks=["A\nB"], finish_reason=None),
        ["A", "B"],
        None,
        id="no finish chunk",
    ),
    pytest.param(
        Reply(raw_chunks=[text("Hi "), text("there\nyou")]),
        ["Hi there", "you"],
        "",
        id="every chunk with text",
    ),
    pytest.param(
        Reply(raw_chunks=[text("A"), no_text(None), text("B"), text("C")]),
        ["A", "BC"],
        None,
        id="last line logged once at the end",
    ),
    pytest.param(
        Reply(raw_chunks=[text("Hi"), no_text("stop", " there")]),
        ["Hi there"],
        "stop",
        id="finish reason with the last text",
    ),
    pytest.param(
        Reply(raw_chunks=[text("Hi\n"), no_text("length", "the"), no_text(None, " end")]),
        ["Hi", "the end"],
        "length",
        id="text without finish reason keeps it",
    ),
    pytest.param(
        Reply(raw_chunks=[no_text("length", "cut"), no_text(None)]),
        ["cut"],
        None,
        id="chunk without text still sets it",
    ),
    pytest.param(
        Reply(raw_chunks=[{"choices": []}, text("Hi"), no_text("content_filter")]),
        ["Hi"],
        "content_filter",
        id="chunk without choices first",
    ),
    pytest.param(Reply(chunks=[]), [], "stop", id="no text"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize(("reply", "lines", "finished_reason"), STREAMS)
async def test_streamed_reply(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    reply: Reply,
    lines: list[str],
    finished_reason: str | None,
) -> None:
    model_service.script(reply)

    content, record = await GptMindset("gpt-3.5-turbo").answer(PROFILE, PROMPT)

    assert content == reply.content
    assert record == {
        "finished_reason": finished_reason,
        "cost": expected_cost("gpt-3.5-turbo", BUILT_MESSAGE, reply.content),
    }
    assert logged_lines() == lines


@pytest.mark.asyncio
async def test_usage_report_at_the_end_is_skipped(
    model_service: ModelService, logged_lines: Callable[[], list[str]]
) -> None:
    model_service.script(Reply(chunks=["one\n", "two"]))
    mindset = GptMindset("gpt-4", stream_options={"include_usage": True})

    content, record = await mindset.answer(PROFILE, PROMPT)

    assert model_service.chat_requests[0].body["stream_options"] == {"include_usage": True}
    assert content == "one\ntwo"
    assert record == {
        "finished_reason": "stop",
        "cost": expected_cost("gpt-4", BUILT_MESSAGE, "one\ntwo"),
    }
    assert logged_lines() == ["one", "two"]


# -- the cost ---------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize("model", list(GptMindset.model_table))
async def test_cost_prices_request_and_reply_tokens(
    model_service: ModelService, model: str
) -> None:
    context = [
        {"user": "What is 2 + 2?", "assistant": "4"},
        {"user": "And 3 + 3?", "assistant": "6"},
    ]
    reply = "Here are a few numbers:\n1, 2, 3, 4, 5.\nThat's all — done!"
    model_service.script(Reply(text=reply, chunk_size=3))

    _, record = await GptMindset(model).answer(PROFILE, PROMPT, context)

    _, built_message = GptMindset._build_request(PROFILE, PROMPT, context)
    assert record["cost"] == expected_cost(model, built_message, reply)
    assert type(record["cost"]) is float


@pytest.mark.asyncio
async def test_cost_multiplies_before_dividing(model_service: ModelService) -> None:
    # 0.03 * 1 / 1000 and 0.03 * (1 / 1000) differ in the last bit; the price is multiplied by
    # the token count first.
    _, built_message = GptMindset._build_request("", "")
    assert len(tiktoken.encoding_for_model("gpt-4").encode(built_message)) == 1
    model_service.script(Reply(chunks=[]))

    content, record = await GptMindset("gpt-4").answer("", "")

    assert content == ""
    assert record["cost"] == 2.9999999999999997e-05
    assert record["cost"] != 3e-05


# -- failures ---------------------------------------------------------------------------------

QUICK_RETRY = {"retry-after-ms": "1"}


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("faults", "error", "attempts"),
    [
        ([Fault(status=400, message="bad request")], openai.BadRequestError, 1),
        ([Fault(status=500, should_retry=False)], openai.InternalServerError, 1),
        ([Fault(status=500, headers=QUICK_RETRY)] * 3, openai.InternalServerError, 3),
        ([Fault(status=429, headers=QUICK_RETRY)] * 3, openai.RateLimitError, 3),
    ],
    ids=["400", "500 not retried", "500 after retries", "429 after retries"],
)
async def test_service_errors_propagate(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    faults: list[Fault],
    error: type[openai.APIStatusError],
    attempts: int,
) -> None:
    model_service.script(*faults)

    with pytest.raises(error) as raised:
        await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    assert raised.value.status_code == faults[-1].status
    assert raised.value.body == faults[-1].error_body()["error"]
    assert len(model_service.chat_requests) == attempts
    assert logged_lines() == []


@pytest.mark.asyncio
async def test_retried_request_then_answers(model_service: ModelService) -> None:
    model_service.script(Fault(status=503, headers=QUICK_RETRY), Reply(chunks=["fine"]))

    content, record = await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    assert (content, record["finished_reason"]) == ("fine", "stop")
    assert len(model_service.chat_requests) == 2


@pytest.mark.asyncio
async def test_error_event_mid_stream_propagates(
    model_service: ModelService, logged_lines: Callable[[], list[str]]
) -> None:
    failure = {"message": "The stream broke down.", "type": "server_error", "code": None}
    model_service.script(Reply(raw_chunks=[text("one\ntw"), {"error": failure}, text("o")]))

    with pytest.raises(openai.APIError, match=r"^The stream broke down\.$") as raised:
        await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    assert raised.value.body == failure
    assert logged_lines() == ["one", "tw"]


@pytest.mark.asyncio
async def test_broken_stream_error_propagates_unchanged(
    scripted_client: Callable[[list[Any]], ScriptedClient],
    logged_lines: Callable[[], list[str]],
) -> None:
    failure = ConnectionResetError("the connection dropped mid-stream")
    scripted_client(
        [chunk(text("first\nsec")), chunk(text("ond\nthi")), failure, chunk(text("rd"))]
    )

    with pytest.raises(ConnectionResetError) as raised:
        await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    assert raised.value is failure
    assert logged_lines() == ["first", "second", "thi"]


@pytest.mark.parametrize("ending", ["error", "cancellation", "close"])
def test_line_cut_short_is_logged_once_before_the_answer_ends(
    scripted_client: Callable[[list[Any]], ScriptedClient],
    logged_lines: Callable[[], list[str]],
    ending: str,
) -> None:
    failure = ConnectionResetError("the connection dropped mid-stream")
    loop = asyncio.new_event_loop()
    waiting = loop.create_future()
    scripted_client(
        [chunk(text("first\nsec")), chunk(text("ond")), failure if ending == "error" else waiting]
    )
    # Driven by hand, as a task would drive it, so each ending comes at the same point.
    answer = GptMindset("gpt-4").answer(PROFILE, PROMPT)
    try:
        if ending == "error":
            with pytest.raises(ConnectionResetError):
                answer.send(None)
        else:
            assert answer.send(None) is waiting
            assert logged_lines() == ["first"]
            if ending == "cancellation":
                with pytest.raises(asyncio.CancelledError):
                    answer.throw(asyncio.CancelledError())
            else:
                answer.close()
    finally:
        loop.close()

    assert logged_lines() == ["first", "second"]


def python_error(pending: str, content: Any) -> str:
    """The TypeError Python code gives for a chunk's content while `pending` is the line so far."""
    line_cache = pending
    try:
        if "\n" in content:
            raise AssertionError("no case here holds a newline")
        line_cache += content
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{content!r} joins the line: {line_cache!r}")


def raw_chunk(content: Any) -> SimpleNamespace:
    """A chunk as no service sends it, with any object as its content."""
    delta = SimpleNamespace(content=content)
    return SimpleNamespace(choices=[SimpleNamespace(delta=delta, finish_reason=None)])


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "content",
    [["a list"], {"a": "dict"}, ("a tuple",), 7, 2.5, b"bytes", bytearray(b"bytes")],
    ids=lambda content: type(content).__name__,
)
async def test_line_cut_short_by_a_chunk_that_is_not_text_is_logged(
    scripted_client: Callable[[list[Any]], ScriptedClient],
    logged_lines: Callable[[], list[str]],
    content: Any,
) -> None:
    scripted_client(
        [chunk(text("first\nsec")), chunk(text("ond")), raw_chunk(content), chunk(text("never"))]
    )

    with pytest.raises(TypeError) as raised:
        await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    assert str(raised.value) == python_error("second", content)
    assert logged_lines() == ["first", "second"]


class CompletionOnly(http.server.BaseHTTPRequestHandler):
    """A compatible service that ignores `stream` and answers with one whole completion."""

    def do_POST(self) -> None:
        self.rfile.read(int(self.headers["Content-Length"]))
        message = {"role": "assistant", "content": "Hello\nthere"}
        completion = {
            "id": "chatcmpl-whole",
            "object": "chat.completion",
            "created": 0,
            "model": "gpt-4",
            "choices": [{"index": 0, "message": message, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 9, "completion_tokens": 2, "total_tokens": 11},
        }
        body = json.dumps(completion).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        pass


@pytest.fixture
def completion_only(model_service: ModelService, monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    """`OPENAI_BASE_URL` points at a `CompletionOnly` service on loopback."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CompletionOnly)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("OPENAI_BASE_URL", f"http://127.0.0.1:{server.server_port}/v1")
    try:
        yield
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("service", "content_type"),
    [
        ("one whole completion", "application/json"),
        ("no stream event", "text/event-stream; charset=utf-8"),
    ],
)
async def test_service_that_sends_no_stream_event_fails_the_answer(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    request: pytest.FixtureRequest,
    service: str,
    content_type: str,
) -> None:
    if service == "one whole completion":
        request.getfixturevalue("completion_only")
    else:
        model_service.script(Reply(raw_chunks=[]))

    with pytest.raises(openai.APIResponseValidationError) as raised:
        await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    assert str(raised.value) == (
        "the model service answered the streamed chat request without a single stream event "
        f"(content type {content_type!r})"
    )
    assert raised.value.response.status_code == 200
    assert logged_lines() == []


class EmptyStream:
    """A stand-in's stream that ends at once, with a `response` that is no HTTP response."""

    response = SimpleNamespace(headers={"content-type": "application/json"}, status_code=200)

    def __aiter__(self) -> EmptyStream:
        return self

    async def __anext__(self) -> Any:
        raise StopAsyncIteration


@pytest.mark.asyncio
@pytest.mark.parametrize("stream", ["async generator", "with a response attribute"])
async def test_stand_in_stream_without_any_chunk_gives_the_empty_reply(
    scripted_client: Callable[[list[Any]], ScriptedClient],
    logged_lines: Callable[[], list[str]],
    stream: str,
) -> None:
    # Only the client library's own stream reads an HTTP response, which can show that the
    # service sent no event; any other stream that ends at once carried no text.
    client = scripted_client([])
    if stream == "with a response attribute":

        async def create(**request: Any) -> EmptyStream:
            return EmptyStream()

        client.chat.completions.create = create

    reply, record = await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    _, built_message = GptMindset._build_request(PROFILE, PROMPT)
    assert reply == ""
    assert record == {"finished_reason": "", "cost": expected_cost("gpt-4", built_message, "")}
    assert logged_lines() == []


# -- what is looked up when -------------------------------------------------------------------


@pytest.mark.asyncio
async def test_client_is_made_without_arguments(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch
) -> None:
    made: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

    def make_client(*args: Any, **kwargs: Any) -> openai.AsyncOpenAI:
        made.append((args, kwargs))
        return openai.AsyncOpenAI(*args, **kwargs)

    mindset = GptMindset("gpt-4")
    monkeypatch.setattr(actor, "AsyncOpenAI", make_client)
    model_service.script(Reply(chunks=["ok"]))

    content, _ = await mindset.answer(PROFILE, PROMPT)

    assert content == "ok"
    assert made == [((), {})]


@pytest.mark.asyncio
async def test_subclass_builds_the_request(model_service: ModelService) -> None:
    calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []

    class Recording(GptMindset):
        @classmethod
        def _build_request(cls, *args: Any, **kwargs: Any) -> Any:
            calls.append((args, kwargs))
            built_request, built_message = super()._build_request(*args, **kwargs)
            return built_request, built_message + "!"

    context = ({"user": "U", "assistant": "A"},)
    model_service.script(Reply(chunks=[]))

    _, record = await Recording("gpt-4").answer(PROFILE, PROMPT, context)

    assert calls == [((), {"system": PROFILE, "message": PROMPT, "context": context})]
    built_message = GptMindset._build_request(PROFILE, PROMPT, context)[1] + "!"
    assert record["cost"] == expected_cost("gpt-4", built_message, "")


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("built", "error", "message"),
    [
        (("request", "message", "extra"), ValueError, r"^too many values to unpack \(expected 2"),
        (("request",), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        (None, TypeError, r"cannot unpack non-iterable NoneType object"),
    ],
    ids=["three", "one", "none"],
)
async def test_built_request_must_be_a_pair(
    model_service: ModelService, built: Any, error: type[Exception], message: str
) -> None:
    class Builder(GptMindset):
        @classmethod
        def _build_request(cls, system: str, message: str, context: Any = None) -> Any:
            return built

    with pytest.raises(error, match=message):
        await Builder("gpt-4").answer(PROFILE, PROMPT)

    assert model_service.chat_requests == []


@pytest.mark.asyncio
async def test_built_request_may_be_any_pair(model_service: ModelService) -> None:
    class Builder(GptMindset):
        @classmethod
        def _build_request(cls, system: str, message: str, context: Any = None) -> Any:
            return iter(super()._build_request(system, message, context))

    content, _ = await Builder("gpt-4").answer(PROFILE, PROMPT)

    assert content == model_service.default_reply.content
    assert model_service.chat_requests[0].body["messages"] == [
        {"role": "system", "content": PROFILE},
        {"role": "user", "content": PROMPT},
    ]


@pytest.mark.asyncio
async def test_instance_model_table_sets_the_prices(model_service: ModelService) -> None:
    table = {"gpt-4": {"in": 1.5, "out": 2.5}}
    mindset = GptMindset("gpt-4")
    mindset.model_table = table
    model_service.script(Reply(chunks=["some ", "reply"]))

    _, record = await mindset.answer(PROFILE, PROMPT)

    assert record["cost"] == expected_cost("gpt-4", BUILT_MESSAGE, "some reply", table)
    assert record["cost"] != expected_cost("gpt-4", BUILT_MESSAGE, "some reply")


@pytest.mark.asyncio
async def test_tokenizer_is_looked_up_at_call_time(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch
) -> None:
    asked: list[str] = []

    class CharacterEncoding:
        def encode(self, text: str) -> list[str]:
            return list(text)

    def encoding_for_model(model: str) -> CharacterEncoding:
        asked.append(model)
        return CharacterEncoding()

    mindset = GptMindset("gpt-4")
    monkeypatch.setattr(actor, "tiktoken", SimpleNamespace(encoding_for_model=encoding_for_model))
    model_service.script(Reply(chunks=["abc", "de"]))

    _, record = await mindset.answer(PROFILE, PROMPT)

    prices = GptMindset.model_table["gpt-4"]
    assert asked == ["gpt-4"]
    assert record["cost"] == prices["in"] * len(BUILT_MESSAGE) / 1000 + prices["out"] * 5 / 1000


@pytest.mark.asyncio
async def test_logging_is_looked_up_at_call_time(
    model_service: ModelService,
    monkeypatch: pytest.MonkeyPatch,
    logged_lines: Callable[[], list[str]],
) -> None:
    lines: list[str] = []
    mindset = GptMindset("gpt-4")
    monkeypatch.setattr(actor, "logging", SimpleNamespace(info=lines.append))
    model_service.script(Reply(chunks=["one\ntwo"]))

    await mindset.answer(PROFILE, PROMPT)

    assert lines == ["one", "two"]
    assert logged_lines() == []


@pytest.mark.asyncio
async def test_environment_is_looked_up_at_call_time(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch
) -> None:
    mindset = GptMindset("gpt-4")
    await mindset.answer(PROFILE, PROMPT)
    monkeypatch.setattr(actor, "os", SimpleNamespace(environ={"OPENAI_API_KEY": ""}))

    result = await mindset.answer(PROFILE, PROMPT)

    assert result == (GptMindset.sign_for_help, {"finished_reason": "need_help", "cost": 0})
    assert len(model_service.chat_requests) == 1


# -- several at once --------------------------------------------------------------------------


def numbered_reply(request: RecordedRequest) -> Reply:
    name = request.body["messages"][-1]["content"]
    return Reply(chunks=[f"{name} line", " one\n", f"{name} line two\n{name} ", "line three"])


@pytest.mark.asyncio
async def test_concurrent_answers_keep_apart(
    model_service: ModelService, logged_lines: Callable[[], list[str]]
) -> None:
    model_service.default_reply = numbered_reply
    names = [f"asker-{number}" for number in range(8)]
    mindset = GptMindset("gpt-4")

    results = await asyncio.gather(*(mindset.answer(PROFILE, name) for name in names))

    expected_lines = {name: [f"{name} line {n}" for n in ("one", "two", "three")] for name in names}
    for name, (content, record) in zip(names, results, strict=True):
        assert content == "\n".join(expected_lines[name])
        assert record == {
            "finished_reason": "stop",
            "cost": expected_cost("gpt-4", f"{PROFILE}\n{name}", content),
        }
    lines = logged_lines()
    assert sorted(lines) == sorted(line for group in expected_lines.values() for line in group)
    for group in expected_lines.values():
        # Each answer's own lines keep their order whatever the others do in between.
        assert [line for line in lines if line in group] == group
