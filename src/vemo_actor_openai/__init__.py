"""GPT and picture actors for the vemo actor framework, written in C++.

The package's names load on first use: ``vemo_actor_openai.testing``, ``vemo_actor_openai.offline``
and the pytest plugin import neither the native modules nor the client library, the tokenizer or
the framework, so that they cost nothing where they are not used and work where those are missing.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import sys
from types import ModuleType
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .actor import GptActor, GptMindset
    from .records import AnswerRecord
    from .sharing import close_shared_clients, share_clients

__all__ = [
    "AnswerRecord",
    "GptActor",
    "GptMindset",
    "__version__",
    "close_shared_clients",
    "share_clients",
]

# Where each top-level name comes from.
_LAZY = {
    "AnswerRecord": "records",
    "GptActor": "actor",
    "GptMindset": "actor",
    "close_shared_clients": "sharing",
    "share_clients": "sharing",
}
# Submodules the package held as attributes from its start, and still hands out on first use.
_SUBMODULES = {"actor", "sharing"}
_NATIVE_MODULES = {f"{__name__}.actor", f"{__name__}.graphist"}

# What to install when a module the native modules import at load is missing: the framework is
# no dependency of the package (the real one or the stand-ins in this project's checkout serve).
_WHAT_TO_INSTALL = {
    "vemo_actor": "the actor framework (its package vemo_actor), or the stand-ins that come with"
    " this project: pip install ./contract",
    "vemo_fields": "the actor framework's field library (its package vemo_fields), or the"
    " stand-ins that come with this project: pip install ./contract",
    "openai": "the client library: pip install openai",
    "tiktoken": "the tokenizer: pip install tiktoken",
}


def _note_what_to_install(error: ImportError) -> None:
    """Adds a note naming the package to install when the native modules cannot load for want of
    one; the error itself, its type and message, stay the import system's own. A package that is
    there but lacks a name is not helped by installing it again, so that error gets no note."""
    missing = (error.name or "").partition(".")[0]
    if isinstance(error, ModuleNotFoundError) and missing in _WHAT_TO_INSTALL:
        error.add_note(f"{__name__} needs {_WHAT_TO_INSTALL[missing]}")


class _NotingLoader(importlib.machinery.ExtensionFileLoader):
    """Loads a native module as the import system would, and notes what to install when the
    module's body fails to import a package."""

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> ModuleType | None:
        try:
            return super().create_module(spec)
        except ImportError as error:
            _note_what_to_install(error)
            raise

    def exec_module(self, module: ModuleType) -> None:
        try:
            super().exec_module(module)
        except ImportError as error:
            _note_what_to_install(error)
            raise


class _NativeModuleFinder:
    """Finds the native modules where the import system would, with :class:`_NotingLoader`."""

    @staticmethod
    def find_spec(
        name: str, path: Any = None, target: ModuleType | None = None
    ) -> importlib.machinery.ModuleSpec | None:
        if name not in _NATIVE_MODULES:
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path, target)
        if spec is not None and type(spec.loader) is importlib.machinery.ExtensionFileLoader:
            spec.loader = _NotingLoader(spec.loader.name, spec.loader.path)
        return spec


# One finder, also when the package is reloaded: a reload makes a new class, so the finder of an
# earlier load is known by its module.
sys.meta_path[:] = [finder for finder in sys.meta_path if type(finder).__module__ != __name__]
sys.meta_path.insert(0, _NativeModuleFinder())


def __getattr__(name: str) -> Any:
    if name == "__version__":
        from importlib.metadata import version

        return version("vemo-actor-openai")
    if name in _SUBMODULES:
        return importlib.import_module(f".{name}", __name__)
    if name in _LAZY:
        # Not kept here: the classes are always those of the module the package holds now.
        return getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
