"""Both modules run on one runtime: their operations, coroutines and `__await__` iterators are of
the same types, whichever module made them and however often `actor` was loaded."""

from __future__ import annotations

import ctypes
import re
import sysconfig
import textwrap
from collections.abc import Callable
from typing import Any

import pytest
from loading import NAMES, load_fresh

from vemo_actor_openai import actor, graphist


def operations(module: Any) -> dict[str, Callable[..., Any]]:
    """The native functions of module `actor` or `graphist`, by name."""
    if module is graphist:
        return {
            "extract_requirements": graphist.extract_requirements,
            "PollinationMindset.answer": vars(graphist.PollinationMindset)["answer"],
            "DalleMindset.answer": vars(graphist.DalleMindset)["answer"],
            "DalleMindset.extract_size": vars(graphist.DalleMindset)["extract_size"].__func__,
        }
    return {
        "GptMindset.answer": vars(module.GptMindset)["answer"],
        "GptMindset.__init__": vars(module.GptMindset)["__init__"],
        "GptMindset._build_request": vars(module.GptMindset)["_build_request"].__func__,
        "GptActor.evaluate_work": vars(module.GptActor)["evaluate_work"],
    }


def answers(module: Any) -> dict[str, Any]:
    """A coroutine of each answer of module `actor` or `graphist`, not started."""
    if module is graphist:
        return {
            "PollinationMindset": graphist.PollinationMindset("gpt-4").answer("", ""),
            "DalleMindset": graphist.DalleMindset().answer("", ""),
        }
    return {"GptMindset": module.GptMindset("gpt-4").answer("", "")}


@pytest.fixture
def started() -> Callable[[Any], dict[str, Any]]:
    """`answers`, closed when the test ends so that none is reported as never awaited."""
    made: list[Any] = []

    def make(module: Any) -> dict[str, Any]:
        coroutines = answers(module)
        made.extend(coroutines.values())
        return coroutines

    yield make
    for coroutine in made:
        coroutine.close()


def one_type(objects: dict[str, Any]) -> type:
    kinds = {name: type(value) for name, value in objects.items()}
    assert len(set(kinds.values())) == 1, kinds
    return next(iter(kinds.values()))


def test_functions_of_both_modules_are_of_one_type() -> None:
    function_type = one_type({**operations(actor), **operations(graphist)})

    assert function_type is type(actor.GptMindset.answer) is type(graphist.DalleMindset.answer)
    assert function_type is type(graphist.extract_requirements)
    assert function_type.__name__ == "native_function"


def test_coroutines_and_their_iterators_of_both_modules_are_of_one_type(
    started: Callable[[Any], dict[str, Any]],
) -> None:
    coroutines = {**started(actor), **started(graphist)}

    coroutine_type = one_type(coroutines)
    iterator_type = one_type({name: value.__await__() for name, value in coroutines.items()})

    assert (coroutine_type.__name__, iterator_type.__name__) == (
        "native_coroutine",
        "native_coroutine_wrapper",
    )


@pytest.mark.parametrize("name", NAMES)
def test_loading_actor_again_keeps_the_types(
    monkeypatch: pytest.MonkeyPatch, started: Callable[[Any], dict[str, Any]], name: str
) -> None:
    again = load_fresh(monkeypatch, name)

    assert again.GptMindset is not actor.GptMindset
    assert one_type({**operations(again), **operations(graphist)}) is type(actor.GptMindset.answer)
    coroutines = {**started(again), **started(graphist)}
    assert one_type(coroutines) is type(started(actor)["GptMindset"])
    assert one_type({key: value.__await__() for key, value in coroutines.items()}) is type(
        started(actor)["GptMindset"].__await__()
    )


# What a subinterpreter runs: the client and tokenizer libraries refuse a second interpreter, so
# stand-ins take their place; an answer without a key needs neither.
IN_A_SUBINTERPRETER = textwrap.dedent(
    """
    import sys
    import types

    for name, names in {"openai": ("AsyncOpenAI", "OpenAI"), "tiktoken": ()}.items():
        stand_in = types.ModuleType(name)
        for attribute in names:
            setattr(stand_in, attribute, type(attribute, (), {}))
        sys.modules[name] = stand_in

    from vemo_actor_openai import actor, graphist

    assert type(actor.GptMindset.answer) is type(graphist.DalleMindset.answer)
    answer = graphist.DalleMindset().answer("", "")
    gpt_answer = actor.GptMindset("gpt-4").answer("", "")
    gpt_answer.close()
    assert type(answer) is type(gpt_answer)
    try:
        answer.send(None)
    except StopIteration as done:
        reply, record = done.value
    assert record == {"finished_reason": "need_help", "cost": 0}, record
    """
)


# Free-threaded builds check the extensions a legacy subinterpreter imports as they check those of
# an isolated one, which these modules refuse (as the client and tokenizer libraries do): the
# import fails with CPython's own ImportError, and nothing of the modules runs.
REFUSED_IN_A_SUBINTERPRETER = textwrap.dedent(
    """
    import importlib
    import sys
    import types

    for name in ("openai", "tiktoken"):
        sys.modules[name] = types.ModuleType(name)

    for name in ("vemo_actor_openai.actor", "vemo_actor_openai.graphist"):
        try:
            importlib.import_module(name)
        except ImportError as error:
            assert str(error) == f"module {name} does not support loading in subinterpreters", error
        else:
            raise AssertionError(f"{name} loaded in a subinterpreter of a free-threaded build")
    """
)


def test_each_subinterpreter_gets_the_types_and_the_global_names(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    testcapi = pytest.importorskip("_testcapi")
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    script = REFUSED_IN_A_SUBINTERPRETER if free_threaded else IN_A_SUBINTERPRETER

    # One after another, so the second meets what the first left in the modules' caches.
    assert [testcapi.run_in_subinterp(script) for _ in range(2)] == [0, 0]


# -- what a module of another build finds -------------------------------------------------------

KEY_PREFIX = "vemo_actor_openai.runtime_types"


def interpreter_state() -> dict[str, Any]:
    """The running interpreter's dict for extension modules, where `actor` publishes its types."""
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    # A borrowed reference: as a py_object result ctypes would release it once more.
    api.PyInterpreterState_GetDict.restype = ctypes.c_void_p
    state = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())
    return ctypes.cast(state, ctypes.py_object).value


def published_key() -> str:
    [key] = [key for key in interpreter_state() if key.startswith(KEY_PREFIX)]
    return key


class Planted:
    """Capsules of type tables put in the interpreter's state in place of the published one."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch) -> None:
        self.monkeypatch = monkeypatch
        self.kept: list[Any] = []  # what the planted capsules point to must outlive them

    def capsule(self, key: str, types: list[type]) -> Any:
        api = ctypes.pythonapi
        api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        api.PyCapsule_New.restype = ctypes.py_object
        table = (ctypes.c_void_p * len(types))(*map(id, types))
        name = ctypes.create_string_buffer(key.encode())
        self.kept += [types, table, name]
        return api.PyCapsule_New(ctypes.addressof(table), name, None)

    def replace(self, types: list[type]) -> None:
        key = published_key()
        self.monkeypatch.setitem(interpreter_state(), key, self.capsule(key, types))

    def move(self, key: str) -> None:
        """The published types as another build would have published them: under `key`."""
        state = interpreter_state()
        own = published_key()
        self.monkeypatch.setitem(state, key, state[own])
        self.monkeypatch.delitem(state, own)


@pytest.fixture
def planted(monkeypatch: pytest.MonkeyPatch) -> Planted:
    return Planted(monkeypatch)


def runtime_types() -> list[type]:
    coroutine = actor.GptMindset("gpt-4").answer("", "")
    try:
        return [type(actor.GptMindset.answer), type(coroutine), type(coroutine.__await__())]
    finally:
        coroutine.close()


def test_types_published_under_a_tagged_key() -> None:
    key = published_key()

    # The layout version, nanobind's release and the compiler's ABI.
    assert re.fullmatch(rf"{re.escape(KEY_PREFIX)}\.v2\.nanobind\d+\.\d+\.\d+\..+", key), key


MISMATCH = "the runtime's published types do not match this module's: "


def resized(kind: type, larger: bool) -> type:
    """A type of the same name whose objects are smaller than `kind`'s, or larger: a module of
    another build may have added fields as well as dropped them."""
    slots = tuple(f"field{i}" for i in range(kind.__basicsize__ // 8 + 1)) if larger else ()
    made = type(f"vemo_actor_openai.{kind.__name__}", (), {"__slots__": slots})
    assert (made.__basicsize__ > kind.__basicsize__) is larger
    return made


@pytest.mark.parametrize("name", ["graphist", "vemo_actor_openai.graphist", *NAMES])
@pytest.mark.parametrize(
    ("change", "message"),
    [
        (
            lambda types: [int, *types[1:]],
            "'int' where 'vemo_actor_openai.native_function' was expected",
        ),
        (
            lambda types: [types[0], types[0], types[2]],
            "'vemo_actor_openai.native_function' where 'vemo_actor_openai.native_coroutine' was",
        ),
        *(
            (
                lambda types, larger=larger: [*types[:2], resized(types[2], larger)],
                r"'vemo_actor_openai.native_coroutine_wrapper' objects are \d+ bytes there and "
                r"\d+ bytes here \(modules of different builds\)",
            )
            for larger in (False, True)
        ),
    ],
    ids=["other type", "types swapped", "smaller", "larger"],
)
def test_graphist_refuses_types_it_was_not_built_for(
    monkeypatch: pytest.MonkeyPatch,
    planted: Planted,
    name: str,
    change: Callable[[list[type]], list[type]],
    message: str,
) -> None:
    planted.replace(change(runtime_types()))

    # The owner checks what it finds published too, as a second copy of it would.
    with pytest.raises(ImportError, match=f"^{MISMATCH}{message}"):
        load_fresh(monkeypatch, name)


def test_graphist_refuses_types_of_another_build(
    monkeypatch: pytest.MonkeyPatch, planted: Planted
) -> None:
    own = published_key()
    other = f"{KEY_PREFIX}.v0.nanobind2.0.0.msvc"
    planted.move(other)

    with pytest.raises(ImportError) as raised:
        load_fresh(monkeypatch, "graphist")

    assert str(raised.value) == (
        "the runtime's types in this interpreter were published by a module of another build "
        f"({other}); this module needs those of '{own}'"
    )
