"""The local model service, driven by the real ``openai`` client over real HTTP."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import http.client
import json
import os
import socket
import struct
import threading
import time
import urllib.error
import urllib.request
import zlib
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import openai
import pytest
from openai.types.chat import ChatCompletionChunk, ChatCompletionMessageParam

from vemo_actor_openai.offline import TOKENIZER_DATA
from vemo_actor_openai.testing import (
    DEFAULT_TEXT,
    Fault,
    ImageReply,
    ModelService,
    RecordedRequest,
    Reply,
    loopback_proxy_exemption,
    server,
)

pytest_plugins = ["pytester"]

MODEL = "gpt-4o-mini"
HELLO: list[ChatCompletionMessageParam] = [{"role": "user", "content": "Hello"}]


def stream_chat(client: openai.OpenAI, **options: Any) -> list[ChatCompletionChunk]:
    options.setdefault("model", MODEL)
    options.setdefault("messages", HELLO)
    return list(client.chat.completions.create(stream=True, **options))


def contents(chunks: Iterable[ChatCompletionChunk]) -> list[str]:
    return [
        chunk.choices[0].delta.content
        for chunk in chunks
        if chunk.choices and chunk.choices[0].delta.content
    ]


@pytest.fixture
def make_client(monkeypatch: pytest.MonkeyPatch) -> Iterator[Callable[..., openai.OpenAI]]:
    """Clients for services a test starts itself: past a proxy of the shell, as the fixture's."""
    for name, value in loopback_proxy_exemption().items():
        monkeypatch.setenv(name, value)
    made: list[openai.OpenAI] = []

    def make(**options: Any) -> openai.OpenAI:
        made.append(openai.OpenAI(**options))
        return made[-1]

    yield make
    for client in made:
        client.close()


@pytest.fixture
def client(model_service: ModelService, make_client: Callable[..., openai.OpenAI]) -> openai.OpenAI:
    # No retries: a scripted failure must reach the test as it was scripted.
    return make_client(max_retries=0)


# -- streamed chat ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("reply", "pieces", "finish_reason"),
    [
        (Reply(chunks=["Hel", "lo", " there"]), ["Hel", "lo", " there"], "stop"),
        (Reply(text="abcdefghij", chunk_size=4), ["abcd", "efgh", "ij"], "stop"),
        (Reply(text="one two  three", chunk_size=None), ["one", " two", "  three"], "stop"),
        (Reply(text="cut", finish_reason="length"), ["cut"], "length"),
        (Reply(text=""), [], "stop"),
        (Reply(text="ab", finish_reason=None), ["ab"], None),
    ],
)
def test_stream_arrives_as_scripted(
    model_service: ModelService,
    client: openai.OpenAI,
    reply: Reply,
    pieces: list[str],
    finish_reason: str | None,
) -> None:
    model_service.script(reply)

    chunks = stream_chat(client)

    first, middle, tail = chunks[0], chunks[1 : 1 + len(pieces)], chunks[1 + len(pieces) :]
    assert first.choices[0].delta.to_dict() == {"role": "assistant", "content": ""}
    assert [chunk.choices[0].delta.to_dict() for chunk in middle] == [
        {"content": piece} for piece in pieces
    ]
    expected_tail: list[tuple[dict[str, object], str]] = (
        [] if finish_reason is None else [({}, finish_reason)]
    )
    assert [(c.choices[0].delta.to_dict(), c.choices[0].finish_reason) for c in tail] == (
        expected_tail
    )
    assert all(chunk.choices[0].finish_reason is None for chunk in [first, *middle])
    assert {chunk.id for chunk in chunks} == {first.id}
    assert {(chunk.object, chunk.model) for chunk in chunks} == {("chat.completion.chunk", MODEL)}


@pytest.mark.asyncio
async def test_async_client_built_from_environment(model_service: ModelService) -> None:
    model_service.script(Reply(chunks=["As", "ync"]), Reply(text="Whole"))
    async with openai.AsyncOpenAI() as client:
        stream = await client.chat.completions.create(model=MODEL, messages=HELLO, stream=True)
        streamed = [chunk async for chunk in stream]
        completion = await client.chat.completions.create(model=MODEL, messages=HELLO)

    assert contents(streamed) == ["As", "ync"]
    assert completion.choices[0].message.content == "Whole"
    assert [request.body.get("stream") for request in model_service.chat_requests] == [True, None]


def test_fixture_points_environment_at_service(model_service: ModelService) -> None:
    exemption = os.environ["no_proxy"]
    assert {name: os.environ[name] for name in model_service.environ()} == {
        "OPENAI_BASE_URL": model_service.base_url,
        "OPENAI_API_KEY": model_service.api_key,
        "no_proxy": exemption,
        "NO_PROXY": exemption,
        # The suite's own choice of tokenizer data, passed on.
        "TIKTOKEN_CACHE_DIR": os.environ["TIKTOKEN_CACHE_DIR"],
    }
    assert {"127.0.0.1", "localhost", "::1"} <= set(exemption.split(","))
    assert model_service.base_url.startswith("http://127.0.0.1:")
    assert model_service.base_url.endswith("/v1")


@pytest.mark.parametrize(
    ("chosen", "expected"),
    [
        pytest.param({}, str(TOKENIZER_DATA), id="shipped-data"),
        pytest.param({"TIKTOKEN_CACHE_DIR": "/my/cache"}, "/my/cache", id="own-cache"),
        pytest.param({"TIKTOKEN_CACHE_DIR": ""}, "", id="no-cache"),
        pytest.param({"DATA_GYM_CACHE_DIR": "/my/cache"}, None, id="older-setting"),
    ],
)
def test_fixture_points_the_tokenizer_at_the_shipped_data_unless_a_cache_was_chosen(
    monkeypatch: pytest.MonkeyPatch,
    request: pytest.FixtureRequest,
    chosen: dict[str, str],
    expected: str | None,
) -> None:
    for name in ("TIKTOKEN_CACHE_DIR", "DATA_GYM_CACHE_DIR"):
        monkeypatch.delenv(name, raising=False)
    for name, value in chosen.items():
        monkeypatch.setenv(name, value)
    # Asked for only now, so the fixture starts after the variables above are in place.
    request.getfixturevalue("model_service")

    assert os.environ.get("TIKTOKEN_CACHE_DIR") == expected
    assert {name: os.environ[name] for name in chosen} == chosen


def test_fixture_clears_shell_settings_that_change_requests(
    monkeypatch: pytest.MonkeyPatch,
    request: pytest.FixtureRequest,
    make_client: Callable[..., openai.OpenAI],
) -> None:
    monkeypatch.setenv("OPENAI_ORG_ID", "org-from-a-shell")
    monkeypatch.setenv("OPENAI_PROJECT_ID", "proj-from-a-shell")
    # Asked for only now, so the fixture starts after the variables above are in place.
    service: ModelService = request.getfixturevalue("model_service")

    stream_chat(make_client(max_retries=0))

    headers = service.requests[0].headers
    assert "openai-organization" not in headers
    assert "openai-project" not in headers


@pytest.mark.parametrize("no_proxy", [None, "example.com"])
def test_fixture_keeps_a_shell_proxy_out_of_the_way(
    monkeypatch: pytest.MonkeyPatch,
    request: pytest.FixtureRequest,
    make_client: Callable[..., openai.OpenAI],
    no_proxy: str | None,
) -> None:
    # A proxy on a closed port: a request sent through it fails.
    for name in ("HTTP_PROXY", "ALL_PROXY", "http_proxy", "all_proxy"):
        monkeypatch.setenv(name, "http://127.0.0.1:9")
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    if no_proxy is not None:
        monkeypatch.setenv("NO_PROXY", no_proxy)
    request.getfixturevalue("model_service")

    assert "".join(contents(stream_chat(make_client(max_retries=0)))) == DEFAULT_TEXT
    kept = [] if no_proxy is None else [no_proxy]
    assert os.environ["no_proxy"] == ",".join([*kept, "127.0.0.1", "localhost", "::1"])
    assert os.environ["NO_PROXY"] == os.environ["no_proxy"]


@pytest.mark.parametrize("stream", [True, False])
def test_unscripted_request_gets_default_reply(client: openai.OpenAI, stream: bool) -> None:
    if stream:
        text = "".join(contents(stream_chat(client)))
    else:
        completion = client.chat.completions.create(model=MODEL, messages=HELLO)
        text = completion.choices[0].message.content or ""

    assert text == DEFAULT_TEXT


def echo_upper(request: RecordedRequest) -> Reply:
    return Reply(text=request.body["messages"][-1]["content"].upper())


@pytest.mark.parametrize(
    ("default", "expected"),
    [(Reply(text="Fixed answer"), "Fixed answer"), (echo_upper, "HELLO")],
)
def test_default_reply_is_configurable(
    make_client: Callable[..., openai.OpenAI],
    default: Reply | Callable[[RecordedRequest], Reply],
    expected: str,
) -> None:
    with ModelService(default_reply=default) as service:
        client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)
        assert "".join(contents(stream_chat(client))) == expected


def broken_responder(request: RecordedRequest) -> Reply:
    raise LookupError("no answer for this prompt")


def test_failing_responder_is_reported_to_the_client(
    make_client: Callable[..., openai.OpenAI],
) -> None:
    with ModelService(default_reply=broken_responder) as service:
        client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)
        with pytest.raises(openai.InternalServerError, match="no answer for this prompt"):
            stream_chat(client)


def test_scripted_replies_are_used_in_order_then_default(
    model_service: ModelService, client: openai.OpenAI
) -> None:
    model_service.strict = False
    model_service.script(Reply(text="first"), Reply(text="second"))
    assert model_service.pending == 2

    texts = ["".join(contents(stream_chat(client))) for _ in range(3)]

    assert texts == ["first", "second", DEFAULT_TEXT]
    assert model_service.pending == 0


@pytest.mark.asyncio
async def test_concurrent_requests_each_take_one_scripted_reply(
    model_service: ModelService,
) -> None:
    texts = [f"answer {number}" for number in range(6)]
    model_service.script(*(Reply(text=text) for text in texts))

    async def ask(client: openai.AsyncOpenAI) -> str:
        stream = await client.chat.completions.create(model=MODEL, messages=HELLO, stream=True)
        return "".join(contents([chunk async for chunk in stream]))

    async with openai.AsyncOpenAI(max_retries=0) as client:
        answers = await asyncio.gather(*(ask(client) for _ in texts))

    assert sorted(answers) == texts


# -- recording --------------------------------------------------------------------------------


def test_request_is_recorded_with_its_keyword_arguments(
    model_service: ModelService, client: openai.OpenAI
) -> None:
    messages: list[ChatCompletionMessageParam] = [
        {"role": "system", "content": "You are terse."},
        {"role": "user", "content": "Name a colour."},
    ]

    stream_chat(client, model="gpt-3.5-turbo", messages=messages, temperature=0.3, max_tokens=7)

    (request,) = model_service.requests
    assert (request.method, request.path, request.authorized) == (
        "POST",
        "/v1/chat/completions",
        True,
    )
    assert request.body == {
        "model": "gpt-3.5-turbo",
        "messages": messages,
        "stream": True,
        "temperature": 0.3,
        "max_tokens": 7,
    }
    assert request.headers["content-type"] == "application/json"
    assert "authorization" not in request.headers
    assert model_service.api_key not in repr(model_service.requests)


# -- usage and raw chunks ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("reply", "usage"),
    [
        (Reply(chunks=["a", "b", "c"]), (3, 3, 6)),
        (Reply(text="x", usage={"prompt_tokens": 11, "completion_tokens": 7}), (11, 7, 18)),
    ],
)
def test_include_usage_adds_final_usage_chunk(
    model_service: ModelService,
    client: openai.OpenAI,
    reply: Reply,
    usage: tuple[int, int, int],
) -> None:
    model_service.script(reply)

    chunks = stream_chat(
        client,
        messages=[{"role": "user", "content": "Count these words"}],
        stream_options={"include_usage": True},
    )

    *body, last = chunks
    assert last.choices == []
    assert last.usage is not None
    assert (
        last.usage.prompt_tokens,
        last.usage.completion_tokens,
        last.usage.total_tokens,
    ) == usage
    assert [chunk.to_dict()["usage"] for chunk in body] == [None] * len(body)
    assert body[-1].choices[0].finish_reason == "stop"


def test_usage_chunk_is_only_sent_when_asked_for(
    model_service: ModelService, client: openai.OpenAI
) -> None:
    chunks = stream_chat(client)

    assert all(chunk.choices for chunk in chunks)
    assert all("usage" not in chunk.to_dict() for chunk in chunks)


@pytest.mark.parametrize(
    ("raw_chunks", "expected_choices"),
    [
        (
            [
                {"index": 0, "delta": {}, "finish_reason": None},
                {"index": 0, "delta": {"content": "hi"}, "finish_reason": None},
                {"index": 0, "delta": {}, "finish_reason": "stop"},
            ],
            [
                [{"index": 0, "delta": {}, "finish_reason": None}],
                [{"index": 0, "delta": {"content": "hi"}, "finish_reason": None}],
                [{"index": 0, "delta": {}, "finish_reason": "stop"}],
            ],
        ),
        (
            [{"choices": []}, {"index": 0, "delta": {"content": "late"}}],
            [[], [{"index": 0, "delta": {"content": "late"}}]],
        ),
    ],
)
def test_raw_chunks_are_sent_verbatim(
    model_service: ModelService,
    client: openai.OpenAI,
    raw_chunks: list[dict[str, Any]],
    expected_choices: list[list[dict[str, Any]]],
) -> None:
    model_service.script(Reply(raw_chunks=raw_chunks))

    chunks = stream_chat(client)

    assert [chunk.to_dict()["choices"] for chunk in chunks] == expected_choices
    assert {(chunk.object, chunk.model) for chunk in chunks} == {("chat.completion.chunk", MODEL)}


def test_raw_error_event_interrupts_stream(
    model_service: ModelService, client: openai.OpenAI
) -> None:
    model_service.script(
        Reply(
            raw_chunks=[
                {"index": 0, "delta": {"content": "partial"}},
                {"error": {"message": "The model is overloaded.", "type": "server_error"}},
            ]
        )
    )
    received: list[ChatCompletionChunk] = []

    stream = client.chat.completions.create(model=MODEL, messages=HELLO, stream=True)
    with pytest.raises(openai.APIError, match=r"The model is overloaded\."):
        for chunk in stream:
            received.append(chunk)

    assert contents(received) == ["partial"]


@pytest.mark.parametrize(
    ("reply", "content", "finish_reason"),
    [
        (Reply(text="Whole answer"), "Whole answer", "stop"),
        (Reply(chunks=["a", "b"], finish_reason="length"), "ab", "length"),
        (
            Reply(
                raw_chunks=[
                    {"index": 0, "delta": {"content": "r"}},
                    {"choices": [{"index": 0, "delta": {"content": "aw"}}]},
                ]
            ),
            "raw",
            "stop",
        ),
    ],
)
def test_non_streamed_completion(
    model_service: ModelService,
    client: openai.OpenAI,
    reply: Reply,
    content: str,
    finish_reason: str,
) -> None:
    model_service.script(reply)

    completion = client.chat.completions.create(model=MODEL, messages=HELLO)

    assert (completion.object, completion.model) == ("chat.completion", MODEL)
    (choice,) = completion.choices
    assert (choice.message.role, choice.message.content) == ("assistant", content)
    assert choice.finish_reason == finish_reason
    assert completion.usage is not None
    assert completion.usage.total_tokens == (
        completion.usage.prompt_tokens + completion.usage.completion_tokens
    )


# -- failures ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("fault", "error_class", "error_type", "code"),
    [
        (Fault(status=400, message="Bad messages."), openai.BadRequestError, None, None),
        (Fault(status=404, message="No such model."), openai.NotFoundError, None, None),
        (
            Fault(status=429, message="Slow down."),
            openai.RateLimitError,
            "requests",
            "rate_limit_exceeded",
        ),
        (Fault(status=500, message="Boom."), openai.InternalServerError, "server_error", None),
        (
            Fault(status=503, message="Busy.", type="overloaded", code="busy"),
            openai.InternalServerError,
            "overloaded",
            "busy",
        ),
    ],
)
def test_fault_raises_matching_status_error(
    model_service: ModelService,
    client: openai.OpenAI,
    fault: Fault,
    error_class: type[openai.APIStatusError],
    error_type: str | None,
    code: str | None,
) -> None:
    model_service.script(fault)

    with pytest.raises(error_class) as caught:
        stream_chat(client)

    error = caught.value
    assert isinstance(error, openai.APIStatusError)
    assert error.status_code == fault.status
    assert fault.message in error.message
    assert isinstance(error.body, dict)
    assert error.body["message"] == fault.message
    assert (error.body["type"], error.body["code"]) == (
        error_type or "invalid_request_error",
        code,
    )


def test_client_retries_a_fault_and_gets_the_next_reply(
    model_service: ModelService, make_client: Callable[..., openai.OpenAI]
) -> None:
    model_service.script(
        Fault(status=500, headers={"retry-after-ms": "1"}), Reply(text="recovered")
    )
    client = make_client(max_retries=1)

    assert "".join(contents(stream_chat(client))) == "recovered"
    assert [r.headers["x-stainless-retry-count"] for r in model_service.chat_requests] == [
        "0",
        "1",
    ]


def test_fault_can_forbid_retrying(
    model_service: ModelService, make_client: Callable[..., openai.OpenAI]
) -> None:
    model_service.strict = False
    model_service.script(Fault(status=503, should_retry=False), Reply(text="never sent"))
    client = make_client(max_retries=2)

    with pytest.raises(openai.InternalServerError):
        stream_chat(client)

    assert len(model_service.chat_requests) == 1
    assert model_service.pending == 1


def test_wrong_key_is_refused_without_using_the_script(
    model_service: ModelService, make_client: Callable[..., openai.OpenAI]
) -> None:
    model_service.strict = False
    model_service.script(Reply(text="for the right key only"))
    client = make_client(api_key="sk-wrong", max_retries=0)

    with pytest.raises(openai.AuthenticationError) as caught:
        stream_chat(client)

    assert caught.value.status_code == 401
    assert isinstance(caught.value.body, dict)
    assert caught.value.body["code"] == "invalid_api_key"
    assert "sk-wrong" not in caught.value.message
    assert model_service.pending == 1
    (request,) = model_service.requests
    assert request.authorized is False
    assert "sk-wrong" not in repr(request)


@pytest.mark.parametrize(
    ("authorization", "status"),
    [
        (None, 401),
        ("", 401),
        ("sk-test-local", 401),
        ("Bearer sk-test-local-and-more", 401),
        ("Basic sk-test-local", 401),
        ("Bearer sk-test-local", 200),
    ],
)
def test_authorization_header_is_checked(
    model_service: ModelService, authorization: str | None, status: int
) -> None:
    assert model_service.api_key == "sk-test-local"
    host, port = model_service.base_url.removeprefix("http://").split("/")[0].split(":")
    connection = http.client.HTTPConnection(host, int(port))
    headers = {"Content-Type": "application/json"}
    if authorization is not None:
        headers["Authorization"] = authorization
    body = json.dumps({"model": MODEL, "messages": HELLO})

    connection.request("POST", "/v1/chat/completions", body=body, headers=headers)
    response = connection.getresponse()
    document = json.loads(response.read())
    connection.close()

    assert response.status == status
    if status == 401:
        assert document["error"]["code"] == "invalid_api_key"
        assert "API key" in document["error"]["message"]
    else:
        assert document["choices"][0]["message"]["content"] == DEFAULT_TEXT


@pytest.mark.parametrize(
    ("call", "error_class", "param"),
    [
        (
            lambda c: c.chat.completions.create(model=MODEL, messages=[]),
            openai.BadRequestError,
            "messages",
        ),
        (
            lambda c: c.chat.completions.create(model="", messages=HELLO),
            openai.BadRequestError,
            "model",
        ),
        (lambda c: c.models.retrieve("no-such-model"), openai.NotFoundError, "model"),
    ],
)
def test_malformed_or_unknown_requests_are_refused(
    client: openai.OpenAI,
    call: Callable[[openai.OpenAI], object],
    error_class: type[openai.APIStatusError],
    param: str | None,
) -> None:
    with pytest.raises(error_class) as caught:
        call(client)

    assert isinstance(caught.value.body, dict)
    assert caught.value.body["param"] == param


# -- answers that go wrong part way -----------------------------------------------------------


def ask(
    service: ModelService, *, asynchronous: bool, stream: bool, **options: Any
) -> tuple[list[str], Exception | None]:
    """Asks once with a fresh client; returns the delta contents received (the role chunk's
    included) or the completion's content, and the error raised, if any."""
    received: list[str] = []
    settings: dict[str, Any] = {
        "base_url": service.base_url,
        "api_key": service.api_key,
        "max_retries": 0,
        **options,
    }

    def take(chunk: ChatCompletionChunk) -> None:
        received.extend(choice.delta.content or "" for choice in chunk.choices)

    async def run_async() -> None:
        async with openai.AsyncOpenAI(**settings) as client:
            if stream:
                chunks = await client.chat.completions.create(
                    model=MODEL, messages=HELLO, stream=True
                )
                async for chunk in chunks:
                    take(chunk)
            else:
                completion = await client.chat.completions.create(model=MODEL, messages=HELLO)
                received.append(completion.choices[0].message.content or "")

    def run_sync() -> None:
        with openai.OpenAI(**settings) as client:
            if stream:
                for chunk in client.chat.completions.create(
                    model=MODEL, messages=HELLO, stream=True
                ):
                    take(chunk)
            else:
                completion = client.chat.completions.create(model=MODEL, messages=HELLO)
                received.append(completion.choices[0].message.content or "")

    try:
        if asynchronous:
            asyncio.run(run_async())
        else:
            run_sync()
    except Exception as error:
        return received, error
    return received, None


# A delay far beyond the client's timeout: the client gives up, and closing the service at the
# end of the test ends the wait.
SLOW = 60.0
SHORT_TIMEOUT = 1.0


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize(
    ("reply", "stream", "error_class", "received"),
    [
        pytest.param(
            Reply(chunks=["Hel", "lo", " there"], break_after=2),
            True,
            openai.APIConnectionError,
            ["", "Hel", "lo"],
            id="break-stream",
        ),
        pytest.param(
            Reply(text="Hello", break_after=0),
            True,
            openai.APIConnectionError,
            [""],
            id="break-after-role-chunk",
        ),
        pytest.param(
            Reply(
                raw_chunks=[
                    {"index": 0, "delta": {"content": "r"}},
                    {"index": 0, "delta": {"content": "aw"}},
                ],
                break_after=1,
            ),
            True,
            openai.APIConnectionError,
            ["r"],
            id="break-raw-stream",
        ),
        pytest.param(
            Reply(text="Whole answer", break_after=1),
            False,
            openai.APIConnectionError,
            [],
            id="break-completion",
        ),
        pytest.param(
            Reply(chunks=["par", "tial"], error="The model is overloaded."),
            True,
            openai.APIError,
            ["", "par", "tial"],
            id="error-event",
        ),
        pytest.param(
            Reply(text="partial", error="The model is overloaded."),
            False,
            openai.InternalServerError,
            [],
            id="error-completion",
        ),
        pytest.param(
            Reply(chunks=["ok"], invalid_json="{not json"),
            True,
            json.JSONDecodeError,
            ["", "ok"],
            id="invalid-json-event",
        ),
        pytest.param(
            Reply(text="ok", invalid_json="<html>502 Bad Gateway</html>"),
            False,
            json.JSONDecodeError,
            [],
            id="invalid-json-completion",
        ),
        pytest.param(
            Reply(chunks=["slow"], delay=SLOW),
            True,
            openai.APITimeoutError,
            [""],
            id="slow-stream",
        ),
        pytest.param(
            Reply(text="slow", delay=SLOW),
            False,
            openai.APITimeoutError,
            [],
            id="slow-completion",
        ),
    ],
)
def test_answer_going_wrong_part_way(
    model_service: ModelService,
    reply: Reply,
    stream: bool,
    error_class: type[Exception],
    received: list[str],
    asynchronous: bool,
) -> None:
    model_service.strict = False
    model_service.script(reply)
    options = {"timeout": SHORT_TIMEOUT} if reply.delay else {}

    got, error = ask(model_service, asynchronous=asynchronous, stream=stream, **options)

    # Exactly this class: an error event must not pass for a status error, nor the reverse.
    assert type(error) is error_class
    assert got == received
    # One scripted reply, one request, and the service answers the next request as usual.
    assert len(model_service.chat_requests) == 1
    after, error = ask(model_service, asynchronous=asynchronous, stream=stream)
    assert ("".join(after), error) == (DEFAULT_TEXT, None)


@pytest.mark.parametrize(
    ("error", "body"),
    [
        (
            "The model is overloaded.",
            {
                "message": "The model is overloaded.",
                "type": "server_error",
                "param": None,
                "code": None,
            },
        ),
        (
            {"message": "Quota used up.", "type": "insufficient_quota", "code": "quota"},
            {"message": "Quota used up.", "type": "insufficient_quota", "code": "quota"},
        ),
    ],
)
@pytest.mark.parametrize("stream", [True, False])
def test_scripted_error_reaches_the_client_as_its_body(
    model_service: ModelService,
    make_client: Callable[..., openai.OpenAI],
    error: str | dict[str, Any],
    body: dict[str, Any],
    stream: bool,
) -> None:
    model_service.strict = False
    model_service.script(Reply(text="partial", error=error), Reply(text="not to be used"))
    # Retries allowed: the failure must still be final, with the next reply left unused.
    client = make_client(max_retries=2)

    with pytest.raises(openai.APIError) as caught:
        if stream:
            stream_chat(client)
        else:
            client.chat.completions.create(model=MODEL, messages=HELLO)

    assert caught.value.body == body
    assert caught.value.message.endswith(body["message"])
    assert model_service.pending == 1


@pytest.mark.parametrize("stream", [True, False])
@pytest.mark.parametrize("text", ["{oops", "first line\nsecond line", ""])
def test_invalid_json_reaches_the_client_as_sent(
    model_service: ModelService, client: openai.OpenAI, stream: bool, text: str
) -> None:
    model_service.script(Reply(text="ok", invalid_json=text))

    with pytest.raises(json.JSONDecodeError) as caught:
        if stream:
            stream_chat(client)
        else:
            client.chat.completions.create(model=MODEL, messages=HELLO)

    assert caught.value.doc == text


def test_slow_stream_starts_at_once_and_waits_between_chunks(
    model_service: ModelService, make_client: Callable[..., openai.OpenAI]
) -> None:
    model_service.script(Reply(chunks=["one", "two"], delay=SLOW))
    client = make_client(max_retries=0, timeout=SHORT_TIMEOUT)

    # The stream opens within the timeout: the wait is between the chunks, not before them.
    stream = client.chat.completions.create(model=MODEL, messages=HELLO, stream=True)
    first = next(iter(stream))
    with pytest.raises(openai.APITimeoutError):
        next(iter(stream))

    assert first.choices[0].delta.to_dict() == {"role": "assistant", "content": ""}


# -- images -----------------------------------------------------------------------------------


@pytest.mark.parametrize(("size", "expected"), [("256x256", (256, 256)), ("512x768", (512, 768))])
def test_default_image_is_a_url_on_the_service(
    model_service: ModelService,
    client: openai.OpenAI,
    size: str,
    expected: tuple[int, int],
    png_size: Callable[[bytes], tuple[int, int]],
) -> None:
    result = client.images.generate(prompt="A red square", size=size, n=2)  # type: ignore[arg-type]

    assert result.data is not None
    urls = [image.url or "" for image in result.data]
    assert len(set(urls)) == 2
    assert all(url.startswith(model_service.origin + "/") for url in urls)
    for url in urls:
        with urllib.request.urlopen(url) as download:
            assert png_size(download.read()) == expected
    assert model_service.image_requests[0].body == {
        "prompt": "A red square",
        "size": size,
        "n": 2,
    }


def test_default_image_inline_when_asked(
    client: openai.OpenAI, png_size: Callable[[bytes], tuple[int, int]]
) -> None:
    result = client.images.generate(
        prompt="A blue square", size="1024x1024", response_format="b64_json"
    )

    assert result.data is not None
    (image,) = result.data
    assert image.url is None
    assert png_size(base64.b64decode(image.b64_json or "")) == (1024, 1024)


@pytest.mark.parametrize(
    ("reply", "expected"),
    [
        (
            ImageReply(url="https://images.invalid/cat.png", count=2),
            [{"url": "https://images.invalid/cat.png"}] * 2,
        ),
        (
            ImageReply(b64_json="aGVsbG8=", revised_prompt="a cat, drawn"),
            [{"b64_json": "aGVsbG8=", "revised_prompt": "a cat, drawn"}],
        ),
        (ImageReply(count=0), []),
    ],
)
def test_scripted_image_reply(
    model_service: ModelService,
    client: openai.OpenAI,
    reply: ImageReply,
    expected: list[dict[str, str]],
) -> None:
    model_service.script_images(reply)

    result = client.images.generate(prompt="A cat")

    assert [image.to_dict() for image in result.data or []] == expected


@pytest.mark.parametrize(
    "failure",
    [ImageReply(status=400, message="Unsafe prompt."), Fault(status=400, message="Unsafe prompt.")],
)
def test_image_request_can_fail(
    model_service: ModelService, client: openai.OpenAI, failure: ImageReply | Fault
) -> None:
    model_service.script_images(failure)

    with pytest.raises(openai.BadRequestError, match=r"Unsafe prompt\."):
        client.images.generate(prompt="A cat")

    assert model_service.pending == 0


@pytest.mark.parametrize(
    ("query", "expected"),
    [("?width=300&height=200&seed=7", (300, 200)), ("", (1024, 1024))],
)
def test_service_renders_prompt_pictures_without_a_key(
    model_service: ModelService,
    query: str,
    expected: tuple[int, int],
    png_size: Callable[[bytes], tuple[int, int]],
) -> None:
    url = f"{model_service.origin}/prompt/a%20red%20fox%2C%20watercolour{query}"

    with urllib.request.urlopen(url) as download:
        content_type = download.headers["Content-Type"]
        picture = download.read()

    assert content_type == "image/png"
    assert png_size(picture) == expected
    (request,) = model_service.requests
    assert (request.method, request.path, request.authorized) == (
        "GET",
        "/prompt/a%20red%20fox%2C%20watercolour",
        False,
    )


def png_parts(picture: bytes) -> dict[bytes, bytes]:
    """The parts of a PNG file by kind (the picture data joined), each checksum checked."""
    assert picture[:8] == b"\x89PNG\r\n\x1a\n"
    parts: dict[bytes, bytes] = {}
    at = 8
    while at < len(picture):
        (length,) = struct.unpack(">I", picture[at : at + 4])
        kind, data = picture[at + 4 : at + 8], picture[at + 8 : at + 8 + length]
        (checksum,) = struct.unpack(">I", picture[at + 8 + length : at + 12 + length])
        assert zlib.crc32(kind + data) == checksum
        parts[kind] = parts.get(kind, b"") + data
        at += 12 + length
    return parts


@pytest.mark.parametrize(
    ("path", "size"),
    [
        ("/prompt/a%20cat?width=4096&height=4096", (4096, 4096)),
        ("/prompt/a%20dog?width=4096&height=1", (4096, 1)),
        ("/prompt/a%20cow?width=3&height=5", (3, 5)),
        ("/files/image-7-4096x4096.png", (4096, 4096)),
    ],
)
def test_a_picture_costs_little_whatever_its_size(
    model_service: ModelService, path: str, size: tuple[int, int]
) -> None:
    with urllib.request.urlopen(model_service.origin + path) as download:
        picture = download.read()

    # Anyone may ask for these: even the largest is a few KB, one bit a pixel naming the one
    # colour of its palette.
    assert len(picture) < 4096
    parts = png_parts(picture)
    assert list(parts) == [b"IHDR", b"PLTE", b"IDAT", b"IEND"]
    assert struct.unpack(">IIBBBBB", parts[b"IHDR"]) == (*size, 1, 3, 0, 0, 0)
    assert len(parts[b"PLTE"]) == 3
    width, height = size
    assert zlib.decompress(parts[b"IDAT"]) == bytes((1 + (width + 7) // 8) * height)


def test_prompt_pictures_differ_by_description(model_service: ModelService) -> None:
    def fetch(description: str) -> bytes:
        url = f"{model_service.origin}/prompt/{description}?width=8&height=8"
        with urllib.request.urlopen(url) as download:
            picture: bytes = download.read()
        return picture

    assert fetch("a%20cat") == fetch("a%20cat")
    assert fetch("a%20cat") != fetch("a%20dog")


@pytest.mark.parametrize("query", ["?width=0", "?height=5000", "?width=wide", "?width=%C2%B2"])
def test_prompt_picture_of_impossible_size_is_refused(
    model_service: ModelService, query: str
) -> None:
    with pytest.raises(urllib.error.HTTPError) as caught:
        urllib.request.urlopen(f"{model_service.origin}/prompt/a%20cat{query}")

    assert caught.value.code == 400
    caught.value.close()


# -- the service itself -----------------------------------------------------------------------


def test_service_address_is_unavailable_until_started_and_closes(
    make_client: Callable[..., openai.OpenAI],
) -> None:
    service = ModelService()
    with pytest.raises(RuntimeError, match="not running"):
        _ = service.base_url

    with service:
        client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)
        assert "".join(contents(stream_chat(client))) == DEFAULT_TEXT

    assert not service.running
    with pytest.raises(openai.APIConnectionError):
        stream_chat(client)


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda: Reply(text="a", chunks=["b"]), ValueError),
        (lambda: Reply(text="abc", chunk_size=0), ValueError),
        (lambda: Fault(status=200), ValueError),
        (lambda: ImageReply(status=302), ValueError),
        (lambda: ModelService(api_key=""), ValueError),
        (lambda: Reply(text="a", break_after=-1), ValueError),
        (lambda: Reply(text="a", delay=-0.5), ValueError),
        (lambda: Reply(text="a", delay=float("nan")), ValueError),
        (lambda: Reply(text="a", break_after=1, error="Overloaded"), ValueError),
        (lambda: Reply(text="a", error="Overloaded", invalid_json="{"), ValueError),
        (lambda: Reply(text="a", invalid_json='{"valid": true}'), ValueError),
        (lambda: ModelService(port=-1), ValueError),
        (lambda: ModelService(port=65536), ValueError),
        (lambda: ModelService(max_request_bytes=-1), ValueError),
        (lambda: ModelService(idle_timeout=0), ValueError),
        (lambda: ModelService(idle_timeout=float("inf")), ValueError),
        (lambda: ModelService(max_connections=0), ValueError),
        (lambda: ModelService(head_timeout=0), ValueError),
        (lambda: ModelService(head_timeout=float("nan")), ValueError),
        (lambda: ModelService(max_recorded=0), ValueError),
    ],
)
def test_inconsistent_settings_are_refused(make: Callable[[], object], error: type) -> None:
    with pytest.raises(error):
        make()


@pytest.mark.parametrize(
    ("queue", "fitting", "wrong"),
    [
        ("script", Reply(text="fine"), ImageReply()),
        ("script", Reply(text="fine"), "Hello"),
        ("script_images", ImageReply(), Reply()),
    ],
)
def test_script_refuses_answers_of_the_wrong_kind(
    model_service: ModelService, queue: str, fitting: object, wrong: object
) -> None:
    with pytest.raises(TypeError):
        getattr(model_service, queue)(fitting, wrong)

    # Checked before anything is queued: a mistake leaves no half of the script behind.
    assert model_service.pending == 0


def test_connections_send_each_event_at_once(model_service: ModelService) -> None:
    # The client cannot see the option on the service's end of the connection; the service's
    # open connections can.
    host, port = model_service.origin.removeprefix("http://").split(":")
    connection = http.client.HTTPConnection(host, int(port))
    connection.request("GET", "/prompt/a%20cat?width=8&height=8")
    connection.getresponse().read()

    try:
        open_connections = [c.socket for c in model_service._server.connections]  # type: ignore[union-attr]
        assert len(open_connections) == 1
        assert open_connections[0].getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
    finally:
        connection.close()


# -- the service as a server: what it takes from a client -------------------------------------

# Generous: a guard against a service that never answers, not a measure of speed.
WAIT = 10.0


def connect(service: ModelService) -> socket.socket:
    host, port = service.origin.removeprefix("http://").rsplit(":", 1)
    connection = socket.create_connection((host.strip("[]"), int(port)), timeout=WAIT)
    return connection


def read_answer(connection: socket.socket) -> tuple[int, dict[str, str], bytes]:
    """The status, header fields and body of one answer read from a raw connection."""
    response = http.client.HTTPResponse(connection)
    response.begin()
    try:
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        response.close()


def read_to_end(connection: socket.socket) -> bytes:
    """What the service still sends until it closes the connection; one kept open fails with
    TimeoutError."""
    received = bytearray()
    try:
        while data := connection.recv(65536):
            received += data
    except ConnectionResetError:
        pass
    return bytes(received)


def chat_head(framing: str) -> bytes:
    return (
        "POST /v1/chat/completions HTTP/1.1\r\nHost: test\r\n"
        "Authorization: Bearer sk-test-local\r\nContent-Type: application/json\r\n"
        f"{framing}\r\n"
    ).encode("latin-1")


CHAT_BODY = json.dumps({"model": MODEL, "messages": HELLO}).encode()


def chunked(*pieces: bytes) -> bytes:
    return b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces) + b"0\r\n\r\n"


@pytest.mark.parametrize(
    ("framing", "body", "status", "message"),
    [
        pytest.param("Content-Length: abc\r\n", b"", 400, "bad Content-Length", id="text"),
        pytest.param("Content-Length: -5\r\n", b"", 400, "bad Content-Length", id="negative"),
        pytest.param("Content-Length: 0x10\r\n", b"", 400, "bad Content-Length", id="hex"),
        pytest.param("Content-Length: \xb2\r\n", b"", 400, "bad Content-Length", id="sup-2"),
        pytest.param(
            f"Content-Length: {10**40}\r\n", b"", 400, "bad Content-Length", id="40-digits"
        ),
        pytest.param(
            "Content-Length: 5\r\nContent-Length: 6\r\n",
            b"12345",
            400,
            "conflicting Content-Length",
            id="two-lengths",
        ),
        pytest.param(
            f"Content-Length: {len(CHAT_BODY) + 10}\r\n",
            CHAT_BODY,
            400,
            "ended before its body did",
            id="short-body",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
            chunked(b"12345"),
            400,
            "both Content-Length and chunks",
            id="length-and-chunks",
        ),
        pytest.param(
            "Content-Length: 5, 5\r\n", b"12345", 400, "Invalid Content-Length", id="length-list"
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
            chunked(b"x"),
            501,
            "multiple Transfer-Encoding",
            id="chunked-twice",
        ),
        pytest.param(
            "Transfer-Encoding: gzip, chunked\r\n",
            chunked(b"x"),
            501,
            "Only Transfer-Encoding: chunked",
            id="gzip",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n", b" 5\r\n", 400, "chunk header: b' 5", id="space-5"
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"5\nabcde\r\n0\r\n\r\n",
            400,
            "illegal chunk header",
            id="size-line-bare-lf",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"5\r\nabcde\n0\r\n\r\n",
            400,
            "malformed chunk footer",
            id="data-bare-lf",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n", b"zz\r\n", 400, "chunk header: b'zz", id="zz"
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n", b"0x5\r\n", 400, "chunk header: b'0x5", id="0x"
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"-1\r\n",
            400,
            "chunk header: b'-1",
            id="negative-chunk",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"1_0\r\n" + b"x" * 16 + b"\r\n0\r\n\r\n",
            400,
            "chunk header: b'1_0",
            id="underscore",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"3\r\nabcdef\r\n0\r\n\r\n",
            400,
            "malformed chunk footer",
            id="chunk-too-long",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"10\r\nabc",
            400,
            "ended before its body did",
            id="ends-in-chunk",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"3\r\nabc\r\n",
            400,
            "ended before its body did",
            id="no-last-chunk",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"1;" + b"x" * 5000 + b"\r\n",
            400,
            "ended before its body did",
            id="long-size-line",
        ),
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"0\r\n" + b"X-Trailer: 1\r\n" * 100 + b"\r\n",
            400,
            "Invalid chunk size line or trailer field",
            id="many-trailers",
        ),
    ],
)
def test_malformed_framing_is_answered_with_an_error_not_a_traceback(
    model_service: ModelService,
    capfd: pytest.CaptureFixture[str],
    framing: str,
    body: bytes,
    status: int,
    message: str,
) -> None:
    with connect(model_service) as connection:
        connection.sendall(chat_head(framing) + body)
        # The client has said all it will: a body cut short ends here.
        connection.shutdown(socket.SHUT_WR)
        answer, headers, content = read_answer(connection)
        assert read_to_end(connection) == b""

    assert answer == status
    assert headers["connection"] == "close"
    error = json.loads(content)["error"]
    assert message in error["message"]
    assert error["type"] == "invalid_request_error"
    assert "Traceback" not in capfd.readouterr().err
    # The service serves on, and recorded no request it could not read.
    assert model_service.requests == []
    with connect(model_service) as connection:
        connection.sendall(chat_head(f"Content-Length: {len(CHAT_BODY)}\r\n") + CHAT_BODY)
        assert read_answer(connection)[0] == 200


SMUGGLED = b"GET /prompt/hidden?width=1&height=1 HTTP/1.1\r\nHost: test\r\n\r\n"
HOST_AND_KEY = "Host: test\r\nAuthorization: Bearer sk-test-local\r\n"


@pytest.mark.parametrize(
    ("head", "status", "message"),
    [
        pytest.param(
            "POST /v1/chat/completions HTTP/1.1\r\n"
            + HOST_AND_KEY
            + "Transfer-Encoding : chunked\r\n"
            f"Content-Length: {len(chunked(SMUGGLED))}\r\n\r\n",
            400,
            "Invalid header field 'Transfer-Encoding : chunked'",
            id="space-before-colon",
        ),
        pytest.param(
            "POST /v1/chat/completions HTTP/1.1\r\n"
            + HOST_AND_KEY
            + "Transfer-Encoding\t: chunked\r\n"
            f"Content-Length: {len(chunked(SMUGGLED))}\r\n\r\n",
            400,
            "Invalid header field",
            id="tab-before-colon",
        ),
        pytest.param(
            "POST /v1/chat/completions HTTP/1.1\r\n" + HOST_AND_KEY + "X-Note: one\r\n"
            " Transfer-Encoding: chunked\r\n"
            f"Content-Length: {len(chunked(SMUGGLED))}\r\n\r\n",
            400,
            "Invalid header field ' Transfer-Encoding: chunked'",
            id="folded-line",
        ),
        pytest.param(
            "POST /v1/chat/completions HTTP/1.0\r\n"
            + HOST_AND_KEY
            + "Transfer-Encoding: chunked\r\n\r\n",
            400,
            "not allowed in an HTTP/1.0 request",
            id="chunks-in-1.0",
        ),
        pytest.param(
            "POST /v1/chat/completions HTTP/1.1\r\n" + HOST_AND_KEY + "X-Note: a\rb\r\n\r\n",
            400,
            "end with CR LF",
            id="bare-cr",
        ),
        pytest.param(
            "POST /v1/chat/completions HTTP/1.1\r\n" + HOST_AND_KEY + "X-Note: a\nb\r\n\r\n",
            400,
            "end with CR LF",
            id="bare-lf",
        ),
        pytest.param(
            "GET /prompt/a HTTP/1.1\nHost: test\n\n", 400, "end with CR LF", id="lf-only-head"
        ),
        pytest.param(
            "POST /v1/chat/completions HTTP/1.1\r\n" + HOST_AND_KEY + "X-Note: a\x00b\r\n\r\n",
            400,
            "Invalid value of the header field 'X-Note'",
            id="nul-in-value",
        ),
        pytest.param(
            "POST /v1/chat/completions HTTP/1.1\r\nAuthorization: Bearer sk-test-local\r\n\r\n",
            400,
            "Missing mandatory Host",
            id="no-host",
        ),
        pytest.param(
            "GET /prompt/a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
            400,
            "multiple Host",
            id="two-hosts",
        ),
        pytest.param(
            "GET  /prompt/a HTTP/1.1\r\nHost: a\r\n\r\n", 400, "request line", id="2-spaces"
        ),
        pytest.param("GET /prompt/a\r\nHost: a\r\n\r\n", 400, "request line", id="no-version"),
        pytest.param("GET /prompt/a HTTP/2.0\r\nHost: a\r\n\r\n", 505, "HTTP/1.1 only", id="2.0"),
        pytest.param(
            "GET /prompt/a HTTP/1.1\r\nHost: a\r\n" + "X-Many: 1\r\n" * 200 + "\r\n",
            431,
            "at most 100 fields",
            id="many-fields",
        ),
        pytest.param(
            "GET /prompt/a HTTP/1.1\r\nHost: a\r\nX-Big: " + "b" * 70000 + "\r\n\r\n",
            431,
            "head is larger than this service takes",
            id="large-head",
        ),
    ],
)
def test_an_ambiguous_head_is_answered_once_with_an_error_and_closed(
    model_service: ModelService, head: str, status: int, message: str
) -> None:
    with connect(model_service) as connection:
        # A second request rides along, as a body (if one framing were taken) or as the next
        # request on the connection: it must not be answered.
        connection.sendall(head.encode("latin-1") + chunked(SMUGGLED))
        answer, headers, content = read_answer(connection)
        rest = read_to_end(connection)

    assert (answer, headers["connection"]) == (status, "close")
    assert message in json.loads(content)["error"]["message"]
    assert rest == b""
    assert model_service.requests == []


def test_a_smuggled_request_is_never_answered_by_a_lenient_reading(
    model_service: ModelService,
) -> None:
    # What was answered before: the field with white space before its colon ignored, the body
    # framed by its length, and the request inside it answered as a second one.
    head = (
        "POST /prompt/a?width=1&height=1 HTTP/1.1\r\nHost: test\r\n"
        "Transfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\n"
    )
    with connect(model_service) as connection:
        connection.sendall(head.encode() + b"0\r\n\r\n" + SMUGGLED)
        first = read_answer(connection)[0]
        rest = read_to_end(connection)

    assert first == 400
    assert b"HTTP/1.1" not in rest


LIMIT = 4096


@pytest.fixture
def small_service() -> Iterator[ModelService]:
    with ModelService(max_request_bytes=LIMIT) as service:
        yield service


@pytest.mark.parametrize(
    ("framing", "sent"),
    [
        # Declared: refused before a byte of the body is there.
        pytest.param(f"Content-Length: {LIMIT + 1}\r\n", b"", id="declared"),
        # Sent in chunks: refused once they go past the limit, with more still to come.
        pytest.param(
            "Transfer-Encoding: chunked\r\n",
            b"".join(b"400\r\n%s\r\n" % (b" " * 1024) for _ in range(5)),
            id="chunks",
        ),
        pytest.param("Transfer-Encoding: chunked\r\n", b"%x\r\n" % (LIMIT * 1000), id="one-chunk"),
    ],
)
def test_a_body_over_the_limit_is_refused_unread(
    small_service: ModelService, framing: str, sent: bytes
) -> None:
    with connect(small_service) as connection:
        # The body is never finished: only a refusal that does not wait for it can arrive.
        connection.sendall(chat_head(framing) + sent)
        status, headers, content = read_answer(connection)
        connection.shutdown(socket.SHUT_WR)
        read_to_end(connection)

    assert status == 413
    assert headers["connection"] == "close"
    assert f"({LIMIT} bytes)" in json.loads(content)["error"]["message"]
    assert small_service.requests == []


@pytest.mark.parametrize("chunks", [False, True], ids=["length", "chunked"])
def test_a_body_at_the_limit_is_read(small_service: ModelService, chunks: bool) -> None:
    message = "x" * (LIMIT - len(json.dumps({"model": MODEL, "messages": [{"content": ""}]})))
    body = json.dumps({"model": MODEL, "messages": [{"content": message}]}).encode()
    assert len(body) == LIMIT
    if chunks:
        framing, sent = "Transfer-Encoding: chunked\r\n", chunked(body[:100], body[100:])
    else:
        framing, sent = f"Content-Length: {LIMIT}\r\n", body

    with connect(small_service) as connection:
        connection.sendall(chat_head(framing) + sent)
        status, _, _ = read_answer(connection)

    assert status == 200
    assert small_service.chat_requests[0].body["messages"][0]["content"] == message


@pytest.mark.parametrize(("key", "status"), [("sk-test-local", 413), ("sk-wrong", 401)])
def test_the_client_library_reads_the_refusal_of_a_large_request(
    small_service: ModelService, make_client: Callable[..., openai.OpenAI], key: str, status: int
) -> None:
    client = make_client(base_url=small_service.base_url, api_key=key)
    # Far more than the service reads: the client sends it all before it reads the answer.
    large = [{"role": "user", "content": "x" * (8 * 1024 * 1024)}]

    with pytest.raises(openai.APIStatusError) as refused:
        client.chat.completions.create(model=MODEL, messages=large)  # type: ignore[arg-type]

    assert refused.value.status_code == status
    # A body refused for its size is not recorded; one refused for its key is, unread.
    assert [request.body for request in small_service.requests] == [None] * (status == 401)


@pytest.mark.parametrize(
    "sent",
    [
        pytest.param(b"", id="nothing"),
        pytest.param(b"GET /prompt/a HTTP/1.1\r\nHost: te", id="half-a-head"),
        pytest.param(chat_head("Content-Length: 100\r\n") + b'{"model":', id="half-a-body"),
        pytest.param(
            b"GET /prompt/a?width=1&height=1 HTTP/1.1\r\nHost: test\r\n\r\n", id="after-an-answer"
        ),
    ],
)
def test_a_silent_connection_is_closed_after_the_idle_timeout(
    capfd: pytest.CaptureFixture[str], sent: bytes
) -> None:
    with ModelService(idle_timeout=0.2) as service, connect(service) as connection:
        connection.sendall(sent)
        if sent.endswith(b"\r\n\r\n"):
            assert read_answer(connection)[0] == 200

        read_to_end(connection)

    assert "Traceback" not in capfd.readouterr().err


PICTURE = b"GET /prompt/a?width=1&height=1 HTTP/1.1\r\nHost: test\r\n\r\n"


def test_requests_beyond_the_cap_wait_for_a_free_worker(
    make_client: Callable[..., openai.OpenAI],
) -> None:
    gate, arrived = threading.Event(), threading.Semaphore(0)

    def held(request: RecordedRequest) -> Reply:
        arrived.release()
        gate.wait(WAIT)
        return Reply(text="let through")

    with ModelService(max_connections=2, default_reply=held) as service:
        threads_before = threading.active_count()
        client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)
        held_answers = [threading.Thread(target=stream_chat, args=(client,)) for _ in range(2)]
        for thread in held_answers:
            thread.start()
        for _ in held_answers:
            assert arrived.acquire(timeout=WAIT)
        waiting = [connect(service) for _ in range(20)]
        try:
            for connection in waiting:
                connection.sendall(PICTURE)
            # Both workers answer a request that waits: the others are not answered, and
            # take no threads.
            waiting[0].settimeout(0.3)
            with pytest.raises(TimeoutError):
                waiting[0].recv(1)
            assert threading.active_count() <= threads_before + 2 + len(held_answers)

            gate.set()

            for connection in waiting:
                connection.settimeout(WAIT)
                assert read_answer(connection)[0] == 200
        finally:
            gate.set()
            for thread in held_answers:
                thread.join()
            for connection in waiting:
                connection.close()
        assert [request.path for request in service.requests].count("/v1/chat/completions") == 2


# Many more than the cap on requests answered at once, as many as a small open-files limit
# allows for both ends of each connection in this one process.
CROWD = 200


@pytest.mark.parametrize(
    "sent",
    [
        pytest.param(b"", id="silent"),
        pytest.param(b"POST /v1/chat/completions HTTP/1.1\r\nHost: te", id="half-a-head"),
    ],
)
def test_connections_without_a_request_do_not_keep_out_a_client(
    make_client: Callable[..., openai.OpenAI], sent: bytes
) -> None:
    with ModelService(max_connections=4) as service:
        crowd = [connect(service) for _ in range(CROWD)]
        try:
            for connection in crowd:
                connection.sendall(sent)
            client = make_client(
                base_url=service.base_url, api_key=service.api_key, max_retries=0, timeout=WAIT
            )

            assert "".join(contents(stream_chat(client))) == DEFAULT_TEXT
            # The crowd is still there, waiting: nobody was closed to make room.
            for connection in crowd:
                connection.setblocking(False)
                with pytest.raises(BlockingIOError):
                    connection.recv(1)
        finally:
            for connection in crowd:
                connection.close()


def test_beyond_the_open_connections_it_keeps_the_one_waiting_longest_is_closed(
    monkeypatch: pytest.MonkeyPatch, make_client: Callable[..., openai.OpenAI]
) -> None:
    monkeypatch.setattr(server, "_MAX_OPEN", 10)
    with ModelService() as service:
        crowd = [connect(service) for _ in range(10)]
        try:
            client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)

            assert "".join(contents(stream_chat(client))) == DEFAULT_TEXT
            # The first of the crowd made room for the client, and the client's connection,
            # once answered, for the next one.
            assert read_to_end(crowd[0]) == b""
            crowd[-1].sendall(PICTURE)
            assert read_answer(crowd[-1])[0] == 200
        finally:
            for connection in crowd:
                connection.close()


def trickle(connection: socket.socket, data: bytes, pause: float) -> None:
    """Sends ``data`` a byte at a time until it is sent or the service closes the connection."""
    for byte in data:
        try:
            connection.send(bytes([byte]))
        except OSError:
            return
        time.sleep(pause)


@pytest.mark.parametrize("trickled", [False, True], ids=["stalled", "trickling"])
def test_a_head_not_whole_in_time_is_answered_408_and_closed(trickled: bool) -> None:
    head = chat_head(f"Content-Length: {len(CHAT_BODY)}\r\n")
    # The idle timeout alone would never end it: the client keeps sending, or stalls for
    # less long than that.
    with (
        ModelService(head_timeout=0.5, idle_timeout=WAIT) as service,
        connect(service) as connection,
    ):
        if trickled:
            sender = threading.Thread(target=trickle, args=(connection, head, 0.05))
            sender.start()
        else:
            connection.sendall(head[:20])

        status, headers, content = read_answer(connection)
        assert read_to_end(connection) == b""
        if trickled:
            sender.join()

    assert status == 408
    assert headers["connection"] == "close"
    assert "did not arrive in time" in json.loads(content)["error"]["message"]
    assert service.requests == []


@pytest.mark.parametrize("key", [None, "sk-wrong"], ids=["no-key", "wrong-key"])
@pytest.mark.parametrize(
    ("framing", "expect"),
    [
        pytest.param(f"Content-Length: {32 * 1024 * 1024}\r\n", False, id="length"),
        pytest.param("Transfer-Encoding: chunked\r\n", False, id="chunked"),
        pytest.param(f"Content-Length: {32 * 1024 * 1024}\r\n", True, id="expect-continue"),
    ],
)
def test_a_body_without_the_key_is_refused_unread(
    model_service: ModelService, key: str | None, framing: str, expect: bool
) -> None:
    authorization = "" if key is None else f"Authorization: Bearer {key}\r\n"
    head = (
        f"POST /v1/chat/completions HTTP/1.1\r\nHost: test\r\n{authorization}{framing}"
        + ("Expect: 100-continue\r\n" if expect else "")
        + "\r\n"
    )
    with connect(model_service) as connection:
        # Not a byte of the body: only an answer that does not wait for it can arrive.
        connection.sendall(head.encode())
        status, headers, content = read_answer(connection)
        connection.shutdown(socket.SHUT_WR)
        assert read_to_end(connection) == b""

    # Without "100 Continue" first: the client is told not to send the body at all.
    assert (status, headers["connection"]) == (401, "close")
    assert json.loads(content)["error"]["code"] == "invalid_api_key"
    (request,) = model_service.requests
    assert (request.authorized, request.body) == (False, None)


def test_a_client_that_waits_to_send_its_body_is_told_to_go_ahead(
    model_service: ModelService,
) -> None:
    head = chat_head(f"Content-Length: {len(CHAT_BODY)}\r\nExpect: 100-continue\r\n")
    with connect(model_service) as connection:
        connection.sendall(head)
        interim = connection.recv(len(b"HTTP/1.1 100 Continue\r\n\r\n"), socket.MSG_WAITALL)
        connection.sendall(CHAT_BODY)
        status, _, content = read_answer(connection)

    assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
    assert status == 200
    assert json.loads(content)["choices"][0]["message"]["content"] == DEFAULT_TEXT


def test_the_record_keeps_the_most_recent_requests(
    make_client: Callable[..., openai.OpenAI],
) -> None:
    with ModelService(max_recorded=3) as service:
        client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)
        for number in range(5):
            stream_chat(client, messages=[{"role": "user", "content": f"question {number}"}])

        kept = [request.body["messages"][0]["content"] for request in service.chat_requests]

    assert kept == ["question 2", "question 3", "question 4"]


@pytest.fixture
def writes_to(monkeypatch: pytest.MonkeyPatch) -> Callable[[int], list[int]]:
    """The sizes of the writes the service makes to the connections of a port, from now on."""
    writes: list[tuple[int, int]] = []
    write = asyncio.StreamWriter.write

    def counted(self: asyncio.StreamWriter, data: bytes | bytearray | memoryview) -> None:
        writes.append((self.get_extra_info("sockname")[1], len(data)))
        write(self, data)

    monkeypatch.setattr(asyncio.StreamWriter, "write", counted)
    return lambda port: [size for local, size in writes if local == port]


@pytest.mark.parametrize(
    ("reply", "writes"),
    [
        # Unpaced, the whole answer is one write.
        pytest.param(Reply(text="x" * 200, chunk_size=1), 1, id="unpaced"),
        # Paced, each of the six events (role, three pieces, finish, [DONE]) is a write of its
        # own, the first with the head and the last with the end of the stream.
        pytest.param(Reply(chunks=["a", "b", "c"], delay=0.001), 6, id="paced"),
    ],
)
def test_a_stream_takes_as_few_writes_as_its_pacing_allows(
    model_service: ModelService,
    client: openai.OpenAI,
    writes_to: Callable[[int], list[int]],
    reply: Reply,
    writes: int,
) -> None:
    model_service.script(reply)
    port = int(model_service.origin.rsplit(":", 1)[1])

    chunks = stream_chat(client)

    assert "".join(contents(chunks)) == reply.content
    assert len(writes_to(port)) == writes


def test_the_service_listens_where_it_is_told(make_client: Callable[..., openai.OpenAI]) -> None:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with ModelService(port=port) as service:
        assert service.origin == f"http://127.0.0.1:{port}"
        client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)
        assert "".join(contents(stream_chat(client))) == DEFAULT_TEXT

        with pytest.raises(OSError), ModelService(port=port):
            pass


@pytest.mark.skipif(not socket.has_ipv6, reason="no IPv6 here")
def test_the_service_listens_on_ipv6_loopback(make_client: Callable[..., openai.OpenAI]) -> None:
    service = ModelService(host="::1")
    try:
        service.start()
    except OSError:
        pytest.skip("no IPv6 loopback here")
    try:
        assert service.origin.startswith("http://[::1]:")
        client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)
        assert "".join(contents(stream_chat(client))) == DEFAULT_TEXT
    finally:
        service.close()


@pytest.mark.parametrize(
    ("chosen", "expected"),
    [
        pytest.param({}, {"TIKTOKEN_CACHE_DIR": str(TOKENIZER_DATA)}, id="shipped-data"),
        pytest.param({"TIKTOKEN_CACHE_DIR": "/my/cache"}, None, id="own-cache"),
        pytest.param({"TIKTOKEN_CACHE_DIR": ""}, None, id="no-cache"),
        pytest.param({"DATA_GYM_CACHE_DIR": "/my/cache"}, None, id="older-setting"),
    ],
)
def test_environ_holds_the_tokenizer_setting_another_process_needs(
    monkeypatch: pytest.MonkeyPatch, chosen: dict[str, str], expected: dict[str, str] | None
) -> None:
    for name in ("TIKTOKEN_CACHE_DIR", "DATA_GYM_CACHE_DIR"):
        monkeypatch.delenv(name, raising=False)
    for name, value in chosen.items():
        monkeypatch.setenv(name, value)

    with ModelService() as service:
        settings = service.environ()

    # The user's own choice, passed on as it is; else the vocabulary the package ships.
    kept = {name: settings[name] for name in settings if name.endswith("_CACHE_DIR")}
    assert kept == (chosen if expected is None else expected)


# -- what the service lists and where it is not ------------------------------------------------


def test_models_are_listed_and_retrieved_as_the_real_service_shapes_them(
    client: openai.OpenAI,
) -> None:
    listed = client.models.list()
    one = client.models.retrieve("gpt-3.5-turbo")

    assert {"gpt-3.5-turbo", "gpt-4", "dall-e-3"} <= {model.id for model in listed.data}
    assert {model.object for model in listed.data} == {"model"}
    assert (one.id, one.object, one.owned_by) == ("gpt-3.5-turbo", "model", "system")
    assert isinstance(one.created, int)


def test_models_need_the_key(make_client: Callable[..., openai.OpenAI]) -> None:
    with ModelService() as service:
        client = make_client(base_url=service.base_url, api_key="sk-wrong", max_retries=0)
        with pytest.raises(openai.AuthenticationError):
            client.models.list()


@pytest.mark.parametrize(
    ("method", "path", "status"),
    [
        ("GET", "/v1/embeddings", 404),
        ("POST", "/v1/responses", 404),
        ("GET", "/", 404),
        ("GET", "/v1/chat/completions", 405),
        ("POST", "/v1/models", 405),
    ],
)
def test_a_path_not_served_is_answered_naming_the_paths_served(
    model_service: ModelService, method: str, path: str, status: int
) -> None:
    with connect(model_service) as connection:
        connection.sendall(f"{method} {path} HTTP/1.1\r\nHost: test\r\n\r\n".encode())
        answer, _, content = read_answer(connection)

    message = json.loads(content)["error"]["message"]
    assert answer == status
    if status == 404:
        for served in ("POST /v1/chat/completions", "POST /v1/images/generations"):
            assert served in message
        assert "GET /v1/models" in message


# -- strict for the tests that script -----------------------------------------------------------

USER_TESTS = """
import openai
import pytest

from vemo_actor_openai.testing import CLIENT_ATTEMPTS, Fault, Reply

QUICK = {"retry-after-ms": "1"}


def ask(content="Hi", **options):
    with openai.OpenAI(**options) as client:
        completion = client.chat.completions.create(
            model="gpt-4o-mini", messages=[{"role": "user", "content": content}]
        )
    return completion.choices[0].message.content


def test_nothing_scripted(model_service):
    assert ask() == "Hello from the local model service."


def test_all_used(model_service):
    model_service.script(Reply(text="one"), Reply(text="two"))
    assert [ask(), ask()] == ["one", "two"]


def test_unused(model_service):
    model_service.script(Reply(text="first"), Reply(text="left over"))
    assert ask() == "first"


def test_beyond_the_script_raised(model_service):
    model_service.script(Reply(text="only one"))
    ask()
    ask("second")


def test_beyond_the_script_swallowed(model_service):
    model_service.script(Reply(text="only one"))
    ask()
    try:
        ask("swallowed by the agent")
    except openai.APIError:
        pass


def test_fault_once_is_retried_into_nothing(model_service):
    model_service.script(Fault(status=500, headers=QUICK))
    with pytest.raises(openai.InternalServerError):
        ask()


def test_fault_for_every_attempt(model_service):
    model_service.script(Fault(status=500, headers=QUICK, times=CLIENT_ATTEMPTS))
    with pytest.raises(openai.InternalServerError):
        ask()
    assert model_service.pending == 0


def test_lax(model_service):
    model_service.strict = False
    model_service.script(Reply(text="first"), Reply(text="left over"))
    assert [ask(), ask(max_retries=0)] == ["first", "left over"]
    assert ask() == "Hello from the local model service."


def test_failing_on_its_own(model_service):
    model_service.script(Reply(text="never asked for"))
    assert False, "the test's own failure"
"""

# What each of the tests above comes to: "passed", or where it failed and the lines that say why.
STRICT_OUTCOMES: dict[str, tuple[str, list[str]]] = {
    "test_nothing_scripted": ("passed", []),
    "test_all_used": ("passed", []),
    "test_unused": ("teardown", ["scripted, never used: Reply(text='left over'"]),
    "test_beyond_the_script_raised": (
        "call",
        ["Nothing scripted is left for this request (POST /v1/chat/completions"],
    ),
    "test_beyond_the_script_swallowed": (
        "teardown",
        [
            "request with nothing scripted for it: POST /v1/chat/completions "
            "model='gpt-4o-mini' last message 'swallowed by the agent'"
        ],
    ),
    "test_fault_once_is_retried_into_nothing": (
        "teardown",
        ["request with nothing scripted for it: POST /v1/chat/completions"],
    ),
    "test_fault_for_every_attempt": ("passed", []),
    "test_lax": ("passed", []),
    "test_failing_on_its_own": ("call", ["the test's own failure"]),
}


def test_the_fixture_fails_a_test_whose_script_and_requests_differ(
    pytester: pytest.Pytester,
) -> None:
    pytester.makepyfile(test_user=USER_TESTS)
    pytester.makeini("[pytest]\nasyncio_default_fixture_loop_scope = function\n")

    result = pytester.runpytest_inprocess("-p", "no:cacheprovider")

    logged = result.reprec.getreports("pytest_runtest_logreport")  # type: ignore[attr-defined]
    assert {report.nodeid.rsplit("::", 1)[1] for report in logged} == set(STRICT_OUTCOMES)
    for name, (outcome, lines) in STRICT_OUTCOMES.items():
        failed = [r for r in logged if r.nodeid.endswith(f"::{name}") and r.failed]
        if outcome == "passed":
            assert failed == [], name
            continue
        # Failed once, where expected: a test that failed on its own gets no second complaint.
        assert [report.when for report in failed] == [outcome], name
        for line in lines:
            assert line in failed[0].longreprtext, name


# -- the record, bounded in bytes ---------------------------------------------------------------


def test_the_record_lets_go_of_the_oldest_bodies_beyond_its_bound(
    make_client: Callable[..., openai.OpenAI],
) -> None:
    bound = 100_000
    with ModelService(max_recorded_bytes=bound) as service:
        client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)
        for number in range(6):
            content = f"{number}" * 30_000
            client.chat.completions.create(
                model=MODEL, messages=[{"role": "user", "content": content}]
            )
        recorded = service.requests

    kept = [request for request in recorded if request.body is not None]
    assert len(recorded) == 6
    assert sum(request.body_size for request in kept) <= bound
    # The newest are whole; the oldest are kept without their bodies, and say so.
    assert [request.body_dropped for request in recorded] == [True] * 3 + [False] * 3
    assert [request.body["messages"][0]["content"][0] for request in kept] == ["3", "4", "5"]
    assert all(request.body_size > 30_000 for request in recorded)


def test_the_record_of_large_bodies_stays_within_its_bound(
    make_client: Callable[..., openai.OpenAI],
) -> None:
    # The attack: keyed requests of bodies near the size limit, each kept by the record.
    bound = 8 * 1024 * 1024
    with ModelService(max_recorded_bytes=bound) as service:
        client = make_client(base_url=service.base_url, api_key=service.api_key, max_retries=0)
        large = [{"role": "user", "content": "x" * (3 * 1024 * 1024)}]
        for _ in range(8):
            client.chat.completions.create(model=MODEL, messages=large)  # type: ignore[arg-type]
        recorded = service.requests

    assert sum(request.body_size for request in recorded if request.body is not None) <= bound
    assert [request.body_dropped for request in recorded].count(False) == 2


# -- what hostile clients try -------------------------------------------------------------------


def status_of_chunked(service: ModelService, sent: bytes) -> int:
    """The status of the answer to a chat request whose chunked body is ``sent``."""
    with connect(service) as connection:
        connection.sendall(chat_head("Transfer-Encoding: chunked\r\n") + sent)
        connection.shutdown(socket.SHUT_WR)
        return read_answer(connection)[0]


@pytest.mark.parametrize(
    ("trailers", "status"),
    [
        pytest.param(b"", 200, id="none"),
        pytest.param(b"X-Checksum: abc\r\n", 200, id="one-field"),
        pytest.param(b"no colon here\r\n", 400, id="no-colon"),
        pytest.param(b"X-Note: a\x00b\r\n", 400, id="nul"),
        pytest.param(b"X-Note: a\rb\r\n", 400, id="bare-cr"),
        pytest.param(b"X-Note: a\x01b\r\n", 400, id="control"),
        pytest.param(b"X-Note: a\r\n folded\r\n", 400, id="folded"),
        pytest.param(b"X-Note: a\n", 400, id="bare-lf"),
        pytest.param(b"X-Note : a\r\n", 400, id="space-before-colon"),
        pytest.param(b"X-Many: 1\r\n" * 65, 400, id="too-many"),
    ],
)
def test_trailer_fields_are_read_as_strictly_as_a_head(
    model_service: ModelService, trailers: bytes, status: int
) -> None:
    sent = b"%x\r\n%s\r\n0\r\n%s\r\n" % (len(CHAT_BODY), CHAT_BODY, trailers)

    assert status_of_chunked(model_service, sent) == status
    assert len(model_service.requests) == (status == 200)


@pytest.mark.parametrize(
    ("size_line", "status"),
    [
        pytest.param(b"%x", 200, id="plain"),
        pytest.param(b"%016x", 200, id="16-digits"),
        pytest.param(b"%020x", 200, id="20-digits"),
        pytest.param(b"%021x", 400, id="21-digits"),
        pytest.param(b"%0300x", 400, id="300-digits"),
        pytest.param(b"%x;name=value", 200, id="extension"),
        pytest.param(b"%x;a\x00b", 400, id="nul-in-extension"),
        pytest.param(b"%x;a\rb", 400, id="cr-in-extension"),
    ],
)
def test_chunk_sizes_with_leading_zeros_and_extensions(
    model_service: ModelService, size_line: bytes, status: int
) -> None:
    sent = size_line % len(CHAT_BODY) + b"\r\n" + CHAT_BODY + b"\r\n0\r\n\r\n"

    assert status_of_chunked(model_service, sent) == status


LONG_NUMBER = "9" * 5000


@pytest.mark.parametrize(
    ("target", "status"),
    [
        (f"/files/image-{LONG_NUMBER}-4x4.png", 404),
        (f"/files/image-1-{LONG_NUMBER}x4.png", 404),
        (f"/prompt/a?width={LONG_NUMBER}", 400),
        (f"/prompt/a?height={LONG_NUMBER}", 400),
        (f"/v1/models/{LONG_NUMBER}", 404),
    ],
)
def test_a_very_long_number_in_a_path_is_refused_not_a_failure(
    model_service: ModelService, capfd: pytest.CaptureFixture[str], target: str, status: int
) -> None:
    with connect(model_service) as connection:
        connection.sendall(
            f"GET {target} HTTP/1.1\r\nHost: test\r\n"
            "Authorization: Bearer sk-test-local\r\n\r\n".encode()
        )
        answer, _, content = read_answer(connection)

    assert answer == status
    assert "ValueError" not in json.loads(content)["error"]["message"]
    assert len(content) < 1000
    assert "Traceback" not in capfd.readouterr().err


@pytest.fixture
def many_descriptors() -> Iterator[None]:
    """Room for both ends of some thousands of connections in this one process."""
    resource = pytest.importorskip("resource")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if wanted < 4000:
        pytest.skip(f"the open-files limit ({hard}) is too small for a storm")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


STORM = 1500


def test_a_storm_of_connections_leaves_the_service_answering(
    many_descriptors: None, make_client: Callable[..., openai.OpenAI]
) -> None:
    with ModelService() as service:
        storm = [connect(service) for _ in range(STORM)]
        try:
            # Every one a byte now and then, all at once: the service closes the ones silent
            # longest, some of them while they are being read.
            for _ in range(3):
                for connection in storm:
                    with contextlib.suppress(OSError):
                        connection.send(b"G")
            client = make_client(
                base_url=service.base_url, api_key=service.api_key, max_retries=0, timeout=WAIT
            )

            assert "".join(contents(stream_chat(client))) == DEFAULT_TEXT
            closed = 0
            for connection in storm:
                connection.setblocking(False)
                try:
                    closed += connection.recv(1) == b""
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed += 1
            # Room was made for the client, and no more than that.
            assert STORM - server._MAX_OPEN <= closed < STORM
        finally:
            for connection in storm:
                connection.close()


def non_reading(service: ModelService) -> socket.socket:
    """A connection whose receive buffer is small, so that the service's writes to it block."""
    host, port = service.origin.removeprefix("http://").rsplit(":", 1)
    connection = socket.socket()
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    connection.settimeout(WAIT)
    connection.connect((host, int(port)))
    return connection


def test_clients_that_never_read_do_not_hold_back_a_streamed_answer(
    many_descriptors: None, make_client: Callable[..., openai.OpenAI]
) -> None:
    largest = b"GET /prompt/x?width=4096&height=4096 HTTP/1.1\r\nHost: test\r\n\r\n"
    with ModelService() as service:
        hogs = [non_reading(service) for _ in range(200)]
        try:
            for connection in hogs:
                # Pipelined, more answers asked for than fit in the buffers, and never read.
                connection.setblocking(False)
                with contextlib.suppress(BlockingIOError):
                    connection.send(largest * 400)
            # Far beyond the tenth of a second the answer takes here, far below the seconds it
            # waited when the hogs held every worker of a pool.
            client = make_client(
                base_url=service.base_url, api_key=service.api_key, max_retries=0, timeout=3.0
            )
            service.script(Reply(text="through the crowd", chunk_size=2))

            assert "".join(contents(stream_chat(client))) == "through the crowd"
        finally:
            for connection in hogs:
                connection.close()


def chat_request(body: bytes = CHAT_BODY) -> bytes:
    return chat_head(f"Content-Length: {len(body)}\r\n") + body


@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
def test_a_connection_killed_at_any_point_ends_that_connection_only(
    model_service: ModelService, capfd: pytest.CaptureFixture[str], reset: bool
) -> None:
    request = chat_request()
    model_service.strict = False
    model_service.default_reply = Reply(text="paced", chunk_size=1, delay=0.001)
    for cut in range(len(request) + 1):
        connection = connect(model_service)
        connection.sendall(request[:cut])
        if cut == len(request):
            # Within the answer: after its first bytes.
            connection.recv(1)
        if reset:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()

    with connect(model_service) as connection:
        connection.sendall(chat_request())
        assert read_answer(connection)[0] == 200
    assert "Traceback" not in capfd.readouterr().err


def test_a_fault_of_the_service_itself_ends_one_connection_not_the_service(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch, capfd: pytest.CaptureFixture[str]
) -> None:
    desk = model_service._desk  # type: ignore[attr-defined]
    record = desk.record
    faults = iter([RuntimeError("a fault of the service's own")])

    def failing_once(request: RecordedRequest) -> None:
        fault = next(faults, None)
        if fault is not None:
            raise fault
        record(request)

    monkeypatch.setattr(desk, "record", failing_once)
    with connect(model_service) as connection:
        connection.sendall(chat_request())
        assert read_to_end(connection) == b""

    with connect(model_service) as connection:
        connection.sendall(chat_request())
        assert read_answer(connection)[0] == 200
    assert "a fault of the service's own" in capfd.readouterr().err
