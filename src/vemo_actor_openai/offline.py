"""The tokenizer data the package ships, so that pricing a reply needs no download."""

from __future__ import annotations

import os
from pathlib import Path

__all__ = ["TOKENIZER_DATA", "tokenizer_settings"]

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
