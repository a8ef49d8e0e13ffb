"""What the local model service serves: the route table and one coroutine per endpoint, each
answering in the OpenAI wire format (:mod:`.wire`)."""

from __future__ import annotations

import asyncio
import base64
import json
import time
import uuid
import zlib
from typing import Any
from urllib.parse import parse_qs, unquote

from . import pictures, wire
from .answers import Fault, ImageReply, RecordedRequest, Reply
from .server import Exchange, Route
from .wire import BadRequest

__all__ = ["route"]


async def chat(exchange: Exchange, request: RecordedRequest) -> None:
    body = _json_object(exchange)
    model = body.get("model")
    if not isinstance(model, str) or not model:
        raise BadRequest("you must provide a model parameter", "model")
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        raise BadRequest("'messages' must be a non-empty array", "messages")
    answer = exchange.desk.next_chat_answer(request)
    if callable(answer):
        answer = await exchange.decide(answer, request)
    if isinstance(answer, Fault):
        exchange.send_error(answer)
        return
    completion_id = f"chatcmpl-{uuid.uuid4().hex[:24]}"
    created = int(time.time())
    usage = wire.usage(answer, messages)
    if not body.get("stream"):
        await _complete(exchange, answer, completion_id, created, model, usage)
        return
    options = body.get("stream_options")
    include_usage = isinstance(options, dict) and bool(options.get("include_usage"))
    envelope = {
        "id": completion_id,
        "object": "chat.completion.chunk",
        "created": created,
        "model": model,
    }
    # Serialised before the status line goes out: once streaming has begun, a failure can
    # no longer be answered with a proper error.
    opening, content, closing = wire.stream_events(answer, envelope, usage, include_usage)
    cut = answer.break_after is not None
    if cut:
        content, closing = content[: answer.break_after], []
    elif answer.error is not None:
        closing = [json.dumps({"error": answer.error_object()})]
    elif answer.invalid_json is not None:
        # Text with line breaks takes one data line per line, which the client joins back
        # together.
        text = answer.invalid_json.replace("\r\n", "\n").replace("\r", "\n")
        closing = [text.replace("\n", "\ndata: ")]
    events = [*opening, *content, *closing]
    if not cut:
        events.append("[DONE]")
    await _stream(exchange, events, answer.delay, complete=not cut)


async def _complete(
    exchange: Exchange,
    answer: Reply,
    completion_id: str,
    created: int,
    model: str,
    usage: dict[str, int],
) -> None:
    if answer.delay > 0:
        await asyncio.sleep(answer.delay)
    error = answer.error_object()
    if error is not None:
        exchange.send_json(500, {"error": error}, {"x-should-retry": "false"})
        return
    if answer.invalid_json is not None:
        exchange.send_bytes(200, answer.invalid_json.encode(), "application/json")
        return
    document = {
        "id": completion_id,
        "object": "chat.completion",
        "created": created,
        "model": model,
        "choices": [
            {
                "index": 0,
                "message": {"role": "assistant", "content": answer.content, "refusal": None},
                "logprobs": None,
                "finish_reason": answer.finish_reason,
            }
        ],
        "usage": usage,
    }
    if answer.break_after is None:
        exchange.send_json(200, document)
        return
    payload = json.dumps(document).encode("utf-8")
    exchange.cut()
    exchange.send_head(200, "application/json", len(payload))
    exchange.send_data(payload[: len(payload) // 2])


async def _stream(exchange: Exchange, events: list[str], delay: float, *, complete: bool) -> None:
    exchange.send_head(200, "text/event-stream; charset=utf-8", None, {"Cache-Control": "no-cache"})
    if delay > 0:
        # Each event goes out on its own, before the pause that follows it.
        exchange.send_data(_events(events[:1]))
        for event in events[1:]:
            await exchange.flush()
            await asyncio.sleep(delay)
            exchange.send_data(_events([event]))
    else:
        # The whole answer is one piece of the body, written at once.
        exchange.send_data(_events(events))
    if complete:
        exchange.end()
    else:
        # Ending without the last HTTP chunk is what tells the client the body was cut.
        exchange.cut()


def _events(events: list[str]) -> bytes:
    # One HTTP chunk however many events: where chunks end means nothing to the client, which
    # reads the events out of the body as it comes.
    return "".join([f"data: {event}\n\n" for event in events]).encode()


async def images(exchange: Exchange, request: RecordedRequest) -> None:
    body = _json_object(exchange)
    prompt = body.get("prompt")
    if not isinstance(prompt, str) or not prompt:
        raise BadRequest("you must provide a prompt", "prompt")
    size = wire.parse_size(body.get("size"))
    requested = body.get("n", 1)
    if not isinstance(requested, int) or isinstance(requested, bool) or requested < 1:
        raise BadRequest("'n' must be a positive integer", "n")
    answer = exchange.desk.next_image_answer(request)
    if callable(answer):
        answer = await exchange.decide(answer, request)
    fault = answer if isinstance(answer, Fault) else answer.as_fault()
    if fault is not None:
        exchange.send_error(fault)
        return
    assert isinstance(answer, ImageReply)
    count = answer.count if answer.count is not None else requested
    inline = body.get("response_format") == "b64_json"
    data: list[dict[str, Any]] = []
    for _ in range(count):
        image: dict[str, Any] = {}
        if answer.url is not None or answer.b64_json is not None:
            if answer.url is not None:
                image["url"] = answer.url
            if answer.b64_json is not None:
                image["b64_json"] = answer.b64_json
        else:
            number = exchange.desk.next_image_number()
            if inline:
                png = await exchange.decide(pictures.solid_png, *size, number)
                image["b64_json"] = base64.b64encode(png).decode("ascii")
            else:
                name = pictures.file_name(number, *size)
                image["url"] = f"{exchange.server.origin}{wire.FILES_PREFIX}{name}"
        if answer.revised_prompt is not None:
            image["revised_prompt"] = answer.revised_prompt
        data.append(image)
    exchange.send_json(200, {"created": int(time.time()), "data": data})


async def image_file(exchange: Exchange, request: RecordedRequest) -> None:
    # Picture URLs work without a key, like the pre-signed links the real service hands out.
    name = request.path[len(wire.FILES_PREFIX) :]
    picture = pictures.parse_file_name(name)
    if picture is None:
        exchange.send_error(Fault(status=404, message=f"No such file: {name[:100]}"))
        return
    number, width, height = picture
    png = await exchange.decide(pictures.solid_png, width, height, number)
    exchange.send_bytes(200, png, "image/png")


async def prompt_picture(exchange: Exchange, request: RecordedRequest) -> None:
    """The picture-rendering service the pollination actor links to: a PNG of the asked size."""
    description = unquote(request.path[len(wire.PROMPT_PREFIX) :])
    fields = parse_qs(request.query)
    sides: list[int] = []
    for name, default in zip(("width", "height"), pictures.DEFAULT_SIZE, strict=True):
        value = fields.get(name, [str(default)])[-1]
        # Read as a number only when it is a few digits: a long one is refused, not converted.
        if not (value.isascii() and value.isdigit() and len(value) <= 5) or not (
            1 <= int(value) <= pictures.MAX_SIDE
        ):
            exchange.send_error(
                Fault(status=400, message=f"Invalid {name} {value[:20]!r}: use 1 to 4096")
            )
            return
        sides.append(int(value))
    # The same description always gives the same colour, different ones (mostly) differ.
    colour = zlib.crc32(description.encode("utf-8", "surrogateescape"))
    png = await exchange.decide(pictures.solid_png, sides[0], sides[1], colour)
    exchange.send_bytes(200, png, "image/png")


async def models(exchange: Exchange, request: RecordedRequest) -> None:
    exchange.send_json(200, {"object": "list", "data": [wire.model(name) for name in wire.MODELS]})


async def model(exchange: Exchange, request: RecordedRequest) -> None:
    name = unquote(request.path[len(wire.MODELS_PATH) + 1 :])
    if name not in wire.MODELS:
        exchange.send_error(
            Fault(
                status=404,
                message=f"The model '{name[:100]}' does not exist",
                type="invalid_request_error",
                code="model_not_found",
                param="model",
            )
        )
        return
    exchange.send_json(200, wire.model(name))


def _keyed(endpoint: Route) -> Route:
    """The endpoint, for clients with the service's key only."""

    async def keyed(exchange: Exchange, request: RecordedRequest) -> None:
        if not request.authorized:
            exchange.send_error(wire.authentication_fault(exchange.authorization))
            return
        await endpoint(exchange, request)

    return keyed


# (method, path) -> endpoint; a path ending in "/" serves everything under it.
_ROUTES: dict[tuple[str, str], Route] = {
    ("POST", wire.CHAT_PATH): _keyed(chat),
    ("POST", wire.IMAGES_PATH): _keyed(images),
    ("GET", wire.MODELS_PATH): _keyed(models),
    ("GET", wire.MODELS_PATH + "/"): _keyed(model),
    ("GET", wire.FILES_PREFIX): image_file,
    ("GET", wire.PROMPT_PREFIX): prompt_picture,
}
_SERVED = ", ".join(
    f"{method} {path}{'...' if path.endswith('/') else ''}" for method, path in _ROUTES
)


def route(method: str, path: str) -> Route:
    """The endpoint that answers ``method`` on ``path``: one of the table, or an error."""
    key = path if (method, path) in _ROUTES else _prefix(path)
    endpoint = _ROUTES.get((method, key))
    if endpoint is not None:
        return endpoint
    if any(served == key for _, served in _ROUTES):
        return _not_allowed
    return _not_found


def _prefix(path: str) -> str:
    for _, served in _ROUTES:
        if served.endswith("/") and path.startswith(served) and len(path) > len(served):
            return served
    return path


async def _not_allowed(exchange: Exchange, request: RecordedRequest) -> None:
    exchange.send_error(
        Fault(status=405, message=f"Method {request.method} is not allowed for {request.path}")
    )


async def _not_found(exchange: Exchange, request: RecordedRequest) -> None:
    exchange.send_error(
        Fault(
            status=404,
            message=f"Invalid URL ({request.method} {request.path[:200]}): this local service "
            f"serves {_SERVED}",
            type="invalid_request_error",
        )
    )


def _json_object(exchange: Exchange) -> dict[str, Any]:
    if not isinstance(exchange.body, dict):
        raise BadRequest("The request body must be a JSON object.")
    return exchange.body
