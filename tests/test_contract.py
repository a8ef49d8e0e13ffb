"""The stand-ins for the actor framework: fields, actors and mindsets."""

from __future__ import annotations

import asyncio
import types
from typing import Any

import pytest
from vemo_actor import Actor, Mindset
from vemo_fields import DictField, Field, FloatField, StringField


class EchoMindset(Mindset):
    async def answer(self, profile: Any, prompt: Any, context: Any = None, **kwargs: Any) -> Any:
        return f"{self.settings.get('model')}: {prompt}"


class GptActor(Actor):
    _type_value = "gpt"
    _mindset_class = EchoMindset
    actor_type: str = StringField(description="Actor Type", default="gpt")
    default_mindset_param: dict = DictField(
        description="Default Mindset Settings", default={"model": "gpt-3.5-turbo"}
    )


class TunedActor(GptActor):
    _type_value = "tuned"
    temperature: float = FloatField(description="Sampling temperature", default=0.5)
    actor_type: str = StringField(description="Actor Type", default="tuned")


class PlainActor(Actor):
    _type_value = "plain"
    nickname: str = StringField(description="Nickname", default="")


@pytest.mark.parametrize(
    ("field_class", "default"),
    [(StringField, "gpt"), (FloatField, 0.25), (DictField, {"model": "m"})],
)
def test_field_keeps_description_and_default(field_class: type[Field], default: Any) -> None:
    field = field_class(description="Some setting", default=default)

    assert isinstance(field, Field)
    assert (field.description, field.default) == ("Some setting", default)
    assert field.name is None


def test_fields_learn_their_names_and_read_as_fields_on_the_class() -> None:
    field = GptActor.__dict__["default_mindset_param"]

    assert GptActor.default_mindset_param is field
    assert (field.name, field.owner) == ("default_mindset_param", GptActor)
    assert field.description == "Default Mindset Settings"
    assert field.default == {"model": "gpt-3.5-turbo"}


def test_instances_read_values_and_never_share_a_default() -> None:
    first, second = GptActor(), GptActor()

    first.default_mindset_param["temperature"] = 0.9

    assert first.default_mindset_param == {"model": "gpt-3.5-turbo", "temperature": 0.9}
    assert second.default_mindset_param == {"model": "gpt-3.5-turbo"}
    assert GptActor.default_mindset_param.default == {"model": "gpt-3.5-turbo"}


def test_a_given_dict_is_copied_not_shared() -> None:
    settings = {"model": "gpt-4o"}
    actor = GptActor(default_mindset_param=settings)

    settings["model"] = "changed"

    assert actor.default_mindset_param == {"model": "gpt-4o"}


@pytest.mark.parametrize(
    ("actor_class", "fields"),
    [
        (GptActor, ["actor_type", "default_mindset_param"]),
        (TunedActor, ["actor_type", "default_mindset_param", "temperature"]),
        (PlainActor, ["nickname"]),
        (Actor, []),
    ],
)
def test_fields_are_collected_base_first_in_declaration_order(
    actor_class: type[Actor], fields: list[str]
) -> None:
    assert list(actor_class._fields) == fields


def test_a_redeclared_field_replaces_the_base_one() -> None:
    assert TunedActor._fields["actor_type"].default == "tuned"
    assert GptActor._fields["actor_type"].default == "gpt"
    assert TunedActor().actor_type == "tuned"


def test_fields_are_collected_for_classes_built_at_run_time() -> None:
    built = type(
        "BuiltActor",
        (GptActor,),
        {"level": FloatField(description="Level", default=1)},
    )
    made = types.new_class(
        "MadeActor",
        (PlainActor,),
        exec_body=lambda ns: ns.update(mood=StringField(description="Mood", default="calm")),
    )

    assert list(built._fields) == ["actor_type", "default_mindset_param", "level"]
    assert built().level == 1.0
    assert list(made._fields) == ["nickname", "mood"]
    assert made(mood="grim").mood == "grim"


def test_actor_takes_field_values_and_defaults() -> None:
    actor = TunedActor(temperature=1, default_mindset_param={"model": "gpt-4o"})

    assert actor.temperature == 1.0
    assert actor.actor_type == "tuned"
    assert actor.default_mindset_param == {"model": "gpt-4o"}
    assert repr(actor) == (
        "TunedActor(actor_type='tuned', default_mindset_param={'model': 'gpt-4o'}, temperature=1.0)"
    )


@pytest.mark.parametrize(
    "values",
    [{"colour": "red"}, {"actor_type": "gpt", "Actor_type": "gpt"}, {"temperature": 0.1}],
)
def test_unknown_keyword_is_refused(values: dict[str, Any]) -> None:
    with pytest.raises(TypeError, match="unexpected field"):
        GptActor(**values)


@pytest.mark.parametrize(
    ("field", "value"),
    [
        ("actor_type", 3),
        ("temperature", "hot"),
        ("temperature", True),
        ("default_mindset_param", []),
    ],
)
def test_values_of_the_wrong_kind_are_refused(field: str, value: Any) -> None:
    with pytest.raises(TypeError):
        TunedActor(**{field: value})


@pytest.mark.parametrize(
    ("actor", "expected"),
    [
        (GptActor(), {"model": "gpt-3.5-turbo"}),
        (
            GptActor(default_mindset_param={"model": "gpt-4o", "top_p": 0.5}),
            {
                "model": "gpt-4o",
                "top_p": 0.5,
            },
        ),
        (GptActor(default_mindset_param=None), {}),
        (PlainActor(), {}),
    ],
)
def test_get_mindset_param(actor: Actor, expected: dict[str, Any]) -> None:
    param = actor.get_mindset_param()

    assert param == expected
    param["model"] = "mutated"
    assert actor.get_mindset_param() == expected


def test_make_mindset_builds_the_actors_mindset_class() -> None:
    actor = GptActor(default_mindset_param={"model": "gpt-4o", "temperature": 0.2})

    mindset = actor.make_mindset()

    assert type(mindset) is EchoMindset
    assert mindset.settings == {"model": "gpt-4o", "temperature": 0.2}
    assert asyncio.run(mindset.answer({"name": "echo"}, "ping")) == "gpt-4o: ping"
    assert type(PlainActor().make_mindset()) is Mindset


@pytest.mark.parametrize(
    ("request_text", "accepted"),
    [("Write a poem", True), ("", False), ("   ", False), (None, False), (42, False)],
)
def test_evaluate_work(request_text: Any, accepted: bool) -> None:
    proposal = GptActor().evaluate_work("mission-1", request_text)

    if accepted:
        assert proposal == {"actor_type": "gpt", "mission": "mission-1", "request": request_text}
    else:
        assert not proposal


@pytest.mark.parametrize(
    "settings",
    [{}, {"model": "gpt-4o"}, {"model": "m", "temperature": 0.1, "anything": [1, 2]}],
)
def test_mindset_keeps_any_keyword_options(settings: dict[str, Any]) -> None:
    mindset = Mindset(**settings)

    assert mindset.settings == settings


def test_base_mindset_has_no_answer_and_explains_the_missing_key() -> None:
    with pytest.raises(NotImplementedError):
        asyncio.run(Mindset().answer({}, "hello"))

    assert "OPENAI_API_KEY" in Mindset.sign_for_help
