"""The module's classes are created as `class` statements create them.

A stand-in framework whose base classes have a recording metaclass is loaded in place of
vemo_actor and vemo_fields; the actor extension is then loaded afresh against it, and the
records show what the metaclass, its namespace and the fields saw, and in which order.
"""

from __future__ import annotations

import gc
import sys
import types
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest
from loading import load_fresh, make_module
from vemo_actor import Actor, Mindset

from vemo_actor_openai import actor as native
from vemo_actor_openai import graphist

# A class statement stores its docstring first, after the annotation table if it has one.
MINDSET_ORDER = [
    "__module__",
    "__qualname__",
    "__doc__",
    "model_table",
    "_build_request",
    "__init__",
    "answer",
    "__classcell__",  # stored last, as the compiler does for a body whose methods call super()
]
ACTOR_ORDER = [
    "__module__",
    "__qualname__",
    "__annotations__",
    "__doc__",
    "_openai_api_key",
    "_mindset_class",
    "_type_value",
    "actor_type",
    "default_mindset_param",
    "evaluate_work",
    "__classcell__",
]


class Refused(Exception):
    """Raised by the stand-in framework where a test asks it to fail."""


@dataclass
class Records:
    prepared: list[tuple[Any, ...]] = field(default_factory=list)
    created: list[tuple[Any, ...]] = field(default_factory=list)
    subclassed: list[tuple[str, list[str]]] = field(default_factory=list)
    fields_made: list[tuple[str, tuple[Any, ...], list[tuple[str, Any]]]] = field(
        default_factory=list
    )
    fields_named: list[tuple[str, str, list[str]]] = field(default_factory=list)
    fail_in: str | None = None
    # Called with each new class from `__init_subclass__` and from a field's `__set_name__`.
    on_subclass: Callable[[type], None] = lambda cls: None
    on_set_name: Callable[[type], None] = lambda cls: None

    def check(self, where: str) -> None:
        if self.fail_in == where:
            raise Refused(where)


class RecordingNamespace(dict):
    """A class namespace that remembers the order of the names set in it, and which annotations
    existed when each one was set."""

    def __init__(self) -> None:
        super().__init__()
        self.order: list[str] = []
        self.annotated_before: dict[str, list[str]] = {}

    def __setitem__(self, key: str, value: Any) -> None:
        self.order.append(key)
        self.annotated_before[key] = list(self.get("__annotations__", {}))
        super().__setitem__(key, value)


@dataclass
class Framework:
    """Stand-ins for the vemo_actor and vemo_fields modules, recording into `records`."""

    records: Records
    metaclass: type
    Mindset: type
    Actor: type
    fields: dict[str, type]


def make_framework(derived_metaclass: bool) -> Framework:
    records = Records()

    class RecordingMeta(type):
        @classmethod
        def __prepare__(mcls, name: str, bases: tuple[type, ...], **kwargs: Any) -> Any:
            namespace = RecordingNamespace()
            records.prepared.append((mcls, name, bases, kwargs, namespace))
            records.check("__prepare__")
            return namespace

        def __new__(mcls, name: str, bases: tuple[type, ...], namespace: Any, **kwargs: Any):
            records.created.append((mcls, name, bases, kwargs, namespace))
            records.check("__new__")
            return super().__new__(mcls, name, bases, namespace, **kwargs)

    class DerivedMeta(RecordingMeta):
        pass

    metaclass = DerivedMeta if derived_metaclass else RecordingMeta

    class Base(metaclass=metaclass):
        def __init_subclass__(cls, **kwargs: Any) -> None:
            super().__init_subclass__(**kwargs)
            records.subclassed.append((cls.__name__, list(vars(cls))))
            records.check("__init_subclass__")
            records.on_subclass(cls)

    class Mindset(Base):
        sign_for_help = "help"

        def __init__(self, **settings: Any) -> None:
            self.settings = settings
            self.base_inits = getattr(self, "base_inits", 0) + 1

    class Actor(Base):
        def evaluate_work(self, mission: Any, request: Any) -> dict[str, Any]:
            return {"mission": mission, "request": request}

        def get_mindset_param(self) -> dict[str, Any]:
            return {"model": "gpt-4"}

    class Field:
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            records.fields_made.append((type(self).__name__, args, list(kwargs.items())))
            records.check("field")

        def __set_name__(self, owner: type, name: str) -> None:
            records.fields_named.append((owner.__name__, name, list(vars(owner))))
            records.on_set_name(owner)

    fields = {name: type(name, (Field,), {}) for name in ("StringField", "FloatField", "DictField")}
    # The base classes are made here, not by the actor module: start the records afresh.
    records.prepared.clear()
    records.created.clear()
    records.subclassed.clear()
    return Framework(records, metaclass, Mindset, Actor, fields)


@pytest.fixture(params=[False, True], ids=["metaclass", "derived-metaclass"])
def framework(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> Framework:
    made = make_framework(derived_metaclass=request.param)
    monkeypatch.setitem(
        sys.modules,
        "vemo_actor",
        make_module(
            "vemo_actor", file="/site/vemo_actor.py", Actor=made.Actor, Mindset=made.Mindset
        ),
    )
    monkeypatch.setitem(
        sys.modules,
        "vemo_fields",
        make_module("vemo_fields", file="/site/vemo_fields.py", **made.fields),
    )
    return made


@pytest.fixture
def load(monkeypatch: pytest.MonkeyPatch) -> Callable[[], Any]:
    return lambda: load_fresh(monkeypatch, "actor")


def test_prepare_gets_the_name_and_the_bases(framework: Framework, load: Callable[[], Any]) -> None:
    module = load()

    assert [
        (mcls, name, bases, kwargs) for mcls, name, bases, kwargs, _ in framework.records.prepared
    ] == [
        (framework.metaclass, "GptMindset", (framework.Mindset,), {}),
        (framework.metaclass, "GptActor", (framework.Actor,), {}),
    ]
    assert type(module.GptMindset) is framework.metaclass
    assert type(module.GptActor) is framework.metaclass


def test_the_metaclass_gets_the_prepared_namespace(
    framework: Framework, load: Callable[[], Any]
) -> None:
    module = load()
    records = framework.records

    assert [(mcls, name, bases, kwargs) for mcls, name, bases, kwargs, _ in records.created] == [
        (framework.metaclass, "GptMindset", (framework.Mindset,), {}),
        (framework.metaclass, "GptActor", (framework.Actor,), {}),
    ]
    for (*_, prepared), (*_, given) in zip(records.prepared, records.created, strict=True):
        assert given is prepared
    assert module.GptMindset.__mro__[1] is framework.Mindset


@pytest.mark.parametrize(
    ("index", "order"), [(0, MINDSET_ORDER), (1, ACTOR_ORDER)], ids=["GptMindset", "GptActor"]
)
def test_members_are_set_in_body_order(
    framework: Framework, load: Callable[[], Any], index: int, order: list[str]
) -> None:
    load()
    namespace = framework.records.prepared[index][-1]

    assert namespace.order == order
    assert namespace["__module__"] == "actor"
    assert namespace["__qualname__"] == framework.records.prepared[index][1]


def test_annotations_start_empty_and_each_follows_its_value(
    framework: Framework, load: Callable[[], Any]
) -> None:
    module = load()
    namespace = framework.records.prepared[1][-1]

    assert namespace.annotated_before == {
        "__module__": [],
        "__qualname__": [],
        "__annotations__": [],
        "__doc__": [],
        "_openai_api_key": [],
        "_mindset_class": [],
        "_type_value": [],
        # The value is stored before its annotation, as `name: type = value` does.
        "actor_type": [],
        "default_mindset_param": ["actor_type"],
        "evaluate_work": ["actor_type", "default_mindset_param"],
        "__classcell__": ["actor_type", "default_mindset_param"],
    }
    assert module.GptActor.__annotations__ == {"actor_type": str, "default_mindset_param": dict}
    assert "__annotations__" not in framework.records.prepared[0][-1]


def test_values_of_the_actor_body(framework: Framework, load: Callable[[], Any]) -> None:
    module = load()
    members = vars(module.GptActor)

    assert members["_mindset_class"] is module.GptMindset
    assert members["_type_value"] == "gpt"
    assert type(members["actor_type"]) is framework.fields["StringField"]
    assert type(members["default_mindset_param"]) is framework.fields["DictField"]
    assert module.GptActor.evaluate_work.__qualname__ == "GptActor.evaluate_work"
    assert module.GptMindset.answer.__qualname__ == "GptMindset.answer"
    assert (module.GptMindset.__qualname__, module.GptActor.__qualname__) == (
        "GptMindset",
        "GptActor",
    )


def test_fields_are_made_with_description_then_default(
    framework: Framework, load: Callable[[], Any]
) -> None:
    load()

    assert framework.records.fields_made == [
        ("StringField", (), [("description", "Actor Type"), ("default", "gpt")]),
        (
            "DictField",
            (),
            [("description", "Default Mindset Settings"), ("default", {"model": "gpt-3.5-turbo"})],
        ),
    ]


def test_the_finished_class_is_what_init_subclass_and_set_name_see(
    framework: Framework, load: Callable[[], Any]
) -> None:
    load()
    records = framework.records
    # type.__new__ drops __qualname__ and __classcell__ from the class dict; the rest is the body.
    dropped = ("__qualname__", "__classcell__")
    mindset_members = [name for name in MINDSET_ORDER if name not in dropped]
    actor_members = [name for name in ACTOR_ORDER if name not in dropped]

    assert records.subclassed == [("GptMindset", mindset_members), ("GptActor", actor_members)]
    assert records.fields_named == [
        ("GptActor", "actor_type", actor_members),
        ("GptActor", "default_mindset_param", actor_members),
    ]


@pytest.mark.parametrize("where", ["__prepare__", "__new__", "__init_subclass__", "field"])
def test_an_error_of_the_framework_reaches_the_importer_as_it_is(
    framework: Framework, load: Callable[[], Any], where: str
) -> None:
    framework.records.fail_in = where

    with pytest.raises(Refused) as raised:
        load()

    assert type(raised.value) is Refused
    assert raised.value.args == (where,)
    assert "actor" not in sys.modules


def test_prepare_must_give_a_mapping_as_for_a_class_statement(
    framework: Framework, load: Callable[[], Any], monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(
        framework.metaclass, "__prepare__", classmethod(lambda mcls, name, bases: 42)
    )
    with pytest.raises(TypeError) as expected:
        exec("class GptMindset(Mindset): pass", {"Mindset": framework.Mindset})

    with pytest.raises(TypeError) as got:
        load()

    assert str(got.value) == str(expected.value)


def test_a_base_given_through_mro_entries(monkeypatch: pytest.MonkeyPatch) -> None:
    class Alias:
        """Stands for a class, as typing's generic aliases do."""

        def __init__(self, origin: type) -> None:
            self.origin = origin

        def __mro_entries__(self, bases: tuple[Any, ...]) -> tuple[type, ...]:
            return (self.origin,)

    monkeypatch.setitem(
        sys.modules,
        "vemo_actor",
        make_module("vemo_actor", Actor=Alias(Actor), Mindset=Alias(Mindset)),
    )

    module = load_fresh(monkeypatch, "actor")

    assert module.GptMindset.__bases__ == (Mindset,)
    assert module.GptMindset.__orig_bases__ == (module.Mindset,)


# --- methods know the class they were defined in --------------------------------------------------


def test_super_in_a_method_starts_after_its_defining_class() -> None:
    class Tuned(native.GptMindset):
        def __init__(self, model: str, **options: Any) -> None:
            self.tuned = True
            super().__init__(model, **options)

    made = Tuned("gpt-4", temperature=0.2)

    assert (made.tuned, made.model, made.extra_params) == (True, "gpt-4", {"temperature": 0.2})
    assert made.settings == {"temperature": 0.2}


def test_super_reaches_the_framework_base(framework: Framework, load: Callable[[], Any]) -> None:
    module = load()

    class Picky(module.GptActor):
        def evaluate_work(self, mission: Any, request: Any) -> Any:
            return super().evaluate_work(mission, request.upper())

    class Tuned(module.GptMindset):
        def __init__(self, model: str) -> None:
            super().__init__(model, seed=7)

    proposal = Picky().evaluate_work("mission", "request")
    made = Tuned("gpt-4")

    assert proposal == {
        "mission": "mission",
        "request": "REQUEST",
        "mindset_param": {"model": "gpt-4"},
    }
    assert (made.model, made.settings, made.base_inits) == ("gpt-4", {"seed": 7}, 1)


def use_the_new_class(seen: list[Any]) -> Callable[[type], None]:
    """Calls the methods of a class being made whose bodies call super()."""

    def use(cls: type) -> None:
        if "__init__" in vars(cls):
            seen.append((cls.__name__, cls("gpt-4", seed=1).settings))
        if "evaluate_work" in vars(cls):
            seen.append((cls.__name__, cls().evaluate_work("mission", "request")))

    return use


@pytest.mark.parametrize("hook", ["on_subclass", "on_set_name"])
def test_super_works_while_the_class_is_made(
    framework: Framework, load: Callable[[], Any], hook: str
) -> None:
    seen: list[Any] = []
    setattr(framework.records, hook, use_the_new_class(seen))

    # The same done by classes of Python code.
    class Mindset(framework.Mindset):
        def __init__(self, model: str, **options: Any) -> None:
            super().__init__(**options)

    class Actor(framework.Actor):
        actor_type = framework.fields["StringField"]()
        default_mindset_param = framework.fields["DictField"]()

        def evaluate_work(self, mission: Any, request: Any) -> Any:
            return {**super().evaluate_work(mission, request), "mindset_param": {"model": "gpt-4"}}

    module = load()

    proposal = {"mission": "mission", "request": "request", "mindset_param": {"model": "gpt-4"}}
    twins = {
        "on_subclass": [("Mindset", {"seed": 1}), ("Actor", proposal)],
        "on_set_name": [("Actor", proposal)] * 2,  # once for each field
    }[hook]
    assert seen[: len(twins)] == twins
    assert seen[len(twins) :] == [
        (name.replace("Mindset", "GptMindset").replace("Actor", "GptActor"), value)
        for name, value in twins
    ]
    assert module.GptMindset.__init__.__qualname__ == "GptMindset.__init__"


def test_a_metaclass_must_hand_on_the_class_cell(
    framework: Framework, load: Callable[[], Any], monkeypatch: pytest.MonkeyPatch
) -> None:
    made_by = framework.metaclass.__new__

    def new(mcls: type, name: str, bases: tuple[type, ...], namespace: Any, **kwargs: Any) -> Any:
        kept = {key: value for key, value in namespace.items() if key != "__classcell__"}
        return made_by(mcls, name, bases, kept, **kwargs)

    monkeypatch.setattr(framework.metaclass, "__new__", staticmethod(new))
    with pytest.raises(RuntimeError) as expected:
        exec(
            "class GptMindset(Mindset):\n    def __init__(self):\n        super().__init__()",
            {"Mindset": framework.Mindset, "__name__": "actor"},
        )

    with pytest.raises(RuntimeError) as got:
        load()

    assert str(got.value) == str(expected.value)
    assert "Was __classcell__ propagated to type.__new__?" in str(got.value)


def cells_seen(function: Any) -> list[Any]:
    """What the cells that the collector sees `function` refer to hold: a cell among its
    referents, or in a tuple among them (a Python function's closure)."""
    referents = gc.get_referents(function)
    inner = [item for held in referents if type(held) is tuple for item in held]
    return [cell.cell_contents for cell in [*referents, *inner] if type(cell) is types.CellType]


@pytest.mark.parametrize(
    ("owner", "name"),
    [(native.GptMindset, "__init__"), (graphist.PollinationMindset, "answer")],
    ids=["GptMindset.__init__", "PollinationMindset.answer"],
)
def test_the_collector_sees_the_class_cell_of_a_method_calling_super(
    owner: type, name: str
) -> None:
    class Twin(owner):  # type: ignore[misc, valid-type]
        def method(self) -> Any:
            return super()

    # The class refers to the method and the method, through its `__class__` cell, to the class:
    # a cycle the collector can break only if it sees both references, as it does for a `def`.
    assert cells_seen(vars(owner)[name]) == [owner]
    assert cells_seen(vars(Twin)["method"]) == [Twin]
