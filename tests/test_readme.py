"""The README's examples, run as a reader would run them."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).parents[1] / "README.md"
# Generous: a guard against a hung child, not a measure of speed.
CHILD_TIMEOUT = 120


def python_example(section: str) -> str:
    """The first Python code block of the README section headed ``section``."""
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n{section}\n")
    match = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL).search(text, start)
    assert match is not None, f"no Python example under {section!r}"
    return match.group(1)


def test_fixture_example_passes_in_a_fresh_folder_with_no_network(
    tmp_path: Path, offline_environ: dict[str, str]
) -> None:
    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "test_example.py").write_text(
        python_example("### Testing your own agents offline"), encoding="utf-8"
    )

    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q"],
        cwd=folder,
        env=offline_environ,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )

    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"^1 passed\b", result.stdout, re.MULTILINE), result.stdout
