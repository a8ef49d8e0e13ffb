"""The client each answer makes: the client library's own class gets the TLS settings the library
would build, made once for the process; anything else bound to the name is called as before.
"""

from __future__ import annotations

import asyncio
import os
import shutil
import ssl
import subprocess
import sys
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import openai
import pytest
import tiktoken

from vemo_actor_openai import GptMindset, _answers, actor, graphist, share_clients
from vemo_actor_openai.graphist import DalleMindset
from vemo_actor_openai.testing import ImageReply, ModelService, Reply

PROFILE = "You are terse."
PROMPT = "# Context\nA red kite 256x256\n# Instruction\nDraw it."

# The HTTP library the client library's own HTTP clients are built on.
HTTP_LIBRARY = sys.modules[openai.DefaultAsyncHttpxClient.__mro__[1].__module__]


@pytest.fixture
def http_clients(monkeypatch: pytest.MonkeyPatch) -> list[Any]:
    """Every HTTP client the library's default classes make, with the settings it was given."""
    made: list[Any] = []

    for name in ("DefaultAsyncHttpxClient", "DefaultHttpxClient"):

        class Recorded(getattr(openai, name)):  # type: ignore[misc]
            def __init__(self, **settings: Any) -> None:
                self.settings = settings
                self.made_on = threading.get_ident()
                made.append(self)
                super().__init__(**settings)

        monkeypatch.setattr(openai, name, Recorded)
    return made


@pytest.fixture
def tls_builds(monkeypatch: pytest.MonkeyPatch) -> list[ssl.SSLContext]:
    """Every TLS context the HTTP library builds through its public function."""
    built: list[ssl.SSLContext] = []
    make = HTTP_LIBRARY.create_ssl_context

    def recorded(*args: Any, **kwargs: Any) -> ssl.SSLContext:
        built.append(make(*args, **kwargs))
        return built[-1]

    monkeypatch.setattr(HTTP_LIBRARY, "create_ssl_context", recorded)
    return built


async def gpt_answer() -> Any:
    return await GptMindset("gpt-4").answer(PROFILE, PROMPT)


async def dalle_answer() -> Any:
    return await DalleMindset().answer(PROFILE, PROMPT)


@pytest.fixture
def three_replies_and_a_picture(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    # A certificate folder of the test's own, so the TLS settings are made afresh for it.
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    model_service.script(*[Reply(chunks=["fine"])] * 3)
    model_service.script_images(ImageReply())


@pytest.mark.asyncio
async def test_answers_share_one_tls_context_and_close_their_clients(
    http_clients: list[Any],
    tls_builds: list[ssl.SSLContext],
    three_replies_and_a_picture: None,
) -> None:
    for answer in (gpt_answer, gpt_answer, dalle_answer, gpt_answer):
        await answer()

    [context] = tls_builds
    assert len(http_clients) == 4
    # Only the TLS settings are given; timeouts, limits and redirects are the library's own.
    assert [client.settings for client in http_clients] == [{"verify": context}] * 4
    assert [client.is_closed for client in http_clients] == [True] * 4


def test_shared_clients_are_made_with_the_process_tls_settings(
    http_clients: list[Any],
    tls_builds: list[ssl.SSLContext],
    three_replies_and_a_picture: None,
) -> None:
    share_clients()
    try:
        # A program that runs each answer on an event loop of its own: a shared client per loop.
        for answer in (gpt_answer, gpt_answer, dalle_answer, gpt_answer):
            assert asyncio.run(answer())[1]["finished_reason"] == "stop"
    finally:
        share_clients(False)

    [context] = tls_builds
    assert len(http_clients) == 4
    assert [client.settings for client in http_clients] == [{"verify": context}] * 4
    assert [client.is_closed for client in http_clients] == [True] * 4


# The headers that describe the platform the requests come from.
PLATFORM_HEADERS = [
    "x-stainless-lang",
    "x-stainless-package-version",
    "x-stainless-os",
    "x-stainless-arch",
    "x-stainless-runtime",
    "x-stainless-runtime-version",
]


@pytest.mark.asyncio
async def test_answers_describe_the_platform_as_the_client_library_does(
    model_service: ModelService,
) -> None:
    client = openai.AsyncOpenAI()
    try:
        await client.chat.completions.create(
            model="gpt-4", messages=[{"role": "user", "content": "Hi"}]
        )
    finally:
        await client.close()
    await gpt_answer()
    await gpt_answer()

    library_alone, *answers = model_service.chat_requests
    described = [[request.headers.get(name) for name in PLATFORM_HEADERS] for request in answers]
    assert None not in described[0]
    assert described == [[library_alone.headers[name] for name in PLATFORM_HEADERS]] * 2


def test_first_client_and_tokenizer_are_made_off_the_event_loop(
    model_service: ModelService, http_clients: list[Any], monkeypatch: pytest.MonkeyPatch
) -> None:
    # As in a process that has made neither yet.
    monkeypatch.setattr(_answers, "_tls", None)
    monkeypatch.setattr(_answers, "_platform", _answers._NOT_KNOWN)
    monkeypatch.setattr(_answers, "_tokenizers", set())
    fetched_on: list[int] = []

    def encoding_for_model(model: str) -> Any:
        fetched_on.append(threading.get_ident())
        return tiktoken.encoding_for_model(model)

    monkeypatch.setattr(actor, "tiktoken", SimpleNamespace(encoding_for_model=encoding_for_model))
    model_service.script(*[Reply(chunks=["fine"])] * 2)

    async def answers() -> list[Any]:
        return [await GptMindset(model).answer(PROFILE, PROMPT) for model in ("gpt-4",) * 2]

    assert [reply for reply, _ in asyncio.run(answers())] == ["fine"] * 2
    made_on = [client.made_on for client in http_clients]
    loop_thread = threading.get_ident()
    assert made_on[0] != loop_thread and fetched_on[0] != loop_thread
    assert made_on[1] == fetched_on[1] == loop_thread


def test_a_shared_clients_settings_are_made_off_the_event_loop(
    model_service: ModelService, http_clients: list[Any], monkeypatch: pytest.MonkeyPatch
) -> None:
    # As in a process that has made no client yet.
    monkeypatch.setattr(_answers, "_tls", None)
    monkeypatch.setattr(_answers, "_platform", _answers._NOT_KNOWN)
    built_on: list[int] = []
    make = HTTP_LIBRARY.create_ssl_context

    def recorded(*args: Any, **kwargs: Any) -> ssl.SSLContext:
        built_on.append(threading.get_ident())
        return make(*args, **kwargs)

    monkeypatch.setattr(HTTP_LIBRARY, "create_ssl_context", recorded)
    model_service.script(*[Reply(chunks=["fine"])] * 2)

    async def answers() -> list[Any]:
        return [await gpt_answer() for _ in range(2)]

    share_clients()
    try:
        replies = [reply for reply, _ in asyncio.run(answers())]
    finally:
        share_clients(False)

    loop_thread = threading.get_ident()
    assert replies == ["fine"] * 2
    # The settings were made once, in a worker thread; the one client shared by both answers on
    # the loop's thread, as the loop's own.
    assert len(built_on) == 1 and built_on[0] != loop_thread
    assert [client.made_on for client in http_clients] == [loop_thread]


def certificate_file() -> str:
    """A file of trusted certificates this machine has: OpenSSL's own, or certifi's."""
    compiled_in = ssl.get_default_verify_paths().openssl_cafile
    if os.path.isfile(compiled_in):
        return compiled_in
    certifi = pytest.importorskip("certifi")
    return certifi.where()


@pytest.mark.asyncio
@pytest.mark.parametrize("setting", ["SSL_CERT_FILE", "SSL_CERT_DIR"])
async def test_tls_context_is_made_again_when_its_setting_changes(
    model_service: ModelService,
    http_clients: list[Any],
    tls_builds: list[ssl.SSLContext],
    monkeypatch: pytest.MonkeyPatch,
    tmp_path: Path,
    setting: str,
) -> None:
    for name in ("one", "two"):
        (tmp_path / name).mkdir()
        shutil.copy(certificate_file(), tmp_path / name / "certificates.pem")
    places = {
        "SSL_CERT_FILE": [str(tmp_path / name / "certificates.pem") for name in ("one", "two")],
        "SSL_CERT_DIR": [str(tmp_path / name) for name in ("one", "two")],
    }[setting]
    model_service.script(*[Reply(chunks=["fine"])] * 4)

    for place in (places[0], places[1], places[1], places[0]):
        monkeypatch.setenv(setting, place)
        await gpt_answer()

    assert len(tls_builds) == 3
    given = [client.settings["verify"] for client in http_clients]
    assert given == [tls_builds[0], tls_builds[1], tls_builds[1], tls_builds[2]]


def stand_in(made: Callable[[], Any], calls: list[Any]) -> Callable[..., Any]:
    def make(*args: Any, **kwargs: Any) -> Any:
        calls.append((args, kwargs))
        return made()

    return make


def subclass(made: type[Any], calls: list[Any]) -> type[Any]:
    class Client(made):  # type: ignore[misc,valid-type]
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            calls.append((args, kwargs))
            super().__init__(*args, **kwargs)

    return Client


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", [stand_in, subclass], ids=["stand-in", "subclass"])
@pytest.mark.parametrize(
    ("module", "name", "answer"),
    [(actor, "AsyncOpenAI", gpt_answer), (graphist, "OpenAI", dalle_answer)],
    ids=["GPT", "Dalle"],
)
async def test_anything_bound_to_the_name_is_called_with_no_arguments(
    model_service: ModelService,
    http_clients: list[Any],
    monkeypatch: pytest.MonkeyPatch,
    module: Any,
    name: str,
    answer: Callable[[], Any],
    kind: Callable[..., Any],
) -> None:
    calls: list[Any] = []
    monkeypatch.setattr(module, name, kind(getattr(openai, name), calls))
    if module is graphist:
        model_service.script_images(ImageReply())

    await answer()

    assert calls == [((), {})]
    # The client made its HTTP client itself: none came from the answer.
    assert http_clients == []


# -- a service with a certificate authority of its own -----------------------------------------


@pytest.fixture
def own_authority(tmp_path: Path) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 and its key, made with the openssl command."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    certificate, key = tmp_path / "authority.pem", tmp_path / "key.pem"
    command = (
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=loopback-test -addext subjectAltName=IP:127.0.0.1"
        " -addext keyUsage=keyCertSign,digitalSignature"
    )
    subprocess.run(
        [*command.split(), "-keyout", str(key), "-out", str(certificate)],
        check=True,
        capture_output=True,
    )
    return certificate, key


@pytest.fixture
def https_service(
    model_service: ModelService, own_authority: tuple[Path, Path], monkeypatch: pytest.MonkeyPatch
) -> Iterator[ModelService]:
    """The model service behind TLS with the test's own certificate, on another loopback port."""
    server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_side.load_cert_chain(*own_authority)
    backend = model_service.base_url.split("//")[1].split("/")[0].split(":")
    loop = asyncio.new_event_loop()

    async def relay(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        finally:
            writer.close()

    async def connect(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        service_reader, service_writer = await asyncio.open_connection(*backend)
        await asyncio.gather(relay(reader, service_writer), relay(service_reader, writer))

    server = loop.run_until_complete(asyncio.start_server(connect, "127.0.0.1", 0, ssl=server_side))
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    port = server.sockets[0].getsockname()[1]
    monkeypatch.setenv("OPENAI_BASE_URL", f"https://127.0.0.1:{port}/v1")
    try:
        yield model_service
    finally:

        async def shut_down() -> None:
            # Relays of a connection the client has just closed may still be winding down; they
            # are ended here rather than destroyed pending, later, in another test's collection.
            server.close()
            relays = asyncio.all_tasks() - {asyncio.current_task()}
            for relay_task in relays:
                relay_task.cancel()
            await asyncio.gather(*relays, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shut_down(), loop).result(10)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        # Left open, the loop is reported as unclosed when it is collected, in whichever test.
        loop.close()


@pytest.mark.asyncio
async def test_a_service_with_its_own_authority_is_reached_through_ssl_cert_file(
    https_service: ModelService,
    own_authority: tuple[Path, Path],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    https_service.script(Reply(chunks=["sec", "ure"]))
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)

    # The store of the system does not know the authority ...
    with pytest.raises(openai.APIConnectionError):
        await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    # ... the file that SSL_CERT_FILE names does, and the next answer uses it.
    monkeypatch.setenv("SSL_CERT_FILE", str(own_authority[0]))
    reply, record = await GptMindset("gpt-4").answer(PROFILE, PROMPT)

    assert (reply, record["finished_reason"]) == ("secure", "stop")
