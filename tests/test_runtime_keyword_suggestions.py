"""A keyword argument no parameter takes fails as it does for the `def`, with the parameter the
interpreter suggests from Python 3.13 on ("Did you mean ...?") and without one before.

The suggestion is the interpreter's own, so each case compares with the same call of a Python twin
on the running version: near and far misspellings, case changes, text outside ASCII, names longer
than the interpreter compares, and keywords that name no parameter at all. Each case runs twice:
with CPython's `_suggestions` module, and without it, as on CPython's Windows builds, whose
interpreter suggests all the same.
"""

import sys
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st
from vemo_actor import Actor, Mindset

from vemo_actor_openai import actor as native


class GptMindset(Mindset):
    @classmethod
    def _build_request(cls, system: str, message: str, context: list = None):  # noqa: RUF013
        raise AssertionError("only the signature of the twin is used")


class GptActor(Actor):
    def evaluate_work(self, mission, request: str) -> dict:
        raise AssertionError("only the signature of the twin is used")


def build_request(cls: type) -> Callable[..., Any]:
    return cls._build_request


def evaluate_work(cls: type) -> Callable[..., Any]:
    return object.__new__(cls).evaluate_work


TARGETS = {
    "_build_request": (build_request, native.GptMindset, GptMindset),
    "evaluate_work": (evaluate_work, native.GptActor, GptActor),
}

KEYWORDS = {
    "_build_request": [
        "mesage",  # one letter left out
        "massage",  # one letter replaced
        "messgae",  # two letters swapped
        "Message",  # only the case of one letter differs
        "MESSAGE",  # the case of every letter differs
        "systems",  # one letter added
        "sys",  # the start of a name only
        "contexts_list",
        "cntxt",
        "msg",
        "m",
        "",
        "mëssage",  # a letter outside ASCII in place of one inside it
        "méssagé",
        "message\N{MATHEMATICAL BOLD SMALL S}",  # a letter of four UTF-8 bytes
        "message" + "x" * 40,  # longer than the interpreter compares names
        "x" * 41 + "message",
        "system_message",  # as near to two parameters
        "self",
        "cls",
        "mess\udc80age",  # a lone surrogate, which has no UTF-8 form
    ],
    "evaluate_work": [
        "mision",
        "mission_id",
        "Mission",
        "requests",
        "reqeust",
        "missionrequest",
        "mood",
        "self",
        "r",
    ],
}

CASES = [
    pytest.param(name, keyword, id=f"{name}-{index}")
    for name, keywords in KEYWORDS.items()
    for index, keyword in enumerate(keywords)
]


@pytest.fixture(params=["with _suggestions", "without _suggestions"])
def suggestions_module(request: pytest.FixtureRequest) -> Iterator[None]:
    """The interpreter with its `_suggestions` module, where it has one, or without it."""
    if request.param == "with _suggestions":
        yield
        return
    with pytest.MonkeyPatch.context() as patch:
        # A None entry makes importing the module fail with ModuleNotFoundError.
        patch.setitem(sys.modules, "_suggestions", None)
        yield


def assert_fails_as_for_the_def(name: str, keyword: str) -> None:
    reach, native_class, twin_class = TARGETS[name]

    with pytest.raises(TypeError) as expected:
        reach(twin_class)(**{keyword: 1})
    with pytest.raises(TypeError) as got:
        reach(native_class)(**{keyword: 1})

    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize(("name", "keyword"), CASES)
@pytest.mark.usefixtures("suggestions_module")
def test_an_unexpected_keyword_fails_as_for_the_def(name: str, keyword: str) -> None:
    assert_fails_as_for_the_def(name, keyword)


# Keywords near the parameters' names: a name with letters left out, put in, replaced or changed
# in case, where a letter may lie outside ASCII; and text of any kind.
LETTERS = st.sampled_from("aeimnorst_AEMRSéëßİ\N{MATHEMATICAL BOLD SMALL S}")
NEAR_NAMES = st.builds(
    lambda name, cut, edits: _edited(name[:cut], edits) + name[cut:],
    st.sampled_from(["system", "message", "context", "cls", "self", "mission", "request"]),
    st.integers(0, 7),
    st.lists(st.tuples(st.sampled_from("-+~^"), st.integers(0, 7), LETTERS), max_size=3),
)


def _edited(text: str, edits: list[tuple[str, int, str]]) -> str:
    for kind, at, letter in edits:
        at = min(at, len(text))
        if kind == "-":
            text = text[:at] + text[at + 1 :]
        elif kind == "+":
            text = text[:at] + letter + text[at:]
        elif kind == "~":
            text = text[:at] + letter + text[at + 1 :]
        else:
            text = text[:at] + text[at : at + 1].swapcase() + text[at + 1 :]
    return text


@given(
    name=st.sampled_from(sorted(TARGETS)),
    keyword=NEAR_NAMES | st.text(max_size=12),
    with_module=st.booleans(),
)
def test_any_unexpected_keyword_fails_as_for_the_def(
    name: str, keyword: str, with_module: bool
) -> None:
    with pytest.MonkeyPatch.context() as patch:
        if not with_module:
            patch.setitem(sys.modules, "_suggestions", None)
        assert_fails_as_for_the_def(name, keyword)


@pytest.mark.usefixtures("suggestions_module")
def test_a_near_miss_is_answered_with_a_suggestion_where_the_interpreter_gives_one() -> None:
    # Guards the table above against comparing two messages that both lack the suggestion.
    with pytest.raises(TypeError) as got:
        native.GptMindset._build_request(mesage="m")

    suggested = "Did you mean 'message'?" in str(got.value)
    assert suggested == (sys.version_info >= (3, 13))
