from __future__ import annotations

import os
import struct
from collections.abc import Callable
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


@pytest.fixture
def offline_environ(tmp_path: Path) -> dict[str, str]:
    """An environment for a child process with no key, no service address, no tokenizer cache,
    and no way out to the network.

    Every proxy variable points at a closed port, so any attempt to reach the internet (a
    tokenizer download included) fails; a fresh temporary folder hides any tokenizer data a
    previous run left in the default cache.
    """
    environ = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith("OPENAI_")
        and name.lower()
        not in {"vemo_image_service_url", "tiktoken_cache_dir", "data_gym_cache_dir", "no_proxy"}
    }
    closed = "http://127.0.0.1:9"
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"):
        environ[name] = closed
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    environ["TMPDIR"] = environ["TEMP"] = environ["TMP"] = str(temporary)
    return environ


@pytest.fixture
def png_size() -> Callable[[bytes], tuple[int, int]]:
    """Reads the width and height of a PNG picture, after checking that it is one."""

    def size(data: bytes) -> tuple[int, int]:
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        assert data[12:16] == b"IHDR"
        width, height = struct.unpack(">II", data[16:24])
        return width, height

    return size
