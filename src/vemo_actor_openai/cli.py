"""The command line: ``python -m vemo_actor_openai``.

``ask`` sends one prompt to one actor through the service the ``openai`` client is configured
for, showing the reply lines on stderr as they stream in and the reply with its result record on
stdout. ``demo`` runs all three actors against a local model service started for the purpose, so
it needs no key and no network; ``serve`` keeps such a service running for ``ask`` to talk to.
Both live in :mod:`vemo_actor_openai.demo`, loaded only when asked for, so that ``ask`` does not
load the service. The actors and the client library, likewise, load only once a command needs
them: help and usage mistakes come at once.

Written to a terminal, text from the model or the service has its control characters escaped,
the streamed lines are marked off from the result, and the result has a heading; written to a
file or a pipe, everything is as it came.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import importlib
import io
import json
import logging
import math
import os
import re
import shlex
import sys
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Any, NoReturn, TextIO
from urllib.parse import parse_qsl, urlsplit, urlunsplit

from vemo_actor_openai.offline import tokenizer_settings

if TYPE_CHECKING:
    from vemo_actor import Mindset

__all__ = ["main", "script"]

# The program's name in its usage and hints when run as a module; the installed script goes by
# the name it was invoked by.
PROG = "python -m vemo_actor_openai"
SCRIPT = "vemo-actor-openai"
ACTORS = ("gpt", "pollination", "dalle")
DEFAULT_PROFILE = "You are a helpful assistant."
DEMO_PROMPT = "A lighthouse on a rocky cliff at dusk, in watercolour"

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_NEED_HELP = 3
EXIT_INTERRUPTED = 130

# Where `serve` listens unless told otherwise: this machine only, at a port that stays the same
# from one start to the next, so that settings copied into a shell keep working.
SERVE_HOST = "127.0.0.1"
SERVE_PORT = 8155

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

# The request options most often given as if they were options of the command itself: their
# names point such a mistake at -o. Chat options first, then the image request's own.
REQUEST_OPTIONS = frozenset(
    (
        "temperature top_p max_tokens max_completion_tokens n stop seed presence_penalty"
        " frequency_penalty logit_bias logprobs top_logprobs user response_format tools"
        " tool_choice parallel_tool_calls stream_options reasoning_effort service_tier store"
        " metadata quality style background output_format output_compression moderation"
    ).split()
)
# Settings the actors read from the environment and refuse with a ValueError that starts with
# the setting's name: a mistake in the settings, not a failure of the service.
_SETTINGS = ("OPENAI_API_KEY", "VEMO_IMAGE_SERVICE_URL")
DEFAULT_SERVICE = "https://api.openai.com/v1"

_KEY_LIKE = re.compile(r"\bsk-[A-Za-z0-9_*\-.]{4,}")
# An address written into a text: a scheme, then anything up to a space or a quote.
_ADDRESS = re.compile(r"\b[A-Za-z][A-Za-z0-9+.\-]*://[^\s'\"<>]+")
# The C0 and C1 control characters and DEL, but for line feed and tab: what a terminal takes as
# a command (ESC starts one, CSI is U+009B on many terminals, CR and BS overwrite what was shown)
# rather than as text. Also the bidirectional embedding, override and isolate controls, which
# show text in another order than it has (a name ending "gpj.exe" read as "exe.jpg"), and the
# line and paragraph separators, which some terminals break lines at and others do not.
# The marks (U+200E, U+200F, U+061C) reorder text as well, around the characters they stand by.
_CONTROL = re.compile(
    "[\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]"
)
# Select Graphic Rendition parameters.
_DIM = "2"
_BOLD = "1"


class UsageError(Exception):
    """A mistake in the command line or its files: reported with exit status 2."""


class SettingError(UsageError):
    """A mistake in a setting from the environment: reported in one line, with exit status 2
    and without the command's usage, which it is no mistake of."""


class Redactor:
    """Keeps the service key out of everything the command prints.

    The key can reach an error text in other forms than as given: stripped of the whitespace a
    key file left around it, or escaped inside the repr of a text or of the bytes of a header
    (a trailing carriage return shows as ``\\r``, a non-ASCII letter as ``\\xc3\\xa4``). Every
    one of those forms is blanked out.
    """

    def __init__(self, key: str) -> None:
        self._forms = _written_forms(key)

    @classmethod
    def from_environment(cls) -> Redactor:
        return cls(os.environ.get("OPENAI_API_KEY", ""))

    def text(self, text: str) -> str:
        """Text that came from the service or the model, with the key (if any) blanked out."""
        for form in self._forms:
            # A key shorter than this is no real key, and blanking it would garble ordinary
            # words.
            if len(form) >= 8:
                text = text.replace(form, "***")
        return text

    def error(self, text: str) -> str:
        """An error message, with the key, anything that looks like a key, and the secrets an
        address can carry (:func:`masked_address`) blanked out."""
        for form in self._forms:
            text = text.replace(form, "***")
        text = _ADDRESS.sub(lambda found: masked_address(found.group()), text)
        return _KEY_LIKE.sub("sk-***", text)


def masked_address(address: str) -> str:
    """``address`` with what may be a secret in it masked: the user name and password, and the
    value of every query parameter (some gateways take their key as ``?api-key=...``)."""
    try:
        parts = urlsplit(address)
    except ValueError:
        # Not an address that can be taken apart (a broken IPv6 host): whatever follows the
        # scheme may be a secret.
        return address.partition("://")[0] + "://***"
    # The host and port as written, whether or not the port is a number.
    netloc = parts.netloc
    if "@" in netloc:
        netloc = "***@" + netloc.rpartition("@")[2]
    query = "&".join(
        f"{name}=***" for name, _ in parse_qsl(parts.query, keep_blank_values=True)
    ) or ("***" if parts.query else "")
    fragment = "***" if parts.fragment else ""
    return urlunsplit(parts._replace(netloc=netloc, query=query, fragment=fragment))


def _written_forms(key: str) -> list[str]:
    """The ways ``key`` can be written into a text, longest first so that none is left half
    blanked because a shorter form inside it went first."""
    forms: set[str] = set()
    for variant in (key, key.strip()):
        if variant:
            # Keys from the environment may hold undecodable bytes, kept as surrogates.
            encoded = variant.encode("utf-8", "surrogateescape")
            forms.update((variant, repr(variant)[1:-1], repr(encoded)[2:-1]))
    return sorted(forms, key=len, reverse=True)


def terminal_safe(text: str) -> str:
    """``text`` with control characters other than newline and tab written out as ``\\x1b``
    (``\\u202e`` beyond U+00FF), so that a reply cannot clear the screen, retitle the window,
    overwrite what was shown or show its text in another order."""
    return _CONTROL.sub(_escaped, text)


def _escaped(found: re.Match[str]) -> str:
    code = ord(found.group())
    return f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}"


def terminal_safe_json(document: str) -> str:
    """A JSON ``document`` with the characters :func:`terminal_safe` escapes written as JSON
    escapes (``\\u009b``): the same document to a program that reads it, harmless on a terminal.
    JSON escapes the C0 range itself; the others can stand only inside its strings."""
    return _CONTROL.sub(lambda found: f"\\u{ord(found.group()):04x}", document)


class Console:
    """One of the command's output streams, and how text is written to it.

    To a file or a pipe, text goes as it is. To a terminal, control characters are escaped
    (:func:`terminal_safe`), and styles (dim, bold) are used where the terminal shows them.
    """

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        try:
            self.terminal = stream.isatty()
        except ValueError:
            # A closed stream raises: it is no terminal, and the write will say what went wrong.
            self.terminal = False
        self.styled = self.terminal and _terminal_takes_styles()

    def print(self, text: str, *, style: str | None = None) -> None:
        if self.terminal:
            text = terminal_safe(text)
            if style is not None and self.styled:
                text = f"\x1b[{style}m{text}\x1b[0m"
        print(text, file=self.stream, flush=True)


def _terminal_takes_styles() -> bool:
    # Windows consoles show escape sequences as text unless a program turns on their processing,
    # and NO_COLOR (https://no-color.org) or a dumb terminal asks for plain text.
    return (
        sys.platform != "win32"
        and not os.environ.get("NO_COLOR")
        and os.environ.get("TERM", "") != "dumb"
    )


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


def parse_price(text: str) -> float:
    """A price per 1,000 tokens: a number, zero or more."""
    try:
        price = float(text)
    except ValueError:
        price = math.nan
    if not (math.isfinite(price) and price >= 0):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a price per 1,000 tokens (a number, zero or more, e.g. 0.0025)"
        )
    return price


def parse_port(text: str) -> int:
    """A TCP port number, or 0 for any free port."""
    if not (text.isascii() and text.isdigit() and int(text) <= 65535):
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number (0 to 65535)")
    return int(text)


class _CommandParser(argparse.ArgumentParser):
    """The parser of one command. Arguments it does not know are a mistake made in that command,
    reported with its usage, not the whole program's; one that names a request option is
    pointed at ``-o``."""

    def parse_known_args(  # type: ignore[override]
        self, args: Sequence[str] | None = None, namespace: argparse.Namespace | None = None
    ) -> tuple[argparse.Namespace, list[str]]:
        parsed, unknown = super().parse_known_args(args, namespace)
        if unknown:
            message = f"unrecognized arguments: {' '.join(unknown)}"
            given = list(sys.argv[1:] if args is None else args)
            meant = [_as_request_option(given, argument) for argument in unknown]
            if any(meant) and any(action.dest == "options" for action in self._actions):
                suggested = " ".join(f"-o {option}" for option in meant if option)
                message += f"; request options go as -o KEY=VALUE: {suggested}"
            self.error(message)
        return parsed, unknown


def _as_request_option(given: Sequence[str], argument: str) -> str | None:
    """``--temperature 0.2`` (or ``--temperature=0.2``) as ``temperature=0.2`` when it names a
    request option; the value is the argument after the name, which argparse took for another
    (it may have taken it as the prompt)."""
    if not argument.startswith("--"):
        return None
    name, separator, value = argument[2:].partition("=")
    key = name.replace("-", "_")
    if key not in REQUEST_OPTIONS:
        return None
    if not separator:
        following = given.index(argument) + 1
        value = given[following] if following < len(given) else "VALUE"
        if value.startswith("-") and not _is_number(value):
            value = "VALUE"
    return f"{key}={shlex.quote(value)}"


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


class _VersionAction(argparse.Action):
    """``--version``: the installed release, read only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str, **options: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, help="show the version and exit")

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> NoReturn:
        from importlib.metadata import PackageNotFoundError, version

        try:
            release = version(SCRIPT)
        except PackageNotFoundError:
            release = "(not installed)"
        # To stdout, as argparse's own version action writes.
        print(f"{SCRIPT} {release}")
        parser.exit()


def build_parser(prog: str = PROG) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Ask the GPT and picture actors of vemo_actor_openai from the command line.",
        epilog=(
            "The service is the one the openai client is configured for: OPENAI_API_KEY, and\n"
            "OPENAI_BASE_URL for an OpenAI-compatible service. Without a key an actor sends\n"
            "nothing and asks for help. Try the demo first; it needs neither.\n"
            "\n"
            f"  {prog} demo\n"
            f"  {prog} serve   (a local service with canned answers, for ask)\n"
            f'  {prog} ask "Name three colours"\n'
            f'  {prog} ask --actor dalle "A red fox 512x512" -o quality=hd\n'
            f"  {prog} COMMAND --help   (more about one command)"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action=_VersionAction)
    commands = parser.add_subparsers(
        dest="command",
        metavar="COMMAND",
        title="commands",
        required=True,
        parser_class=_CommandParser,
    )

    ask = commands.add_parser(
        "ask",
        help="send one prompt to an actor and print its reply",
        description=(
            "Send one prompt to an actor. The reply lines show on stderr as they stream in;\n"
            "the reply and its result record (finished_reason, cost) go to stdout.\n"
            "\n"
            "exit status: 0 answered, 1 the service or the actor failed, 2 bad arguments or\n"
            "settings, 3 no OPENAI_API_KEY (the actor's request for help is printed instead)"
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
            f"  {prog} ask --profile 'You are terse.' -o temperature=0.2 'Name a colour'\n"
            f"  {prog} ask --context earlier.json --json 'And the second one?'\n"
            f"  {prog} ask --model gpt-4o --price 0.0025 0.01 'Name a colour'\n"
            f"  {prog} ask --actor pollination 'A moroccan desert landscape'\n"
            f"  {prog} ask --actor dalle --model dall-e-3 -o quality=hd 'A red fox'"
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    # Mistakes found after parsing are reported with the usage of the command they were made in.
    ask.set_defaults(command_parser=ask)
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
        "one the actor can price, or any with --price); the image model for dalle (default: "
        "the service's)",
    )
    ask.add_argument(
        "--price",
        nargs=2,
        metavar=("IN", "OUT"),
        type=parse_price,
        help="the chat model's price per 1,000 tokens of request (IN) and of reply (OUT), for "
        "a model the actor's table lacks or in place of the table's (gpt and pollination)",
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
    demo.set_defaults(command_parser=demo)
    demo.add_argument(
        "prompt", metavar="PROMPT", nargs="?", default=DEMO_PROMPT, help="(default: %(default)r)"
    )
    demo.add_argument(
        "--serve",
        action="store_true",
        help="keep serving the pictures the links point at until interrupted (Ctrl-C)",
    )

    serve = commands.add_parser(
        "serve",
        help="run the built-in local service in the foreground, for ask (no key, no network)",
        description=(
            "Run the local stand-in for the model service until interrupted (Ctrl-C), and print\n"
            "the settings that point the openai client at it, and tiktoken at the vocabulary\n"
            "this package ships, as shell commands to copy. Its canned answers make all\n"
            "three actors succeed: a pollination request gets a link to a picture the service\n"
            "draws itself. In another shell, with those settings:\n"
            "\n"
            f"  {prog} ask --actor pollination 'A red fox'\n"
            "\n"
            "The settings are printed for POSIX shells (export NAME=VALUE); in the Windows\n"
            "command prompt write set NAME=VALUE, in PowerShell $env:NAME = 'VALUE'."
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    serve.set_defaults(command_parser=serve)
    serve.add_argument(
        "--host",
        default=SERVE_HOST,
        help="the address to listen on (default: %(default)s, reachable from this machine only)",
    )
    serve.add_argument(
        "--port",
        type=parse_port,
        default=SERVE_PORT,
        help="the port to listen on; 0 picks a free one (default: %(default)s)",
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
    # The chat model's prices per 1,000 tokens of request and reply, when the table lacks them.
    price: tuple[float, float] | None = None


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
    from vemo_actor_openai.actor import GptActor, GptMindset

    options = question.options
    if question.actor == "dalle":
        DalleActor = _graphist().DalleActor

        _refuse_reserved(options, _RESERVED_IMAGE)
        if question.price is not None:
            raise UsageError(
                "the dalle actor prices a picture by its size; --price is for the chat models "
                "of gpt and pollination"
            )
        keywords = dict(options)
        if question.model is not None:
            keywords["model"] = question.model
        return DalleActor().make_mindset(), keywords

    _refuse_reserved(options, _RESERVED_CHAT)
    actor_class: type[GptActor] = GptActor
    if question.actor == "pollination":
        actor_class = _graphist().PollinationActor
    settings = actor_class().get_mindset_param()
    if question.model is not None:
        settings["model"] = question.model
    settings.update(options)
    mindset = actor_class(default_mindset_param=settings).make_mindset()
    assert isinstance(mindset, GptMindset)
    if question.price is not None:
        price_in, price_out = question.price
        prices = {"in": price_in, "out": price_out}
        mindset.model_table = {**mindset.model_table, mindset.model: prices}
    if mindset.model not in mindset.model_table:
        raise UsageError(
            f"the {question.actor} actor cannot price model {mindset.model!r}; "
            f"choose one of: {', '.join(mindset.model_table)}, "
            "or give its price per 1,000 tokens with --price IN OUT"
        )
    return mindset, {}


def _graphist() -> ModuleType:
    """The picture actors' module, whose load reads its image service's address from the
    environment and refuses one it cannot use."""
    try:
        return importlib.import_module("vemo_actor_openai.graphist")
    except ValueError as error:
        refused = _as_setting_error(error)
        if refused is None:
            raise
        raise refused from None


def _refuse_reserved(options: Mapping[str, Any], reserved: Mapping[str, str]) -> None:
    for key in options:
        if key in reserved:
            raise UsageError(f"option {key!r} is set by the actor: {reserved[key]}")


# -- running an answer ----------------------------------------------------------------------


class _ReplyLines(logging.Handler):
    """Shows the lines the mindsets log as the reply streams in.

    They log to the root logger; the records of other loggers (the HTTP client's requests, the
    openai client's retries) are not part of the reply and stay out. On a terminal each line is
    marked, so that the lines as they came are told apart from the result printed after them.
    """

    def __init__(self, console: Console, redactor: Redactor) -> None:
        super().__init__(logging.INFO)
        self.console = console
        self.redactor = redactor
        self.addFilter(lambda record: record.name == "root")

    def emit(self, record: logging.LogRecord) -> None:
        try:
            line = self.redactor.text(record.getMessage())
            if self.console.terminal:
                line = "| " + line.replace("\n", "\n| ")
            self.console.print(line, style=_DIM)
        except Exception:
            self.handleError(record)


@contextlib.contextmanager
def _showing_reply_lines(console: Console | None, redactor: Redactor) -> Iterator[None]:
    if console is None:
        yield
        return
    root = logging.getLogger()
    handler = _ReplyLines(console, redactor)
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
def environment(values: Mapping[str, str]) -> Iterator[None]:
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


async def _answer(
    mindset: Mindset, question: Question, keywords: Mapping[str, Any]
) -> tuple[Any, Any]:
    reply, record = await mindset.answer(
        question.profile, question.prompt, question.context, **keywords
    )
    return reply, record


def _service_address() -> str:
    """The address the client sends to, as it may be shown."""
    return masked_address(os.environ.get("OPENAI_BASE_URL") or DEFAULT_SERVICE)


def check_service_address() -> None:
    """Refuses an ``OPENAI_BASE_URL`` that the client could only fail on, after its retries."""
    address = os.environ.get("OPENAI_BASE_URL")
    if not address:
        return
    problem = None
    try:
        parts = urlsplit(address)
        parts.port  # noqa: B018  (raises for a port that is no number or out of range)
    except ValueError as error:
        problem = f"is no address the client can use ({error})"
    else:
        if parts.scheme not in ("http", "https"):
            problem = f"must start with http:// or https://, as in {DEFAULT_SERVICE}"
        elif not parts.hostname:
            problem = f"has no host, as in {DEFAULT_SERVICE}"
    if problem is not None:
        raise SettingError(f"OPENAI_BASE_URL {problem}: {masked_address(address)!r}")


@dataclass
class Failure:
    """What went wrong, in one line, and what to do about it, if there is a clear step."""

    error: str
    hint: str | None = None


def _causes(error: BaseException) -> Iterator[BaseException]:
    seen: set[int] = set()
    current: BaseException | None = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        yield current
        current = current.__cause__ or current.__context__


def _proxy_in_use(address: str) -> tuple[str, str] | None:
    """The proxy the client sends requests for ``address`` through, and where it is set, when
    one is set and the address is not exempt from it."""
    import urllib.request

    parts = urlsplit(address)
    proxies = urllib.request.getproxies()
    proxy = proxies.get(parts.scheme) or proxies.get("all")
    host = parts.netloc.rpartition("@")[2]
    if not proxy or urllib.request.proxy_bypass(host):
        return None
    # As urllib reads them: the lower-case name first. The names are those the environment
    # holds: on Windows, where names have no case, that is the upper-case one however it was set.
    names = [f"{parts.scheme}_proxy", "all_proxy"]
    environ = dict(os.environ)
    found = [
        name
        for want in names
        for name in (want, want.upper())
        if environ.get(name) and masked_address(environ[name]) == masked_address(proxy)
    ]
    return masked_address(proxy), found[0] if found else "the system's proxy settings"


def _exempting(address: str) -> str:
    """The line to paste that lets requests for ``address`` go straight to it."""
    host = urlsplit(address).hostname or ""
    current = os.environ.get("no_proxy") or os.environ.get("NO_PROXY") or ""
    exempt = shlex.quote(",".join(filter(None, [current, host])))
    return f"export no_proxy={exempt} NO_PROXY={exempt}"


def describe_failure(error: Exception) -> Failure:
    import openai

    address = os.environ.get("OPENAI_BASE_URL") or DEFAULT_SERVICE
    shown = masked_address(address)
    if isinstance(error, openai.APIStatusError):
        # The service's own words, without the client's "Error code: ..." in front.
        body = error.body
        said = body.get("message") if isinstance(body, Mapping) else None
        failure = Failure(
            f"the model service refused the request ({error.status_code} "
            f"{type(error).__name__}): {said if isinstance(said, str) else error.message}"
        )
        path = urlsplit(address).path.rstrip("/")
        if error.status_code == 404 and not path.endswith("/v1"):
            failure.hint = (
                f"OpenAI-compatible services take requests under /v1: try "
                f"OPENAI_BASE_URL={masked_address(address.rstrip('/') + '/v1')}"
            )
        return failure
    if isinstance(error, openai.APIConnectionError):
        import ssl

        if urlsplit(address).scheme == "https" and any(
            isinstance(cause, ssl.SSLError) for cause in _causes(error)
        ):
            plain = masked_address("http" + address[len("https") :])
            return Failure(
                f"the model service at {shown} did not complete the TLS handshake that "
                "https:// starts",
                f"a service that speaks plain HTTP, as `serve` does, needs an http:// "
                f"address: OPENAI_BASE_URL={plain}",
            )
        proxy = _proxy_in_use(address)
        if proxy is not None and isinstance(error, openai.APITimeoutError):
            where, setting = proxy
            return Failure(
                f"the model service at {shown} did not answer in time through the proxy at "
                f"{where} ({setting})",
                f"if the service is to be reached without the proxy, exempt it: "
                f"{_exempting(address)}",
            )
        if proxy is not None:
            where, setting = proxy
            return Failure(
                f"the connection to the proxy at {where} ({setting}), which requests for the "
                f"model service at {shown} go through, failed ({error.__cause__ or error})",
                f"to reach the service without the proxy, exempt it: {_exempting(address)}",
            )
    if isinstance(error, openai.APITimeoutError):
        return Failure(f"the model service at {shown} did not answer in time")
    if isinstance(error, openai.APIConnectionError):
        cause = f" ({error.__cause__})" if error.__cause__ is not None else ""
        # Refused before the request, or dropped in the middle of the reply.
        return Failure(f"the connection to the model service at {shown} failed{cause}")
    if isinstance(error, openai.APIError):
        return Failure(f"the model service failed part way through the answer: {error.message}")
    return Failure(f"{type(error).__name__}: {error}")


def _as_setting_error(error: ValueError) -> SettingError | None:
    """The actors' refusal of a setting, as the mistake in the settings it is."""
    text = str(error)
    if text.startswith(_SETTINGS):
        return SettingError(text)
    return None


def run_question(
    question: Question,
    *,
    out: Console,
    err: Console,
    redactor: Redactor,
    as_json: bool = False,
    show_lines: bool = True,
    prog: str = PROG,
) -> int:
    """Answers ``question``, prints the reply and its record, and returns the exit status."""
    check_service_address()
    mindset, keywords = make_mindset(question)
    try:
        with _showing_reply_lines(err if show_lines else None, redactor):
            reply, record = asyncio.run(_answer(mindset, question, keywords))
    except Exception as error:
        # A key that cannot be sent is refused by the answer itself, with what is wrong with it.
        refused = _as_setting_error(error) if isinstance(error, ValueError) else None
        if refused is not None:
            raise refused from None
        failure = describe_failure(error)
        err.print(f"error: {redactor.error(failure.error)}")
        if failure.hint is not None:
            err.print(f"hint: {redactor.error(failure.hint)}")
        return EXIT_FAILED
    _print_outcome(reply, record, out=out, redactor=redactor, as_json=as_json)

    finished_reason = record.get("finished_reason") if isinstance(record, Mapping) else None
    if finished_reason == "need_help":
        state = "set but empty" if "OPENAI_API_KEY" in os.environ else "not set"
        err.print(
            f"hint: OPENAI_API_KEY is {state}, so the actor sent nothing and asked for help.\n"
            "      Set it to your service key (for an OpenAI-compatible service, set\n"
            f"      OPENAI_BASE_URL too), or run `{prog} demo` to see the actors work\n"
            "      without one."
        )
        return EXIT_NEED_HELP
    if finished_reason == "failed":
        err.print(f"error: the {question.actor} actor gave up: the model wrote no image link")
        return EXIT_FAILED
    return EXIT_OK


def _print_outcome(
    reply: Any, record: Any, *, out: Console, redactor: Redactor, as_json: bool
) -> None:
    if as_json:
        document: dict[str, Any] = {"reply": reply}
        if isinstance(record, Mapping) and "reply" not in record:
            document.update(record)
        else:
            document["record"] = record
        # JSON escapes every control character but DEL and the C1 range: to a file or a pipe the
        # document goes out exactly as made, for the program that reads it.
        text = redactor.text(json.dumps(document, ensure_ascii=False, default=str))
        print(terminal_safe_json(text) if out.terminal else text, file=out.stream)
        out.stream.flush()
        return
    shown = json.dumps(tidy(record), ensure_ascii=False, default=str)
    if out.terminal:
        out.print("Reply:", style=_BOLD)
    out.print(redactor.text(f"{reply}\nrecord: {shown}"))


def tidy(value: Any) -> Any:
    """For reading: sums of prices show as 0.0002065, not 0.00020649999999999998. A double
    carries 15 significant decimal digits exactly, so a cost written with up to 15 keeps every
    one of them; what the arithmetic left past those is noise."""
    if isinstance(value, float):
        return float(f"{value:.15g}")
    if isinstance(value, Mapping):
        return {key: tidy(item) for key, item in value.items()}
    return value


# -- entry point ----------------------------------------------------------------------------


def _read_prompt(text: str, stdin: TextIO) -> str:
    if text == "-":
        try:
            text = stdin.read().rstrip("\n")
        except UnicodeDecodeError:
            raise UsageError("the prompt on stdin is not UTF-8 text") from None
    if not text.strip():
        raise UsageError("the prompt is empty")
    return text


def _in_utf8(stream: TextIO, errors: str, restore: contextlib.ExitStack) -> TextIO:
    """The process's own ``stream`` set to UTF-8 until ``restore`` closes.

    With output redirected, Python picks the locale's encoding (a Windows code page, or what
    ``PYTHONIOENCODING`` says), which cannot write most replies; replies and prompts are UTF-8
    text whatever the console.
    """
    if isinstance(stream, io.TextIOWrapper):
        restore.callback(stream.reconfigure, encoding=stream.encoding, errors=stream.errors)
        stream.reconfigure(encoding="utf-8", errors=errors)
    return stream


def main(
    argv: Sequence[str] | None = None,
    *,
    prog: str = PROG,
    stdin: TextIO | None = None,
    stdout: TextIO | None = None,
    stderr: TextIO | None = None,
) -> int:
    """Runs the command line; returns the exit status.

    ``prog`` is how the program is named in its usage and hints. Streams not given are the
    process's own, which read and write UTF-8 for the run.
    """
    with contextlib.ExitStack() as restore:
        return _run(
            argv,
            prog=prog,
            stdin=_in_utf8(sys.stdin, "strict", restore) if stdin is None else stdin,
            out=_in_utf8(sys.stdout, "backslashreplace", restore) if stdout is None else stdout,
            err=_in_utf8(sys.stderr, "backslashreplace", restore) if stderr is None else stderr,
        )


def script() -> int:
    """The installed script, named as it was invoked (the installer's wrapper has dropped any
    ``.exe`` from the name already)."""
    return main(prog=Path(sys.argv[0]).name if sys.argv and sys.argv[0] else SCRIPT)


def _run(argv: Sequence[str] | None, *, prog: str, stdin: TextIO, out: TextIO, err: TextIO) -> int:
    parser = build_parser(prog)
    try:
        # argparse writes help and mistakes to the process's streams, then exits.
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            args = parser.parse_args(argv)
    except SystemExit as stop:
        return int(stop.code or EXIT_OK)
    redactor = Redactor.from_environment()
    shown, told = Console(out), Console(err)
    try:
        if args.command in ("demo", "serve"):
            from vemo_actor_openai import demo

            if args.command == "serve":
                return demo.serve(host=args.host, port=args.port, out=shown, err=told, prog=prog)
            return demo.run_demo(
                args.prompt, out=shown, err=told, redactor=redactor, serve=args.serve, prog=prog
            )
        question = Question(
            actor=args.actor,
            profile=args.profile,
            prompt=_read_prompt(args.prompt, stdin),
            context=load_context(args.context) if args.context is not None else None,
            model=args.model,
            options=dict(args.options),
            price=None if args.price is None else (args.price[0], args.price[1]),
        )
        if question.context is not None and question.actor != "gpt":
            told.print(f"note: the {question.actor} actor does not read --context; it is ignored")
        with environment(tokenizer_settings()):
            return run_question(
                question,
                out=shown,
                err=told,
                redactor=redactor,
                as_json=args.json,
                show_lines=not args.quiet,
                prog=prog,
            )
    except UsageError as problem:
        if not isinstance(problem, SettingError):
            args.command_parser.print_usage(err)
        told.print(f"{args.command_parser.prog}: error: {redactor.error(str(problem))}")
        return EXIT_USAGE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
