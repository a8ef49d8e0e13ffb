"""The tokenizer data the package ships, so that pricing a reply needs no download."""

from __future__ import annotations

import os
from pathlib import Path

__all__ = ["TOKENIZER_DATA", "environ", "tokenizer_settings"]

TOKENIZER_DATA = Path(__file__).parent / "data" / "tiktoken"
"""A ``tiktoken`` cache folder holding the vocabulary of the models the actors price."""


def tokenizer_settings() -> dict[str, str]:
    """``TIKTOKEN_CACHE_DIR`` pointing at :data:`TOKENIZER_DATA`, unless the user chose a cache.

    ``tiktoken`` reads its cache folder from either variable, and takes an empty one to mean no
    cache at all; whichever the user set stays in force.
    """
    if "TIKTOKEN_CACHE_DIR" in os.environ or "DATA_GYM_CACHE_DIR" in os.environ:
        return {}
    return {"TIKTOKEN_CACHE_DIR": str(TOKENIZER_DATA)}


def environ() -> dict[str, str]:
    """The tokenizer settings another process needs to price replies offline, as this one does:
    the cache folder the user chose (either variable), else :data:`TOKENIZER_DATA`."""
    chosen = {
        name: os.environ[name]
        for name in ("TIKTOKEN_CACHE_DIR", "DATA_GYM_CACHE_DIR")
        if name in os.environ
    }
    return chosen or {"TIKTOKEN_CACHE_DIR": str(TOKENIZER_DATA)}
