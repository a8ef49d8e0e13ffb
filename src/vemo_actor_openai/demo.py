"""The command line's ``demo`` and ``serve``: the actors against a local model service with
canned answers, so that a newcomer sees them work with no key and no network."""

from __future__ import annotations

import contextlib
import functools
import ipaddress
import shlex
import time
from collections.abc import Mapping
from urllib.parse import quote

from vemo_actor_openai.cli import (
    ACTORS,
    DEFAULT_PROFILE,
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    PROG,
    Console,
    Question,
    Redactor,
    environment,
    run_question,
)
from vemo_actor_openai.offline import TOKENIZER_DATA, tokenizer_settings
from vemo_actor_openai.testing import ModelService, RecordedRequest, Reply

__all__ = ["canned_reply", "run_demo", "serve", "wait_for_ctrl_c"]

# What only the pollination actor's prompt-generator dialogue says: its heading and the shape
# of the link it asks the model for.
_PICTURE_PROMPT_MARKS = ("# URL syntax", "![Image](")
# Slow enough for a person to watch the lines build up, quick enough not to bore them.
_PACE = 0.02
# How long a wait lasts before Python looks for Ctrl-C again: on Windows, before Python 3.14,
# Ctrl-C does not interrupt a thread blocked in a wait without a timeout.
_CTRL_C_POLL = 0.2


def canned_reply(origin: str, request: RecordedRequest, *, prog: str = PROG) -> Reply:
    """The local service's chat answer: what a model might say, made up from the request.

    The pollination actor's prompt-generator dialogue gets a five-word summary and a link to a
    picture on the service itself (``origin``), so that actor succeeds too; anything else gets a
    few lines about the prompt, which name the command line as ``prog``.
    """
    body = request.body if isinstance(request.body, Mapping) else {}
    messages = [m for m in body.get("messages") or [] if isinstance(m, Mapping)]
    texts = [m["content"] for m in messages if isinstance(m.get("content"), str)]
    prompts = [m["content"] for m in messages if m.get("role") == "user"]
    prompt = " ".join(str(prompts[-1]).split()) if prompts else ""
    if any(all(mark in text for mark in _PICTURE_PROMPT_MARKS) for text in texts):
        description = prompt or "an empty canvas"
        summary = " ".join(description.rstrip(".!?").split()[:5])
        link = f"{origin}/prompt/{quote(description, safe='')}?width=512&height=512"
        text = f"{summary}\n![Image]({link})"
    else:
        asked = prompt if len(prompt) <= 80 else prompt[:77] + "..."
        text = "\n".join(
            [
                f"You asked: {asked}",
                "This reply comes from a local model service with canned answers, not a model.",
                "It streamed in word by word through the openai client, as a real reply does;",
                "the actor logged each line as it completed and priced it with tiktoken.",
                f"For a real answer, set OPENAI_API_KEY to a service key and use `{prog} ask`.",
            ]
        )
    return Reply(text=text, chunk_size=None, delay=_PACE)


def wait_for_ctrl_c() -> None:
    """Sleeps until the user presses Ctrl-C, which ends the wait with KeyboardInterrupt."""
    while True:
        time.sleep(_CTRL_C_POLL)


def run_demo(
    prompt: str, *, out: Console, err: Console, redactor: Redactor, serve: bool, prog: str = PROG
) -> int:
    status = EXIT_OK
    serving = False
    try:
        with ModelService() as service:
            service.default_reply = functools.partial(canned_reply, service.origin, prog=prog)
            settings = {
                **service.environ(),
                # Read once, when graphist loads: it must be in place before the import below.
                "VEMO_IMAGE_SERVICE_URL": service.origin,
                **tokenizer_settings(),
            }
            with environment(settings):
                from vemo_actor_openai import graphist  # noqa: F401  (loads with the demo's URL)

                out.print(
                    f"Demo: the three actors against a local model service at {service.origin}\n"
                    "(no key, no network; the answers are canned, everything else is real)."
                )
                for actor in ACTORS:
                    model = None if actor == "dalle" else "gpt-3.5-turbo"
                    about = "image generation" if model is None else f"chat model {model}"
                    out.print(f"\n== {actor} actor ({about}) ==")
                    question = Question(actor, DEFAULT_PROFILE, prompt, None, model, {})
                    code = run_question(question, out=out, err=err, redactor=redactor, prog=prog)
                    status = status or code
                if serve and status == EXIT_OK:
                    serving = True
                    out.print(
                        f"\nServing the pictures at {service.origin} until interrupted (Ctrl-C)."
                    )
                    wait_for_ctrl_c()
    except KeyboardInterrupt:
        # Said once the service has closed, as `serve` says it. Ctrl-C is how serving ends;
        # before that it cuts the demo short.
        out.print("Stopped.")
        return status if serving else EXIT_INTERRUPTED
    return status


def serve(*, host: str, port: int, out: Console, err: Console, prog: str = PROG) -> int:
    """Runs the local service with canned answers in the foreground until Ctrl-C."""
    service = ModelService(host=host, port=port)
    try:
        service.start()
    except OSError as problem:
        err.print(
            f"error: cannot listen on {host} port {port}: {problem.strerror or problem}\n"
            "       choose another with --port (--port 0 picks a free one)"
        )
        return EXIT_FAILED
    with contextlib.closing(service):
        service.default_reply = functools.partial(canned_reply, service.origin, prog=prog)
        # Printed whether or not this shell has a proxy set: the shell they are pasted into may.
        settings = {**service.environ(), "TIKTOKEN_CACHE_DIR": str(TOKENIZER_DATA)}
        lines = [f"export {name}={shlex.quote(value)}" for name, value in settings.items()]
        if not _is_loopback(host):
            err.print(
                f"note: {host} may be reachable from other machines, and the service's key is\n"
                "      no secret: anyone who reaches it can use it."
            )
        # Ctrl-C is how this command ends, from the moment it says so.
        with contextlib.suppress(KeyboardInterrupt):
            out.print(
                f"A local model service with canned answers is running at {service.origin}.\n"
                "In another shell, point the openai client at it, past any proxy set there, and\n"
                f"tiktoken at the vocabulary this package ships, then use `{prog} ask`:\n"
                "\n" + "\n".join(lines) + "\n\n"
                "The key only opens this service. Serving until interrupted (Ctrl-C)."
            )
            wait_for_ctrl_c()
    out.print("Stopped.")
    return EXIT_OK


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False
