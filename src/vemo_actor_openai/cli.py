"""The command line: ``python -m vemo_actor_openai``.

``ask`` sends one prompt to one actor through the service the ``openai`` client is configured
for, showing the reply lines on stderr as they stream in and the reply with its result record on
stdout. ``demo`` runs all three actors against a local model service started for the purpose, so
it needs no key and no network.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import functools
import json
import logging
import os
import re
import sys
import threading
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO
from urllib.parse import quote, urlsplit, urlunsplit

import openai
from vemo_actor import Mindset

from vemo_actor_openai.actor import GptActor, GptMindset
from vemo_actor_openai.testing import ModelService, RecordedRequest, Reply, loopback_proxy_exemption

__all__ = ["main"]

PROG = "python -m vemo_actor_openai"
ACTORS = ("gpt", "pollination", "dalle")
DEFAULT_PROFILE = "You are a helpful assistant."
DEMO_PROMPT = "A lighthouse on a rocky cliff at dusk, in watercolour"

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_NEED_HELP = 3

# The cl100k vocabulary ships inside the package, so pricing a reply needs no download.
TOKENIZER_DATA = Path(__file__).parent / "data" / "tiktoken"

# What the pollination actor's prompt-generator dialogue says, and so how the demo service
# recognises a request from it.
_POLLINATION_MARK = "# URL syntax"
# Slow enough for a person to watch the lines build up, quick enough not to bore them.
_DEMO_PACE = 0.02

# Option names an actor sets itself; giving them as --option would clash with its own.
_RESERVED_CHAT = {
    "model": "use --model",
    "messages": "the actor builds them from --profile, --context and the prompt",
    "stream": "the actor always streams",
}
_RESERVED_IMAGE = {
    "model": "use --model",
    "prompt": "the prompt is the PROMPT argument",
    "size": "write 256x256 or 512x512 in the prompt; the actor picks the size from it",
    "profile": "use --profile",
    "context": "use --context",
}

_KEY_LIKE = re.compile(r"\bsk-[A-Za-z0-9_*\-.]{4,}")


class UsageError(Exception):
    """A mistake in the command line or its files: reported with exit status 2."""


@dataclass(frozen=True)
class Redactor:
    """Keeps the service key out of everything the command prints."""

    key: str

    @classmethod
    def from_environment(cls) -> Redactor:
        return cls(os.environ.get("OPENAI_API_KEY", ""))

    def text(self, text: str) -> str:
        """Text that came from the service or the model, with the key (if any) blanked out."""
        # A key shorter than this is no real key, and blanking it would garble ordinary words.
        if len(self.key) >= 8:
            text = text.replace(self.key, "***")
        return text

    def error(self, text: str) -> str:
        """An error message, with the key and anything that looks like a key blanked out."""
        if self.key:
            text = text.replace(self.key, "***")
        return _KEY_LIKE.sub("sk-***", text)


# -- arguments ------------------------------------------------------------------------------


def parse_option(text: str) -> tuple[str, Any]:
    """``key=value``; the value is JSON when it reads as JSON (0.2, 1, true, [...]), else text."""
    key, separator, raw = text.partition("=")
    key = key.strip()
    if not separator or not key.isidentifier():
        raise argparse.ArgumentTypeError(
            f"{text!r} is not KEY=VALUE with KEY a keyword name (e.g. temperature=0.2)"
        )
    try:
        value: Any = json.loads(raw)
    except ValueError:
        value = raw
    return key, value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Ask the GPT and picture actors of vemo_actor_openai from the command line.",
        epilog=(
            "The service is the one the openai client is configured for: OPENAI_API_KEY, and\n"
            "OPENAI_BASE_URL for an OpenAI-compatible service. Without a key an actor sends\n"
            "nothing and asks for help. Try the demo first; it needs neither.\n"
            "\n"
            f"  {PROG} demo\n"
            f'  {PROG} ask "Name three colours"\n'
            f'  {PROG} ask --actor dalle "A red fox 512x512" -o quality=hd\n'
            f"  {PROG} COMMAND --help   (more about one command)"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(
        dest="command", metavar="COMMAND", title="commands", required=True
    )

    ask = commands.add_parser(
        "ask",
        help="send one prompt to an actor and print its reply",
        description=(
            "Send one prompt to an actor. The reply lines show on stderr as they stream in;\n"
            "the reply and its result record (finished_reason, cost) go to stdout.\n"
            "\n"
            "exit status: 0 answered, 1 the service or the actor failed, 2 bad arguments,\n"
            "3 no OPENAI_API_KEY (the actor's request for help is printed instead)"
        ),
        epilog=(
            "actors:\n"
            "  gpt          a chat model answers; options go to the chat request\n"
            "  pollination  a chat model writes a markdown link to a picture that an image\n"
            "               service renders (VEMO_IMAGE_SERVICE_URL); options as for gpt\n"
            "  dalle        the service's image generation draws one picture; options go to\n"
            "               the image request, the size comes from the prompt\n"
            "\n"
            "examples:\n"
            f"  {PROG} ask --profile 'You are terse.' -o temperature=0.2 'Name a colour'\n"
            f"  {PROG} ask --context earlier.json --json 'And the second one?'\n"
            f"  {PROG} ask --actor pollination 'A moroccan desert landscape'\n"
            f"  {PROG} ask --actor dalle --model dall-e-3 -o quality=hd 'A red fox'"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    ask.add_argument("prompt", metavar="PROMPT", help='what to ask; "-" reads it from stdin')
    ask.add_argument(
        "-a", "--actor", choices=ACTORS, default="gpt", help="which actor answers (default: gpt)"
    )
    ask.add_argument(
        "-p",
        "--profile",
        default=DEFAULT_PROFILE,
        help="the system message: who the actor is (default: %(default)r)",
    )
    ask.add_argument(
        "-c",
        "--context",
        metavar="FILE.json",
        type=Path,
        help='earlier exchanges, a JSON list of {"user": ..., "assistant": ...} objects, '
        "oldest first (used by the gpt actor)",
    )
    ask.add_argument(
        "-m",
        "--model",
        help="the chat model for gpt and pollination (default: the actor's, gpt-3.5-turbo; "
        "one the actor can price); the image model for dalle (default: the service's)",
    )
    ask.add_argument(
        "-o",
        "--option",
        metavar="KEY=VALUE",
        dest="options",
        type=parse_option,
        action="append",
        default=[],
        help="a request option, repeatable: temperature=0.2, max_tokens=50, quality=hd; "
        "values that read as JSON are JSON (0.2, 1, true, null, [...]), others are text",
    )
    ask.add_argument(
        "--json",
        action="store_true",
        help='print one JSON object {"reply": ..., "finished_reason": ..., "cost": ...}',
    )
    ask.add_argument(
        "-q", "--quiet", action="store_true", help="do not show the reply lines as they stream in"
    )

    demo = commands.add_parser(
        "demo",
        help="run all three actors against a built-in local service (no key, no network)",
        description=(
            "Start a local stand-in for the model service and run the gpt, pollination and\n"
            "dalle actors against it: the same code paths as `ask`, with canned answers. It\n"
            "needs no key, sends nothing over the network and brings its tokenizer data."
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    demo.add_argument(
        "prompt", metavar="PROMPT", nargs="?", default=DEMO_PROMPT, help="(default: %(default)r)"
    )
    demo.add_argument(
        "--serve",
        action="store_true",
        help="keep serving the pictures the links point at until interrupted (Ctrl-C)",
    )
    return parser


# -- building an actor's mindset ------------------------------------------------------------


@dataclass
class Question:
    actor: str
    profile: str
    prompt: str
    context: list[dict[str, Any]] | None
    model: str | None
    options: dict[str, Any]


def load_context(path: Path) -> list[dict[str, Any]]:
    """The exchanges of a context file, checked to be what an actor can read."""
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise UsageError(f"context file not found: {path}") from None
    except (OSError, UnicodeDecodeError) as problem:
        raise UsageError(f"cannot read context file {path}: {problem}") from None
    try:
        exchanges = json.loads(text)
    except ValueError as problem:
        raise UsageError(f"context file {path} is not valid JSON: {problem}") from None
    shape = 'a JSON list of {"user": "...", "assistant": "..."} objects'
    if not isinstance(exchanges, list):
        raise UsageError(f"context file {path} must hold {shape}")
    for number, exchange in enumerate(exchanges, start=1):
        if not (
            isinstance(exchange, dict)
            and isinstance(exchange.get("user"), str)
            and isinstance(exchange.get("assistant"), str)
        ):
            given = json.dumps(exchange, ensure_ascii=False)
            raise UsageError(
                f"context file {path}, entry {number}: expected {shape}, got {given:.80}"
            )
    return exchanges


def make_mindset(question: Question) -> tuple[Mindset, dict[str, Any]]:
    """The actor's mindset, made the way the framework makes it, and the answer's keywords."""
    options = question.options
    if question.actor == "dalle":
        from vemo_actor_openai.graphist import DalleActor

        _refuse_reserved(options, _RESERVED_IMAGE)
        keywords = dict(options)
        if question.model is not None:
            keywords["model"] = question.model
        return DalleActor().make_mindset(), keywords

    _refuse_reserved(options, _RESERVED_CHAT)
    actor_class: type[GptActor] = GptActor
    if question.actor == "pollination":
        from vemo_actor_openai.graphist import PollinationActor

        actor_class = PollinationActor
    settings = actor_class().get_mindset_param()
    if question.model is not None:
        settings["model"] = question.model
    settings.update(options)
    mindset = actor_class(default_mindset_param=settings).make_mindset()
    assert isinstance(mindset, GptMindset)
    if mindset.model not in mindset.model_table:
        raise UsageError(
            f"the {question.actor} actor cannot price model {mindset.model!r}; "
            f"choose one of: {', '.join(mindset.model_table)}"
        )
    return mindset, {}


def _refuse_reserved(options: Mapping[str, Any], reserved: Mapping[str, str]) -> None:
    for key in options:
        if key in reserved:
            raise UsageError(f"option {key!r} is set by the actor: {reserved[key]}")


# -- running an answer ----------------------------------------------------------------------


class _ReplyLines(logging.Handler):
    """Shows the lines the mindsets log as the reply streams in.

    They log to the root logger; the records of other loggers (the HTTP client's requests, the
    openai client's retries) are not part of the reply and stay out.
    """

    def __init__(self, stream: TextIO, redactor: Redactor) -> None:
        super().__init__(logging.INFO)
        self.stream = stream
        self.redactor = redactor
        self.addFilter(lambda record: record.name == "root")

    def emit(self, record: logging.LogRecord) -> None:
        try:
            line = self.redactor.text(record.getMessage())
            self.stream.write(line + "\n")
            self.stream.flush()
        except Exception:
            self.handleError(record)


@contextlib.contextmanager
def _showing_reply_lines(stream: TextIO | None, redactor: Redactor) -> Iterator[None]:
    if stream is None:
        yield
        return
    root = logging.getLogger()
    handler = _ReplyLines(stream, redactor)
    level = root.level
    root.addHandler(handler)
    if root.level == logging.NOTSET or root.level > logging.INFO:
        root.setLevel(logging.INFO)
    try:
        yield
    finally:
        root.removeHandler(handler)
        root.setLevel(level)


@contextlib.contextmanager
def _environment(values: Mapping[str, str]) -> Iterator[None]:
    """Sets environment variables for the duration, then puts back what was there."""
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _tokenizer_data() -> dict[str, str]:
    # The user's own cache wins; without one, the copy in the package spares a download.
    if os.environ.get("TIKTOKEN_CACHE_DIR"):
        return {}
    return {"TIKTOKEN_CACHE_DIR": str(TOKENIZER_DATA)}


async def _answer(
    mindset: Mindset, question: Question, keywords: Mapping[str, Any]
) -> tuple[Any, Any]:
    reply, record = await mindset.answer(
        question.profile, question.prompt, question.context, **keywords
    )
    return reply, record


def _service_address() -> str:
    address = os.environ.get("OPENAI_BASE_URL") or "https://api.openai.com/v1"
    parts = urlsplit(address)
    if parts.username or parts.password:
        # Credentials in the URL are as secret as the key.
        host = parts.hostname or ""
        netloc = f"{host}:{parts.port}" if parts.port else host
        address = urlunsplit(parts._replace(netloc=netloc))
    return address


def _describe_failure(error: Exception) -> str:
    if isinstance(error, openai.APIStatusError):
        # The service's own words, without the client's "Error code: ..." in front.
        body = error.body
        said = body.get("message") if isinstance(body, Mapping) else None
        return (
            f"the model service refused the request ({error.status_code} "
            f"{type(error).__name__}): {said if isinstance(said, str) else error.message}"
        )
    if isinstance(error, openai.APITimeoutError):
        return f"the model service at {_service_address()} did not answer in time"
    if isinstance(error, openai.APIConnectionError):
        cause = f" ({error.__cause__})" if error.__cause__ is not None else ""
        # Refused before the request, or dropped in the middle of the reply.
        return f"the connection to the model service at {_service_address()} failed{cause}"
    if isinstance(error, openai.APIError):
        return f"the model service failed part way through the answer: {error.message}"
    return f"{type(error).__name__}: {error}"


def run_question(
    question: Question,
    *,
    out: TextIO,
    err: TextIO,
    redactor: Redactor,
    as_json: bool = False,
    show_lines: bool = True,
) -> int:
    """Answers ``question``, prints the reply and its record, and returns the exit status."""
    mindset, keywords = make_mindset(question)
    try:
        with _showing_reply_lines(err if show_lines else None, redactor):
            reply, record = asyncio.run(_answer(mindset, question, keywords))
    except Exception as error:
        print(f"error: {redactor.error(_describe_failure(error))}", file=err, flush=True)
        return EXIT_FAILED
    _print_outcome(reply, record, out=out, redactor=redactor, as_json=as_json)

    finished_reason = record.get("finished_reason") if isinstance(record, Mapping) else None
    if finished_reason == "need_help":
        print(
            "hint: OPENAI_API_KEY is not set, so the actor sent nothing and asked for help.\n"
            "      Set it to your service key (for an OpenAI-compatible service, set\n"
            "      OPENAI_BASE_URL too), or run `python -m vemo_actor_openai demo` to see the\n"
            "      actors work without one.",
            file=err,
            flush=True,
        )
        return EXIT_NEED_HELP
    if finished_reason == "failed":
        print(
            f"error: the {question.actor} actor gave up: the model wrote no image link",
            file=err,
            flush=True,
        )
        return EXIT_FAILED
    return EXIT_OK


def _print_outcome(
    reply: Any, record: Any, *, out: TextIO, redactor: Redactor, as_json: bool
) -> None:
    if as_json:
        document: dict[str, Any] = {"reply": reply}
        if isinstance(record, Mapping) and "reply" not in record:
            document.update(record)
        else:
            document["record"] = record
        text = json.dumps(document, ensure_ascii=False, default=str)
    else:
        shown = json.dumps(_tidy(record), ensure_ascii=False, default=str)
        text = f"{reply}\nrecord: {shown}"
    print(redactor.text(text), file=out, flush=True)


def _tidy(value: Any) -> Any:
    """For reading: sums of prices show as 0.0002065, not 0.00020649999999999998."""
    if isinstance(value, float):
        return float(f"{value:.12g}")
    if isinstance(value, Mapping):
        return {key: _tidy(item) for key, item in value.items()}
    return value


# -- the demo -------------------------------------------------------------------------------


def demo_reply(origin: str, request: RecordedRequest) -> Reply:
    """The demo service's chat answer: what a model might say, made up from the request.

    The pollination actor's prompt-generator dialogue gets a five-word summary and an image
    link on the service itself; anything else gets a few lines about the prompt.
    """
    body = request.body if isinstance(request.body, Mapping) else {}
    messages = [m for m in body.get("messages") or [] if isinstance(m, Mapping)]
    texts = [m["content"] for m in messages if isinstance(m.get("content"), str)]
    prompts = [m["content"] for m in messages if m.get("role") == "user"]
    prompt = " ".join(str(prompts[-1]).split()) if prompts else ""
    if any(_POLLINATION_MARK in text for text in texts):
        description = prompt or "an empty canvas"
        summary = " ".join(description.rstrip(".!?").split()[:5])
        link = f"{origin}/prompt/{quote(description, safe='')}?width=512&height=512"
        text = f"{summary}\n![Image]({link})"
    else:
        asked = prompt if len(prompt) <= 80 else prompt[:77] + "..."
        text = "\n".join(
            [
                f"You asked: {asked}",
                "This reply comes from the demo's local model service, not from a model.",
                "It streamed in word by word through the openai client, as a real reply does;",
                "the actor logged each line as it completed and priced it with tiktoken.",
                f"Set OPENAI_API_KEY and use `{PROG} ask` for a real answer.",
            ]
        )
    return Reply(text=text, chunk_size=None, delay=_DEMO_PACE)


def run_demo(prompt: str, *, out: TextIO, err: TextIO, redactor: Redactor, serve: bool) -> int:
    with ModelService() as service:
        service.default_reply = functools.partial(demo_reply, service.origin)
        settings = {
            **service.environ(),
            # Read once, when graphist loads: it must be in place before the import below.
            "VEMO_IMAGE_SERVICE_URL": service.origin,
            **_tokenizer_data(),
            **loopback_proxy_exemption(),
        }
        with _environment(settings):
            from vemo_actor_openai import graphist  # noqa: F401  (loads with the demo's URL)

            print(
                f"Demo: the three actors against a local model service at {service.origin}\n"
                "(no key, no network; the answers are canned, everything else is real).",
                file=out,
                flush=True,
            )
            status = EXIT_OK
            for actor in ACTORS:
                model = None if actor == "dalle" else "gpt-3.5-turbo"
                about = "image generation" if model is None else f"chat model {model}"
                print(f"\n== {actor} actor ({about}) ==", file=out, flush=True)
                question = Question(actor, DEFAULT_PROFILE, prompt, None, model, {})
                code = run_question(question, out=out, err=err, redactor=redactor)
                status = status or code
            if serve and status == EXIT_OK:
                print(
                    f"\nServing the pictures at {service.origin} until interrupted (Ctrl-C).",
                    file=out,
                    flush=True,
                )
                with contextlib.suppress(KeyboardInterrupt):
                    threading.Event().wait()
    return status


# -- entry point ----------------------------------------------------------------------------


def _read_prompt(text: str, stdin: TextIO) -> str:
    prompt = stdin.read().rstrip("\n") if text == "-" else text
    if not prompt.strip():
        raise UsageError("the prompt is empty")
    return prompt


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    out, err = sys.stdout, sys.stderr
    redactor = Redactor.from_environment()
    try:
        if args.command == "demo":
            return run_demo(args.prompt, out=out, err=err, redactor=redactor, serve=args.serve)
        question = Question(
            actor=args.actor,
            profile=args.profile,
            prompt=_read_prompt(args.prompt, sys.stdin),
            context=load_context(args.context) if args.context is not None else None,
            model=args.model,
            options=dict(args.options),
        )
        if question.context is not None and question.actor != "gpt":
            print(
                f"note: the {question.actor} actor does not read --context; it is ignored",
                file=err,
                flush=True,
            )
        with _environment(_tokenizer_data()):
            return run_question(
                question,
                out=out,
                err=err,
                redactor=redactor,
                as_json=args.json,
                show_lines=not args.quiet,
            )
    except UsageError as problem:
        parser.exit(EXIT_USAGE, f"{PROG}: error: {problem}\n")
    except KeyboardInterrupt:
        return 130
