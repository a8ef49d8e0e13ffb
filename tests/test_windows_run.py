"""scripts/check_windows.py: what it reads from the build files, what it records of the packages
it lays out for the Windows interpreter, and its account of what ran there."""

from __future__ import annotations

import importlib.metadata
import importlib.util
import tomllib
from pathlib import Path
from types import ModuleType

import pytest

pytest_plugins = ["pytester"]

ROOT = Path(__file__).parents[1]
SCRIPT = ROOT / "scripts" / "check_windows.py"
CXX_FOLDERS = ("runtime", "answers", "actor", "graphist")
SHARED_FOLDERS = ("runtime", "answers")


@pytest.fixture(scope="module")
def windows_run() -> ModuleType:
    spec = importlib.util.spec_from_file_location("check_windows", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_each_module_is_built_from_its_sources_and_the_shared_ones(windows_run: ModuleType) -> None:
    modules = windows_run.build_sources(ROOT)

    every_source = {path for name in CXX_FOLDERS for path in (ROOT / name).glob("*.cpp")}
    # What the answers share is compiled with the runtime into both modules.
    shared = {path for name in SHARED_FOLDERS for path in (ROOT / name).glob("*.cpp")}
    assert sorted(modules) == ["actor", "graphist"]
    assert set().union(*modules.values()) == every_source
    for module, sources in modules.items():
        assert len(sources) == len(set(sources))
        assert set(sources) == shared | set((ROOT / module).glob("*.cpp"))


def test_the_runtime_is_compiled_with_the_package_it_names_its_types_after(
    windows_run: ModuleType,
) -> None:
    assert windows_run.compile_definitions(ROOT) == ['-DRUNTIME_PACKAGE="vemo_actor_openai"']


@pytest.mark.parametrize(
    ("project", "entry_points"),
    [
        pytest.param(
            ROOT,
            {("pytest11", "vemo_actor_openai", "vemo_actor_openai.pytest_plugin")},
            id="the package",
        ),
        pytest.param(ROOT / "contract", set(), id="the framework stand-ins"),
    ],
)
def test_the_recorded_metadata_is_what_importlib_finds(
    windows_run: ModuleType, tmp_path: Path, project: Path, entry_points: set[tuple[str, ...]]
) -> None:
    settings = tomllib.loads((project / "pyproject.toml").read_text())["project"]

    windows_run.write_metadata(project, tmp_path)

    [found] = importlib.metadata.distributions(path=[str(tmp_path)])
    assert (found.metadata["Name"], found.version) == (settings["name"], settings["version"])
    assert {(point.group, point.name, point.value) for point in found.entry_points} == entry_points


def test_the_account_counts_each_outcome_by_file(
    windows_run: ModuleType, pytester: pytest.Pytester, capsys: pytest.CaptureFixture[str]
) -> None:
    pytester.makepyfile(
        test_one="""
        import pytest

        @pytest.fixture
        def broken():
            raise RuntimeError

        def test_passes(): pass
        def test_fails(): assert False
        def test_errors(broken): pass

        @pytest.mark.skip(reason="not here")
        def test_skipped(): pass

        @pytest.mark.xfail(strict=True)
        def test_xfails(): assert False
        """,
        test_two="def test_passes(): pass\n",
    )
    report = pytester.path / "report.xml"
    pytester.runpytest_inprocess(
        f"--junitxml={report}", "-p", "no:cacheprovider", "-p", "no:asyncio"
    )
    capsys.readouterr()

    # The stage fails on what the report holds, whatever exit status wine passes on.
    assert windows_run.summarise(report) == 2
    assert capsys.readouterr().out.splitlines()[1:] == [
        "   test_one.py: 1 errors, 1 failed, 1 passed, 1 skipped, 1 xfailed",
        "   test_two.py: 1 passed",
    ]
