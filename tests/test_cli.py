"""The command line, run as users run it: ``python -m vemo_actor_openai`` in its own process,
against the local model service started by the test (or, for the demo, its own)."""

from __future__ import annotations

import asyncio
import json
import os
import queue
import re
import struct
import subprocess
import sys
import threading
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from vemo_actor import Mindset

from vemo_actor_openai.cli import parse_option
from vemo_actor_openai.testing import Fault, ImageReply, ModelService, Reply

PROFILE = "You are terse."
SIGN_FOR_HELP = Mindset.sign_for_help
# Generous: a guard against a hung child, not a measure of speed.
CHILD_TIMEOUT = 120


def run_cli(
    *args: str, env: dict[str, str], stdin: str | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "vemo_actor_openai", *args],
        env=env,
        input=stdin,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )


def clean_environ() -> dict[str, str]:
    """This process's environment without anything that points a client somewhere."""
    return {
        name: value
        for name, value in os.environ.items()
        if not name.startswith("OPENAI_") and name != "VEMO_IMAGE_SERVICE_URL"
    }


@pytest.fixture
def environ(model_service: ModelService) -> dict[str, str]:
    """The environment of a run pointed at the test's service."""
    return {**clean_environ(), **model_service.environ()}


def record_line(stdout: str) -> dict[str, Any]:
    *_, last = stdout.splitlines()
    assert last.startswith("record: ")
    record: dict[str, Any] = json.loads(last.removeprefix("record: "))
    return record


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    return width, height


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
    environ: dict[str, str],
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

    result = run_cli("ask", "--actor", actor, prompt, env=environ)

    assert result.returncode == 0, result.stderr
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
    environ: dict[str, str],
    actor: str,
    answer: Reply | ImageReply,
) -> None:
    def script() -> None:
        if isinstance(answer, Reply):
            model_service.script(answer)
        else:
            model_service.script_images(answer)

    script()
    result = run_cli("ask", "--json", "-q", "-a", actor, "-p", PROFILE, "A red fox", env=environ)
    # The same question answered in this process, by the same mindset, for comparison.
    script()
    reply, record = in_process_answer(actor, "A red fox")

    assert result.returncode == 0, result.stderr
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
    environ: dict[str, str],
    args: list[str],
    prompt: str,
    expected: dict[str, Any],
) -> None:
    model_service.script(Reply(text=f"Fox\n{FOX_LINK}"))

    result = run_cli("ask", *args, prompt, env=environ)

    assert result.returncode == 0, result.stderr
    (request,) = model_service.requests
    sent = {key: request.body[key] for key in expected}
    assert sent == expected
    # JSON values keep their JSON type: 1 stays an int, 0.2 a float, true a bool.
    assert [type(value) for value in sent.values()] == [type(v) for v in expected.values()]


def test_profile_context_and_prompt_from_stdin_make_the_messages(
    model_service: ModelService, environ: dict[str, str], tmp_path: Path
) -> None:
    exchanges = [
        {"user": "Name a colour.", "assistant": "Teal."},
        {"user": "Another?", "assistant": "Ochre."},
    ]
    context = tmp_path / "context.json"
    context.write_text(json.dumps(exchanges), encoding="utf-8")
    prompt = "# Context\nWarm colours only.\n# Instruction\nOne more?"

    result = run_cli(
        "ask", "--profile", PROFILE, "--context", str(context), "-", env=environ, stdin=prompt
    )

    assert result.returncode == 0, result.stderr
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
        (["ask", "--actor", "painter", "Hi"], None, "invalid choice: 'painter'"),
        (["ask", "  "], None, "the prompt is empty"),
        ([], None, "required: COMMAND"),
    ],
)
def test_mistakes_are_explained_with_status_2_and_send_nothing(
    model_service: ModelService,
    environ: dict[str, str],
    tmp_path: Path,
    args: list[str],
    context: str | None,
    message: str,
) -> None:
    path = tmp_path / "context.json"
    if context is not None:
        path.write_text(context, encoding="utf-8")
    paths = {"missing": str(tmp_path / "missing.json"), "context": str(path)}

    result = run_cli(*(arg.format(**paths) for arg in args), env=environ)

    assert result.returncode == 2
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout == ""
    assert model_service.requests == []


@pytest.mark.parametrize(
    ("actor", "key", "as_json"),
    [("gpt", None, False), ("pollination", None, True), ("dalle", "", False), ("gpt", "", True)],
)
def test_without_a_key_the_actor_asks_for_help_and_sends_nothing(
    model_service: ModelService,
    environ: dict[str, str],
    actor: str,
    key: str | None,
    as_json: bool,
) -> None:
    environ.pop("OPENAI_API_KEY")
    if key is not None:
        environ["OPENAI_API_KEY"] = key

    result = run_cli("ask", "-a", actor, *(["--json"] if as_json else []), "Hi", env=environ)

    assert result.returncode == 3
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
    answer: Fault | Reply, status: int, shown: str, tmp_path: Path
) -> None:
    with ModelService(api_key=SECRET) as service:
        service.script(answer)
        environ = {**clean_environ(), **service.environ()}

        result = run_cli("ask", "Repeat my key", env=environ)

    assert result.returncode == status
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
            ["Line one", "Line two"],
            "the connection to the model service at http://127.0.0.1:",
        ),
        (
            Reply(text="Line one\nLine two", error="The model is overloaded."),
            ["Line one"],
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
    environ: dict[str, str],
    answer: Reply | Fault,
    lines: list[str],
    message: str,
) -> None:
    model_service.script(answer)

    result = run_cli("ask", "Count to three", env=environ)

    assert result.returncode == 1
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


# -- help -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        (["--help"], ["ask", "demo", "OPENAI_API_KEY"]),
        (["ask", "--help"], ["--actor", "--option KEY=VALUE", "--json", "exit status", "dalle"]),
        (["demo", "--help"], ["needs no key", "--serve"]),
    ],
)
def test_help(args: list[str], expected: list[str]) -> None:
    result = run_cli(*args, env=clean_environ())

    assert result.returncode == 0
    for text in expected:
        assert text in result.stdout


# -- the demo ---------------------------------------------------------------------------------


@pytest.fixture
def offline_environ(tmp_path: Path) -> dict[str, str]:
    """No key, no service address, no tokenizer cache, and no way out to the network.

    Every proxy variable points at a closed port, so any attempt to reach the internet (a
    tokenizer download included) fails; a fresh temporary directory hides any tokenizer data a
    previous run left in the default cache.
    """
    environ = {
        name: value
        for name, value in clean_environ().items()
        if name.lower() not in {"tiktoken_cache_dir", "no_proxy"}
    }
    closed = "http://127.0.0.1:9"
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"):
        environ[name] = closed
    environ["TMPDIR"] = str(tmp_path)
    return environ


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
    result = run_cli("demo", "A red fox in the snow", env=offline_environ)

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


@pytest.fixture
def serving_demo(offline_environ: dict[str, str]) -> Iterator[queue.Queue[str | None]]:
    """A demo left serving its pictures; its stdout lines arrive on the queue, then None."""
    child = subprocess.Popen(
        [sys.executable, "-m", "vemo_actor_openai", "demo", "--serve"],
        env=offline_environ,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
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
        yield lines
    finally:
        child.terminate()
        child.wait(timeout=CHILD_TIMEOUT)
        reader.join(timeout=CHILD_TIMEOUT)


def test_demo_links_are_real_pictures_while_it_serves(
    serving_demo: queue.Queue[str | None],
) -> None:
    links: list[str] = []
    while True:
        line = serving_demo.get(timeout=CHILD_TIMEOUT)
        assert line is not None, "the demo ended instead of serving"
        if line.startswith("Serving the pictures at "):
            break
        match = LINK.match(line)
        if match:
            links.append(match.group(1))

    sizes = []
    for link in links:
        with urllib.request.urlopen(link) as download:
            sizes.append(png_size(download.read()))

    assert sizes == [(512, 512), (1024, 1024)]
