"""scripts/project.py: it reinstalls the package exactly when what it is built from, or the
extras and groups asked for, changed since the last install, and builds it once per install; its
commands run their stages and end with one line that says how they went."""

from __future__ import annotations

import importlib.util
import json
import os
import socket
import subprocess
import sys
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
        "answers/result.cpp": "int w;\n",
        "actor/module.cpp": "int y;\n",
        "graphist/module.cpp": "int z;\n",
    }.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    venv_python = module.venv_tool(tmp_path / ".venv", "python")
    venv_python.parent.mkdir(parents=True)
    venv_python.touch()
    monkeypatch.setattr(module, "ROOT", tmp_path)
    monkeypatch.setattr(module, "VENV", tmp_path / ".venv")
    module.commands = []
    monkeypatch.setattr(module, "run", lambda command, **_: module.commands.append(command))
    return module


def installs(project, extras: tuple[str, ...], groups: tuple[str, ...] = ()) -> list[list[str]]:
    """What the pip installs that preparing .venv with these extras and groups runs install."""
    project.commands.clear()
    project.prepare_venv(project.ROOT / ".venv", extras, groups)
    return [[str(part) for part in command[5:]] for command in project.commands]


UPGRADE_PIP = ["--upgrade", "pip"]
# One pip run installs the stand-ins, the package and the tools, so the C++ is built once.
FULL_INSTALL = [UPGRADE_PIP, ["./contract", ".[test]", "--group=dev"]]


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
    assert installs(project, ("test",), ("dev",)) == FULL_INSTALL
    change(project.ROOT)
    assert installs(project, ("test",), ("dev",)) == expected


@pytest.mark.parametrize(
    ("first", "second", "expected"),
    [
        pytest.param((("test",), ("dev",)), ((), ()), [], id="fewer extras and groups"),
        pytest.param(((), ()), ((), ()), [], id="same extras"),
        pytest.param(
            ((), ()),
            (("test",), ()),
            [UPGRADE_PIP, ["./contract", ".[test]"]],
            id="a missing extra",
        ),
        pytest.param(
            (("test",), ()),
            (("test",), ("dev",)),
            [UPGRADE_PIP, ["./contract", ".[test]", "--group=dev"]],
            id="a missing group",
        ),
    ],
)
def test_second_install_runs_only_for_missing_extras(project, first, second, expected) -> None:
    installs(project, *first)
    assert installs(project, *second) == expected


def test_an_install_that_fails_is_not_recorded(project) -> None:
    installs(project, ())

    def failing_pip(command, **_):
        if "." in command:
            raise RuntimeError("the build failed")

    project.run = failing_pip
    (project.ROOT / "actor" / "module.cpp").write_text("int broken\n")
    with pytest.raises(RuntimeError):
        project.prepare_venv(project.ROOT / ".venv", ())
    assert not (project.ROOT / ".venv" / "vemo-install.json").exists()


def test_the_record_names_the_sources_extras_and_groups(project) -> None:
    installs(project, ("test",))
    installs(project, (), ("dev",))
    record = json.loads((project.ROOT / ".venv" / "vemo-install.json").read_text())
    assert record == {"sources": project.source_digest(), "extras": ["test"], "groups": ["dev"]}


def test_quick_command_passes_its_arguments_to_pytest_only(project, capsys) -> None:
    project.test(["-q", "-k", "without_key"])

    commands = [[str(part) for part in command] for command in project.commands]
    pytest_runs = [command for command in commands if command[1:3] == ["-m", "pytest"]]
    assert [command[3:] for command in pytest_runs] == [["-q", "-k", "without_key"]]
    assert any("mypy.stubtest" in command for command in commands)
    assert any(command[-1] == "." and "ruff" in command[0] for command in commands)
    # Nothing outside .venv: no apt-get, no sudo, no other stage.
    assert not any("apt-get" in command or "sudo" in command for command in commands)
    assert capsys.readouterr().out.splitlines()[-1] == "test: 3 passed, 0 failed"


def stand_in_stages(project, monkeypatch, outcomes: dict[str, object]) -> list[str]:
    """Puts stages that pass, fail or skip as `outcomes` says in place of the real ones, and
    returns the list of stages run, filled as they run."""
    ran: list[str] = []

    def stage(name: str, outcome: object):
        def body() -> None:
            ran.append(name)
            if outcome == "skip":
                raise project.Skipped("not here")
            if outcome == "fail":
                raise project.subprocess.CalledProcessError(3, ["false"])

        return body

    monkeypatch.setattr(
        project, "STAGES", {name: stage(name, outcome) for name, outcome in outcomes.items()}
    )
    return ran


@pytest.mark.parametrize(
    ("outcomes", "chosen", "ran", "closing"),
    [
        pytest.param(
            {"a": "pass", "b": "pass", "c": "pass"},
            [],
            ["a", "b", "c"],
            "check: 3 passed, 0 failed",
            id="all pass",
        ),
        pytest.param(
            {"a": "pass", "b": "skip", "c": "pass"},
            [],
            ["a", "b", "c"],
            "check: 2 passed, 0 failed, 1 skipped",
            id="one skipped",
        ),
        pytest.param(
            {"a": "pass", "b": "fail", "c": "pass"},
            [],
            ["a", "b"],
            "check: 1 passed, 1 failed",
            id="stops at the first failure",
        ),
        pytest.param(
            {"a": "pass", "b": "pass", "c": "pass"},
            ["c", "a"],
            ["a", "c"],
            "check: 2 passed, 0 failed",
            id="chosen stages, in their order",
        ),
    ],
)
def test_full_gate_runs_its_stages_and_ends_with_one_line(
    project, monkeypatch, capsys, outcomes, chosen, ran, closing
) -> None:
    order = stand_in_stages(project, monkeypatch, outcomes)

    if "fail" in outcomes.values():
        with pytest.raises(project.subprocess.CalledProcessError):
            project.check(chosen)
    else:
        project.check(chosen)

    assert order == ran
    assert capsys.readouterr().out.splitlines()[-1] == closing


def test_an_unknown_stage_is_refused_before_anything_runs(project, monkeypatch) -> None:
    order = stand_in_stages(project, monkeypatch, {"a": "pass"})

    with pytest.raises(SystemExit, match="no stage sanitiser"):
        project.check(["a", "sanitiser"])
    assert order == []


def test_stages_kept_in_modules_of_their_own_are_run_with_the_root(project, monkeypatch) -> None:
    scripts = project.ROOT / "scripts"
    scripts.mkdir()
    (scripts / "check_elsewhere.py").write_text(
        "def run(root):\n    (root / 'ran').write_text(str(root))\n"
    )
    monkeypatch.setattr(project.sys, "path", list(project.sys.path))
    monkeypatch.delitem(project.sys.modules, "check_elsewhere", raising=False)

    project.checker_stage("check_elsewhere")()

    assert (project.ROOT / "ran").read_text() == str(project.ROOT)
    monkeypatch.delitem(project.sys.modules, "check_elsewhere")


def test_the_gate_holds_every_stage_ci_needs(project) -> None:
    assert list(project.STAGES) == [
        "tests",
        "stubs",
        "formatting",
        "random-order",
        "clang",
        "wheel",
        "mingw",
        "sanitizers",
        "pyenv",
        "pythons",
        "windows",
    ]
    assert project.QUICK_STAGES == ("tests", "stubs", "formatting")


def test_a_long_build_shows_that_it_goes_on(project, capsys) -> None:
    with project.progress("building the package (about a minute)", every=0.01):
        project.time.sleep(0.1)

    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "-- building the package (about a minute)"
    assert lines[1].startswith("-- still building the package: ")


def test_other_pythons_are_pyenvs_312_and_313_with_the_gil(project, monkeypatch, tmp_path) -> None:
    root = tmp_path / "pyenv"
    for version in ("3.11.7", "3.12.1", "3.13.0", "3.13.5t", "3.14.0"):
        (root / "versions" / version / "bin").mkdir(parents=True)
        (root / "versions" / version / "bin" / "python3").touch()
    monkeypatch.setattr(project.shutil, "which", lambda name: f"/usr/bin/{name}")
    monkeypatch.setattr(project, "output", lambda command: str(root))

    found = [path.parents[1].name for path in project.other_pythons()]

    assert found == ["3.12.1", "3.13.0"]


def test_a_missing_stage_module_fails_the_stage_with_its_name(project) -> None:
    with pytest.raises(SystemExit, match=r"scripts/check_nowhere\.py, which runs this stage"):
        project.checker_stage("check_nowhere")()


def test_the_other_pythons_run_the_suite_behind_a_proxy_that_cannot_be_reached(
    project, monkeypatch
) -> None:
    monkeypatch.setattr(project, "LINUX", True)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    monkeypatch.setenv("HTTPS_PROXY", "http://proxy.example:3128")
    monkeypatch.setattr(project, "other_pythons", lambda: [Path("/pythons/3.12/bin/python3")])
    monkeypatch.setattr(project, "output", lambda command: "3.12")
    monkeypatch.setattr(project, "prepare_venv", lambda venv, extras, python: venv / "python")
    runs: list[tuple[list[str], dict[str, str] | None]] = []
    monkeypatch.setattr(
        project, "run", lambda command, env=None: runs.append(([str(c) for c in command], env))
    )

    project.pyenv_stage()

    [(command, environ)] = runs
    assert command[1:] == ["-m", "pytest", "-q", "-p", "no:cacheprovider"]
    assert environ is not None
    closed = "http://127.0.0.1:9"
    assert {name: environ.get(name) for name in ("HTTP_PROXY", "HTTPS_PROXY")} == {
        "HTTP_PROXY": closed,
        "HTTPS_PROXY": closed,
    }
    assert environ["http_proxy"] == environ["https_proxy"] == closed
    # The suite makes its own exemptions; the shell's are left out.
    assert "NO_PROXY" not in environ and "no_proxy" not in environ
    assert environ["PATH"] == os.environ["PATH"]


def script_module():
    spec = importlib.util.spec_from_file_location("project_script", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


@pytest.mark.parametrize(
    ("settings", "said"),
    [
        pytest.param(
            {"PIP_INDEX_URL": "http://ci:token-5f3c@127.0.0.1:{closed}/simple?key=k"},
            "from the package index http://***@127.0.0.1:{closed}/simple: ",
            id="index-unreachable",
        ),
        pytest.param(
            {
                "PIP_INDEX_URL": "https://127.0.0.1:{closed}/simple",
                "HTTPS_PROXY": "http://proxy:token-5f3c@127.0.0.1:{closed}",
            },
            "from the package index https://127.0.0.1:{closed}/simple through the proxy "
            "http://***@127.0.0.1:{closed} (HTTPS_PROXY): ",
            id="proxy-unreachable",
        ),
    ],
)
def test_an_install_that_cannot_reach_the_index_says_what_to_check_first(
    settings, said, closed_port, monkeypatch, capfd
) -> None:
    project = script_module()
    # pip as a first install finds it: no configuration of this machine, and one quick retry.
    for name in [name for name in os.environ if name.lower().endswith("_proxy")]:
        monkeypatch.delenv(name)
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("PIP_RETRIES", "1")
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    for name, value in settings.items():
        monkeypatch.setenv(name, value.format(closed=closed_port))

    with pytest.raises(subprocess.CalledProcessError):
        project.pip_install(Path(sys.executable), ["vemo-no-such-dependency"])

    first, *rest = capfd.readouterr().err.splitlines()
    assert first.startswith(
        "-- pip could not get the dependencies " + said.format(closed=closed_port)
    )
    assert "check the proxy settings (HTTPS_PROXY, NO_PROXY, or none)" in first
    assert "PIP_INDEX_URL" in first
    assert "token-5f3c" not in first
    # pip's own words follow.
    assert "No matching distribution found for vemo-no-such-dependency" in rest[-1]


def test_an_install_that_fails_otherwise_shows_pip_s_words_alone(monkeypatch, capsys) -> None:
    project = script_module()

    def failing_build(command, **_):
        raise subprocess.CalledProcessError(1, command, stderr="error: the C++ did not compile\n")

    monkeypatch.setattr(project, "run", failing_build)
    with pytest.raises(subprocess.CalledProcessError):
        project.pip_install(Path(sys.executable), ["."])

    assert capsys.readouterr().err == "error: the C++ did not compile\n"


def test_the_stubs_stage_checks_a_user_program_and_the_readme_examples(project) -> None:
    (project.ROOT / "README.md").write_text(
        "# x\n\n```python\nprint(1)\n```\n\n```sh\nls\n```\n\n```python\nx: int = 2\n```\n"
    )
    program = project.ROOT / "tests" / "typing" / "program.py"
    program.parent.mkdir(parents=True)
    program.write_text("y = 3\n")
    installs(project, ("test",), ("dev",))
    project.commands.clear()

    project.stubs_stage()

    examples = project.ROOT / "build" / "readme-examples"
    # Named after the README line each example starts on.
    assert (examples / "readme_line_4.py").read_text() == "print(1)\n"
    assert (examples / "readme_line_12.py").read_text() == "x: int = 2\n"
    checked = [program, examples / "readme_line_4.py", examples / "readme_line_12.py"]
    stubtest, mypy, pyright = [[str(part) for part in command] for command in project.commands]
    assert stubtest[1:3] == ["-m", "mypy.stubtest"]
    assert mypy[1:] == ["-m", "mypy", *map(str, checked)]
    assert Path(pyright[0]).name.startswith("basedpyright")
    assert pyright[-3:] == [str(path) for path in checked]
