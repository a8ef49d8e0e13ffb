"""Loading module `actor`: its body runs like the body of a Python module with the same imports.

Failing loads are compared with what the same import statement does in Python.
"""

from __future__ import annotations

import importlib
import importlib.util
import logging
import os
import sys
from collections.abc import Callable
from types import ModuleType, SimpleNamespace
from typing import Any

import openai
import pytest
import tiktoken
import vemo_actor
import vemo_fields
from loading import (
    NAMES,
    PACKAGE_FOLDER,
    PACKAGE_NAME,
    ImportRecorder,
    bound_names,
    forget,
    load_fresh,
    make_module,
)

import vemo_actor_openai

# The module's imports, as a Python module would write them.
IMPORTS = """\
import os
import tiktoken
from openai import AsyncOpenAI
import logging
from vemo_fields import StringField, FloatField, DictField
from vemo_actor import Actor, Mindset
"""

BOUND = [
    "os",
    "tiktoken",
    "AsyncOpenAI",
    "logging",
    "StringField",
    "FloatField",
    "DictField",
    "Actor",
    "Mindset",
    "GptMindset",
    "GptActor",
]


@pytest.mark.parametrize("name", NAMES)
def test_names_are_bound_in_order(monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    module = load_fresh(monkeypatch, name)

    assert bound_names(module) == BOUND
    assert (module.os, module.tiktoken, module.logging) == (os, tiktoken, logging)
    assert module.AsyncOpenAI is openai.AsyncOpenAI
    assert (module.StringField, module.FloatField, module.DictField) == (
        vemo_fields.StringField,
        vemo_fields.FloatField,
        vemo_fields.DictField,
    )
    assert (module.Actor, module.Mindset) == (vemo_actor.Actor, vemo_actor.Mindset)
    assert module.GptActor._mindset_class is module.GptMindset


@pytest.mark.parametrize("name", NAMES)
def test_the_module_knows_its_name(monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    module = load_fresh(monkeypatch, name)

    assert module.__name__ == module.__loader__.name == name
    assert sys.modules[name] is module
    assert module.__doc__ is None
    assert os.path.dirname(module.__file__) == str(PACKAGE_FOLDER)
    assert module.GptMindset.__module__ == module.GptActor.__module__ == name
    assert module.GptMindset.answer.__module__ == name
    assert module.GptMindset.answer.__globals__ is vars(module)


@pytest.mark.parametrize("name", [*NAMES, "graphist"])
def test_the_namespace_holds_only_the_standard_attributes_and_what_the_body_binds(
    monkeypatch: pytest.MonkeyPatch, name: str
) -> None:
    # What the modules keep for themselves (nanobind's state among it) is kept out of the
    # namespace: besides the bound names there are only those the host gives every extension
    # module, a new module's and the file name.
    module = load_fresh(monkeypatch, name)

    standard = [*vars(ModuleType(name)), "__file__"]
    assert [each for each in vars(module) if each not in bound_names(module)] == standard


def test_the_package_exports_the_module_classes() -> None:
    assert vemo_actor_openai.actor is sys.modules[PACKAGE_NAME]
    assert vemo_actor_openai.GptActor is vemo_actor_openai.actor.GptActor
    assert vemo_actor_openai.GptMindset is vemo_actor_openai.actor.GptMindset


def test_loading_again_makes_new_classes(monkeypatch: pytest.MonkeyPatch) -> None:
    first = load_fresh(monkeypatch, "actor")
    second = load_fresh(monkeypatch, "actor")

    assert second is not first
    assert second.GptMindset is not first.GptMindset
    assert second.GptMindset.answer is not first.GptMindset.answer
    assert issubclass(second.GptActor, vemo_actor.Actor)
    assert first.GptMindset.answer.__globals__ is vars(first)


@pytest.fixture
def imports(monkeypatch: pytest.MonkeyPatch) -> Callable[[], tuple[ImportRecorder, ImportRecorder]]:
    """Loads the module and runs IMPORTS in Python, each under a recording `__import__`."""

    def load_both() -> tuple[ImportRecorder, ImportRecorder]:
        with monkeypatch.context() as recording:
            native = ImportRecorder("actor").install(recording)
            load_fresh(monkeypatch, "actor")
            python = ImportRecorder("python_actor").install(recording)
            exec(IMPORTS, {"__name__": "python_actor"})
        return native, python

    return load_both


def test_imports_go_through_builtins_import_in_order(imports: Any) -> None:
    native, python = imports()

    assert native.calls == python.calls
    assert [name for name, _, _ in native.calls] == [
        "os",
        "tiktoken",
        "openai",
        "logging",
        "vemo_fields",
        "vemo_actor",
    ]


def test_every_load_imports_again(imports: Any) -> None:
    first, _ = imports()
    second, _ = imports()

    assert second.calls == first.calls
    assert len(second.calls) == 6


def test_import_hooks_see_the_module_namespace_as_locals(imports: Any) -> None:
    native, python = imports()

    assert native.locals == python.locals == ["globals"] * 6


# --- failing loads --------------------------------------------------------------------------------


def without(module: ModuleType, name: str) -> Callable[[pytest.MonkeyPatch], None]:
    return lambda monkeypatch: monkeypatch.delattr(module, name)


def missing(name: str) -> Callable[[pytest.MonkeyPatch], None]:
    return lambda monkeypatch: monkeypatch.setitem(sys.modules, name, None)


def replaced(name: str, **attributes: Any) -> Callable[[pytest.MonkeyPatch], None]:
    return lambda monkeypatch: monkeypatch.setitem(
        sys.modules, name, make_module(name, **attributes)
    )


def initialising(name: str, **attributes: Any) -> Callable[[pytest.MonkeyPatch], None]:
    """A module still running its own body, as when it imports `actor` itself."""

    def install(monkeypatch: pytest.MonkeyPatch) -> None:
        module = make_module(name, file=f"/site/{name}/__init__.py", **attributes)
        module.__spec__ = SimpleNamespace(name=name, _initializing=True)
        monkeypatch.setitem(sys.modules, name, module)

    return install


BREAKS = [
    pytest.param(missing("tiktoken"), "import tiktoken", id="tiktoken-missing"),
    pytest.param(
        without(openai, "AsyncOpenAI"), "from openai import AsyncOpenAI", id="openai-too-old"
    ),
    pytest.param(
        without(vemo_fields, "FloatField"),
        "from vemo_fields import StringField, FloatField, DictField",
        id="vemo-fields-without-float-field",
    ),
    pytest.param(
        missing("vemo_actor"), "from vemo_actor import Actor, Mindset", id="vemo-actor-missing"
    ),
    pytest.param(
        replaced("vemo_actor", Actor=object),
        "from vemo_actor import Actor, Mindset",
        id="vemo-actor-without-file-or-mindset",
    ),
    pytest.param(
        replaced("vemo_actor", __name__="framework.actors", Actor=object),
        "from vemo_actor import Actor, Mindset",
        id="vemo-actor-under-another-name",
    ),
]

CIRCULAR = pytest.param(
    initialising("vemo_fields", StringField=object),
    "from vemo_fields import StringField, FloatField, DictField",
    id="vemo-fields-still-initialising",
)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(("breakage", "statement"), [*BREAKS, CIRCULAR])
def test_failing_load_raises_what_the_import_statement_raises(
    monkeypatch: pytest.MonkeyPatch,
    name: str,
    breakage: Callable[[pytest.MonkeyPatch], None],
    statement: str,
) -> None:
    with monkeypatch.context() as broken:
        breakage(broken)
        with pytest.raises(ImportError) as expected:
            exec(statement, {"__name__": "python_actor"})
        with pytest.raises(ImportError) as got:
            load_fresh(monkeypatch, name)

        assert type(got.value) is type(expected.value)
        assert str(got.value) == str(expected.value)
        assert (got.value.name, got.value.path) == (expected.value.name, expected.value.path)
        assert name not in sys.modules


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(("breakage", "statement"), BREAKS)
def test_after_a_failed_load_the_next_import_runs_it_all(
    monkeypatch: pytest.MonkeyPatch,
    name: str,
    breakage: Callable[[pytest.MonkeyPatch], None],
    statement: str,
) -> None:
    before = load_fresh(monkeypatch, name)
    forget(monkeypatch, name)
    with monkeypatch.context() as broken:
        breakage(broken)
        with pytest.raises(ImportError):
            importlib.import_module(name)

    after = importlib.import_module(name)

    assert sys.modules[name] is after
    assert after is not before
    assert bound_names(after) == BOUND
    assert after.GptMindset is not before.GptMindset
    assert after.GptActor._mindset_class is after.GptMindset


@pytest.mark.parametrize("name", NAMES)
def test_a_failing_body_keeps_the_error_it_raised(
    monkeypatch: pytest.MonkeyPatch, name: str
) -> None:
    class Broken(Exception):
        pass

    raised = Broken("the framework refused")

    def refuse(**field: Any) -> None:
        raise raised

    monkeypatch.setattr(vemo_fields, "StringField", refuse)

    with pytest.raises(Broken) as got:
        load_fresh(monkeypatch, name)

    assert got.value is raised
    assert name not in sys.modules


# --- what the body reads at load ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("key", "expected"), [(None, None), ("", ""), ("sk-at-load", "sk-at-load")]
)
def test_the_api_key_is_read_once_at_load(
    monkeypatch: pytest.MonkeyPatch, key: str | None, expected: str | None
) -> None:
    if key is None:
        monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    else:
        monkeypatch.setenv("OPENAI_API_KEY", key)

    module = load_fresh(monkeypatch, "actor")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-changed-later")

    assert module.GptActor._openai_api_key == expected
    assert vars(module.GptActor)["_openai_api_key"] == expected
    assert load_fresh(monkeypatch, "actor").GptActor._openai_api_key == "sk-changed-later"
    assert module.GptActor._openai_api_key == expected


def test_the_api_key_is_read_through_the_module_os(monkeypatch: pytest.MonkeyPatch) -> None:
    # The body reads `os.environ` through the `os` it imported, so an `os` patched in
    # sys.modules is the one asked.
    fake_os = make_module("os", environ={"OPENAI_API_KEY": "sk-from-fake-os"})
    monkeypatch.setitem(sys.modules, "os", fake_os)

    module = load_fresh(monkeypatch, "actor")

    assert module.os is fake_os
    assert module.GptActor._openai_api_key == "sk-from-fake-os"


def test_a_file_name_that_utf8_cannot_encode_reaches_the_code_objects() -> None:
    # POSIX paths may hold bytes that are not UTF-8; Python keeps them as lone surrogates.
    spec = importlib.util.spec_from_file_location(PACKAGE_NAME, vemo_actor_openai.actor.__file__)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    module.__file__ = file = str(PACKAGE_FOLDER / "act\udcffor.so")

    spec.loader.exec_module(module)

    assert module.GptMindset.answer.__code__.co_filename == file
    assert module.GptActor.evaluate_work.__code__.co_filename == file
