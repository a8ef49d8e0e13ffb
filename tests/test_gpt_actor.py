"""The GPT actor: its declaration, its fields, work evaluation, and its mindset end to end."""

from __future__ import annotations

import os
import subprocess
import sys
from collections import OrderedDict
from types import MappingProxyType
from typing import Any

import pytest
import vemo_actor
from vemo_fields import DictField, StringField

from vemo_actor_openai import GptActor, GptMindset
from vemo_actor_openai.testing import ModelService, Reply

# -- declaration ------------------------------------------------------------------------------


def test_declaration() -> None:
    assert issubclass(GptActor, vemo_actor.Actor)
    assert GptActor._type_value == "gpt"
    assert GptActor._mindset_class is GptMindset
    assert list(GptActor.__annotations__.items()) == [
        ("actor_type", str),
        ("default_mindset_param", dict),
    ]


@pytest.mark.parametrize(
    ("name", "kind", "description", "default"),
    [
        ("actor_type", StringField, "Actor Type", "gpt"),
        (
            "default_mindset_param",
            DictField,
            "Default Mindset Settings",
            {"model": "gpt-3.5-turbo"},
        ),
    ],
)
def test_field(name: str, kind: type, description: str, default: Any) -> None:
    field = vars(GptActor)[name]

    assert type(field) is kind
    assert field.description == description
    assert field.default == default
    assert (field.name, field.owner) == (name, GptActor)
    assert getattr(GptActor, name) is field


def test_fields_in_order() -> None:
    assert list(GptActor._fields) == ["actor_type", "default_mindset_param"]


def test_actor_with_defaults() -> None:
    first, second = GptActor(), GptActor()
    first.default_mindset_param["temperature"] = 0.5

    assert first.actor_type == "gpt"
    assert second.default_mindset_param == {"model": "gpt-3.5-turbo"}
    assert vars(GptActor)["default_mindset_param"].default == {"model": "gpt-3.5-turbo"}


# -- work evaluation --------------------------------------------------------------------------


@pytest.fixture
def base(monkeypatch: pytest.MonkeyPatch) -> dict[str, Any]:
    """Makes the base actor's evaluation propose ``base["proposal"]`` and records its calls."""
    state: dict[str, Any] = {"proposal": None, "calls": []}

    def evaluate_work(self: vemo_actor.Actor, mission: Any, request: Any) -> Any:
        state["calls"].append((self, mission, request))
        return state["proposal"]

    monkeypatch.setattr(vemo_actor.Actor, "evaluate_work", evaluate_work)
    return state


@pytest.fixture
def mindset_params(monkeypatch: pytest.MonkeyPatch) -> dict[str, Any]:
    """Makes ``get_mindset_param`` return a fresh marked dict per call and records the calls."""
    state: dict[str, Any] = {"calls": 0, "results": []}

    def get_mindset_param(self: vemo_actor.Actor) -> dict[str, Any]:
        state["calls"] += 1
        state["results"].append({"model": "spy", "call": state["calls"]})
        return state["results"][-1]

    monkeypatch.setattr(vemo_actor.Actor, "get_mindset_param", get_mindset_param)
    return state


@pytest.mark.parametrize("proposal", [None, {}, False, 0, "", [], OrderedDict()], ids=repr)
def test_declined_work_is_passed_on(
    base: dict[str, Any], mindset_params: dict[str, Any], proposal: Any
) -> None:
    base["proposal"] = proposal
    gpt = GptActor()

    result = gpt.evaluate_work("mission", "request")

    assert result is proposal
    assert base["calls"] == [(gpt, "mission", "request")]
    assert mindset_params["calls"] == 0


@pytest.mark.parametrize(
    ("proposal", "keys"),
    [
        ({"actor_type": "gpt"}, ["actor_type", "mindset_param"]),
        ({"mindset_param": "old", "mission": "m"}, ["mindset_param", "mission"]),
        (OrderedDict(request="r"), ["request", "mindset_param"]),
    ],
    ids=["new entry", "replaced entry", "other mapping"],
)
def test_accepted_work_carries_the_mindset_settings(
    base: dict[str, Any], mindset_params: dict[str, Any], proposal: Any, keys: list[str]
) -> None:
    base["proposal"] = proposal
    gpt = GptActor()

    result = gpt.evaluate_work(mission="mission", request="request")

    assert result is proposal
    assert list(result) == keys
    assert mindset_params["calls"] == 1
    assert result["mindset_param"] is mindset_params["results"][0]
    assert base["calls"] == [(gpt, "mission", "request")]


def test_real_base_proposal() -> None:
    gpt = GptActor(default_mindset_param={"model": "gpt-4", "temperature": 0.2})

    proposal = gpt.evaluate_work("mission-1", "Write a haiku.")
    proposal["mindset_param"]["temperature"] = 1.0

    assert proposal == {
        "actor_type": "gpt",
        "mission": "mission-1",
        "request": "Write a haiku.",
        "mindset_param": {"model": "gpt-4", "temperature": 1.0},
    }
    assert gpt.default_mindset_param == {"model": "gpt-4", "temperature": 0.2}
    assert gpt.evaluate_work("mission-1", "   ") is None


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("mission", "request", "extra"), {}),
        (("mission",), {}),
        (("mission", "request"), {"request": "again"}),
    ],
    ids=["three positionals", "no request", "request twice"],
)
def test_evaluate_work_arguments(
    base: dict[str, Any], args: tuple[Any, ...], kwargs: dict[str, Any]
) -> None:
    base["proposal"] = {"actor_type": "gpt"}

    with pytest.raises(TypeError):
        GptActor().evaluate_work(*args, **kwargs)
    assert base["calls"] == []


@pytest.mark.parametrize(
    ("name", "arguments", "failure"),
    [
        ("evaluate_work", 2, RuntimeError("the framework is down")),
        ("get_mindset_param", 0, LookupError("no settings today")),
    ],
    ids=["work evaluation", "mindset settings"],
)
def test_framework_error_propagates(
    monkeypatch: pytest.MonkeyPatch, name: str, arguments: int, failure: Exception
) -> None:
    def fail(self: vemo_actor.Actor, *args: Any) -> Any:
        assert len(args) == arguments
        raise failure

    monkeypatch.setattr(vemo_actor.Actor, name, fail)

    with pytest.raises(type(failure)) as raised:
        GptActor().evaluate_work("mission", "a request")
    assert raised.value is failure


@pytest.mark.parametrize(
    "proposal",
    [("gpt", "mission"), "a proposal", MappingProxyType({"actor_type": "gpt"})],
    ids=["tuple", "str", "read-only mapping"],
)
def test_proposal_that_cannot_take_the_settings(
    base: dict[str, Any], mindset_params: dict[str, Any], proposal: Any
) -> None:
    base["proposal"] = proposal

    with pytest.raises(TypeError, match="does not support item assignment"):
        GptActor().evaluate_work("mission", "request")
    assert mindset_params["calls"] == 1


# -- the mindset it makes ---------------------------------------------------------------------


@pytest.mark.asyncio
async def test_default_mindset_answers(model_service: ModelService) -> None:
    mindset = GptActor().make_mindset()
    model_service.script(Reply(chunks=["Hello", " there"]))

    assert type(mindset) is GptMindset
    assert (mindset.model, mindset.extra_params, mindset.settings) == ("gpt-3.5-turbo", {}, {})

    content, record = await mindset.answer("A friendly actor.", "Greet me.")

    assert (content, record["finished_reason"]) == ("Hello there", "stop")
    [request] = model_service.chat_requests
    assert request.body == {
        "model": "gpt-3.5-turbo",
        "messages": [
            {"role": "system", "content": "A friendly actor."},
            {"role": "user", "content": "Greet me."},
        ],
        "stream": True,
    }


@pytest.mark.asyncio
async def test_configured_mindset_sends_its_settings(model_service: ModelService) -> None:
    gpt = GptActor(default_mindset_param={"model": "gpt-4", "temperature": 0.2, "max_tokens": 9})
    mindset = gpt.make_mindset()

    await mindset.answer("profile", "prompt")

    assert (mindset.model, mindset.extra_params) == ("gpt-4", {"temperature": 0.2, "max_tokens": 9})
    body = model_service.chat_requests[0].body
    assert (body["model"], body["temperature"], body["max_tokens"]) == ("gpt-4", 0.2, 9)


# -- the service key --------------------------------------------------------------------------

SECRET = "sk-do-not-show-0123456789abcdef"


def test_repr_does_not_show_the_key(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(GptActor, "_openai_api_key", SECRET)

    shown = repr(GptActor(default_mindset_param={"model": "gpt-4"}))

    assert shown.startswith("GptActor(actor_type='gpt'")
    assert SECRET not in shown


def test_repr_does_not_show_the_key_read_at_load() -> None:
    # The key is read when the module loads, so this needs a fresh interpreter.
    code = (
        "from vemo_actor_openai.actor import GptActor\n"
        f"assert GptActor._openai_api_key == {SECRET!r}\n"
        "gpt = GptActor()\n"
        "print(repr(gpt))\n"
        "print(repr(gpt.make_mindset()))\n"
    )
    environ = {**os.environ, "OPENAI_API_KEY": SECRET}

    shown = subprocess.run(
        [sys.executable, "-c", code], env=environ, capture_output=True, text=True, check=True
    ).stdout

    assert "GptActor(actor_type='gpt'" in shown
    assert SECRET not in shown
