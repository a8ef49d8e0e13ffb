"""A local, OpenAI-compatible model service for tests and offline runs.

:class:`ModelService` runs a small HTTP server on the loopback interface that speaks enough of
the OpenAI wire format for the official ``openai`` client to talk to it unchanged: streamed and
non-streamed chat completions, and image generation. What it answers is scripted, and every
request it receives is recorded, so a test can say exactly what the model replies and then check
exactly what an agent sent::

    from vemo_actor_openai.testing import ModelService, Reply

    with ModelService() as service:
        service.script(Reply(chunks=["Hel", "lo"]))
        client = openai.OpenAI(base_url=service.base_url, api_key=service.api_key)
        stream = client.chat.completions.create(
            model="gpt-4o-mini", messages=[{"role": "user", "content": "Hi"}], stream=True
        )
        ...
        assert service.chat_requests[0].body["model"] == "gpt-4o-mini"

``service.environ()`` gives the environment variables that point a client built with no
arguments (``openai.OpenAI()``, ``openai.AsyncOpenAI()``) at the service; the pytest fixture
``model_service`` in :mod:`vemo_actor_openai.pytest_plugin` sets them for one test.

The service also stands in for the picture-rendering service the pollination actor links to:
``GET {service.origin}/prompt/{description}?width=W&height=H`` answers with a PNG of that size
(1024x1024 by default), so with ``VEMO_IMAGE_SERVICE_URL`` set to ``service.origin`` before
``vemo_actor_openai.graphist`` is imported, the links an agent writes can be fetched too.

The service runs one event loop in a thread of its own, with h11 (which the HTTP client
library depends on as well) reading and writing HTTP/1.1.
"""

from .answers import (
    CLIENT_ATTEMPTS,
    DEFAULT_TEXT,
    ChatAnswer,
    ChatResponder,
    Fault,
    ImageAnswer,
    ImageReply,
    ImageResponder,
    RecordedRequest,
    Reply,
)
from .service import DEFAULT_API_KEY, ModelService, loopback_proxy_exemption

__all__ = [
    "CLIENT_ATTEMPTS",
    "DEFAULT_API_KEY",
    "DEFAULT_TEXT",
    "ChatAnswer",
    "ChatResponder",
    "Fault",
    "ImageAnswer",
    "ImageReply",
    "ImageResponder",
    "ModelService",
    "RecordedRequest",
    "Reply",
    "loopback_proxy_exemption",
]
