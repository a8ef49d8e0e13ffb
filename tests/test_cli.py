"""The command line, run in this process through ``cli.main`` with streams of its own, against
the local model service started by the test; the entry points themselves (``python -m``, the
installed script, the demo) run as users run them, in a process of their own."""

from __future__ import annotations

import asyncio
import contextlib
import importlib
import io
import json
import os
import queue
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import sysconfig
import threading
import unicodedata
import urllib.request
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import openai
import pytest
from vemo_actor import Mindset

import vemo_actor_openai
from vemo_actor_openai import cli, demo
from vemo_actor_openai.cli import parse_option
from vemo_actor_openai.offline import TOKENIZER_DATA
from vemo_actor_openai.testing import (
    Fault,
    ImageReply,
    ModelService,
    Reply,
    loopback_proxy_exemption,
)

PROFILE = "You are terse."
SIGN_FOR_HELP = Mindset.sign_for_help
# Generous: a guard against a hung child or thread, not a measure of speed.
CHILD_TIMEOUT = 120


@dataclass
class Run:
    status: int
    stdout: str
    stderr: str


def run_cli(*args: str, stdin: str = "") -> Run:
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(list(args), stdin=io.StringIO(stdin), stdout=out, stderr=err)
    return Run(status, out.getvalue(), err.getvalue())


def point_at(service: ModelService, monkeypatch: pytest.MonkeyPatch) -> None:
    """Points the command line at ``service`` and at nothing else a shell may have set."""
    for name in list(os.environ):
        if name.startswith("OPENAI_"):
            monkeypatch.delenv(name)
    for name, value in service.environ().items():
        monkeypatch.setenv(name, value)


@pytest.fixture
def environ(model_service: ModelService, monkeypatch: pytest.MonkeyPatch) -> None:
    """The environment of a run pointed at the test's service."""
    point_at(model_service, monkeypatch)


def record_line(stdout: str) -> dict[str, Any]:
    *_, last = stdout.splitlines()
    assert last.startswith("record: ")
    record: dict[str, Any] = json.loads(last.removeprefix("record: "))
    return record


# -- answering --------------------------------------------------------------------------------

FOX_LINK = "![Image](https://pictures.invalid/prompt/red%20fox?width=768&height=384)"


@pytest.mark.parametrize(
    ("actor", "prompt", "reply", "lines", "expected", "cost"),
    [
        pytest.param(
            "gpt",
            "Name three colours.",
            Reply(text="Red\nGreen\nBlue", chunk_size=3),
            ["Red", "Green", "Blue"],
            "Red\nGreen\nBlue",
            None,
            id="gpt",
        ),
        pytest.param(
            "pollination",
            "A red fox",
            Reply(text=f"Red fox in the snow\n{FOX_LINK}", chunk_size=5),
            ["Red fox in the snow", FOX_LINK],
            FOX_LINK,
            None,
            id="pollination",
        ),
        pytest.param(
            "dalle",
            "A red fox 256x256",
            None,
            [
                "Picture generated of the context: A red fox 256x256",
                "Image Url: ![Image]({origin}/files/image-1-256x256.png)",
            ],
            "![Image]({origin}/files/image-1-256x256.png)",
            0.012,
            id="dalle",
        ),
    ],
)
def test_ask_streams_lines_to_stderr_and_prints_the_reply(
    model_service: ModelService,
    environ: None,
    actor: str,
    prompt: str,
    reply: Reply | None,
    lines: list[str],
    expected: str,
    cost: float | None,
) -> None:
    if reply is not None:
        model_service.script(reply)
    origin = model_service.origin

    result = run_cli("ask", "--actor", actor, prompt)

    assert result.status == 0, result.stderr
    # Only the reply lines: the HTTP client's own INFO records stay out.
    assert result.stderr.splitlines() == [line.format(origin=origin) for line in lines]
    assert result.stdout.startswith(expected.format(origin=origin) + "\nrecord: ")
    record = record_line(result.stdout)
    assert record["finished_reason"] == "stop"
    if cost is None:
        assert record["cost"] > 0
    else:
        assert record["cost"] == cost


def in_process_answer(actor: str, prompt: str) -> tuple[Any, Any]:
    from vemo_actor_openai import graphist
    from vemo_actor_openai.actor import GptActor

    actor_class = {
        "gpt": GptActor,
        "pollination": graphist.PollinationActor,
        "dalle": graphist.DalleActor,
    }[actor]
    mindset = actor_class().make_mindset()
    result: tuple[Any, Any] = asyncio.run(mindset.answer(PROFILE, prompt))
    return result


@pytest.mark.parametrize(
    ("actor", "answer"),
    [
        ("gpt", Reply(text="Teal.\nPerhaps cyan.", chunk_size=None)),
        ("pollination", Reply(text=f"Red fox in the snow\n{FOX_LINK}")),
        ("dalle", ImageReply(url="https://pictures.invalid/fox.png")),
    ],
)
def test_json_output_is_exactly_the_answer(
    model_service: ModelService,
    environ: None,
    actor: str,
    answer: Reply | ImageReply,
) -> None:
    def script() -> None:
        if isinstance(answer, Reply):
            model_service.script(answer)
        else:
            model_service.script_images(answer)

    script()
    result = run_cli("ask", "--json", "-q", "-a", actor, "-p", PROFILE, "A red fox")
    # The same question answered in this process, by the same mindset, for comparison.
    script()
    reply, record = in_process_answer(actor, "A red fox")

    assert result.status == 0, result.stderr
    assert json.loads(result.stdout) == {"reply": reply, **record}
    assert result.stderr == ""  # --quiet: no reply lines
    assert record["finished_reason"] == "stop"


@pytest.mark.parametrize(
    ("args", "prompt", "expected"),
    [
        pytest.param(
            [
                *("--model", "gpt-4"),
                *("-o", "temperature=0.2", "-o", "n=1", "-o", "user=alice"),
                *("-o", 'stop=["END"]', "--option", "logprobs=true"),
            ],
            "Hi",
            {
                "model": "gpt-4",
                "temperature": 0.2,
                "n": 1,
                "user": "alice",
                "stop": ["END"],
                "logprobs": True,
                "stream": True,
            },
            id="gpt",
        ),
        pytest.param(
            ["--actor", "pollination", "-o", "temperature=0", "-o", "max_tokens=60"],
            "A red fox",
            {"model": "gpt-3.5-turbo", "temperature": 0, "max_tokens": 60, "stream": True},
            id="pollination",
        ),
        pytest.param(
            [
                *("--actor", "dalle", "--model", "dall-e-3"),
                *("-o", "quality=hd", "-o", "n=1", "-o", "style=vivid"),
            ],
            "A red fox 512x512",
            {
                "prompt": "A red fox 512x512",
                "size": "512x512",
                "model": "dall-e-3",
                "quality": "hd",
                "n": 1,
                "style": "vivid",
            },
            id="dalle",
        ),
    ],
)
def test_model_and_options_reach_the_request(
    model_service: ModelService,
    environ: None,
    args: list[str],
    prompt: str,
    expected: dict[str, Any],
) -> None:
    if "dalle" not in args:
        model_service.script(Reply(text=f"Fox\n{FOX_LINK}"))

    result = run_cli("ask", *args, prompt)

    assert result.status == 0, result.stderr
    (request,) = model_service.requests
    sent = {key: request.body[key] for key in expected}
    assert sent == expected
    # JSON values keep their JSON type: 1 stays an int, 0.2 a float, true a bool.
    assert [type(value) for value in sent.values()] == [type(v) for v in expected.values()]


def test_profile_context_and_prompt_from_stdin_make_the_messages(
    model_service: ModelService, environ: None, tmp_path: Path
) -> None:
    exchanges = [
        {"user": "Name a colour.", "assistant": "Teal."},
        {"user": "Another?", "assistant": "Ochre."},
    ]
    context = tmp_path / "context.json"
    context.write_text(json.dumps(exchanges), encoding="utf-8")
    prompt = "# Context\nWarm colours only.\n# Instruction\nOne more?"

    result = run_cli("ask", "--profile", PROFILE, "--context", str(context), "-", stdin=prompt)

    assert result.status == 0, result.stderr
    assert model_service.chat_requests[0].body["messages"] == [
        {"role": "system", "content": PROFILE},
        {"role": "user", "content": "Name a colour."},
        {"role": "assistant", "content": "Teal."},
        {"role": "user", "content": "Another?"},
        {"role": "assistant", "content": "Ochre."},
        {"role": "user", "content": prompt},
    ]


# -- mistakes and failures --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "context", "message"),
    [
        (["ask", "--context", "{missing}", "Hi"], None, "context file not found"),
        (["ask", "--context", "{context}", "Hi"], "not json", "is not valid JSON"),
        (["ask", "--context", "{context}", "Hi"], '{"user": "u"}', "must hold a JSON list"),
        (["ask", "--context", "{context}", "Hi"], '[{"user": "u"}]', "entry 1"),
        (["ask", "-o", "temperature", "Hi"], None, "is not KEY=VALUE"),
        (["ask", "-o", "model=gpt-4", "Hi"], None, "use --model"),
        (["ask", "-a", "dalle", "-o", "size=256x256", "Fox"], None, "write 256x256 or 512x512"),
        (["ask", "--model", "gpt-5-mini", "Hi"], None, "cannot price model 'gpt-5-mini'"),
        (["ask", "-a", "pollination", "-m", "o3", "Fox"], None, "choose one of: gpt-3.5-turbo"),
        (["ask", "-m", "gpt-4o", "Hi"], None, "or give its price per 1,000 tokens with --price"),
        (["ask", "-m", "gpt-4o", "Hi", "--price", "0.1"], None, "expected 2 arguments"),
        (["ask", "--price", "cheap", "0.1", "Hi"], None, "'cheap' is not a price"),
        (["ask", "--price", "-0.1", "0.1", "Hi"], None, "'-0.1' is not a price"),
        (["ask", "--price", "0.1", "nan", "Hi"], None, "'nan' is not a price"),
        (["ask", "--price", "0.1", "inf", "Hi"], None, "'inf' is not a price"),
        (["ask", "-a", "dalle", "--price", "1", "1", "Fox"], None, "--price is for the chat"),
        (["ask", "--actor", "painter", "Hi"], None, "invalid choice: 'painter'"),
        (["ask", "  "], None, "the prompt is empty"),
        ([], None, "required: COMMAND"),
    ],
)
def test_mistakes_are_explained_with_status_2_and_send_nothing(
    model_service: ModelService,
    environ: None,
    tmp_path: Path,
    args: list[str],
    context: str | None,
    message: str,
) -> None:
    path = tmp_path / "context.json"
    if context is not None:
        path.write_text(context, encoding="utf-8")
    paths = {"missing": str(tmp_path / "missing.json"), "context": str(path)}

    result = run_cli(*(arg.format(**paths) for arg in args))

    assert result.status == 2
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout == ""
    assert model_service.requests == []


@pytest.mark.parametrize(
    ("args", "command", "message"),
    [
        (["ask", "--bogus", "Hi"], "ask", "unrecognized arguments: --bogus"),
        (["ask", "Hi", "extra"], "ask", "unrecognized arguments: extra"),
        (["ask", "--actor", "painter", "Hi"], "ask", "invalid choice: 'painter'"),
        (["ask", "-m", "gpt-5-mini", "Hi"], "ask", "cannot price model 'gpt-5-mini'"),
        (["ask"], "ask", "required: PROMPT"),
        (["demo", "--bogus"], "demo", "unrecognized arguments: --bogus"),
        (["serve", "--port", "http"], "serve", "'http' is not a port number"),
        (["serve", "--port", "65536"], "serve", "'65536' is not a port number"),
        (["serve", "--bogus"], "serve", "unrecognized arguments: --bogus"),
        (["--bogus", "ask", "Hi"], None, "unrecognized arguments: --bogus"),
    ],
)
def test_a_mistake_shows_the_usage_of_its_command(
    environ: None, args: list[str], command: str | None, message: str
) -> None:
    result = run_cli(*args)

    prog = f"{cli.PROG} {command}" if command else cli.PROG
    usage, *_, error = result.stderr.splitlines()
    assert result.status == 2
    assert usage.startswith(f"usage: {prog} [-h]")
    assert error.startswith(f"{prog}: error: ")
    assert message in error


@pytest.mark.parametrize(
    ("actor", "key", "as_json"),
    [("gpt", None, False), ("pollination", None, True), ("dalle", "", False), ("gpt", "", True)],
)
def test_without_a_key_the_actor_asks_for_help_and_sends_nothing(
    model_service: ModelService,
    environ: None,
    monkeypatch: pytest.MonkeyPatch,
    actor: str,
    key: str | None,
    as_json: bool,
) -> None:
    monkeypatch.delenv("OPENAI_API_KEY")
    if key is not None:
        monkeypatch.setenv("OPENAI_API_KEY", key)

    result = run_cli("ask", "-a", actor, *(["--json"] if as_json else []), "Hi")

    assert result.status == 3
    if as_json:
        assert json.loads(result.stdout) == {
            "reply": SIGN_FOR_HELP,
            "finished_reason": "need_help",
            "cost": 0,
        }
    else:
        assert result.stdout.startswith(SIGN_FOR_HELP + "\n")
        assert record_line(result.stdout) == {"finished_reason": "need_help", "cost": 0}
    assert "OPENAI_API_KEY" in result.stderr
    assert "python -m vemo_actor_openai demo" in result.stderr
    assert model_service.requests == []


SECRET = "sk-live-5f3c9a1b2d4e6f708192a3b4c5d6e7f8"


@pytest.mark.parametrize(
    ("answer", "status", "shown"),
    [
        (Fault(status=400, message=f"The key {SECRET} may not ask this."), 1, "may not ask this"),
        # How the real service words a wrong key: only part of it, the rest masked.
        (
            Fault(
                status=401, message=f"Incorrect API key provided: {SECRET[:8]}****{SECRET[-4:]}."
            ),
            1,
            "401 AuthenticationError",
        ),
        (Reply(text=f"You said {SECRET}"), 0, "You said ***"),
    ],
)
def test_the_key_is_never_printed(
    answer: Fault | Reply, status: int, shown: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    with ModelService(api_key=SECRET) as service:
        service.script(answer)
        point_at(service, monkeypatch)

        result = run_cli("ask", "Repeat my key")

    assert result.status == status
    output = result.stdout + result.stderr
    assert shown in output
    assert SECRET not in output
    assert SECRET[:8] not in output
    assert SECRET[-4:] not in output


@pytest.mark.parametrize(
    ("answer", "lines", "message"),
    [
        (
            Reply(chunks=["Line one\nLine ", "two\nLine ", "three"], break_after=2),
            ["Line one", "Line two", "Line "],
            "the connection to the model service at http://127.0.0.1:",
        ),
        (
            Reply(text="Line one\nLine two", error="The model is overloaded."),
            ["Line one", "Line two"],
            "failed part way through the answer: The model is overloaded.",
        ),
        (
            Fault(status=404, message="The model does not exist."),
            [],
            "refused the request (404 NotFoundError): The model does not exist.",
        ),
    ],
)
def test_service_failures_are_reported_after_the_lines_that_arrived(
    model_service: ModelService,
    environ: None,
    answer: Reply | Fault,
    lines: list[str],
    message: str,
) -> None:
    model_service.script(answer)

    result = run_cli("ask", "Count to three")

    assert result.status == 1
    *streamed, error = result.stderr.splitlines()
    assert streamed == lines
    assert error.startswith("error: ")
    assert message in error
    assert result.stdout == ""
    assert len(model_service.chat_requests) == 1


# -- options ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("temperature=0.2", ("temperature", 0.2)),
        ("n=1", ("n", 1)),
        ("logprobs=true", ("logprobs", True)),
        ("seed=null", ("seed", None)),
        ('stop=["a", "b"]', ("stop", ["a", "b"])),
        ('response_format={"type": "json_object"}', ("response_format", {"type": "json_object"})),
        ("user=alice", ("user", "alice")),
        ("quality=", ("quality", "")),
        ("suffix=a=b", ("suffix", "a=b")),
        ("user=01", ("user", "01")),
    ],
)
def test_option_values_are_json_when_they_read_as_json(
    text: str, expected: tuple[str, Any]
) -> None:
    key, value = parse_option(text)

    assert (key, value) == expected
    assert type(value) is type(expected[1])


@pytest.mark.parametrize("text", ["temperature", "=1", "1x=2", "max tokens=5"])
def test_option_without_a_keyword_name_is_refused(text: str) -> None:
    import argparse

    with pytest.raises(argparse.ArgumentTypeError, match="KEY=VALUE"):
        parse_option(text)


# -- models the table lacks ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "model", "price_in", "price_out"),
    [
        (["-m", "gpt-4o", "--price", "0.0025", "0.01"], "gpt-4o", 0.0025, 0.01),
        (["--price", "0", "0.5", "--model", "gpt-4o-mini"], "gpt-4o-mini", 0, 0.5),
        # A model the table has is priced as given, for this answer.
        (["-m", "gpt-4", "--price", "1", "2"], "gpt-4", 1.0, 2.0),
    ],
    ids=["gpt-4o", "free request", "in place of the table's"],
)
def test_price_on_the_command_line_prices_a_model(
    model_service: ModelService,
    environ: None,
    args: list[str],
    model: str,
    price_in: float,
    price_out: float,
) -> None:
    import tiktoken

    reply = "Crimson, teal and ochre."
    model_service.script(Reply(text=reply))

    result = run_cli("ask", "--json", "-p", PROFILE, *args, "Name three colours")

    assert result.status == 0, result.stderr
    [request] = model_service.chat_requests
    assert request.body["model"] == model
    encoding = tiktoken.encoding_for_model(model)
    sent = len(encoding.encode(f"{PROFILE}\nName three colours"))
    expected = sent * price_in / 1000 + len(encoding.encode(reply)) * price_out / 1000
    assert json.loads(result.stdout) == {
        "reply": reply,
        "finished_reason": "stop",
        "cost": pytest.approx(expected, rel=1e-12),
    }


# -- help -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        (["--help"], ["ask", "demo", "serve", "OPENAI_API_KEY"]),
        (["ask", "--help"], ["--actor", "--option KEY=VALUE", "--json", "exit status", "dalle"]),
        (["demo", "--help"], ["needs no key", "--serve"]),
        (["serve", "--help"], ["Ctrl-C", "all\nthree actors succeed", "ask --actor pollination"]),
    ],
)
def test_help(args: list[str], expected: list[str]) -> None:
    result = run_cli(*args)

    assert result.status == 0
    for text in expected:
        assert text in result.stdout


# -- the key in every form ----------------------------------------------------------------------

DIGITS = "5f3c9a1b2d4e6f708192a3b4"


def written_forms(key: str) -> set[str]:
    """How a key shows in a text: as given, stripped, and escaped in a str or bytes repr."""
    forms: set[str] = set()
    for variant in (key, key.strip()):
        forms.update((variant, repr(variant)[1:-1], repr(variant.encode())[2:-1]))
    return forms


AT_END = "white space at its end"
AT_START = "white space at its start"
NOT_ASCII = "characters that are not ASCII"


@pytest.mark.parametrize(
    ("key", "echo", "shown"),
    [
        # A key read from a Windows-style key file, or with blanks or letters no header takes:
        # the answer refuses it before anything is sent, saying what is wrong.
        pytest.param(f"sk-live-{DIGITS}\r", None, AT_END, id="trailing-cr"),
        pytest.param(f"live-{DIGITS}\r\n", None, AT_END, id="crlf-no-prefix"),
        pytest.param(f"  live-{DIGITS} ", None, f"{AT_START} and {AT_END}", id="whitespace"),
        pytest.param(f"live-{DIGITS[:8]}ä{DIGITS[8:]}", None, NOT_ASCII, id="non-ascii"),
        pytest.param(
            f"\tlive-{DIGITS[:8]}é{DIGITS[8:]}",
            None,
            f"{AT_START} and {NOT_ASCII}",
            id="tab-and-non-ascii",
        ),
        # A service that quotes the key it was sent.
        pytest.param(f"live-{DIGITS}", "Key {key!r} revoked.", "Key '***' revoked.", id="quoted"),
        pytest.param(
            f"live-{DIGITS}", "Key {encoded!r} revoked.", "Key b'***' revoked.", id="bytes"
        ),
    ],
)
def test_the_key_is_never_printed_in_any_form(
    key: str, echo: str | None, shown: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    with ModelService(api_key=key.strip()) as service:
        if echo is not None:
            message = echo.format(key=key, encoded=key.encode())
            service.script(Fault(status=403, message=message))
        point_at(service, monkeypatch)
        monkeypatch.setenv("OPENAI_API_KEY", key)

        result = run_cli("ask", "Hi")
        requests = service.requests

    output = result.stdout + result.stderr
    assert [form for form in written_forms(key) if form in output] == []
    assert DIGITS[8:] not in output
    if echo is None:
        # Refused before anything was sent, with what to fix: a mistake in the settings.
        assert result.status == 2
        assert requests == []
        assert result.stderr == (
            f"{cli.PROG} ask: error: OPENAI_API_KEY cannot be sent in a request header: it has "
            f"{shown}. A key is one word of ASCII letters, digits and punctuation; a line break "
            "read from a key file is the usual cause\n"
        )
    else:
        assert result.status == 1
        assert shown in output
        assert len(requests) == 1


# -- text in and out ----------------------------------------------------------------------------


def test_a_prompt_on_stdin_that_is_not_utf8_is_a_mistake(
    model_service: ModelService, environ: None
) -> None:
    out, err = io.StringIO(), io.StringIO()
    stdin = io.TextIOWrapper(
        io.BytesIO("Tōkyō".encode("cp1252", "replace") + b"\xff"), encoding="utf-8"
    )

    status = cli.main(["ask", "-"], stdin=stdin, stdout=out, stderr=err)

    assert status == 2
    assert "the prompt on stdin is not UTF-8 text" in err.getvalue()
    assert model_service.requests == []


def test_the_process_streams_read_and_write_utf8_for_the_run(
    model_service: ModelService, environ: None, monkeypatch: pytest.MonkeyPatch
) -> None:
    # What Python gives a redirected process on Windows, or with PYTHONIOENCODING=cp1252.
    streams = {
        name: io.TextIOWrapper(io.BytesIO(data), encoding="cp1252")
        for name, data in [
            ("stdin", "東京の天気は?".encode()),
            ("stdout", b""),
            ("stderr", b""),
        ]
    }
    for name, stream in streams.items():
        monkeypatch.setattr(sys, name, stream)
    model_service.script(Reply(text="東京は晴れ"))

    status = cli.main(["ask", "-"])

    assert status == 0
    assert model_service.chat_requests[0].body["messages"][-1]["content"] == "東京の天気は?"
    for name in ("stdout", "stderr"):
        streams[name].flush()
        written = streams[name].buffer.getvalue()  # type: ignore[attr-defined]
        assert written.decode("utf-8").startswith(f"東京は晴れ{os.linesep}")
    # The streams are the process's: they get their own encoding back.
    assert {stream.encoding for stream in streams.values()} == {"cp1252"}


# -- on a terminal ----------------------------------------------------------------------------


class Terminal(io.StringIO):
    """An output stream that says it is a terminal."""

    def isatty(self) -> bool:
        return True


# Model text that would command a terminal: clear the screen, set the window title, overwrite
# what was shown, start a C1 control sequence; or show text in another order than it has, or
# break a line where the terminal may or may not.
COMMANDING = (
    "Clear\x1b[2J here\nTitle \x1b]0;pwned\x07 set\nBack\rspace\x08 del\x7f csi\x9b1m\tend\n"
    "file \u202egpj.exe \u2066iso\u2067late\u2068first\u2069 \u202aemb\u202bed\u202c \u202dover\n"
    "line\u2028sep\u2029end\x85next\n"
    "mark \u200eleft\u200f right \u061carabic"
)
COMMANDING_SHOWN = [
    "Clear\\x1b[2J here",
    "Title \\x1b]0;pwned\\x07 set",
    "Back\\x0dspace\\x08 del\\x7f csi\\x9b1m\tend",
    "file \\u202egpj.exe \\u2066iso\\u2067late\\u2068first\\u2069 "
    "\\u202aemb\\u202bed\\u202c \\u202dover",
    "line\\u2028sep\\u2029end\\x85next",
    "mark \\u200eleft\\u200f right \\u061carabic",
]
# Unicode's Bidi_Control characters: the embeddings, overrides and isolates, and the three marks,
# whose bidirectional class is that of a letter (L, R, AL) and so is named here one by one.
BIDI_CONTROLS = {"LRE", "RLE", "PDF", "LRO", "RLO", "LRI", "RLI", "FSI", "PDI"}
BIDI_MARKS = {"\u200e", "\u200f", "\u061c"}


def control_characters(text: str) -> set[str]:
    """What a terminal may take as a command or a reordering rather than as text."""
    return {
        c
        for c in text
        if (unicodedata.category(c) == "Cc" and c not in "\n\t")
        or unicodedata.category(c) in {"Zl", "Zp"}
        or unicodedata.bidirectional(c) in BIDI_CONTROLS
        or c in BIDI_MARKS
    }


@pytest.fixture
def plain_terminal(monkeypatch: pytest.MonkeyPatch) -> None:
    """A terminal that asks for no styles."""
    monkeypatch.setenv("NO_COLOR", "1")


@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
@pytest.mark.parametrize("terminal", [False, True], ids=["file", "terminal"])
def test_model_text_cannot_command_the_terminal(
    model_service: ModelService,
    environ: None,
    plain_terminal: None,
    terminal: bool,
    as_json: bool,
) -> None:
    model_service.script(Reply(text=COMMANDING))
    stream = Terminal if terminal else io.StringIO
    out, err = stream(), stream()

    status = cli.main(["ask", *(["--json"] if as_json else []), "Hi"], stdout=out, stderr=err)

    assert status == 0
    lines = COMMANDING.split("\n")
    if as_json:
        # JSON is for programs: the same document wherever it goes, escaped on a terminal.
        document = json.loads(out.getvalue())
        assert document["reply"] == COMMANDING
        if terminal:
            assert control_characters(out.getvalue()) == set()
            assert "csi\\u009b1m" in out.getvalue()
            assert "file \\u202egpj.exe" in out.getvalue()
        else:
            assert out.getvalue() == json.dumps(document, ensure_ascii=False) + "\n"
    elif terminal:
        assert out.getvalue().startswith("Reply:\n" + "\n".join(COMMANDING_SHOWN) + "\nrecord: ")
    else:
        assert out.getvalue().startswith(COMMANDING + "\nrecord: ")
    if terminal:
        assert err.getvalue().splitlines() == [f"| {line}" for line in COMMANDING_SHOWN]
        assert control_characters(err.getvalue() + out.getvalue()) == set()
    else:
        assert err.getvalue().split("\n") == [*lines, ""]


def test_service_errors_cannot_command_the_terminal(
    model_service: ModelService, environ: None, plain_terminal: None
) -> None:
    model_service.script(Fault(status=400, message="Bad \x1b[2Jrequest\x07 \u202ebidi\u2029\x9b"))
    err = Terminal()

    status = cli.main(["ask", "Hi"], stdout=Terminal(), stderr=err)

    assert status == 1
    assert "Bad \\x1b[2Jrequest\\x07 \\u202ebidi\\u2029\\x9b" in err.getvalue()
    assert control_characters(err.getvalue()) == set()


def test_the_demo_on_a_terminal_shows_the_prompt_escaped(plain_terminal: None) -> None:
    out, err = Terminal(), Terminal()

    status = cli.main(["demo", "A fox\x1b]0;pwned\x07"], stdout=out, stderr=err)

    assert status == 0
    assert "You asked: A fox\\x1b]0;pwned\\x07" in out.getvalue()
    assert "| You asked: A fox\\x1b]0;pwned\\x07" in err.getvalue()
    assert control_characters(out.getvalue() + err.getvalue()) == set()


STYLED = sys.platform != "win32"


@pytest.mark.parametrize(
    ("settings", "terminal", "line", "heading"),
    [
        pytest.param(
            {"TERM": "xterm-256color"},
            True,
            "\x1b[2m| {}\x1b[0m" if STYLED else "| {}",
            "\x1b[1mReply:\x1b[0m" if STYLED else "Reply:",
            id="terminal",
        ),
        pytest.param({"TERM": "xterm", "NO_COLOR": "1"}, True, "| {}", "Reply:", id="no-color"),
        pytest.param({"TERM": "dumb"}, True, "| {}", "Reply:", id="dumb-terminal"),
        pytest.param({"TERM": "xterm-256color"}, False, "{}", None, id="piped"),
    ],
)
def test_streamed_lines_and_the_result_are_told_apart_on_a_terminal(
    model_service: ModelService,
    environ: None,
    monkeypatch: pytest.MonkeyPatch,
    settings: dict[str, str],
    terminal: bool,
    line: str,
    heading: str | None,
) -> None:
    monkeypatch.delenv("NO_COLOR", raising=False)
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    model_service.script(Reply(text="Red\nGreen"))
    stream = Terminal if terminal else io.StringIO
    out, err = stream(), stream()

    status = cli.main(["ask", "Name two colours"], stdout=out, stderr=err)

    assert status == 0
    assert err.getvalue().splitlines() == [line.format("Red"), line.format("Green")]
    shown = out.getvalue().splitlines()
    assert shown[:-1] == ([heading] if heading else []) + ["Red", "Green"]
    assert shown[-1].startswith("record: ")


@pytest.mark.parametrize(
    ("requirement", "terminal", "shown"),
    [
        pytest.param(
            "A fox\nin snow",
            True,
            ["| Picture generated of the context: A fox", "| in snow"],
            id="terminal",
        ),
        pytest.param(
            "A fox\n  in snow\n| quoted",
            True,
            ["| Picture generated of the context: A fox", "|   in snow", "| | quoted"],
            id="terminal-indented",
        ),
        pytest.param(
            "A fox\x1b[1G\nin snow",
            True,
            ["| Picture generated of the context: A fox\\x1b[1G", "| in snow"],
            id="terminal-escaped",
        ),
        pytest.param(
            "A fox\nin snow",
            False,
            ["Picture generated of the context: A fox", "in snow"],
            id="piped",
        ),
    ],
)
def test_every_line_of_a_logged_record_is_marked_on_a_terminal(
    model_service: ModelService,
    environ: None,
    plain_terminal: None,
    requirement: str,
    terminal: bool,
    shown: list[str],
) -> None:
    # The Dalle answer logs the requirement text as one record, however many lines it has.
    prompt = f"# Context\n{requirement}\n# Instruction\nOne picture."
    stream = Terminal if terminal else io.StringIO
    out, err = stream(), stream()

    status = cli.main(["ask", "--actor", "dalle", prompt], stdout=out, stderr=err)

    assert status == 0
    link = f"![Image]({model_service.origin}/files/image-1-1024x1024.png)"
    last = f"Image Url: {link}"
    assert err.getvalue().splitlines() == [*shown, f"| {last}" if terminal else last]


# -- what ask loads ---------------------------------------------------------------------------


def test_ask_loads_neither_the_local_service_nor_an_http_server(
    model_service: ModelService, environ: None, monkeypatch: pytest.MonkeyPatch
) -> None:
    unwanted = ("http.server", "vemo_actor_openai.testing", "vemo_actor_openai.demo")
    for name in list(sys.modules):
        if name.startswith(unwanted) or name == "vemo_actor_openai.cli":
            monkeypatch.delitem(sys.modules, name)
    # Importing a submodule binds it on its package; the originals are put back afterwards.
    for name in ("cli", "testing", "demo"):
        monkeypatch.setattr(vemo_actor_openai, name, None, raising=False)
    model_service.script(Reply(text="Teal."))

    fresh_cli = importlib.import_module("vemo_actor_openai.cli")
    out = io.StringIO()
    status = fresh_cli.main(["ask", "-q", "Name a colour"], stdout=out, stderr=io.StringIO())

    assert (status, out.getvalue().splitlines()[0]) == (0, "Teal.")
    assert [name for name in sys.modules if name.startswith(unwanted)] == []


# What help and usage mistakes load: nothing but the command line itself. Run in a child, since
# this process has loaded everything already.
_REPORT_WHAT_LOADED = """
import json, sys
from vemo_actor_openai.cli import main
status = main(sys.argv[1:])
heavy = ("openai", "httpx", "tiktoken", "vemo_actor", "vemo_fields", "vemo_actor_openai.actor",
         "vemo_actor_openai.graphist", "vemo_actor_openai.testing")
loaded = [name for name in sys.modules if name.partition(".")[0] in heavy or name in heavy]
print(json.dumps([status, sorted(loaded)]))
"""


@pytest.mark.parametrize(
    ("args", "status"),
    [
        (["--help"], 0),
        (["ask", "--help"], 0),
        (["demo", "--help"], 0),
        (["ask"], 2),
        (["ask", "--actor", "nobody", "hi"], 2),
        (["ask", "--option", "x", "hi"], 2),
    ],
)
def test_help_and_mistakes_load_neither_the_actors_nor_the_client_library(
    offline_environ: dict[str, str], args: list[str], status: int
) -> None:
    result = subprocess.run(
        [sys.executable, "-c", _REPORT_WHAT_LOADED, *args],
        env=offline_environ,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )

    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == [status, []]


# -- serve ------------------------------------------------------------------------------------


class Lines(io.StringIO):
    """A text stream whose complete lines arrive on a queue, for another thread to read."""

    def __init__(self) -> None:
        super().__init__()
        self.lines: queue.Queue[str] = queue.Queue()
        self._partial = ""

    def write(self, text: str) -> int:
        *complete, self._partial = (self._partial + text).split("\n")
        for line in complete:
            self.lines.put(line)
        return len(text)


SETTING = re.compile(r"export (\w+)=(.*)")


@pytest.fixture
def offline(offline_environ: dict[str, str], monkeypatch: pytest.MonkeyPatch) -> None:
    """This process's environment as a child's offline environment is, for commands run in
    process: no key, no service address, no way out to the network."""
    for name in list(os.environ):
        monkeypatch.delenv(name)
    for name, value in offline_environ.items():
        monkeypatch.setenv(name, value)


@pytest.fixture
def ctrl_c(monkeypatch: pytest.MonkeyPatch) -> threading.Event:
    """Ctrl-C for a command run in this process: setting the event ends the command's wait for
    it with KeyboardInterrupt, as the key does. A wait nobody ends fails after CHILD_TIMEOUT.

    (The key itself interrupts only the main thread, which a test runner may not give to a
    test; the demo's entry point test presses it for real.)
    """
    pressed = threading.Event()

    def wait_for_ctrl_c() -> None:
        if not pressed.wait(CHILD_TIMEOUT):
            raise TimeoutError("nobody pressed Ctrl-C")
        raise KeyboardInterrupt

    monkeypatch.setattr(demo, "wait_for_ctrl_c", wait_for_ctrl_c)
    return pressed


def test_serve_answers_every_actor_until_ctrl_c(
    monkeypatch: pytest.MonkeyPatch,
    png_size: Callable[[bytes], tuple[int, int]],
    ctrl_c: threading.Event,
) -> None:
    served = Lines()
    settings: dict[str, str] = {}
    answers: dict[str, Run] = {}
    pictures: list[tuple[int, int]] = []

    def use_the_service() -> None:
        """Another shell: pastes the settings, asks each actor, then presses Ctrl-C."""
        try:
            while "Ctrl-C" not in (line := served.lines.get(timeout=CHILD_TIMEOUT)):
                if match := SETTING.fullmatch(line):
                    (value,) = shlex.split(match.group(2))
                    settings[match.group(1)] = value
            with monkeypatch.context() as shell:
                for name in [name for name in os.environ if name.startswith("OPENAI_")]:
                    shell.delenv(name)
                shell.delenv("DATA_GYM_CACHE_DIR", raising=False)
                for name, value in settings.items():
                    shell.setenv(name, value)
                for actor in ("gpt", "pollination", "dalle"):
                    answers[actor] = run_cli("ask", "-q", "-a", actor, "A red fox")
                link = re.fullmatch(
                    r"!\[Image\]\((.*)\)", answers["pollination"].stdout.split("\n")[0]
                )
                assert link is not None
                with urllib.request.urlopen(link.group(1), timeout=CHILD_TIMEOUT) as download:
                    pictures.append(png_size(download.read()))
        finally:
            ctrl_c.set()

    user = threading.Thread(target=use_the_service, daemon=True)
    user.start()
    status = cli.main(["serve", "--port", "0"], stdout=served, stderr=io.StringIO())
    user.join(timeout=CHILD_TIMEOUT)

    assert status == 0
    assert set(settings) == {
        "OPENAI_BASE_URL",
        "OPENAI_API_KEY",
        "TIKTOKEN_CACHE_DIR",
        "no_proxy",
        "NO_PROXY",
    }
    assert Path(settings["TIKTOKEN_CACHE_DIR"]) == TOKENIZER_DATA
    assert {actor: run.status for actor, run in answers.items()} == {
        "gpt": 0,
        "pollination": 0,
        "dalle": 0,
    }
    assert answers["gpt"].stdout.startswith("You asked: A red fox\n")
    assert pictures == [(512, 512)]
    remaining = []
    while not served.lines.empty():
        remaining.append(served.lines.get())
    assert remaining == ["Stopped."]


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


@pytest.mark.parametrize("args", [["serve", "--port", "0"], ["demo", "--serve"]])
def test_ctrl_c_stops_the_service_and_says_so(
    offline: None, ctrl_c: threading.Event, args: list[str]
) -> None:
    ctrl_c.set()

    result = run_cli(*args)

    assert result.status == 0, result.stderr
    *_, waiting, stopped = result.stdout.splitlines()
    assert waiting.endswith("until interrupted (Ctrl-C).")
    assert stopped == "Stopped."


def test_ctrl_c_during_the_demo_stops_its_service_and_says_so(
    offline: None, monkeypatch: pytest.MonkeyPatch
) -> None:
    answered: list[str] = []

    def interrupted_at_the_second(question: cli.Question, **options: Any) -> int:
        # Ctrl-C, as it reaches the main thread part way through the demo's second answer.
        if answered:
            raise KeyboardInterrupt
        answered.append(question.actor)
        return cli.run_question(question, **options)

    monkeypatch.setattr(demo, "run_question", interrupted_at_the_second)

    result = run_cli("demo", "--serve")

    assert result.status == cli.EXIT_INTERRUPTED
    assert answered == ["gpt"]
    assert "Serving" not in result.stdout
    assert result.stdout.splitlines()[-2:] == [
        "== pollination actor (chat model gpt-3.5-turbo) ==",
        "Stopped.",
    ]


def test_serve_listens_where_it_is_told(ctrl_c: threading.Event) -> None:
    port = free_port()
    ctrl_c.set()

    result = run_cli("serve", "--port", str(port))

    assert result.status == 0
    assert f"\nexport OPENAI_BASE_URL=http://127.0.0.1:{port}/v1\n" in result.stdout


def test_serve_on_a_taken_port_says_how_to_choose_another(ctrl_c: threading.Event) -> None:
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]

        result = run_cli("serve", "--port", str(port))

    assert result.status == 1
    assert result.stderr.startswith(f"error: cannot listen on 127.0.0.1 port {port}: ")
    assert "--port 0 picks a free one" in result.stderr
    assert "Traceback" not in result.stderr
    assert not ctrl_c.is_set()


@pytest.mark.parametrize("host", ["0.0.0.0", "localhost"])
def test_serve_warns_when_others_may_reach_it(ctrl_c: threading.Event, host: str) -> None:
    ctrl_c.set()

    result = run_cli("serve", "--host", host, "--port", "0")

    assert result.status == 0
    assert ("may be reachable from other machines" in result.stderr) == (host == "0.0.0.0")


DEAD_PROXY = "http://127.0.0.1:9"


@pytest.mark.parametrize(
    ("host", "reached"),
    [
        ("127.0.0.1", "127.0.0.1"),
        ("0.0.0.0", "127.0.0.1"),
        ("localhost", "localhost"),
        ("::1", "[::1]"),
        ("::", "[::1]"),
    ],
)
def test_serve_prints_settings_that_reach_it_past_a_proxy(
    monkeypatch: pytest.MonkeyPatch, host: str, reached: str
) -> None:
    # A shell whose proxy is on a closed port: a request sent through it fails.
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"):
        monkeypatch.setenv(name, DEAD_PROXY)
    # In this order: on Windows the two names are one variable.
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.setenv("NO_PROXY", "intranet.example")
    out = io.StringIO()
    settings: dict[str, str] = {}
    replies: list[str] = []
    links: list[str] = []

    def paste_and_ask() -> None:
        """Another shell: pastes the printed settings and asks, then Ctrl-C ends the service."""
        for line in out.getvalue().splitlines():
            if match := SETTING.fullmatch(line):
                (settings[match.group(1)],) = shlex.split(match.group(2))
        with monkeypatch.context() as shell:
            for name in [name for name in os.environ if name.startswith("OPENAI_")]:
                shell.delenv(name)
            for name, value in settings.items():
                shell.setenv(name, value)
            with openai.OpenAI(max_retries=0) as client:
                completion = client.chat.completions.create(
                    model="gpt-4o-mini", messages=[{"role": "user", "content": "Hi"}]
                )
                picture = client.images.generate(prompt="a red square", size="256x256")
        replies.append(str(completion.choices[0].message.content))
        # The picture's link leads back to the service from this machine.
        links.append(str(picture.data[0].url))
        raise KeyboardInterrupt

    monkeypatch.setattr(demo, "wait_for_ctrl_c", paste_and_ask)
    err = io.StringIO()
    status = cli.main(["serve", "--host", host, "--port", "0"], stdout=out, stderr=err)
    if status == 1 and "cannot listen" in err.getvalue() and ":" in host:
        pytest.skip("no IPv6 here")

    assert status == 0
    assert settings["OPENAI_BASE_URL"].startswith(f"http://{reached}:")
    exempt = settings["no_proxy"].split(",")
    assert settings["NO_PROXY"] == settings["no_proxy"]
    assert exempt[0] == "intranet.example"
    assert reached.strip("[]") in exempt
    assert [reply.split("\n")[0] for reply in replies] == ["You asked: Hi"]
    assert links[0].startswith(settings["OPENAI_BASE_URL"].removesuffix("/v1") + "/files/")


# -- entry points -----------------------------------------------------------------------------


def entry_point(kind: str) -> list[str]:
    if kind == "module":
        return [sys.executable, "-m", "vemo_actor_openai"]
    # Where pip put the scripts: the environment's bin, or an installation's Scripts on Windows.
    script = shutil.which("vemo-actor-openai", path=sysconfig.get_path("scripts"))
    assert script is not None, "the vemo-actor-openai script is not installed"
    return [script]


@pytest.mark.parametrize("kind", ["module", "script"])
def test_entry_points_read_and_write_utf8_whatever_the_console(
    model_service: ModelService, kind: str
) -> None:
    model_service.script(Reply(text="東京は晴れ"))
    environ = {name: value for name, value in os.environ.items() if name != "PYTHONUTF8"}
    # The encoding Python picks for redirected streams on a Western European Windows.
    environ["PYTHONIOENCODING"] = "cp1252"

    result = subprocess.run(
        [*entry_point(kind), "ask", "-"],
        env=environ,
        input="東京の天気は?".encode(),
        capture_output=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )

    assert result.returncode == 0, result.stderr.decode("utf-8", "replace")
    assert result.stdout.decode("utf-8").startswith(f"東京は晴れ{os.linesep}record: ")
    assert result.stderr.decode("utf-8") == f"東京は晴れ{os.linesep}"
    assert model_service.chat_requests[0].body["messages"][-1]["content"] == "東京の天気は?"


@pytest.mark.parametrize(
    ("kind", "prog"),
    [("module", "python -m vemo_actor_openai"), ("script", "vemo-actor-openai")],
    ids=["module", "script"],
)
def test_entry_points_go_by_the_name_they_were_invoked_by(kind: str, prog: str) -> None:
    result = subprocess.run(
        [*entry_point(kind), "--help"],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )

    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: {prog} [-h]")
    assert f"\n  {prog} demo\n" in result.stdout


@pytest.mark.parametrize(
    ("args", "stream", "hint"),
    [
        (["ask", "Hi"], "stderr", "run `vemo-actor-openai demo`"),
        (["demo"], "stdout", "use `vemo-actor-openai ask`"),
        (["serve", "--port", "0"], "stdout", "then use `vemo-actor-openai ask`"),
    ],
    ids=["without a key", "demo reply", "serve"],
)
def test_hints_name_the_program_as_it_was_invoked(
    offline: None,
    ctrl_c: threading.Event,
    args: list[str],
    stream: str,
    hint: str,
) -> None:
    ctrl_c.set()
    out, err = io.StringIO(), io.StringIO()

    cli.main(args, prog="vemo-actor-openai", stdout=out, stderr=err)

    shown = {"stdout": out.getvalue(), "stderr": err.getvalue()}
    assert hint in shown[stream]
    assert "python -m" not in shown["stdout"] + shown["stderr"]


# -- the demo ---------------------------------------------------------------------------------


LINK = re.compile(r"^!\[Image\]\((http://127\.0\.0\.1:\d+/[^)]+)\)$")


def demo_sections(stdout: str) -> dict[str, list[str]]:
    sections: dict[str, list[str]] = {}
    current: list[str] = []
    for line in stdout.splitlines():
        header = re.fullmatch(r"== (\w+) actor \(.*\) ==", line)
        if header:
            current = sections.setdefault(header.group(1), [])
        elif line:
            current.append(line)
    return sections


def test_demo_runs_the_three_actors_with_no_key_and_no_network(
    offline_environ: dict[str, str],
) -> None:
    result = subprocess.run(
        [*entry_point("module"), "demo", "A red fox in the snow"],
        env=offline_environ,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )

    assert result.returncode == 0, result.stderr
    sections = demo_sections(result.stdout)
    assert list(sections) == ["gpt", "pollination", "dalle"]
    gpt, pollination, dalle = sections.values()
    assert gpt[0] == "You asked: A red fox in the snow"
    assert len(gpt) > 2
    for lines in sections.values():
        assert json.loads(lines[-1].removeprefix("record: "))["finished_reason"] == "stop"
    pollination_link = LINK.match(pollination[0])
    assert pollination_link is not None
    assert "/prompt/A%20red%20fox%20in%20the%20snow?width=512&height=512" in pollination[0]
    dalle_link = LINK.match(dalle[0])
    assert dalle_link is not None
    # The reply lines streamed to stderr: the GPT reply's, then the five-word summary.
    streamed = result.stderr.splitlines()
    assert streamed[: len(gpt) - 1] == gpt[:-1]
    assert "A red fox in the" in streamed


@dataclass
class ServingDemo:
    child: subprocess.Popen[str]
    lines: queue.Queue[str | None]
    stderr: Path


@pytest.fixture
def serving_demo(offline_environ: dict[str, str], tmp_path: Path) -> Iterator[ServingDemo]:
    """A demo left serving its pictures; its stdout lines arrive on the queue, then None."""
    stderr = tmp_path / "stderr.txt"
    with stderr.open("w") as stderr_file:
        child = subprocess.Popen(
            [*entry_point("module"), "demo", "--serve"],
            env=offline_environ,
            stdout=subprocess.PIPE,
            stderr=stderr_file,
            text=True,
        )
    lines: queue.Queue[str | None] = queue.Queue()

    def read() -> None:
        assert child.stdout is not None
        for line in child.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        yield ServingDemo(child, lines, stderr)
    finally:
        if child.poll() is None:
            child.terminate()
        child.wait(timeout=CHILD_TIMEOUT)
        reader.join(timeout=CHILD_TIMEOUT)
        assert child.stdout is not None
        child.stdout.close()


def test_demo_links_are_real_pictures_while_it_serves(
    serving_demo: ServingDemo,
    png_size: Callable[[bytes], tuple[int, int]],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # Opened here as a browser on this machine would, past any proxy the shell sets.
    for name, value in loopback_proxy_exemption().items():
        monkeypatch.setenv(name, value)
    links: list[str] = []
    while True:
        line = serving_demo.lines.get(timeout=CHILD_TIMEOUT)
        assert line is not None, "the demo ended instead of serving"
        if line.startswith("Serving the pictures at "):
            break
        match = LINK.match(line)
        if match:
            links.append(match.group(1))

    sizes = []
    for link in links:
        with urllib.request.urlopen(link, timeout=CHILD_TIMEOUT) as download:
            sizes.append(png_size(download.read()))

    assert sizes == [(512, 512), (1024, 1024)]
    if sys.platform != "win32":
        # Ctrl-C, as the terminal sends it, ends the demo as it ends `serve`.
        serving_demo.child.send_signal(signal.SIGINT)
        assert serving_demo.child.wait(timeout=CHILD_TIMEOUT) == 0
        assert serving_demo.lines.get(timeout=CHILD_TIMEOUT) == "Stopped."
        assert serving_demo.lines.get(timeout=CHILD_TIMEOUT) is None
        assert "Traceback" not in serving_demo.stderr.read_text()


# -- mistakes in settings, and failures that have a cause to name ----------------------------


@pytest.fixture
def closed_port() -> int:
    """A loopback port nothing listens on."""
    return free_port()


@pytest.fixture
def plain_http_port() -> Iterator[int]:
    """A plain HTTP server, as many are, that answers what it cannot read as a request (here a
    TLS handshake) with 400 Bad Request and closes."""
    listener = socket.create_server(("127.0.0.1", 0))
    stop = threading.Event()

    def serve() -> None:
        while True:
            connection, _ = listener.accept()
            with connection:
                if stop.is_set():
                    return
                connection.recv(4096)
                with contextlib.suppress(OSError):
                    connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        yield listener.getsockname()[1]
    finally:
        # A connection of its own wakes the accept that waits for one.
        stop.set()
        socket.create_connection(listener.getsockname(), timeout=CHILD_TIMEOUT).close()
        server.join(CHILD_TIMEOUT)
        listener.close()


PROXY_SECRET = "proxy-pass-5f3c9a"
QUERY_SECRET = "gateway-key-7e2d41"


@pytest.mark.parametrize(
    ("settings", "args", "status", "error", "hint"),
    [
        pytest.param(
            {"http_proxy": f"http://alice:{PROXY_SECRET}@127.0.0.1:{{closed}}", "no_proxy": ""},
            ["ask", "Hi"],
            1,
            "error: the connection to the proxy at http://***@127.0.0.1:{closed} (http_proxy), "
            "which requests for the model service at {base} go through, failed",
            "hint: to reach the service without the proxy, exempt it: "
            "export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1",
            id="proxy-not-exempt",
        ),
        pytest.param(
            {"HTTP_PROXY": "http://127.0.0.1:{closed}", "no_proxy": "example.org"},
            ["ask", "Hi"],
            1,
            "error: the connection to the proxy at http://127.0.0.1:{closed} (HTTP_PROXY)",
            "hint: to reach the service without the proxy, exempt it: "
            "export no_proxy=example.org,127.0.0.1 NO_PROXY=example.org,127.0.0.1",
            id="proxy-other-exemptions",
        ),
        pytest.param(
            {"OPENAI_BASE_URL": "{origin}"},
            ["ask", "Hi"],
            1,
            "error: the model service refused the request (404 NotFoundError)",
            "hint: OpenAI-compatible services take requests under /v1: try "
            "OPENAI_BASE_URL={origin}/v1",
            id="no-v1",
        ),
        pytest.param(
            {"OPENAI_BASE_URL": "https://127.0.0.1:{plain}/v1"},
            ["ask", "Hi"],
            1,
            "error: the model service at https://127.0.0.1:{plain}/v1 did not complete the TLS "
            "handshake that https:// starts",
            "hint: a service that speaks plain HTTP, as `serve` does, needs an http:// address: "
            "OPENAI_BASE_URL=http://127.0.0.1:{plain}/v1",
            id="https-to-plain-http",
        ),
        pytest.param(
            {
                "OPENAI_BASE_URL": f"http://bob:{PROXY_SECRET}@127.0.0.1:{{closed}}/v1"
                f"?api-key={QUERY_SECRET}&deployment=x"
            },
            ["ask", "Hi"],
            1,
            "error: the connection to the model service at "
            "http://***@127.0.0.1:{closed}/v1?api-key=***&deployment=*** failed",
            None,
            id="secrets-in-the-address",
        ),
        pytest.param(
            {"OPENAI_BASE_URL": "127.0.0.1:8155/v1"},
            ["ask", "Hi"],
            2,
            "ask: error: OPENAI_BASE_URL must start with http:// or https://, as in "
            "https://api.openai.com/v1: '127.0.0.1:8155/v1'",
            None,
            id="base-without-scheme",
        ),
        pytest.param(
            {"OPENAI_BASE_URL": f"http://127.0.0.1:99999/v1?key={QUERY_SECRET}"},
            ["ask", "Hi"],
            2,
            "ask: error: OPENAI_BASE_URL is no address the client can use (Port out of range "
            "0-65535): 'http://127.0.0.1:99999/v1?key=***'",
            None,
            id="base-bad-port",
        ),
        pytest.param(
            {"OPENAI_API_KEY": "sk-test\nlocal"},
            ["ask", "Hi"],
            2,
            "ask: error: OPENAI_API_KEY cannot be sent in a request header: it has a line break",
            None,
            id="key-with-line-break",
        ),
        pytest.param(
            {"OPENAI_API_KEY": ""},
            ["ask", "Hi"],
            3,
            None,
            "hint: OPENAI_API_KEY is set but empty, so the actor sent nothing",
            id="key-empty",
        ),
        pytest.param(
            {"OPENAI_API_KEY": None},
            ["ask", "Hi"],
            3,
            None,
            "hint: OPENAI_API_KEY is not set, so the actor sent nothing",
            id="key-unset",
        ),
    ],
)
def test_failures_name_their_cause_with_a_hint(
    model_service: ModelService,
    environ: None,
    monkeypatch: pytest.MonkeyPatch,
    closed_port: int,
    plain_http_port: int,
    settings: dict[str, str | None],
    args: list[str],
    status: int,
    error: str | None,
    hint: str | None,
) -> None:
    # Only the proxies a case sets are in use.
    for name in [name for name in os.environ if name.lower().endswith("_proxy")]:
        monkeypatch.delenv(name)
    places = {
        "closed": closed_port,
        "plain": plain_http_port,
        "origin": model_service.origin,
        "base": model_service.environ()["OPENAI_BASE_URL"],
    }
    for name, value in settings.items():
        if value is None:
            monkeypatch.delenv(name)
        else:
            monkeypatch.setenv(name, value.format(**places))

    result = run_cli(*args)

    assert result.status == status
    told = [line for line in result.stderr.splitlines() if line.startswith(("error", "hint"))]
    if status == 2:
        # A mistake in the settings is one line, without the usage of the command.
        [line] = result.stderr.splitlines()
        told = [line.removeprefix(f"{cli.PROG} ")]
    expected = [text.format(**places) for text in (error, hint) if text is not None]
    if os.name == "nt":
        # Windows holds environment names in upper case, whatever case they were set in.
        expected = [text.replace("(http_proxy)", "(HTTP_PROXY)") for text in expected]
    assert [line[: len(text)] for line, text in zip(told, expected, strict=True)] == expected
    assert "Traceback" not in result.stderr
    assert PROXY_SECRET not in result.stderr
    assert QUERY_SECRET not in result.stderr


def test_a_bad_image_service_address_is_a_one_line_mistake(
    model_service: ModelService, environ: None, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The address is read when graphist loads: it loads anew for this test.
    importlib.import_module("vemo_actor_openai.graphist")
    monkeypatch.delattr(vemo_actor_openai, "graphist")
    monkeypatch.setitem(sys.modules, "vemo_actor_openai.graphist", None)
    del sys.modules["vemo_actor_openai.graphist"]
    monkeypatch.setenv("VEMO_IMAGE_SERVICE_URL", "image.example")

    result = run_cli("ask", "-a", "pollination", "A fox")

    assert result.status == 2
    assert result.stderr.splitlines() == [
        f"{cli.PROG} ask: error: VEMO_IMAGE_SERVICE_URL must start with http:// or https://, "
        "as in https://image.pollinations.ai: 'image.example'"
    ]
    assert model_service.requests == []


@pytest.mark.parametrize(
    ("args", "suggestion"),
    [
        (["ask", "--temperature", "0.2", "Hi"], "-o temperature=0.2"),
        (["ask", "Hi", "--max-tokens=50"], "-o max_tokens=50"),
        (["ask", "-a", "dalle", "--quality", "hd", "A fox"], "-o quality=hd"),
        (["ask", "--stop", "the end", "Hi"], "-o stop='the end'"),
        (["ask", "Hi", "--seed"], "-o seed=VALUE"),
        (["ask", "--temperature", "0.2", "--top-p", "-1", "Hi"], "-o temperature=0.2 -o top_p=-1"),
    ],
)
def test_a_request_option_given_as_an_option_points_at_o(
    model_service: ModelService, environ: None, args: list[str], suggestion: str
) -> None:
    result = run_cli(*args)

    *_, error = result.stderr.splitlines()
    assert result.status == 2
    assert error.startswith(f"{cli.PROG} ask: error: unrecognized arguments: ")
    assert error.endswith(f"; request options go as -o KEY=VALUE: {suggestion}")
    assert model_service.requests == []


@pytest.mark.parametrize("args", [["ask", "--bogus", "Hi"], ["demo", "--temperature", "1"]])
def test_other_unknown_options_get_no_request_option_hint(args: list[str]) -> None:
    result = run_cli(*args)

    assert result.status == 2
    assert "unrecognized arguments: " in result.stderr
    assert "-o KEY=VALUE:" not in result.stderr


def test_request_options_named_in_hints_are_the_client_library_s() -> None:
    from openai.types import image_generate_params
    from openai.types.chat import completion_create_params

    known = {
        *completion_create_params.CompletionCreateParamsBase.__annotations__,
        *image_generate_params.ImageGenerateParamsBase.__annotations__,
    }

    assert cli.REQUEST_OPTIONS - known == set()


def test_version() -> None:
    result = run_cli("--version")

    assert result.status == 0
    assert result.stdout == f"vemo-actor-openai {vemo_actor_openai.__version__}\n"
    assert result.stderr == ""


@pytest.mark.parametrize(
    ("address", "shown"),
    [
        ("https://api.openai.com/v1", "https://api.openai.com/v1"),
        ("http://user:pw@127.0.0.1:8155/v1", "http://***@127.0.0.1:8155/v1"),
        ("http://user@host/v1", "http://***@host/v1"),
        (
            "https://gw.example/v1?api-key=abc&api-version=2024",
            "https://gw.example/v1?api-key=***&api-version=***",
        ),
        ("https://gw.example/v1?abc", "https://gw.example/v1?abc=***"),
        ("https://gw.example/v1#token", "https://gw.example/v1#***"),
        ("http://u:p@[::1]:8080/v1?k=v", "http://***@[::1]:8080/v1?k=***"),
        ("http://u:p@host:99999/v1?k=v", "http://***@host:99999/v1?k=***"),
        ("http://u:p@[::1/v1?k=v", "http://***"),
    ],
)
def test_addresses_are_shown_without_their_secrets(address: str, shown: str) -> None:
    assert cli.masked_address(address) == shown
    assert (
        cli.Redactor("").error(f"failed at {address} (refused)") == f"failed at {shown} (refused)"
    )


# -- costs as printed -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("cost", "shown"),
    [
        (0.0015 * 3 / 1000 + 0.002 * 1 / 1000, "6.5e-06"),
        (0.00020649999999999998, "0.0002065"),
        (0.1 + 0.2, "0.3"),
        # Every digit of a cost written with 15 significant digits is kept.
        (0.000123456789012345, "0.000123456789012345"),
        (123456.789012345, "123456.789012345"),
        (1 / 3, "0.333333333333333"),
        (0.016, "0.016"),
        (0, "0"),
    ],
)
def test_costs_print_every_digit_without_float_noise(cost: float, shown: str) -> None:
    out = io.StringIO()

    cli._print_outcome(
        "Hi", {"cost": cost}, out=cli.Console(out), redactor=cli.Redactor(""), as_json=False
    )

    assert out.getvalue() == f'Hi\nrecord: {{"cost": {shown}}}\n'


def test_a_printed_cost_is_the_answer_s_to_its_last_digit(
    model_service: ModelService, environ: None
) -> None:
    # Prices of 15 significant digits give costs that need all of them.
    price = ["--price", "0.123456789012345", "0.987654321098765"]
    model_service.script(Reply(text="Red"), Reply(text="Red"))

    as_text = run_cli("ask", "-m", "gpt-4o", *price, "Name a colour")
    as_json = run_cli("ask", "--json", "-m", "gpt-4o", *price, "Name a colour")

    shown = record_line(as_text.stdout)["cost"]
    exact = json.loads(as_json.stdout)["cost"]
    assert shown == pytest.approx(exact, rel=1e-14)
    assert len(repr(shown).replace(".", "").lstrip("0")) <= 15
