"""Every mindset without a service key: its sign for help at once, with nothing made, sent or
logged, however the answer is called."""

from __future__ import annotations

import logging
from collections.abc import Callable
from types import ModuleType
from typing import Any

import pytest
import vemo_actor

from vemo_actor_openai import GptMindset, actor, graphist
from vemo_actor_openai.graphist import DalleMindset, PollinationMindset

PROFILE = "You are an illustrator."
PROMPT = "Make a picture.\n# Context\n## Scene\nA lighthouse at dusk\n# Instruction\nOne picture."
NEED_HELP = {"finished_reason": "need_help", "cost": 0}

# An unknown model shows that nothing about the model is looked at either.
MINDSETS: dict[str, Callable[[], vemo_actor.Mindset]] = {
    "gpt": lambda: GptMindset("no-such-model"),
    "pollination": lambda: PollinationMindset("no-such-model"),
    "dalle": DalleMindset,
}

# What each mindset reaches only with a key: names in its modules, and methods of its own.
WITH_KEY_ONLY: dict[str, tuple[list[tuple[ModuleType, str]], list[str]]] = {
    "gpt": ([(actor, "AsyncOpenAI")], ["_build_request"]),
    "pollination": ([(actor, "AsyncOpenAI")], ["_build_request"]),
    "dalle": ([(graphist, "OpenAI"), (graphist, "extract_requirements")], []),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("key", [None, ""], ids=["unset", "empty"])
@pytest.mark.parametrize("kind", MINDSETS)
async def test_without_key_asks_for_help(
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    never_called: Callable[..., Any],
    key: str | None,
    kind: str,
) -> None:
    if key is None:
        monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    else:
        monkeypatch.setenv("OPENAI_API_KEY", key)
    module_names, methods = WITH_KEY_ONLY[kind]
    for module, name in module_names:
        monkeypatch.setattr(module, name, never_called)
    caplog.set_level(logging.DEBUG)
    mindset = MINDSETS[kind]()
    for name in methods:
        setattr(mindset, name, never_called)

    first = await mindset.answer(PROFILE, PROMPT)
    second = await mindset.answer(PROFILE, PROMPT, [{"user": "U", "assistant": "A"}], n=1)

    assert type(first) is tuple
    assert first == (vemo_actor.Mindset.sign_for_help, NEED_HELP)
    assert first[0] is mindset.sign_for_help
    assert type(first[1]["cost"]) is int
    assert list(first[1]) == ["finished_reason", "cost"]
    assert second == first
    assert second[1] is not first[1]
    assert caplog.records == []


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", MINDSETS)
async def test_need_for_help_uses_the_mindsets_own_sign(
    monkeypatch: pytest.MonkeyPatch, kind: str
) -> None:
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    mindset = MINDSETS[kind]()
    mindset.sign_for_help = "Call the operator."

    assert await mindset.answer(PROFILE, PROMPT) == ("Call the operator.", NEED_HELP)
