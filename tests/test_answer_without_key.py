"""Every mindset without a service key: its sign for help at once, with nothing made, sent or
logged, however the answer is called; and with a key that cannot be sent, an error at once that
says why without showing the key."""

from __future__ import annotations

import logging
from collections.abc import Callable
from types import ModuleType
from typing import Any

import pytest
import vemo_actor

from vemo_actor_openai import GptMindset, actor, graphist
from vemo_actor_openai.graphist import DalleMindset, PollinationMindset
from vemo_actor_openai.testing import ModelService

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


def sending_nothing(
    monkeypatch: pytest.MonkeyPatch, never_called: Callable[..., Any], kind: str
) -> Any:
    """A mindset of `kind` whose client classes and request steps fail the test when used."""
    module_names, methods = WITH_KEY_ONLY[kind]
    for module, name in module_names:
        monkeypatch.setattr(module, name, never_called)
    mindset = MINDSETS[kind]()
    for name in methods:
        setattr(mindset, name, never_called)
    return mindset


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
    caplog.set_level(logging.DEBUG)
    mindset = sending_nothing(monkeypatch, never_called, kind)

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


# -- a key that cannot be sent ------------------------------------------------------------------

SECRET = "sk-proj-Secret0123456789"
AT_START = "white space at its start"
AT_END = "white space at its end"
LINE_BREAK = "a line break inside it"
CONTROL = "control characters"
NOT_ASCII = "characters that are not ASCII"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("key", "flaws"),
    [
        pytest.param(f"{SECRET} ", AT_END, id="trailing space"),
        pytest.param(f"{SECRET}\n", AT_END, id="line feed at the end"),
        pytest.param(f"{SECRET}\r\n", AT_END, id="crlf at the end"),
        pytest.param(f" {SECRET}", AT_START, id="leading space"),
        pytest.param(f"\t{SECRET}\t", f"{AT_START} and {AT_END}", id="tabs around"),
        pytest.param(f"{SECRET[:8]}\n{SECRET[8:]}", LINE_BREAK, id="line feed inside"),
        pytest.param(f"{SECRET[:8]}\r{SECRET[8:]}", LINE_BREAK, id="carriage return inside"),
        pytest.param(f"{SECRET[:8]}\x1b{SECRET[8:]}", CONTROL, id="escape"),
        pytest.param(f"{SECRET[:8]}\x7f{SECRET[8:]}", CONTROL, id="delete"),
        pytest.param(f"{SECRET[:8]}ä{SECRET[8:]}", NOT_ASCII, id="non-ascii letter"),
        pytest.param(f"{SECRET}\xa0", NOT_ASCII, id="no-break space"),
        pytest.param(f"{SECRET}\u2028", NOT_ASCII, id="line separator"),
        pytest.param(f"{SECRET}\udcff", NOT_ASCII, id="undecodable byte"),
        pytest.param(
            f"  {SECRET[:8]}é\x01\n{SECRET[8:]} \n",
            f"{AT_START}, {AT_END}, {LINE_BREAK}, {CONTROL} and {NOT_ASCII}",
            id="all at once",
        ),
    ],
)
@pytest.mark.parametrize("kind", MINDSETS)
async def test_a_key_that_cannot_go_into_a_header_fails_at_once_without_showing_it(
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    never_called: Callable[..., Any],
    key: str,
    flaws: str,
    kind: str,
) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", key)
    caplog.set_level(logging.DEBUG)
    mindset = sending_nothing(monkeypatch, never_called, kind)

    with pytest.raises(ValueError) as raised:
        await mindset.answer(PROFILE, PROMPT)

    assert str(raised.value) == (
        f"OPENAI_API_KEY cannot be sent in a request header: it has {flaws}. A key is one word "
        "of ASCII letters, digits and punctuation; a line break read from a key file is the "
        "usual cause"
    )
    # Nothing of the key, in any form, in the error, its cause or its context.
    error: BaseException | None = raised.value
    while error is not None:
        assert "Secret" not in repr(error)
        error = error.__cause__ or error.__context__
    assert caplog.records == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "key", ["sk-a.b_c-d~e+f/g=h", "sk-inner blanks\tare sent"], ids=["punctuation", "inner blanks"]
)
async def test_a_key_a_header_can_carry_is_sent(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch, key: str
) -> None:
    # The fixture's settings, with a service of their own that takes this key.
    with ModelService(api_key=key) as service:
        monkeypatch.setenv("OPENAI_BASE_URL", service.base_url)
        monkeypatch.setenv("OPENAI_API_KEY", key)

        reply, record = await DalleMindset().answer(PROFILE, PROMPT)
        origin = service.origin

    assert reply.startswith(f"![Image]({origin}/files/")
    assert record == {"finished_reason": "stop", "cost": 0.02}
    [request] = service.image_requests
    assert request.authorized
    assert model_service.requests == []
