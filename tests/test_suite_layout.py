"""The suite's own layout: each test module stands on its own.

Helpers that several test modules use live in modules that are not tests (coroutine_twins.py,
loading.py) and fixtures in conftest.py, so that reading, running or moving one test module never
depends on another.
"""

from __future__ import annotations

import ast
from pathlib import Path

TESTS = Path(__file__).parent


def imported_modules(source: str) -> set[str]:
    """The top-level names of the modules a source imports, wherever in it the import stands."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.partition(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module is not None:
            names.add(node.module.partition(".")[0])
    return names


def test_imports_are_found_at_any_depth() -> None:
    source = (
        "import os, test_a.inner\n"
        "from test_b import helper\n"
        "def later():\n"
        "    from test_c.inner import helper\n"
        "    import test_d as d\n"
    )

    assert imported_modules(source) == {"os", "test_a", "test_b", "test_c", "test_d"}


def test_no_module_of_the_suite_imports_a_test_module() -> None:
    test_modules = {path.stem for path in TESTS.glob("test_*.py")}

    imports = {
        path.name: sorted(imported_modules(path.read_text(encoding="utf-8")) & test_modules)
        for path in sorted(TESTS.glob("*.py"))
    }

    assert {name: found for name, found in imports.items() if found} == {}
