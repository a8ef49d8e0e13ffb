"""Loading the `actor` extension afresh, so that a test runs its module body again.

The extension initialises in phases, so every import of it makes a new module and runs the
whole body: the imports, then the classes. A test can load it under its package name or, with the
package folder on sys.path, as the top-level module `actor`; what it changes in sys.modules,
sys.path and the package is put back when the test ends.
"""

from __future__ import annotations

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


def forget(monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    """Takes `name` out of sys.modules until the test ends."""
    # setitem remembers the entry, or that there was none, for the undo at the end of the test.
    monkeypatch.setitem(sys.modules, name, None)
    del sys.modules[name]


def load_actor(monkeypatch: pytest.MonkeyPatch, name: str = "actor") -> ModuleType:
    """Imports the extension as `name`, one of NAMES, running its module body again."""
    if name == "actor":
        monkeypatch.syspath_prepend(str(PACKAGE_FOLDER))
    else:
        # A successful import binds the new module as the package's attribute.
        monkeypatch.setattr(vemo_actor_openai, "actor", vemo_actor_openai.actor)
    forget(monkeypatch, name)
    return importlib.import_module(name)


def make_module(name: str, file: str | None = None, **attributes: Any) -> ModuleType:
    """A module object, as a stand-in for an installed one."""
    module = ModuleType(name)
    if file is not None:
        module.__file__ = file
    vars(module).update(attributes)
    return module
