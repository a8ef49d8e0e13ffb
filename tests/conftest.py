from __future__ import annotations

import os
from pathlib import Path

import pytest

# The tokenizer reads its vocabulary from the copy the package ships instead of downloading it,
# so the suite runs without network on any machine.
os.environ["TIKTOKEN_CACHE_DIR"] = str(
    Path(__file__).parents[1] / "src" / "vemo_actor_openai" / "data" / "tiktoken"
)


def pytest_configure(config: pytest.Config) -> None:
    # An installed package brings the plugin in through its pytest11 entry point; registering
    # it a second time would make pytest refuse to start.
    from vemo_actor_openai import pytest_plugin

    if not config.pluginmanager.is_registered(pytest_plugin):
        config.pluginmanager.register(pytest_plugin, "vemo_actor_openai")
