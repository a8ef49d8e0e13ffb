"""Loading module `graphist`: what it binds, under which names it loads, and failed loads."""

from __future__ import annotations

import sys
import types
from collections.abc import Callable
from typing import Any

import pytest
import vemo_actor
from loading import ImportRecorder, bound_names, load_fresh, make_module

from vemo_actor_openai import actor, graphist

QUALIFIED = "vemo_actor_openai.graphist"
TOP_LEVEL = "graphist"

BOUND_NAMES = [
    "logging",
    "re",
    "os",
    "OpenAI",
    "Actor",
    "Mindset",
    "GptActor",
    "GptMindset",
    "extract_requirements",
    "PollinationMindset",
    "PollinationActor",
    "DalleMindset",
    "DalleActor",
    "_cut_requests",
]

# (name, fromlist, level), as the import statements of a Python module pass them.
IMPORTS = [
    ("logging", None, 0),
    ("re", None, 0),
    ("os", None, 0),
    ("openai", ("OpenAI",), 0),
    ("vemo_actor", ("Actor", "Mindset"), 0),
    ("vemo_actor_openai", ("GptActor", "GptMindset"), 0),
]

DEFINED = ["PollinationMindset", "PollinationActor", "DalleMindset", "DalleActor"]


@pytest.fixture
def fresh(monkeypatch: pytest.MonkeyPatch) -> Callable[[str], types.ModuleType]:
    """Loads the module anew under a given name; the loaded copies are gone after the test."""
    return lambda name: load_fresh(monkeypatch, name)


@pytest.fixture
def imports(monkeypatch: pytest.MonkeyPatch) -> ImportRecorder:
    """Records the imports a loading copy of the module makes."""
    return ImportRecorder(QUALIFIED, TOP_LEVEL).install(monkeypatch)


def test_binds_its_names_in_order() -> None:
    assert bound_names(graphist) == BOUND_NAMES


def test_imported_names_are_the_real_objects() -> None:
    import logging
    import os
    import re

    import openai

    assert graphist.logging is logging
    assert graphist.re is re
    assert graphist.os is os
    assert graphist.OpenAI is openai.OpenAI
    assert graphist.Actor is vemo_actor.Actor
    assert graphist.Mindset is vemo_actor.Mindset
    # The very classes of the GPT module, reached through the package.
    assert graphist.GptActor is actor.GptActor
    assert graphist.GptMindset is actor.GptMindset


def test_has_no_docstring() -> None:
    assert "__doc__" in vars(graphist)
    assert graphist.__doc__ is None


@pytest.mark.parametrize("name", [QUALIFIED, TOP_LEVEL])
def test_loads_under_either_name(
    fresh: Callable[[str], types.ModuleType],
    imports: ImportRecorder,
    name: str,
) -> None:
    module = fresh(name)

    assert module is not graphist
    assert module.__name__ == name
    assert sys.modules[name] is module
    assert bound_names(module) == BOUND_NAMES
    assert imports.calls == IMPORTS
    assert module.GptMindset is actor.GptMindset
    assert module.extract_requirements.__module__ == name
    for defined in DEFINED:
        # Classes and functions belong to the copy that made them.
        cls = getattr(module, defined)
        assert cls is not getattr(graphist, defined)
        assert (cls.__module__, cls.__qualname__) == (name, defined)
    assert issubclass(module.PollinationMindset, actor.GptMindset)
    assert module.PollinationActor._mindset_class is module.PollinationMindset
    assert module.DalleActor._mindset_class is module.DalleMindset


def test_both_names_load_side_by_side(fresh: Callable[[str], types.ModuleType]) -> None:
    top = fresh(TOP_LEVEL)
    qualified = fresh(QUALIFIED)

    assert top is not qualified
    assert (top.__name__, qualified.__name__) == (TOP_LEVEL, QUALIFIED)
    assert top.extract_requirements("# Context\nA cat") == "A cat"
    assert qualified.extract_requirements("# Context\nA cat") == "A cat"


def python_import_error(statement: str) -> str:
    """What Python itself says when `statement` fails, for the same modules in place."""
    with pytest.raises(ImportError) as raised:
        exec(statement, {"__name__": "probe"})
    return str(raised.value)


@pytest.mark.parametrize(
    ("name", "missing", "stub", "statement", "done"),
    [
        (QUALIFIED, "openai", make_module("openai"), "from openai import OpenAI", 4),
        (TOP_LEVEL, "openai", make_module("openai"), "from openai import OpenAI", 4),
        (
            QUALIFIED,
            "vemo_actor",
            make_module("vemo_actor", Actor=vemo_actor.Actor),
            "from vemo_actor import Actor, Mindset",
            5,
        ),
        (
            TOP_LEVEL,
            "vemo_actor_openai",
            None,
            "from vemo_actor_openai import GptActor, GptMindset",
            6,
        ),
    ],
    ids=["openai without OpenAI", "top-level, same", "no Mindset", "no package"],
)
def test_failed_load_leaves_nothing_and_retries_from_the_start(
    monkeypatch: pytest.MonkeyPatch,
    fresh: Callable[[str], types.ModuleType],
    imports: ImportRecorder,
    golden_user_prompt: Callable[[str], str],
    name: str,
    missing: str,
    stub: Any,
    statement: str,
    done: int,
) -> None:
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, missing, stub)
        expected_message = python_import_error(statement)

        with pytest.raises(ImportError) as raised:
            fresh(name)

    assert str(raised.value) == expected_message
    assert name not in sys.modules
    # The load stopped at the failing import.
    assert imports.calls == IMPORTS[:done]

    # The environment is whole again: a new import runs every step, not a cached result.
    imports.calls.clear()
    monkeypatch.setenv("VEMO_IMAGE_SERVICE_URL", "http://127.0.0.1:9")
    module = fresh(name)

    assert imports.calls == IMPORTS
    assert sys.modules[name] is module
    assert bound_names(module) == BOUND_NAMES
    assert module.PollinationMindset.user_prompt == golden_user_prompt("http://127.0.0.1:9")


def test_image_service_address_read_at_load(
    monkeypatch: pytest.MonkeyPatch,
    fresh: Callable[[str], types.ModuleType],
    golden_user_prompt: Callable[[str], str],
) -> None:
    default = "https://image.pollinations.ai"
    other = "http://127.0.0.1:8155/render"
    monkeypatch.setenv("VEMO_IMAGE_SERVICE_URL", other)

    module = fresh(QUALIFIED)
    monkeypatch.setenv("VEMO_IMAGE_SERVICE_URL", "http://later.invalid")

    user_prompt = module.PollinationMindset.user_prompt
    assert user_prompt == golden_user_prompt(other)
    assert default not in user_prompt
    assert user_prompt.count(other) == 3
    assert f"![Image]({other}/prompt/{{description}}?{{params}})\n" in user_prompt
    # Only the address differs; the later setting went unread.
    assert user_prompt.replace(other, default) == graphist.PollinationMindset.user_prompt


def test_image_service_address_default(
    monkeypatch: pytest.MonkeyPatch,
    fresh: Callable[[str], types.ModuleType],
    golden_user_prompt: Callable[[str], str],
) -> None:
    monkeypatch.delenv("VEMO_IMAGE_SERVICE_URL", raising=False)

    module = fresh(QUALIFIED)

    assert module.PollinationMindset.user_prompt == golden_user_prompt(
        "https://image.pollinations.ai"
    )
    assert module.PollinationMindset.user_prompt.count("https://image.pollinations.ai/prompt/") == 3


@pytest.mark.parametrize(
    ("setting", "address"),
    [
        ("http://127.0.0.1:8155/", "http://127.0.0.1:8155"),
        ("https://pictures.example//", "https://pictures.example"),
        ("https://pictures.example/render/", "https://pictures.example/render"),
        ("HTTPS://pictures.example/", "HTTPS://pictures.example"),
        ("http://[::1]:8155/", "http://[::1]:8155"),
        ("https://pictures.example:443/", "https://pictures.example:443"),
        ("https://pictures.example:65535/a%2Fb/x-y_z.~!$&'*+,;=:@/", None),
        ("http://[2001:db8::1.2.3.4]:1", None),
        ("http://" + "a" * 249, None),
        ("http://a.example/x@y", None),
    ],
    ids=[
        "slash",
        "slashes",
        "path",
        "capitals",
        "ipv6",
        "port",
        "punctuation",
        "v4-in-v6",
        "longest",
        "at-in-path",
    ],
)
def test_image_service_address_drops_trailing_slashes(
    monkeypatch: pytest.MonkeyPatch,
    fresh: Callable[[str], types.ModuleType],
    golden_user_prompt: Callable[[str], str],
    setting: str,
    address: str | None,
) -> None:
    monkeypatch.setenv("VEMO_IMAGE_SERVICE_URL", setting)
    address = address or setting.rstrip("/")

    user_prompt = fresh(QUALIFIED).PollinationMindset.user_prompt

    assert user_prompt.count(f"![Image]({address}/prompt/") == 3
    assert "//prompt/" not in user_prompt
    assert user_prompt == golden_user_prompt(address)


@pytest.mark.parametrize(
    ("setting", "problem"),
    [
        ("https://pictures.example/a b", "holds whitespace or control characters"),
        (" https://pictures.example", "holds whitespace or control characters"),
        ("https://pictures.example\t", "holds whitespace or control characters"),
        ("https://pictures.example\r", "holds whitespace or control characters"),
        ("https://pictures.\x1bexample", "holds whitespace or control characters"),
        ("https://pictures.example\u2028", "holds whitespace or control characters"),
        ("https://pictures.example\xa0", "holds whitespace or control characters"),
        ("pictures.example", "must start with http:// or https://"),
        ("//pictures.example", "must start with http:// or https://"),
        ("1http://pictures.example", "must start with http:// or https://"),
        ("file:///etc/passwd", "must start with http:// or https://"),
        ("javascript://pictures.example/%0Aalert(1)", "must start with http:// or https://"),
        ("data://text/plain,hello", "must start with http:// or https://"),
        ("svn+ssh://pictures.example", "must start with http:// or https://"),
        ("ftp://pictures.example", "must start with http:// or https://"),
        ("httpx://pictures.example", "must start with http:// or https://"),
        ("http:/pictures.example", "must start with http:// or https://"),
        ("ht tp", "holds whitespace or control characters"),
        ("https://", "names no host after its scheme"),
        ("https:///", "names no host after its scheme"),
        ("https:///pictures.example", "names no host after its scheme"),
        ("http://:8155", "names no host after its scheme"),
        ("http://me@:8155/render", "holds a user name or password"),
        ("http://user:secret@img.example", "holds a user name or password"),
        ("https://me@pictures.example:443/", "holds a user name or password"),
        ("http://a.example)![x](javascript:alert(1))", "holds characters that would break"),
        ("http://a.example/render(1)", "holds characters that would break"),
        ("http://a.example/<b>", "holds characters that would break"),
        ('http://a.example/"title"', "holds characters that would break"),
        ("http://a.example/a\\b", "holds characters that would break"),
        ("http://a.example/[x]", "holds characters that would break"),
        ("http://a.example/{x}", "holds characters that would break"),
        ("http://a.example/a|b", "holds characters that would break"),
        ("http://a.example/a`b", "holds characters that would break"),
        ("http://a.example/100%", "holds characters that would break"),
        ("http://a.example/%zz", "holds characters that would break"),
        ("http://a.example/%4", "holds characters that would break"),
        ("http://bücher.example", "holds characters that would break"),
        ("http://a.example/caf\u00e9", "holds characters that would break"),
        ("http://a_b.example", "holds characters that would break"),
        ("http://[fe80::1%25eth0]:80", "holds characters that would break"),
        ("http://[::1]x", "holds characters that would break"),
        ("http://a.example?x=1", "holds a query or a fragment"),
        ("http://a.example/render?x=1", "holds a query or a fragment"),
        ("http://a.example/#top", "holds a query or a fragment"),
        ("http://a.example:99999", "has a port that is not a number from 1 to 65535"),
        ("http://a.example:65536", "has a port that is not a number from 1 to 65535"),
        ("http://a.example:0", "has a port that is not a number from 1 to 65535"),
        ("http://a.example:", "has a port that is not a number from 1 to 65535"),
        ("http://a.example:80a", "has a port that is not a number from 1 to 65535"),
        ("http://a.example:+80", "has a port that is not a number from 1 to 65535"),
        ("http://a.example:000080", "has a port that is not a number from 1 to 65535"),
        ("http://[::1]:", "has a port that is not a number from 1 to 65535"),
        ("http://?width=5", "names no host after its scheme"),
        ("http://[]:8155", "names no host after its scheme"),
        ("http://[::1", "names no host after its scheme"),
        ("https://caf\udce9.example", "is not decodable text"),
    ],
)
def test_unusable_image_service_address_stops_the_load(
    monkeypatch: pytest.MonkeyPatch,
    fresh: Callable[[str], types.ModuleType],
    setting: str,
    problem: str,
) -> None:
    monkeypatch.setenv("VEMO_IMAGE_SERVICE_URL", setting)

    with pytest.raises(ValueError) as raised:
        fresh(QUALIFIED)

    assert str(raised.value).startswith(f"VEMO_IMAGE_SERVICE_URL {problem}")
    assert str(raised.value).endswith(repr(setting))
    assert QUALIFIED not in sys.modules


@pytest.mark.parametrize(
    "setting",
    [
        "http://" + "a" * 250,
        "http://a.example/" + "x" * 1_000_000,
        "http://a\x1b[2J\n" + "b" * 300,
        "http://a.example/\u202egpj.exe" * 20,
    ],
    ids=["one too long", "a megabyte", "escape sequence", "bidi"],
)
def test_a_refused_image_service_address_is_shown_short_and_escaped(
    monkeypatch: pytest.MonkeyPatch,
    fresh: Callable[[str], types.ModuleType],
    setting: str,
) -> None:
    monkeypatch.setenv("VEMO_IMAGE_SERVICE_URL", setting)

    with pytest.raises(ValueError) as raised:
        fresh(QUALIFIED)

    message = str(raised.value)
    assert message == (
        f"VEMO_IMAGE_SERVICE_URL is longer than 256 characters: {setting[:80]!r}... "
        f"({len(setting)} characters)"
    )
    assert message.isprintable()
    assert len(message) < 200
