"""scripts/apt_sources.py: the Debian archive is read from the machine's apt sources as apt reads
them, in both of their forms, so that a mirror or a proxy the machine uses is used."""

from __future__ import annotations

import importlib.util
from pathlib import Path
from types import ModuleType

import pytest

ROOT = Path(__file__).parents[1]
BOOKWORM = 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_CODENAME=bookworm\n'
SECURITY = (
    "Types: deb\nURIs: http://security.example/debian-security\nSuites: bookworm-security\n"
    "Components: main\n"
)


@pytest.fixture(scope="module")
def apt_sources() -> ModuleType:
    spec = importlib.util.spec_from_file_location(
        "apt_sources", ROOT / "scripts" / "apt_sources.py"
    )
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


CASES = [
    pytest.param(
        {
            "sources.list.d/debian.sources": SECURITY + "\nTypes: deb\n"
            "URIs: http://mirror.example/debian/\nSuites: bookworm bookworm-updates\n"
        },
        "http://mirror.example/debian",
        id="deb822, after the security archive",
    ),
    pytest.param(
        {
            "sources.list": "# deb http://old.example/debian bookworm main\n"
            "deb https://cloud.example/apt cloud-sdk-bookworm main\n"
            "deb [ arch=amd64 signed-by=/k.gpg ] http://apt-proxy.internal:3142/debian bookworm"
            " main # through the proxy\n"
        },
        "http://apt-proxy.internal:3142/debian",
        id="one-line, with options and comments, through a caching proxy",
    ),
    pytest.param(
        {
            "sources.list.d/a.sources": "# Types: deb\n# URIs: http://commented.example/debian\n"
            "Types: deb\nURIs: http://disabled.example/debian\nSuites: bookworm\nEnabled: no\n\n"
            "Types: deb-src\nURIs: http://sources.example/debian\nSuites: bookworm\n\n"
            "Types: deb\nURIs: https://repo.example/artifactory/debian-remote\n"
            "Suites: bookworm\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n"
            " mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPCWeaqhrSmK\n",
        },
        "https://repo.example/artifactory/debian-remote",
        id="deb822: comments, a disabled entry, sources only, a key written out",
    ),
    pytest.param(
        {
            "sources.list": "",
            "sources.list.d/a.list": "deb http://first.example/debian stable main\n",
            "sources.list.d/b.sources": "Types: deb\nURIs: http://second.example/debian\n"
            "Suites: bookworm\n",
        },
        "http://first.example/debian",
        id="the parts in name order, by a suite's Debian name",
    ),
    pytest.param(
        {
            "sources.list.d/a.list.disabled": "deb http://renamed.example/debian bookworm main\n",
            "sources.list.d/b.list": "deb http://snapshot.example/archive/debian/20250520T000000Z"
            " bookworm main\n",
        },
        "http://snapshot.example/archive/debian/20250520T000000Z",
        id="a file apt ignores, a snapshot of the archive",
    ),
]


@pytest.mark.parametrize(("files", "archive"), CASES)
def test_the_archive_is_the_one_apt_is_given(
    apt_sources: ModuleType, tmp_path: Path, files: dict[str, str], archive: str
) -> None:
    apt = tmp_path / "apt"
    (apt / "sources.list.d").mkdir(parents=True)
    for name, text in files.items():
        (apt / name).write_text(text)
    (tmp_path / "os-release").write_text(BOOKWORM)

    assert apt_sources.debian_archive(apt, tmp_path / "os-release", environ={}) == archive


@pytest.mark.parametrize(
    ("sources", "release"),
    [
        pytest.param(SECURITY, BOOKWORM, id="only the security archive"),
        pytest.param(
            "Types: deb\nURIs: http://archive.example/ubuntu\nSuites: jammy\n",
            "ID=ubuntu\nID_LIKE=debian\nVERSION_CODENAME=jammy\n",
            id="another distribution",
        ),
    ],
)
def test_without_a_debian_archive_the_setting_is_named(
    apt_sources: ModuleType, tmp_path: Path, sources: str, release: str
) -> None:
    (tmp_path / "sources.list.d").mkdir()
    (tmp_path / "sources.list.d" / "main.sources").write_text(sources)
    (tmp_path / "os-release").write_text(release)

    with pytest.raises(SystemExit, match="set VEMO_DEBIAN_ARCHIVE"):
        apt_sources.debian_archive(tmp_path, tmp_path / "os-release", environ={})
    setting = {"VEMO_DEBIAN_ARCHIVE": "http://chosen.example/debian/"}
    chosen = apt_sources.debian_archive(tmp_path, tmp_path / "os-release", environ=setting)
    assert chosen == "http://chosen.example/debian"
