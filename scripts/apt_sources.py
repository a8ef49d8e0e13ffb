"""The Debian archive this machine's apt takes its packages from, for the stages that make Debian
roots or fetch Debian packages (scripts/check_pythons.py, scripts/check_windows.py).

A machine behind a mirror or a caching proxy names it in its apt sources, and it may be the only
way out: so the address is read from there, as apt reads it: /etc/apt/sources.list and the
`*.list` (one line an entry) and `*.sources` (deb822 stanzas) files of /etc/apt/sources.list.d, in
that order, comments and disabled entries left out. The archive is the first `deb` entry for this
Debian release's own suite (its codename from /etc/os-release, or one of Debian's suite names),
so the security archive, `-updates` and other vendors' repositories are passed over.
$VEMO_DEBIAN_ARCHIVE, when set, names the archive instead, as on a machine that is not Debian.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterator, Mapping
from pathlib import Path

SETTING = "VEMO_DEBIAN_ARCHIVE"
# Debian's own names for its suites, which sources may give in place of a codename.
SUITE_NAMES = frozenset({"oldstable", "stable", "testing", "unstable", "sid", "experimental"})


def debian_archive(
    apt: Path = Path("/etc/apt"),
    os_release: Path = Path("/etc/os-release"),
    environ: Mapping[str, str] = os.environ,
) -> str:
    """The archive's address, without a trailing slash."""
    if environ.get(SETTING):
        return environ[SETTING].rstrip("/")
    release = release_fields(os_release)
    if release.get("ID") == "debian":
        suites = SUITE_NAMES | ({release.get("VERSION_CODENAME")} - {None, ""})
        for types, uris, entry_suites in entries(apt):
            if "deb" in types and uris and suites.intersection(entry_suites):
                return uris[0].rstrip("/")
    raise SystemExit(
        f"this machine's apt sources ({apt}) name no Debian archive for its release:"
        f" set {SETTING} to the address of one (a mirror or a proxy will do)"
    )


def release_fields(path: Path) -> dict[str, str]:
    text = path.read_text(errors="replace") if path.is_file() else ""
    return {
        name: value.strip().strip("\"'")
        for name, value in re.findall(r"^([A-Z_]+)=(.*)$", text, re.MULTILINE)
    }


def entries(apt: Path) -> Iterator[tuple[list[str], list[str], list[str]]]:
    """Each enabled entry as (types, URIs, suites), in the order apt reads them."""
    parts = sorted((apt / "sources.list.d").glob("*"))
    for path in [apt / "sources.list", *parts]:
        # apt ignores other files there (a list renamed to disable it, a package's backup).
        if not path.is_file() or path.suffix not in (".list", ".sources"):
            continue
        text = path.read_text(errors="replace")
        yield from (deb822_entries if path.suffix == ".sources" else one_line_entries)(text)


def one_line_entries(text: str) -> Iterator[tuple[list[str], list[str], list[str]]]:
    """`deb [option=value ...] URI suite [component ...]`; `#` starts a comment."""
    for line in text.splitlines():
        words = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
        if len(words) >= 3:
            yield [words[0]], [words[1]], [words[2]]


def deb822_entries(text: str) -> Iterator[tuple[list[str], list[str], list[str]]]:
    """Stanzas of `Field: value` lines, apart by blank lines; an indented line continues a field
    (a key written out in Signed-By), a line that starts with `#` is a comment."""
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    for stanza in re.split(r"\n[ \t]*\n", "\n".join(lines)):
        fields = {
            name.lower(): value.split()
            for name, value in re.findall(r"^([\w-]+):(.*)$", stanza, re.MULTILINE)
        }
        if fields.get("enabled", ["yes"])[0].lower() == "no":
            continue
        yield fields.get("types", []), fields.get("uris", []), fields.get("suites", [])
