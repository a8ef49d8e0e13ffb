"""The names the runtime gives what users can see: its types are named after the package, and so
is the worker thread a blocking request runs in."""

from __future__ import annotations

import logging
from typing import Any

import pytest

from vemo_actor_openai import actor, graphist
from vemo_actor_openai.testing import ImageReply, ModelService

PROMPT = "Make a picture.\n# Context\nA lighthouse at dusk\n# Instruction\nOne picture."
PICTURE = "https://pictures.example/lighthouse.png"


@pytest.fixture
def coroutine() -> Any:
    made = actor.GptMindset("gpt-4").answer("", "")
    yield made
    made.close()


@pytest.mark.parametrize(
    ("made", "full_name"),
    [
        pytest.param(lambda _: actor.GptMindset.answer, "native_function", id="function"),
        pytest.param(lambda made: made, "native_coroutine", id="coroutine"),
        pytest.param(lambda made: made.__await__(), "native_coroutine_wrapper", id="wrapper"),
    ],
)
def test_types_are_named_after_the_package(coroutine: Any, made: Any, full_name: str) -> None:
    kind = type(made(coroutine))

    assert (kind.__module__, kind.__qualname__) == ("vemo_actor_openai", full_name)
    assert repr(kind) == f"<class 'vemo_actor_openai.{full_name}'>"


@pytest.mark.asyncio
async def test_a_blocking_request_runs_in_a_thread_named_after_the_package(
    model_service: ModelService, caplog: pytest.LogCaptureFixture
) -> None:
    model_service.script_images(ImageReply(url=PICTURE))

    # The client library logs each request it sends from the thread that sends it.
    with caplog.at_level(logging.DEBUG, logger="openai"):
        await graphist.DalleMindset().answer("", PROMPT)

    sent_from = {record.threadName for record in caplog.records if record.name.startswith("openai")}
    assert sent_from == {"vemo_actor_openai worker thread"}
