"""What importing the package costs, and what a failed load tells the user.

The package's top-level names load on first use, so its service, its offline settings and its
pytest plugin (loaded by every pytest run where the package is installed) import no native
module, client library, tokenizer or framework. A native module that cannot load for want of a
package fails with the import system's own error, plus a note that names what to install.
"""

from __future__ import annotations

import importlib
import subprocess
import sys
from pathlib import Path

import pytest
from loading import forget, load_fresh

import vemo_actor_openai

# Generous: a guard against a hung child, not a measure of speed.
CHILD_TIMEOUT = 120

# A test file of a project that has nothing to do with ours: it reports which modules of ours,
# and of the stack the actors use, the pytest run has imported by the time the test runs.
UNRELATED_TEST = """
import sys

WATCHED = ("vemo_actor_openai", "vemo_actor", "vemo_fields", "openai", "tiktoken", "httpx")


def test_unrelated():
    loaded = sorted(name for name in sys.modules if name.split(".")[0] in WATCHED)
    print("loaded:", ",".join(loaded))
"""


def test_an_unrelated_pytest_run_loads_only_the_plugin(tmp_path: Path) -> None:
    project = tmp_path / "unrelated"
    project.mkdir()
    (project / "test_unrelated.py").write_text(UNRELATED_TEST, encoding="utf-8")

    # pytest-asyncio (of the test extra) warns by itself in a project that leaves its loop scope
    # unset: its own matter, which the README's configuration snippet settles. Left out here, so
    # that every warning seen is one of ours.
    command = [sys.executable, "-W", "error", "-m", "pytest", "-W", "error", "-p", "no:asyncio"]
    result = subprocess.run(
        [*command, "-p", "no:cacheprovider", "-q", "-s"],
        cwd=project,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )

    assert result.returncode == 0, result.stdout + result.stderr
    [loaded] = [line for line in result.stdout.splitlines() if line.startswith("loaded:")]
    assert loaded.removeprefix("loaded: ").split(",") == [
        "vemo_actor_openai",
        "vemo_actor_openai.pytest_plugin",
    ]
    assert result.stderr == ""


@pytest.mark.parametrize(
    "module", ["vemo_actor_openai.testing", "vemo_actor_openai.offline", "vemo_actor_openai"]
)
def test_light_modules_import_nothing_heavy(module: str) -> None:
    # A fresh interpreter: this one has loaded everything already.
    shown = subprocess.run(
        [
            sys.executable,
            "-c",
            f"import sys, {module}; print(','.join(sorted(sys.modules)))",
        ],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=True,
    )
    loaded = set(shown.stdout.strip().split(","))
    heavy = {"vemo_actor", "vemo_fields", "openai", "tiktoken", "httpx", "asyncio"}
    assert loaded.isdisjoint(heavy | {"vemo_actor_openai.actor", "vemo_actor_openai.graphist"})


@pytest.mark.parametrize(
    "name",
    ["GptActor", "GptMindset", "share_clients", "close_shared_clients", "actor", "sharing"],
)
def test_top_level_names_load_on_first_use(name: str) -> None:
    expected = {
        "GptActor": lambda: vemo_actor_openai.actor.GptActor,
        "GptMindset": lambda: vemo_actor_openai.actor.GptMindset,
        "share_clients": lambda: vemo_actor_openai.sharing.share_clients,
        "close_shared_clients": lambda: vemo_actor_openai.sharing.close_shared_clients,
        "actor": lambda: sys.modules["vemo_actor_openai.actor"],
        "sharing": lambda: sys.modules["vemo_actor_openai.sharing"],
    }[name]()

    assert getattr(vemo_actor_openai, name) is expected
    assert name in dir(vemo_actor_openai)


def test_an_unknown_name_is_an_attribute_error() -> None:
    with pytest.raises(AttributeError, match="has no attribute 'GptActr'"):
        vemo_actor_openai.GptActr  # noqa: B018


def test_version_comes_from_the_package_metadata() -> None:
    from importlib.metadata import version

    assert vemo_actor_openai.__version__ == version("vemo-actor-openai")
    assert "__version__" in dir(vemo_actor_openai)


def python_twin_error(statement: str) -> ImportError:
    """The error the same import statement gives in a Python module."""
    with pytest.raises(ImportError) as raised:
        exec(statement, {"__name__": "twin"})
    return raised.value


# Each native module, a package it imports at load, the import as Python would write it, and
# what the note says to install.
MISSING = [
    ("actor", "vemo_actor", "from vemo_actor import Actor, Mindset", "pip install ./contract"),
    ("actor", "vemo_fields", "from vemo_fields import StringField", "pip install ./contract"),
    ("actor", "openai", "from openai import AsyncOpenAI", "pip install openai"),
    ("actor", "tiktoken", "import tiktoken", "pip install tiktoken"),
    ("graphist", "vemo_actor", "from vemo_actor import Actor, Mindset", "pip install ./contract"),
    ("graphist", "openai", "from openai import OpenAI", "pip install openai"),
]


@pytest.mark.parametrize(("module", "missing", "statement", "install"), MISSING)
def test_a_missing_package_keeps_its_error_and_notes_what_to_install(
    monkeypatch: pytest.MonkeyPatch, module: str, missing: str, statement: str, install: str
) -> None:
    importlib.import_module(f"vemo_actor_openai.{module}")
    # None in sys.modules makes any import of the package fail as if it were not installed.
    monkeypatch.setitem(sys.modules, missing, None)
    twin = python_twin_error(statement)

    with pytest.raises(ImportError) as raised:
        load_fresh(monkeypatch, f"vemo_actor_openai.{module}")

    assert type(raised.value) is type(twin) is ModuleNotFoundError
    assert str(raised.value) == str(twin)
    assert raised.value.name == missing
    [note] = raised.value.__notes__
    assert note.endswith(install)
    assert f"vemo_actor_openai.{module}" not in sys.modules


def test_a_package_without_a_name_gets_no_note(monkeypatch: pytest.MonkeyPatch) -> None:
    import vemo_fields

    monkeypatch.delattr(vemo_fields, "FloatField")
    twin = python_twin_error("from vemo_fields import FloatField")

    with pytest.raises(ImportError) as raised:
        load_fresh(monkeypatch, "vemo_actor_openai.actor")

    assert (type(raised.value), str(raised.value)) == (type(twin), str(twin))
    assert not hasattr(raised.value, "__notes__")


def test_a_failed_load_through_the_package_name_notes_too(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setitem(sys.modules, "vemo_fields", None)
    forget(monkeypatch, "vemo_actor_openai.actor")
    monkeypatch.delattr(vemo_actor_openai, "actor")

    with pytest.raises(ModuleNotFoundError) as raised:
        importlib.import_module("vemo_actor_openai").GptActor  # noqa: B018

    assert raised.value.__notes__[0].endswith("pip install ./contract")


def test_reloading_the_package_keeps_one_finder(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(sys, "meta_path", list(sys.meta_path))

    importlib.reload(vemo_actor_openai)
    importlib.reload(vemo_actor_openai)

    ours = [finder for finder in sys.meta_path if type(finder).__module__ == "vemo_actor_openai"]
    assert len(ours) == 1
    assert sys.meta_path[0] is ours[0]
