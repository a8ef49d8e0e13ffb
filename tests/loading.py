"""Loading the extensions afresh, so that a test runs a module body again, and watching what the
body imports.

The extensions initialise in phases, so every import of one makes a new module and runs the whole
body: the imports, then the classes. A test can load one under its package name or, with the
package folder on sys.path, as a top-level module (`actor`, `graphist`); what it changes in
sys.modules, sys.path, the package and `builtins.__import__` is put back when the test ends.
"""

from __future__ import annotations

import builtins
import importlib
import sys
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

import vemo_actor_openai

PACKAGE_FOLDER = Path(vemo_actor_openai.__file__).parent
PACKAGE_NAME = "vemo_actor_openai.actor"
NAMES = ("actor", PACKAGE_NAME)
# Taken once, at first import: a recorder made while another one is installed must not record
# through it.
REAL_IMPORT = builtins.__import__


def forget(monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    """Takes `name` out of sys.modules until the test ends."""
    # setitem remembers the entry, or that there was none, for the undo at the end of the test.
    monkeypatch.setitem(sys.modules, name, None)
    del sys.modules[name]


def load_fresh(monkeypatch: pytest.MonkeyPatch, name: str) -> ModuleType:
    """Imports an extension as `name` ("actor", "graphist" or either under the package), running
    its module body again."""
    package, _, module = name.rpartition(".")
    if package:
        # A successful import binds the new module as the package's attribute.
        monkeypatch.setattr(vemo_actor_openai, module, getattr(vemo_actor_openai, module))
    else:
        monkeypatch.syspath_prepend(str(PACKAGE_FOLDER))
    forget(monkeypatch, name)
    return importlib.import_module(name)


def bound_names(module: ModuleType) -> list[str]:
    """The names a module body bound, in order, without the ones the import system sets."""
    return [name for name in vars(module) if not name.startswith("__")]


class ImportRecorder:
    """Stands in for `builtins.__import__` and records the calls made on behalf of the modules
    named `modules`, as (name, fromlist, level), and the locals each passed."""

    def __init__(self, *modules: str) -> None:
        self.modules = modules
        self.calls: list[tuple[Any, ...]] = []
        self.locals: list[Any] = []

    def __call__(
        self,
        name: str,
        globals: dict[str, Any] | None = None,
        locals: Any = None,
        fromlist: Any = (),
        level: int = 0,
    ) -> ModuleType:
        if isinstance(globals, dict) and globals.get("__name__") in self.modules:
            self.calls.append((name, fromlist, level))
            self.locals.append("globals" if locals is globals else locals)
        return REAL_IMPORT(name, globals, locals, fromlist, level)

    def install(self, monkeypatch: pytest.MonkeyPatch) -> ImportRecorder:
        """Puts the recorder in place of `builtins.__import__` until the test ends."""
        monkeypatch.setattr(builtins, "__import__", self)
        return self


def make_module(name: str, file: str | None = None, **attributes: Any) -> ModuleType:
    """A module object, as a stand-in for an installed one."""
    module = ModuleType(name)
    if file is not None:
        module.__file__ = file
    vars(module).update(attributes)
    return module
