"""scripts/project.py reinstalls the package exactly when what it is built from, or the extras
asked for, changed since the last install."""

from __future__ import annotations

import importlib.util
import json
from pathlib import Path

import pytest

SCRIPT = Path(__file__).parents[1] / "scripts" / "project.py"


@pytest.fixture
def project(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    """The script, working on a small checkout of its own, with the commands it would run
    recorded instead of run."""
    spec = importlib.util.spec_from_file_location("project", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    for name, text in {
        "pyproject.toml": "[project]\n",
        "CMakeLists.txt": "project(x)\n",
        "README.md": "x\n",
        "src/vemo_actor_openai/__init__.py": "",
        "contract/pyproject.toml": "[project]\n",
        "runtime/text.cpp": "int x;\n",
        "actor/module.cpp": "int y;\n",
        "graphist/module.cpp": "int z;\n",
    }.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    venv_python = module.venv_tool(tmp_path / ".venv", "python")
    venv_python.parent.mkdir(parents=True)
    venv_python.touch()
    monkeypatch.setattr(module, "ROOT", tmp_path)
    module.commands = []
    monkeypatch.setattr(module, "run", lambda command, **_: module.commands.append(command))
    return module


def installs(project, extras: tuple[str, ...]) -> list[str]:
    """The pip installs that preparing .venv with these extras runs."""
    project.commands.clear()
    project.prepare_venv(project.ROOT / ".venv", extras)
    return [str(command[-1]) for command in project.commands]


FULL_INSTALL = ["pip", "./contract", ".[test,dev]"]


@pytest.mark.parametrize(
    ("change", "expected"),
    [
        pytest.param(lambda root: None, [], id="nothing changed"),
        pytest.param(
            lambda root: (root / "runtime" / "text.cpp").write_text("long x;\n"),
            FULL_INSTALL,
            id="a C++ source",
        ),
        pytest.param(
            lambda root: (root / "src" / "vemo_actor_openai" / "new.py").write_text(""),
            FULL_INSTALL,
            id="a new package file",
        ),
        pytest.param(
            lambda root: (root / "contract" / "pyproject.toml").write_text("[project] #\n"),
            FULL_INSTALL,
            id="the framework stand-ins",
        ),
        pytest.param(
            lambda root: (root / "pyproject.toml").write_text("[project]\nname = 'y'\n"),
            FULL_INSTALL,
            id="pyproject.toml",
        ),
        pytest.param(
            lambda root: [
                (root / "contract" / "build").mkdir(),
                (root / "contract" / "build" / "lib.py").write_text(""),
                (root / "contract" / "x.egg-info").mkdir(),
                (root / "src" / "vemo_actor_openai" / "__pycache__").mkdir(),
                (root / "src" / "vemo_actor_openai" / "__pycache__" / "m.pyc").write_text(""),
            ],
            [],
            id="only what installing leaves behind",
        ),
    ],
)
def test_second_install_runs_only_when_the_sources_changed(project, change, expected) -> None:
    assert installs(project, ("test", "dev")) == FULL_INSTALL
    change(project.ROOT)
    assert installs(project, ("test", "dev")) == expected


@pytest.mark.parametrize(
    ("first", "second", "expected"),
    [
        pytest.param(("test", "dev"), (), [], id="fewer extras"),
        pytest.param((), (), [], id="same extras"),
        pytest.param((), ("test",), ["pip", "./contract", ".[test]"], id="a missing extra"),
    ],
)
def test_second_install_runs_only_for_missing_extras(project, first, second, expected) -> None:
    installs(project, first)
    assert installs(project, second) == expected


def test_an_install_that_fails_is_not_recorded(project) -> None:
    installs(project, ())

    def failing_pip(command, **_):
        if command[-1] == ".":
            raise RuntimeError("the build failed")

    project.run = failing_pip
    (project.ROOT / "actor" / "module.cpp").write_text("int broken\n")
    with pytest.raises(RuntimeError):
        project.prepare_venv(project.ROOT / ".venv", ())
    assert not (project.ROOT / ".venv" / "vemo-install.json").exists()


def test_the_record_names_the_sources_and_extras(project) -> None:
    installs(project, ("test",))
    installs(project, ("dev",))
    record = json.loads((project.ROOT / ".venv" / "vemo-install.json").read_text())
    assert record == {"sources": project.source_digest(), "extras": ["dev", "test"]}
