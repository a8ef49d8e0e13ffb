"""The OpenAI wire format, as far as the local model service speaks it: the routes, the
chunks of a streamed answer, token counts, and the errors the real service would send."""

from __future__ import annotations

import json
import re
from collections.abc import Mapping
from json.encoder import encode_basestring_ascii
from typing import Any

from .answers import Fault, Reply
from .pictures import DEFAULT_SIZE, MAX_SIDE

__all__ = [
    "CHAT_PATH",
    "FILES_PREFIX",
    "IMAGES_PATH",
    "MODELS",
    "MODELS_PATH",
    "PROMPT_PREFIX",
    "BadRequest",
    "authentication_fault",
    "model",
    "parse_size",
    "stream_events",
    "usage",
]

CHAT_PATH = "/v1/chat/completions"
IMAGES_PATH = "/v1/images/generations"
FILES_PREFIX = "/files/"
PROMPT_PREFIX = "/prompt/"
MODELS_PATH = "/v1/models"
# What GET /v1/models lists: the chat models the actors price, and the picture models. Chat
# requests take any model name.
MODELS = (
    "gpt-3.5-turbo",
    "gpt-3.5-turbo-16k",
    "gpt-4",
    "gpt-4-32k",
    "gpt-4o",
    "gpt-4o-mini",
    "dall-e-2",
    "dall-e-3",
)
# When the listed models say they were made: a fixed time, as a test wants it.
_MODELS_CREATED = 1686935002
_TOKEN = re.compile(r"\w+|[^\w\s]")


class BadRequest(Exception):
    """A request the real service would refuse with 400; carries the offending parameter."""

    def __init__(self, message: str, param: str | None = None) -> None:
        super().__init__(message)
        self.param = param


# Stands for a content piece in the text of a content chunk: it escapes to a JSON string that
# only the piece's own place in the chunk can hold last (the fields after it are numbers and
# nulls).
_PIECE = "\x00"


def stream_events(
    answer: Reply,
    envelope: Mapping[str, Any],
    usage: dict[str, int],
    include_usage: bool,
) -> tuple[list[str], list[str], list[str]]:
    """The JSON texts of a streamed answer's events, without the final ``[DONE]``: the opening
    role chunk, the content chunks (all events of ``raw_chunks``), and the finish and usage
    chunks.
    """
    if answer.raw_chunks is not None:
        events: list[dict[str, Any]] = []
        for raw in answer.raw_chunks:
            if "error" in raw:
                events.append(dict(raw))
            elif "choices" in raw:
                events.append({**envelope, **raw})
            else:
                events.append({**envelope, "choices": [dict(raw)]})
        return [], [json.dumps(event) for event in events], []

    # The real service puts "usage": null on every chunk once usage was asked for, and the
    # numbers only on the last one.
    extra: dict[str, Any] = {"usage": None} if include_usage else {}

    def chunk(delta: dict[str, Any], finish_reason: str | None) -> str:
        choice = {"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish_reason}
        return json.dumps({**envelope, "choices": [choice], **extra})

    opening = [chunk({"role": "assistant", "content": ""}, None)]
    # The content chunks differ in their piece only: one text cut around it serves them all,
    # where serialising each chunk whole was most of the service's own work per answer.
    before, _, after = chunk({"content": _PIECE}, None).rpartition(json.dumps(_PIECE))
    content = [before + encode_basestring_ascii(piece) + after for piece in answer.pieces()]
    closing: list[str] = []
    if answer.finish_reason is not None:
        closing.append(chunk({}, answer.finish_reason))
    if include_usage:
        closing.append(json.dumps({**envelope, "choices": [], "usage": usage}))
    return opening, content, closing


def _count_tokens(text: str) -> int:
    # A rough stand-in for a tokenizer: words and punctuation marks. Good enough for tests that
    # only need stable, plausible numbers.
    return len(_TOKEN.findall(text))


def _message_text(message: Any) -> str:
    if not isinstance(message, Mapping):
        return ""
    content = message.get("content")
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return " ".join(
            part["text"]
            for part in content
            if isinstance(part, Mapping) and isinstance(part.get("text"), str)
        )
    return ""


def usage(answer: Reply, messages: list[Any]) -> dict[str, int]:
    prompt = sum(_count_tokens(_message_text(message)) for message in messages)
    completion = len(answer.pieces())
    given = dict(answer.usage or {})
    prompt = given.get("prompt_tokens", prompt)
    completion = given.get("completion_tokens", completion)
    return {
        "prompt_tokens": prompt,
        "completion_tokens": completion,
        "total_tokens": given.get("total_tokens", prompt + completion),
    }


def model(name: str) -> dict[str, Any]:
    """A model object, as the real service describes one."""
    return {"id": name, "object": "model", "created": _MODELS_CREATED, "owned_by": "system"}


def authentication_fault(header: str | None) -> Fault:
    # Never echo what was sent: it may be a real key that ended up pointed at this service.
    if not header:
        return Fault(
            status=401,
            message=(
                "You didn't provide an API key. You need to provide your API key in an "
                "Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY)."
            ),
        )
    return Fault(status=401, message="Incorrect API key provided.")


def parse_size(size: Any) -> tuple[int, int]:
    if size is None or size == "auto":
        return DEFAULT_SIZE
    match = re.fullmatch(r"(\d+)x(\d+)", size) if isinstance(size, str) else None
    if match is None:
        raise BadRequest(f"Invalid size {size!r}: use WIDTHxHEIGHT, e.g. 1024x1024", "size")
    width, height = int(match.group(1)), int(match.group(2))
    if not (1 <= width <= MAX_SIDE and 1 <= height <= MAX_SIDE):
        raise BadRequest(f"Invalid size {size!r}: each side must be 1 to 4096", "size")
    return width, height
