"""What the local model service answers with, and what it records of a request."""

from __future__ import annotations

import json
import math
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from http import HTTPStatus
from types import MappingProxyType
from typing import Any, TypeAlias

__all__ = [
    "CLIENT_ATTEMPTS",
    "DEFAULT_TEXT",
    "ChatAnswer",
    "ChatResponder",
    "Fault",
    "ImageAnswer",
    "ImageReply",
    "ImageResponder",
    "RecordedRequest",
    "Reply",
]

DEFAULT_TEXT = "Hello from the local model service."
"""What the service answers to a chat request nobody scripted a reply for."""

CLIENT_ATTEMPTS = 3
"""How often the ``openai`` client sends a request that fails with 408, 409, 429 or 5xx: once,
then twice again (its default ``max_retries``)."""


@dataclass(frozen=True)
class Reply:
    """One scripted chat answer.

    The answer's content is ``text``, or the concatenation of ``chunks`` when those are given.
    Streamed, it is sent the way the real service sends it: a first chunk with the assistant
    role and empty content, one chunk per content piece, then a chunk with an empty delta and
    ``finish_reason``; with ``stream_options={"include_usage": True}`` a usage chunk follows.

    A reply can also go wrong part way, the ways a real service or the network fail mid-answer:
    ``break_after``, ``error`` and ``invalid_json`` (at most one of them). The content chunks
    before the failure still arrive, so a test sees what an agent makes of a partial answer.
    With the ``openai`` client (sync and async alike; streamed, the error comes out of the
    iteration, non-streamed out of ``create``)::

        Reply(chunks=["Hel", "lo", "!"], break_after=2)  # openai.APIConnectionError
        Reply(chunks=["Hel", "lo"], error="Overloaded")  # openai.APIError, body = error object
        Reply(chunks=["Hel", "lo"], invalid_json="{")    # json.JSONDecodeError
        Reply(text="Hello", delay=30)                    # openai.APITimeoutError, if the
                                                         # client's timeout is shorter

    Attributes:
        text: The answer's content.
        chunks: Explicit content pieces, sent one per chunk. If given together with ``text``,
            they must add up to it.
        chunk_size: How many characters go into each piece when ``chunks`` is not given;
            ``None`` cuts the text into words instead (each keeping the whitespace before it).
        finish_reason: Sent with the last chunk (or in the completion); ``None`` leaves it out,
            as a cut-off stream would.
        raw_chunks: Full control over the stream, for sequences the normal shape cannot make.
            Each mapping is one event: one that has a ``"choices"`` or ``"error"`` key is sent as
            the whole event body (``id``, ``object``, ``created`` and ``model`` are filled in
            when a ``"choices"`` body leaves them out); any other mapping is sent verbatim as the
            single entry of the event's ``choices`` list. Nothing else is added except the final
            ``data: [DONE]``: no role chunk, no finish chunk, no usage chunk. A non-streamed
            request gets a completion whose content is the concatenated delta contents.
        usage: Token counts to report instead of the service's own rough estimate
            (``prompt_tokens``, ``completion_tokens``, ``total_tokens``; missing ones are
            estimated).
        delay: Seconds the service waits before each stream event after the first. The role
            chunk (or the first of ``raw_chunks``) goes out at once, so ``create`` returns and
            the wait happens while the client iterates, as with a slow model. A non-streamed
            request waits this long once, before its answer. Closing the service ends the wait.
        break_after: The connection closes after this many content chunks (events, with
            ``raw_chunks``; 0 closes it right after the role chunk), without a finish chunk,
            without ``[DONE]`` and without ending the HTTP body. A non-streamed request gets
            the response head and half its body, then the connection closes. Mind that the
            ``openai`` client retries a non-streamed request that failed this way.
        error: An error event sent after the content chunks, in place of the finish and usage
            chunks: ``{"error": ...}`` holding this text as ``message`` with type
            ``"server_error"``, or this mapping as the whole error object. The stream had
            already answered 200, so the client raises the plain :class:`openai.APIError`, not a
            status error. A non-streamed request gets the error object with status 500 and
            ``x-should-retry: false`` (:class:`openai.InternalServerError`, not retried).
        invalid_json: Text that is not JSON. Streamed, it is the data of one event sent after
            the content chunks, in place of the finish and usage chunks, and ``[DONE]``
            follows; non-streamed, it is the whole response body, sent as ``application/json``.
    """

    text: str = ""
    chunks: Sequence[str] | None = None
    chunk_size: int | None = 4
    finish_reason: str | None = "stop"
    raw_chunks: Sequence[Mapping[str, Any]] | None = None
    usage: Mapping[str, int] | None = None
    delay: float = 0.0
    break_after: int | None = None
    error: str | Mapping[str, Any] | None = None
    invalid_json: str | None = None

    def __post_init__(self) -> None:
        if self.chunks is not None:
            chunks = tuple(self.chunks)
            if not all(isinstance(piece, str) for piece in chunks):
                raise TypeError("Reply.chunks must all be text")
            if self.text and self.text != "".join(chunks):
                raise ValueError("Reply.text and Reply.chunks disagree; give one of them")
            object.__setattr__(self, "chunks", chunks)
        if self.chunk_size is not None and self.chunk_size < 1:
            raise ValueError("Reply.chunk_size must be at least 1, or None to cut by words")
        if self.raw_chunks is not None:
            object.__setattr__(self, "raw_chunks", tuple(dict(raw) for raw in self.raw_chunks))
        if not (self.delay >= 0 and math.isfinite(self.delay)):
            raise ValueError("Reply.delay must be a finite number of seconds, at least 0")
        failures = [
            name
            for name in ("break_after", "error", "invalid_json")
            if getattr(self, name) is not None
        ]
        if len(failures) > 1:
            raise ValueError(f"a Reply can go wrong one way only, not {' and '.join(failures)}")
        if self.break_after is not None and self.break_after < 0:
            raise ValueError("Reply.break_after cannot be negative")
        if isinstance(self.error, Mapping):
            object.__setattr__(self, "error", MappingProxyType(dict(self.error)))
        if self.invalid_json is not None and _is_json(self.invalid_json):
            raise ValueError(f"Reply.invalid_json is valid JSON: {self.invalid_json!r}")

    def error_object(self) -> dict[str, Any] | None:
        """The error object an ``error`` reply sends, or None when it has no ``error``."""
        if self.error is None:
            return None
        if isinstance(self.error, Mapping):
            return dict(self.error)
        return {"message": self.error, "type": "server_error", "param": None, "code": None}

    @property
    def content(self) -> str:
        """The whole answer text, as a non-streamed completion carries it."""
        if self.raw_chunks is not None:
            return "".join(_raw_delta_contents(self.raw_chunks))
        if self.chunks is not None:
            return "".join(self.chunks)
        return self.text

    def pieces(self) -> list[str]:
        """The content pieces, in the order the stream sends them."""
        if self.raw_chunks is not None:
            return _raw_delta_contents(self.raw_chunks)
        if self.chunks is not None:
            return list(self.chunks)
        if not self.text:
            return []
        if self.chunk_size is None:
            return re.findall(r"\s*\S+|\s+$", self.text)
        size = self.chunk_size
        return [self.text[start : start + size] for start in range(0, len(self.text), size)]


@dataclass(frozen=True)
class Fault:
    """A scripted failure: the request is answered with an HTTP error and an OpenAI error body.

    The body is ``{"error": {"message", "type", "param", "code"}}``; ``type`` and ``code``
    default to what the real service uses for that status. The ``openai`` client turns it into
    the matching :class:`openai.APIStatusError` subclass. Mind that the client retries 408, 409,
    429 and 5xx answers on its own (twice by default), taking one scripted item per attempt:
    ``times`` is how many requests in a row the fault answers (``times=3`` fails a default
    client's three attempts, :data:`CLIENT_ATTEMPTS`); ``should_retry`` sets the
    ``x-should-retry`` header that tells the client whether to retry, and a ``retry-after-ms``
    entry in ``headers`` shortens its wait.
    """

    status: int = 500
    message: str = "The local model service was told to fail this request."
    type: str | None = None
    code: str | None = None
    param: str | None = None
    headers: Mapping[str, str] = field(default_factory=dict)
    should_retry: bool | None = None
    times: int = 1

    def __post_init__(self) -> None:
        if not 400 <= self.status <= 599:
            raise ValueError(f"Fault.status must be an HTTP error status, not {self.status}")
        if self.times < 1:
            raise ValueError("Fault.times must be at least 1")
        object.__setattr__(self, "headers", MappingProxyType(dict(self.headers)))

    def error_body(self) -> dict[str, Any]:
        """The JSON body sent with the error status."""
        kind, code = _error_kind(self.status)
        return {
            "error": {
                "message": self.message,
                "type": self.type if self.type is not None else kind,
                "param": self.param,
                "code": self.code if self.code is not None else code,
            }
        }

    def response_headers(self) -> dict[str, str]:
        headers = dict(self.headers)
        if self.should_retry is not None:
            headers["x-should-retry"] = "true" if self.should_retry else "false"
        return headers


@dataclass(frozen=True)
class ImageReply:
    """One scripted answer to an image generation request.

    With neither ``url`` nor ``b64_json`` the service makes the pictures itself: plain PNG files
    of the requested size, given as URLs on the service (``{service.origin}/files/...``, which
    it serves) or inline as base64 when the request asks for ``response_format="b64_json"``.

    Attributes:
        url: The URL to give for every picture.
        b64_json: The base64 text to give for every picture.
        count: How many pictures; by default the request's ``n`` (or 1).
        revised_prompt: Sent along with each picture when given.
        status: An HTTP error status (400-599) makes the request fail with ``message``, as a
            :class:`Fault` with that status would; 200 answers normally.
        message: The error message for a failing ``status``.
    """

    url: str | None = None
    b64_json: str | None = None
    count: int | None = None
    revised_prompt: str | None = None
    status: int = 200
    message: str = "The local model service was told to fail this image request."

    def __post_init__(self) -> None:
        if self.count is not None and self.count < 0:
            raise ValueError("ImageReply.count cannot be negative")
        if self.status != 200 and not 400 <= self.status <= 599:
            raise ValueError("ImageReply.status must be 200 or an HTTP error status")

    def as_fault(self) -> Fault | None:
        """The failure this reply stands for, or None when it answers normally."""
        if self.status == 200:
            return None
        return Fault(status=self.status, message=self.message)


@dataclass(frozen=True)
class RecordedRequest:
    """A request as the service received it.

    The ``Authorization`` header is never kept: ``authorized`` says whether it carried the
    service's key.

    Attributes:
        method: ``"POST"``, ``"GET"``, ...
        path: The URL path, e.g. ``"/v1/chat/completions"``.
        query: The raw query string ("" when there is none).
        headers: The other headers, names in lower case.
        body: The parsed JSON body; None when the request had none or it was not JSON, and when
            it came without the service's key (such a body is never read).
        authorized: Whether the request carried ``Authorization: Bearer <api_key>``.
        body_size: How many bytes the body had as sent (0 when it was not read).
        body_dropped: True when the record let go of the body to stay within its bound in
            bytes (``body`` is then None): older bodies go first.
    """

    method: str
    path: str
    query: str
    headers: Mapping[str, str]
    body: Any
    authorized: bool
    body_size: int = 0
    body_dropped: bool = False

    def summary(self) -> str:
        """The request in one line, as a failing test names it."""
        text = f"{self.method} {self.path}"
        body = self.body
        if isinstance(body, Mapping):
            model = body.get("model")
            messages = body.get("messages")
            if isinstance(model, str):
                text += f" model={model[:40]!r}"
            if isinstance(messages, list) and messages and isinstance(messages[-1], Mapping):
                content = messages[-1].get("content")
                if isinstance(content, str):
                    text += f" last message {_shortened(content)!r}"
            elif isinstance(body.get("prompt"), str):
                text += f" prompt {_shortened(body['prompt'])!r}"
        return text


ChatAnswer: TypeAlias = Reply | Fault
ImageAnswer: TypeAlias = ImageReply | Fault
ChatResponder: TypeAlias = Callable[[RecordedRequest], ChatAnswer]
"""A function that decides the answer to a chat request nobody scripted."""
ImageResponder: TypeAlias = Callable[[RecordedRequest], ImageAnswer]
"""A function that decides the answer to an image request nobody scripted."""


def _shortened(text: str, limit: int = 60) -> str:
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _is_json(text: str) -> bool:
    try:
        json.loads(text)
    except ValueError:
        return False
    return True


def _raw_delta_contents(raw_chunks: Sequence[Mapping[str, Any]]) -> list[str]:
    pieces: list[str] = []
    for raw in raw_chunks:
        choices = raw.get("choices") if "choices" in raw else [raw]
        for choice in choices if isinstance(choices, list) else []:
            delta = choice.get("delta") if isinstance(choice, Mapping) else None
            content = delta.get("content") if isinstance(delta, Mapping) else None
            if isinstance(content, str) and content:
                pieces.append(content)
    return pieces


def _error_kind(status: int) -> tuple[str, str | None]:
    """The error ``type`` and ``code`` the real service uses for a status."""
    if status == HTTPStatus.UNAUTHORIZED:
        return "invalid_request_error", "invalid_api_key"
    if status == HTTPStatus.TOO_MANY_REQUESTS:
        return "requests", "rate_limit_exceeded"
    if status >= 500:
        return "server_error", None
    return "invalid_request_error", None
