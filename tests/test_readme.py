"""The README's code blocks, run as a reader would run them: offline, against the local service.

Every fenced block is run by one of the tests here: the Python examples as scripts against the
local service with canned answers that `serve` runs, the test example with pytest in a fresh
folder, the `ask` and `demo` lines as commands, `serve` itself as a command until it has printed
its settings. The lines that install or develop are checked for what they name.
"""

from __future__ import annotations

import dataclasses
import importlib.util
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import threading
import tomllib
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from vemo_actor_openai.demo import canned_reply
from vemo_actor_openai.offline import TOKENIZER_DATA
from vemo_actor_openai.testing import ModelService, RecordedRequest, Reply

ROOT = Path(__file__).parents[1]
README = ROOT / "README.md"
# Generous: a guard against a hung child, not a measure of speed.
CHILD_TIMEOUT = 120
FIXTURE_SECTION = "## Testing your own agents"


@dataclass(frozen=True)
class Block:
    section: str
    language: str
    text: str


def code_blocks() -> list[Block]:
    """Every fenced code block of the README, with the heading it stands under."""
    blocks = []
    section = ""
    fence = re.compile(r"^```(\w+)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
    text = README.read_text(encoding="utf-8")
    position = 0
    for found in fence.finditer(text):
        headings = re.findall(r"^#+ .*$", text[position : found.start()], re.MULTILINE)
        section = headings[-1] if headings else section
        position = found.end()
        blocks.append(Block(section, found.group(1), found.group(2)))
    return blocks


def blocks_of(language: str, *, fixture: bool | None = None) -> list[Block]:
    return [
        block
        for block in code_blocks()
        if block.language == language
        and (fixture is None or (block.section == FIXTURE_SECTION) == fixture)
    ]


def command_lines(kind: str) -> list[str]:
    """The shell lines of the README whose command is `kind`."""
    lines = [
        line
        for block in blocks_of("sh")
        for line in block.text.splitlines()
        if line.strip() and command_kind(line) == kind
    ]
    assert lines, f"no {kind} line in the README"
    return lines


def command_kind(line: str) -> str:
    words = shlex.split(line, comments=True)
    if words[:2] == ["pip", "install"]:
        return "install"
    if words[0].startswith("scripts/"):
        return "script"
    if words[:3] == ["python", "-m", "vemo_actor_openai"]:
        return words[3]
    return "unknown"


def test_every_block_is_one_these_tests_run() -> None:
    kinds = {
        (block.language, command_kind(line) if block.language == "sh" else "")
        for block in code_blocks()
        for line in (block.text.splitlines() if block.language == "sh" else [""])
        if line.strip() or block.language != "sh"
    }

    assert kinds <= {
        ("python", ""),
        ("toml", ""),
        ("sh", "install"),
        ("sh", "script"),
        ("sh", "ask"),
        ("sh", "demo"),
        ("sh", "serve"),
    }
    assert len(blocks_of("toml")) == 1


@pytest.fixture(scope="module")
def served() -> Iterator[ModelService]:
    """The local service as `serve` runs it, with its canned answers, sent without the pauses
    that let a person watch them stream."""

    def unpaced(request: RecordedRequest) -> Reply:
        return dataclasses.replace(canned_reply(service.origin, request), delay=0)

    with ModelService() as service:
        service.default_reply = unpaced
        yield service


@pytest.fixture
def served_environ(served: ModelService, offline_environ: dict[str, str]) -> dict[str, str]:
    """A reader's shell with the settings `serve` prints, and no network: every proxy setting
    points at a closed port, so the settings must keep the client's requests away from it."""
    return {
        **offline_environ,
        **served.environ(),
        "TIKTOKEN_CACHE_DIR": str(TOKENIZER_DATA),
    }


# What each example prints, at least, when it works.
PRINTED = {
    "### GPT": ["'finished_reason': 'stop'"],
    "### Pollination": ["A red bicycle", "![Image](", "'finished_reason': 'stop'"],
    "### Dalle": ["![Image](", "'cost': 0.016"],
    "### Models, prices and request options": ["'finished_reason': 'stop'"] * 2,
    "### Running offline": [],
    "## Many answers at once": ["'finished_reason': 'stop'"] * 3,
}


def run_example(
    block: Block, environ: dict[str, str], folder: Path, *options: str
) -> subprocess.CompletedProcess[str]:
    """Runs a README example as a script of its own in `folder`, with these interpreter options."""
    script = folder / "example.py"
    script.write_text(block.text, encoding="utf-8")
    return subprocess.run(
        [sys.executable, *options, str(script)],
        cwd=folder,
        env=environ,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )


def print_comments(block: Block) -> list[str]:
    """What the comments beside an example's `print` calls say they print, in order."""
    return re.findall(r"^print\(.*\)  # (.*)$", block.text, re.MULTILINE)


def serve_origin() -> str:
    """The address of the service the README's `serve` line starts, as its comments show it."""
    [line] = command_lines("serve")
    words = shlex.split(line)
    return f"http://127.0.0.1:{words[words.index('--port') + 1]}"


def as_pattern(comment: str, origin: str) -> re.Pattern[str]:
    """A printed line as a comment shows it: "..." stands for any text, and the `serve` line's
    address for the service's."""
    shown = comment.replace(serve_origin(), origin)
    return re.compile(".*".join(re.escape(part) for part in shown.split("...")))


@pytest.mark.parametrize(
    "block", blocks_of("python", fixture=False), ids=lambda block: block.section
)
def test_python_example_runs_offline_against_the_local_service(
    block: Block, served: ModelService, served_environ: dict[str, str], tmp_path: Path
) -> None:
    result = run_example(block, served_environ, tmp_path, "-W", "error")

    assert result.returncode == 0, result.stdout + result.stderr
    printed = result.stdout
    for expected in PRINTED[block.section]:
        assert expected in printed, printed
        printed = printed[printed.index(expected) + len(expected) :]
    # Each comment beside a print call shows a line the call printed, in the order they ran.
    lines = result.stdout.splitlines()
    for comment in print_comments(block):
        pattern = as_pattern(comment, served.origin)
        found = next((n for n, line in enumerate(lines) if pattern.fullmatch(line)), None)
        assert found is not None, f"# {comment}\n{result.stdout}"
        lines = lines[found + 1 :]


def test_every_print_comment_is_checked() -> None:
    printing = [
        line
        for block in blocks_of("python", fixture=False)
        for line in block.text.splitlines()
        if line.startswith("print(") and "#" in line
    ]
    checked = [comment for block in blocks_of("python") for comment in print_comments(block)]

    assert len(checked) == len(printing) >= 8


def test_the_first_screen_shows_the_demo_and_the_test_command() -> None:
    text = README.read_text(encoding="utf-8")
    first = code_blocks()[0]
    commands = [shlex.split(line, comments=True) for line in first.text.splitlines()]

    assert commands == [["scripts/demo"], ["scripts/test"]]
    # Seen without scrolling: the block ends within the first screenful of lines.
    assert text[: text.index(first.text) + len(first.text)].count("\n") < 24
    assert "mindset" in text[: text.index("## First steps")]


def test_gpt_example_shows_the_reply_lines_as_logged(
    served_environ: dict[str, str], tmp_path: Path
) -> None:
    [block] = [block for block in code_blocks() if block.section == "### GPT"]
    result = run_example(block, served_environ, tmp_path)

    assert result.returncode == 0, result.stdout + result.stderr
    reply = result.stdout.split("\n{'finished_reason'")[0]
    assert reply.splitlines() == result.stderr.splitlines()


def test_fixture_example_passes_in_a_fresh_folder_under_w_error(
    tmp_path: Path, offline_environ: dict[str, str]
) -> None:
    examples = blocks_of("python", fixture=True)
    [configuration] = blocks_of("toml")
    folder = tmp_path / "project"
    folder.mkdir()
    for number, example in enumerate(examples):
        (folder / f"test_example_{number}.py").write_text(example.text, encoding="utf-8")
    (folder / "pyproject.toml").write_text(configuration.text, encoding="utf-8")

    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-W", "error", "-p", "no:cacheprovider", "-q"],
        cwd=folder,
        env=offline_environ,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )

    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(rf"^{len(examples)} passed in ", result.stdout, re.MULTILINE), result.stdout
    assert "warning" not in result.stdout.lower()


@pytest.mark.parametrize("line", command_lines("ask"))
def test_ask_line_answers_offline(line: str, served_environ: dict[str, str]) -> None:
    words = shlex.split(line)
    result = subprocess.run(
        [sys.executable, *words[1:]],
        env=served_environ,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )

    assert result.returncode == 0, result.stdout + result.stderr
    assert "stop" in result.stdout


def test_demo_line_runs_with_no_settings(offline_environ: dict[str, str]) -> None:
    [line] = command_lines("demo")
    result = subprocess.run(
        [sys.executable, *shlex.split(line)[1:]],
        env=offline_environ,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )

    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.count('"finished_reason": "stop"') == 3, result.stdout


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_serve_line_prints_the_settings_to_paste(offline_environ: dict[str, str]) -> None:
    [line] = command_lines("serve")
    words = shlex.split(line)
    port = free_port()
    words[words.index("--port") + 1] = str(port)
    server = subprocess.Popen(
        [sys.executable, *words[1:]],
        env=offline_environ,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    exports: dict[str, str] = {}
    try:
        # Reads until the settings are all printed; the timer ends a server that never prints
        # them.
        timer = threading.Timer(CHILD_TIMEOUT, server.kill)
        timer.start()
        assert server.stdout is not None
        for printed in server.stdout:
            if printed.startswith("export "):
                name, _, value = printed.removeprefix("export ").strip().partition("=")
                exports[name] = shlex.split(value)[0]
            if "until interrupted" in printed:
                break
        timer.cancel()
        # Pasted into a shell whose proxy cannot be reached, they are all an answer needs.
        asked = subprocess.run(
            [sys.executable, "-m", "vemo_actor_openai", "ask", "-q", "Hi"],
            env={**offline_environ, **exports},
            capture_output=True,
            text=True,
            timeout=CHILD_TIMEOUT,
            check=False,
        )
    finally:
        server.send_signal(signal.SIGINT)
        server.communicate(timeout=CHILD_TIMEOUT)

    assert set(exports) == {
        "OPENAI_BASE_URL",
        "OPENAI_API_KEY",
        "TIKTOKEN_CACHE_DIR",
        "no_proxy",
        "NO_PROXY",
    }
    assert exports["OPENAI_BASE_URL"].startswith(f"http://127.0.0.1:{port}/")
    assert Path(exports["TIKTOKEN_CACHE_DIR"]).samefile(TOKENIZER_DATA)
    assert exports["no_proxy"] == exports["NO_PROXY"] == "127.0.0.1,localhost,::1"
    assert (asked.returncode, asked.stdout.split("\n")[0]) == (0, "You asked: Hi"), asked.stderr


# The pip options the install lines use, and whether each takes a value.
PIP_OPTIONS = {"--only-binary": True, "--no-deps": False, "--upgrade": False}


@pytest.mark.parametrize("line", command_lines("install"))
def test_install_line_names_what_the_checkout_has(line: str) -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    extras = set(project["project"]["optional-dependencies"])
    dependencies = {
        re.split(r"[^\w.-]", needed)[0] for needed in project["project"]["dependencies"]
    }
    arguments = iter(shlex.split(line)[2:])
    named = []
    for argument in arguments:
        if argument.startswith("-"):
            assert argument in PIP_OPTIONS, argument
            if PIP_OPTIONS[argument]:
                next(arguments)
        elif argument.startswith("."):
            path, _, wanted = argument.partition("[")
            assert (ROOT / path / "pyproject.toml").is_file(), argument
            assert set(filter(None, wanted.rstrip("]").split(","))) <= extras, argument
            named.append(argument)
        else:
            assert argument in dependencies, argument
            named.append(argument)
    assert named, line


def load_check_pythons() -> Any:
    spec = importlib.util.spec_from_file_location(
        "check_pythons", ROOT / "scripts" / "check_pythons.py"
    )
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_pythons_stage_installs_with_the_readmes_own_lines() -> None:
    general, free_threaded_313 = load_check_pythons().readme_install_commands(ROOT)

    assert general + free_threaded_313 == command_lines("install")
    assert general == ['pip install ./contract ".[test]"']
    assert "--only-binary" in free_threaded_313[0]


@pytest.mark.parametrize(
    "install",
    [
        "```sh\npip install .\n```\n",
        "```sh\npip install .\n```\n```sh\npip install .\n```\n",
        "```sh\npip install .\n```\n```sh\npip install --only-binary :all: .\n```\n"
        "```sh\npip install x\n```\n",
    ],
    ids=["one block", "no line for 3.13t", "three blocks"],
)
def test_the_pythons_stage_refuses_install_notes_it_cannot_read(
    tmp_path: Path, install: str
) -> None:
    (tmp_path / "README.md").write_text(f"# x\n## Install\n{install}## Next\n", encoding="utf-8")

    with pytest.raises(SystemExit, match="two command blocks"):
        load_check_pythons().readme_install_commands(tmp_path)


@pytest.mark.parametrize("line", command_lines("script"))
def test_script_line_names_a_command_of_the_checkout(line: str) -> None:
    script = ROOT / shlex.split(line, comments=True)[0]
    assert script.is_file() and os.access(script, os.X_OK), script
