"""scripts/check_windows.py: what it reads from the build files, what it records of the packages
it lays out for the Windows interpreter, and its account of what ran there."""

from __future__ import annotations

import base64
import csv
import hashlib
import importlib.metadata
import importlib.util
import io
import zipfile
from collections import Counter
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


def make_metadata(folder: Path) -> Path:
    """A .dist-info folder as the project's build writes it, with the WHEEL of a Linux build."""
    info = folder / "vemo_actor_openai-0.1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(
        "Metadata-Version: 2.4\nName: vemo-actor-openai\nVersion: 0.1.0\n"
        "Requires-Dist: openai>=1.0\nProvides-Extra: test\n"
    )
    (info / "entry_points.txt").write_text(
        "[console_scripts]\nvemo-actor-openai = vemo_actor_openai.cli:script\n\n"
        "[pytest11]\nvemo_actor_openai = vemo_actor_openai.pytest_plugin\n"
    )
    (info / "WHEEL").write_text("Wheel-Version: 1.0\nTag: cp311-cp311-linux_x86_64\n")
    return info


@pytest.mark.parametrize("index", [0, 1], ids=["3.11", "3.13"])
def test_the_wheel_holds_the_package_as_pip_would_install_it(
    windows_run: ModuleType, tmp_path: Path, index: int
) -> None:
    interpreter = windows_run.INTERPRETERS[index]
    tag = interpreter.tag
    modules = tmp_path / "modules"
    modules.mkdir()
    for module in ("actor", "graphist"):
        (modules / f"{module}.pyd").write_bytes(b"MZ" + module.encode())

    wheel = windows_run.make_wheel(
        ROOT, interpreter, modules, make_metadata(tmp_path / "metadata"), tmp_path / "out"
    )

    assert wheel.name == f"vemo_actor_openai-0.1.0-{tag}-{tag}-win_amd64.whl"
    with zipfile.ZipFile(wheel) as archive:
        contents = {name: archive.read(name) for name in archive.namelist()}
        archive.extractall(tmp_path / "installed")
    info = "vemo_actor_openai-0.1.0.dist-info"
    sources = ROOT / "src"
    package = {
        path.relative_to(sources).as_posix()
        for path in (sources / "vemo_actor_openai").rglob("*")
        if path.is_file() and "__pycache__" not in path.parts and path.suffix not in (".so", ".pyd")
    }
    assert set(contents) == package | {
        f"vemo_actor_openai/actor.{tag}-win_amd64.pyd",
        f"vemo_actor_openai/graphist.{tag}-win_amd64.pyd",
        *(f"{info}/{name}" for name in ("METADATA", "entry_points.txt", "WHEEL", "RECORD")),
    }
    assert {
        "vemo_actor_openai/__init__.py",
        "vemo_actor_openai/actor.pyi",
        "vemo_actor_openai/py.typed",
        "vemo_actor_openai/testing/service.py",
    } < set(contents)
    assert contents[f"vemo_actor_openai/actor.{tag}-win_amd64.pyd"] == b"MZactor"
    assert contents[f"{info}/WHEEL"].decode().splitlines() == [
        "Wheel-Version: 1.0",
        "Generator: scripts/check_windows.py (mingw-w64 cross build)",
        "Root-Is-Purelib: false",
        f"Tag: {tag}-{tag}-win_amd64",
    ]
    # RECORD names every file once, with its checksum and size, and itself without.
    record = list(csv.reader(io.StringIO(contents[f"{info}/RECORD"].decode())))
    assert sorted(row[0] for row in record) == sorted(contents)
    for name, digest, size in record:
        if name == f"{info}/RECORD":
            assert (digest, size) == ("", "")
            continue
        expected = base64.urlsafe_b64encode(hashlib.sha256(contents[name]).digest()).rstrip(b"=")
        assert (digest, int(size)) == (f"sha256={expected.decode()}", len(contents[name]))
    [found] = importlib.metadata.distributions(path=[str(tmp_path / "installed")])
    assert {(point.group, point.name) for point in found.entry_points} == {
        ("console_scripts", "vemo-actor-openai"),
        ("pytest11", "vemo_actor_openai"),
    }


@pytest.mark.parametrize(
    ("index", "dlls", "foreign"),
    [
        pytest.param(0, ["KERNEL32.dll", "msvcrt.dll", "python311.dll"], [], id="mingw's"),
        pytest.param(
            1,
            ["api-ms-win-crt-runtime-l1-1-0.dll", "kernel32.dll", "PYTHON313.DLL"],
            [],
            id="MSVC's, in other cases",
        ),
        pytest.param(
            0,
            ["KERNEL32.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll", "python311.dll"],
            ["libstdc++-6.dll", "libgcc_s_seh-1.dll"],
            id="mingw's runtime",
        ),
        pytest.param(
            0, ["KERNEL32.dll", "python313.dll"], ["python313.dll"], id="another interpreter's"
        ),
        pytest.param(1, ["python3.dll", "VCRUNTIME140.dll"], ["python3.dll", "VCRUNTIME140.dll"]),
    ],
)
def test_a_module_may_import_only_windows_and_its_interpreter(
    windows_run: ModuleType, index: int, dlls: list[str], foreign: list[str]
) -> None:
    assert windows_run.foreign_dlls(dlls, windows_run.INTERPRETERS[index]) == foreign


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
    outcomes = windows_run.summarise(report)
    assert outcomes == {"passed": 2, "failed": 1, "errors": 1, "skipped": 1, "xfailed": 1}
    assert capsys.readouterr().out.splitlines()[1:] == [
        "   test_one.py: 1 errors, 1 failed, 1 passed, 1 skipped, 1 xfailed",
        "   test_two.py: 1 passed",
    ]


def test_each_interpreter_closes_with_its_figures(windows_run: ModuleType) -> None:
    [oldest, newest] = windows_run.INTERPRETERS
    outcomes = Counter({"passed": 1712, "skipped": 66, "xfailed": 3})

    assert windows_run.closing_line(oldest, outcomes) == (
        "Windows CPython 3.11.0: 1712 passed, 66 skipped, 3 xfailed"
    )
    assert windows_run.closing_line(newest, Counter({"passed": 5})) == (
        "Windows CPython 3.13.0: 5 passed, 0 skipped"
    )
