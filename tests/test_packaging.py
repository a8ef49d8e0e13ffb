"""The tokenizer data the package ships: the files tiktoken looks for, with the checksums it
insists on, so that offline use works on every platform's checkout and wheel."""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
from importlib import resources
from pathlib import Path

import pytest
import tiktoken
import tiktoken.load
import tiktoken_ext.openai_public as openai_public

from vemo_actor_openai import GptMindset

PACKAGED_DATA = Path(str(resources.files("vemo_actor_openai") / "data" / "tiktoken"))
# The models a user prices by putting them into the model table: the newer ones tokenize
# differently from those the table holds, and must work offline as well.
NEWER_MODELS = ("gpt-4o", "gpt-4o-mini")


def tokenizer_sources() -> dict[str, tuple[str, str]]:
    """For every encoding the model table and the newer models need: the address tiktoken loads
    it from and the sha256 it expects, read from tiktoken's own definitions rather than copied
    here."""
    sources = {}
    models = [*GptMindset.model_table, *NEWER_MODELS]
    encodings = {tiktoken.encoding_name_for_model(model) for model in models}
    for encoding in sorted(encodings):
        requested = []

        def record(address, expected_hash=None, requested=requested):
            requested.append((address, expected_hash))
            return {}

        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(openai_public, "load_tiktoken_bpe", record)
            openai_public.ENCODING_CONSTRUCTORS[encoding]()
        [sources[encoding]] = requested
    return sources


def cache_name(address: str) -> str:
    # tiktoken names a cached file after the sha1 of the address it came from.
    return hashlib.sha1(address.encode()).hexdigest()


@pytest.mark.parametrize(
    "data_dir",
    [
        pytest.param(PACKAGED_DATA, id="installed package"),
        pytest.param(Path(os.environ["TIKTOKEN_CACHE_DIR"]), id="the copy this suite reads"),
    ],
)
@pytest.mark.parametrize("encoding", sorted(tokenizer_sources()))
def test_tokenizer_file_has_the_checksum_tiktoken_expects(data_dir: Path, encoding: str) -> None:
    address, expected_hash = tokenizer_sources()[encoding]
    shipped = data_dir / cache_name(address)
    assert hashlib.sha256(shipped.read_bytes()).hexdigest() == expected_hash


def test_tiktoken_loads_the_packaged_files_without_downloading(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # tiktoken deletes a cached file whose checksum is wrong, so it reads a copy here.
    cache = tmp_path / "tiktoken"
    shutil.copytree(PACKAGED_DATA, cache)
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(cache))

    def no_download(address: str) -> bytes:
        raise AssertionError(f"tiktoken tried to download {address}")

    monkeypatch.setattr(tiktoken.load, "read_file", no_download)
    for encoding, (address, _) in tokenizer_sources().items():
        ranks = openai_public.ENCODING_CONSTRUCTORS[encoding]()["mergeable_ranks"]
        assert ranks, encoding
        assert (cache / cache_name(address)).is_file()


def test_the_checks_cover_both_vocabularies() -> None:
    assert sorted(tokenizer_sources()) == ["cl100k_base", "o200k_base"]


def checkout_root() -> Path | None:
    if shutil.which("git") is None:
        return None
    shown = subprocess.run(
        ["git", "rev-parse", "--show-toplevel"],
        cwd=Path(__file__).parent,
        capture_output=True,
        text=True,
    )
    return Path(shown.stdout.strip()) if shown.returncode == 0 else None


def test_data_files_are_checked_out_byte_for_byte() -> None:
    root = checkout_root()
    if root is None:
        pytest.skip("not run from a git checkout")
    data = root / "src" / "vemo_actor_openai" / "data"
    files = [path.relative_to(root).as_posix() for path in data.rglob("*") if path.is_file()]
    shown = subprocess.run(
        ["git", "check-attr", "text", "--", *files],
        cwd=root,
        capture_output=True,
        text=True,
        check=True,
    )
    assert files
    assert sorted(shown.stdout.splitlines()) == sorted(f"{name}: text: unset" for name in files)


def test_metadata_has_an_spdx_license_and_no_developer_extra() -> None:
    from importlib.metadata import metadata

    fields = metadata("vemo-actor-openai")
    assert fields["License-Expression"] == "MIT"
    assert fields.get_all("Provides-Extra") == ["test"]
