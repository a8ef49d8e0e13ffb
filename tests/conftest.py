from __future__ import annotations

import logging
import os
import signal
import struct
from collections.abc import Callable
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
from coroutine_twins import FakeOpenAI

from vemo_actor_openai import _answers, actor

# The tokenizer reads its vocabulary from the copy the package ships instead of downloading it,
# so the suite runs without network on any machine.
os.environ["TIKTOKEN_CACHE_DIR"] = str(
    Path(__file__).parents[1] / "src" / "vemo_actor_openai" / "data" / "tiktoken"
)


def pytest_configure(config: pytest.Config) -> None:
    # An installed package brings the plugin in through its pytest11 entry point; registering
    # it a second time would make pytest refuse to start.
    from vemo_actor_openai import pytest_plugin

    if not config.pluginmanager.is_registered(pytest_plugin):
        config.pluginmanager.register(pytest_plugin, "vemo_actor_openai")
    # A run started in the background without job control (`&` in a script, nohup) ignores
    # Ctrl-C, and its children inherit that, so the tests that press Ctrl-C on a command would
    # wait for it in vain. A signal with a handler is back at its default in a child, which then
    # takes Ctrl-C as it does from a terminal.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def offline_environ(tmp_path: Path) -> dict[str, str]:
    """An environment for a child process with no key, no service address, no tokenizer cache,
    and no way out to the network.

    Every proxy variable points at a closed port, so any attempt to reach the internet (a
    tokenizer download included) fails; a fresh temporary folder hides any tokenizer data a
    previous run left in the default cache.
    """
    environ = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith("OPENAI_")
        and name.lower()
        not in {"vemo_image_service_url", "tiktoken_cache_dir", "data_gym_cache_dir", "no_proxy"}
    }
    closed = "http://127.0.0.1:9"
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"):
        environ[name] = closed
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    environ["TMPDIR"] = environ["TEMP"] = environ["TMP"] = str(temporary)
    return environ


@pytest.fixture
def address() -> Callable[[object], str]:
    """An object's address as CPython's own reprs print it on this platform: their `%p` is
    0x7f3a5c… with glibc and 0x00007FF6A1… with Windows' C library."""

    def printed(value: object) -> str:
        return object.__repr__(value).rsplit(" at ", 1)[1].removesuffix(">")

    return printed


@pytest.fixture
def png_size() -> Callable[[bytes], tuple[int, int]]:
    """Reads the width and height of a PNG picture, after checking that it is one."""

    def size(data: bytes) -> tuple[int, int]:
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        assert data[12:16] == b"IHDR"
        width, height = struct.unpack(">II", data[16:24])
        return width, height

    return size


@pytest.fixture
def logged_lines(caplog: pytest.LogCaptureFixture) -> Callable[[], list[str]]:
    """The lines the answers logged so far.

    Answers log to the root logger at info level, one plain text per record; the HTTP libraries'
    own records go to loggers of their own and are left out. Everything down to debug level is
    captured, so a line logged at another level fails the check instead of going unseen.
    """
    caplog.set_level(logging.DEBUG)

    def lines() -> list[str]:
        records = [record for record in caplog.records if record.name == "root"]
        for record in records:
            # One record per line, the line itself as the message: nothing to format.
            assert record.levelno == logging.INFO
            assert not record.args
            assert type(record.msg) is str
        return [record.msg for record in records]

    return lines


@pytest.fixture
def never_called() -> Callable[..., Any]:
    """A stand-in for whatever a path must not reach: calling it fails the test."""

    def refuse(*args: Any, **kwargs: Any) -> Any:
        raise AssertionError(f"must not be called here: {args!r} {kwargs!r}")

    return refuse


class EveryModel(set[Any]):
    """A record of loaded tokenizers that has every model in it."""

    def __contains__(self, model: object) -> bool:
        return True


@pytest.fixture
def words_as_tokens(monkeypatch: pytest.MonkeyPatch) -> None:
    """Makes the GPT answer count one token per word, so prices stay easy to check and stand-in
    clients need no tokenizer file.

    This tokenizer has no data to load, so every model's counts as loaded: no answer fetches it
    in a worker thread, whatever answers ran in the process before. The steps an answer takes
    are then the same in every order the tests run in (a first answer's fetch would give the
    loop turns that the tests count, and end after as many as the system's scheduler allows).
    """
    words = SimpleNamespace(encode=str.split)
    monkeypatch.setattr(actor, "tiktoken", SimpleNamespace(encoding_for_model=lambda model: words))
    monkeypatch.setattr(_answers, "_tokenizers", EveryModel())


@pytest.fixture
def fake(monkeypatch: pytest.MonkeyPatch, words_as_tokens: None) -> FakeOpenAI:
    """The scripted stand-in client (coroutine_twins.FakeOpenAI) in place of the GPT answer's
    `AsyncOpenAI`, with a key set so that the answer goes on to the request."""
    client = FakeOpenAI()
    monkeypatch.setattr(actor, "AsyncOpenAI", client)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    return client


GOLDEN = Path(__file__).parent / "golden"


@pytest.fixture
def golden_user_prompt() -> Callable[[str], str]:
    """The prompt-generator text as it must read with the image service at a given address."""
    # A checkout may have turned the line ends into CRLF; the text itself has none (its own tests
    # check that on the mindset's text), so only the line ends are put back.
    text = (GOLDEN / "user_prompt.txt").read_bytes().decode("ascii").replace("\r\n", "\n")

    def filled(address: str) -> str:
        return text.replace("<IMAGE-SERVICE>", address)

    return filled
