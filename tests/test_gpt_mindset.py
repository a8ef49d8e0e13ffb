"""The GPT mindset's model table, its constructor and the builder of chat requests."""

from __future__ import annotations

import copy
from collections.abc import Iterator
from typing import Any

import pytest
import vemo_actor

from vemo_actor_openai import GptMindset, actor

# -- model table ------------------------------------------------------------------------------

MODELS = [
    ("gpt-3.5-turbo", 0.0015, 0.002, 4000),
    ("gpt-3.5-turbo-16k", 0.003, 0.004, 16000),
    ("gpt-4", 0.03, 0.06, 8000),
    ("gpt-4-32k", 0.06, 0.12, 32000),
]


def test_model_table_lists_the_models_in_order() -> None:
    assert list(GptMindset.model_table) == [name for name, *_ in MODELS]


@pytest.mark.parametrize(("name", "price_in", "price_out", "token"), MODELS)
def test_model_table_record(name: str, price_in: float, price_out: float, token: int) -> None:
    record = GptMindset.model_table[name]

    assert record == {"in": price_in, "out": price_out, "token": token}
    assert list(record) == ["in", "out", "token"]
    assert type(record["in"]) is float
    assert type(record["out"]) is float
    assert type(record["token"]) is int


def test_model_records_are_distinct_dicts() -> None:
    records = list(GptMindset.model_table.values())

    assert all(type(record) is dict for record in records)
    assert len({id(record) for record in records}) == len(records)


def test_model_table_belongs_to_the_class() -> None:
    assert "model_table" in vars(GptMindset)
    assert GptMindset("gpt-4").model_table is GptMindset.model_table


# -- constructor ------------------------------------------------------------------------------


@pytest.fixture
def base_calls(monkeypatch: pytest.MonkeyPatch) -> list[dict[str, Any]]:
    """Every call of the base initialiser, with what the mindset had already been given then."""
    calls: list[dict[str, Any]] = []
    original = vemo_actor.Mindset.__init__

    def record(self: vemo_actor.Mindset, *args: Any, **kwargs: Any) -> None:
        calls.append({"args": args, "kwargs": kwargs, "before": dict(vars(self))})
        original(self, *args, **kwargs)

    monkeypatch.setattr(vemo_actor.Mindset, "__init__", record)
    return calls


def test_is_a_mindset() -> None:
    assert issubclass(GptMindset, vemo_actor.Mindset)
    assert actor.GptMindset is GptMindset


@pytest.mark.parametrize(
    ("args", "kwargs", "model", "options"),
    [
        (("gpt-4",), {}, "gpt-4", {}),
        ((), {"model": "gpt-4-32k"}, "gpt-4-32k", {}),
        (
            ("gpt-4",),
            {"temperature": 0.2, "max_tokens": 50},
            "gpt-4",
            {"temperature": 0.2, "max_tokens": 50},
        ),
        ((), {"top_p": 1, "model": "gpt-3.5-turbo", "n": 1}, "gpt-3.5-turbo", {"top_p": 1, "n": 1}),
        (("no-such-model",), {"seed": 7}, "no-such-model", {"seed": 7}),
    ],
)
def test_constructor_keeps_model_and_options(
    base_calls: list[dict[str, Any]],
    args: tuple[Any, ...],
    kwargs: dict[str, Any],
    model: str,
    options: dict[str, Any],
) -> None:
    mindset = GptMindset(*args, **kwargs)

    assert mindset.model == model
    assert mindset.extra_params == options
    assert list(mindset.extra_params) == list(options)
    assert type(mindset.extra_params) is dict
    # The base gets the options alone, before the mindset has anything of its own.
    assert base_calls == [{"args": (), "kwargs": options, "before": {}}]
    assert mindset.settings == options


def test_options_are_a_dict_of_their_own() -> None:
    options = {"temperature": 0.5, "stop": ["\n"]}

    mindset = GptMindset("gpt-4", **options)
    mindset.extra_params["temperature"] = 1.0

    assert options == {"temperature": 0.5, "stop": ["\n"]}
    assert mindset.extra_params is not mindset.settings


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((), {}),
        ((), {"temperature": 0.2}),
        (("gpt-4",), {"model": "gpt-4"}),
        (("gpt-4", "gpt-3.5-turbo"), {}),
    ],
    ids=["nothing", "options only", "model twice", "two positionals"],
)
def test_constructor_rejects_bad_model_arguments(
    base_calls: list[dict[str, Any]], args: tuple[Any, ...], kwargs: dict[str, Any]
) -> None:
    with pytest.raises(TypeError):
        GptMindset(*args, **kwargs)
    assert base_calls == []


def test_base_initialiser_error_propagates(monkeypatch: pytest.MonkeyPatch) -> None:
    failure = ValueError("base refuses these settings")

    def refuse(self: vemo_actor.Mindset, **settings: Any) -> None:
        raise failure

    monkeypatch.setattr(vemo_actor.Mindset, "__init__", refuse)
    mindset = GptMindset.__new__(GptMindset)

    with pytest.raises(ValueError) as raised:
        mindset.__init__("gpt-4", temperature=0.1)

    assert raised.value is failure
    assert not hasattr(mindset, "model")
    assert not hasattr(mindset, "extra_params")


# -- request builder --------------------------------------------------------------------------


def message(role: str, content: str) -> dict[str, str]:
    return {"role": role, "content": content}


TWO_DIALOGS = [
    {"user": "U1", "assistant": "A1"},
    {"user": "U2", "assistant": "A2"},
]
TWO_DIALOGS_MESSAGES = [
    message("system", "S"),
    message("user", "U1"),
    message("assistant", "A1"),
    message("user", "U2"),
    message("assistant", "A2"),
    message("user", "M"),
]


@pytest.mark.parametrize("context", [None, [], (), False, 0, ""], ids=repr)
def test_build_request_without_dialogs(context: Any) -> None:
    built_request, built_message = GptMindset._build_request("S", "M", context)

    assert built_request == [message("system", "S"), message("user", "M")]
    assert built_message == "S\nM"


def test_build_request_context_defaults_to_none() -> None:
    assert GptMindset._build_request("S", "M") == GptMindset._build_request("S", "M", None)


@pytest.mark.parametrize(
    "make_context",
    [
        lambda: list(TWO_DIALOGS),
        lambda: tuple(TWO_DIALOGS),
        lambda: iter(TWO_DIALOGS),
        lambda: (dict(dialog) for dialog in TWO_DIALOGS),
    ],
    ids=["list", "tuple", "iterator", "generator"],
)
def test_build_request_with_dialogs(make_context: Any) -> None:
    result = GptMindset._build_request(system="S", message="M", context=make_context())

    assert type(result) is tuple
    built_request, built_message = result
    assert built_request == TWO_DIALOGS_MESSAGES
    assert all(list(entry) == ["role", "content"] for entry in built_request)
    assert built_message == "S\nU1\nA1\nU2\nA2\nM"


def test_build_request_ignores_extra_dialog_keys() -> None:
    context = [{"assistant": "A1", "name": "bob", "user": "U1", "tokens": 3}]

    built_request, built_message = GptMindset._build_request("S", "M", context)

    assert built_request == [
        message("system", "S"),
        message("user", "U1"),
        message("assistant", "A1"),
        message("user", "M"),
    ]
    assert built_message == "S\nU1\nA1\nM"


@pytest.mark.parametrize(
    ("system", "message_text", "context", "expected"),
    [
        ("", "M", None, "\nM"),
        ("", "", None, "\n"),
        ("S", "", [{"user": "", "assistant": ""}], "S\n\n\n"),
        ("a\nb", "c\n", [{"user": "u\n", "assistant": "\na"}], "a\nb\nu\n\n\na\nc\n"),
    ],
)
def test_build_request_flat_text_edges(
    system: str, message_text: str, context: Any, expected: str
) -> None:
    _, built_message = GptMindset._build_request(system, message_text, context)

    assert built_message == expected


@pytest.mark.parametrize(
    ("context", "error"),
    [
        (5, TypeError),
        (True, TypeError),
        ([{"user": "U"}], KeyError),
        ([{"assistant": "A"}], KeyError),
        ([{"user": "U1", "assistant": "A1"}, {"user": "U2"}], KeyError),
        (["user"], TypeError),
        ([["U", "A"]], TypeError),
        ([{"user": 1, "assistant": "A"}], TypeError),
        ([{"user": "U", "assistant": None}], TypeError),
    ],
    ids=[
        "int",
        "True",
        "no assistant",
        "no user",
        "second without assistant",
        "str entry",
        "list entry",
        "int user",
        "None assistant",
    ],
)
def test_build_request_rejects_bad_context(context: Any, error: type[Exception]) -> None:
    with pytest.raises(error):
        GptMindset._build_request("S", "M", context)


@pytest.mark.parametrize("context", [None, [{"user": "U", "assistant": "A"}]], ids=["none", "one"])
@pytest.mark.parametrize(
    ("system", "message_text"),
    [(None, "M"), ("S", 3), (b"S", "M"), ("S", ["M"])],
    ids=["None system", "int message", "bytes system", "list message"],
)
def test_build_request_rejects_non_text(system: Any, message_text: Any, context: Any) -> None:
    with pytest.raises(TypeError):
        GptMindset._build_request(system, message_text, context)


def test_build_request_leaves_its_arguments_alone() -> None:
    context = [{"user": "U1", "assistant": "A1", "extra": ["x"]}, {"user": "U2", "assistant": "A2"}]
    before = copy.deepcopy(context)

    GptMindset._build_request("S", "M", context)

    assert context == before


def test_build_request_gives_new_lists_each_call() -> None:
    first, _ = GptMindset._build_request("S", "M", TWO_DIALOGS)
    second, _ = GptMindset._build_request("S", "M", TWO_DIALOGS)

    assert first == second
    assert first is not second
    assert all(a is not b for a, b in zip(first, second, strict=True))


def test_build_request_same_through_class_and_instance() -> None:
    mindset = GptMindset("gpt-4")

    through_instance = mindset._build_request("S", "M", TWO_DIALOGS)
    through_class = GptMindset._build_request("S", "M", TWO_DIALOGS)

    assert through_instance == through_class
    assert through_instance[0] == TWO_DIALOGS_MESSAGES


def test_build_request_binds_the_subclass() -> None:
    class Seen(GptMindset):
        pass

    bound = Seen("gpt-4")._build_request
    assert bound.__self__ is Seen
    assert Seen._build_request("S", "M") == GptMindset._build_request("S", "M")


class Words(str):
    """Text of a str subclass: text all the same."""


@pytest.mark.parametrize(
    ("system", "entries", "message_text", "read", "error"),
    [
        ("S", [("U1", "A1"), (5, "A2"), ("U3", "A3")], "M", 2, '(not "int")'),
        ("S", [("U1", None), ("U2", "A2")], "M", 1, '(not "NoneType")'),
        ("S", [("U1", "A1"), ("U2", ["A2"])], "M", 2, '(not "list")'),
        ("S", [("U1", "A1")], b"M", 1, '(not "bytes")'),
        ("S", [], 3.5, 0, '(not "float")'),
        (None, [("U1", "A1"), ("U2", "A2")], "M", 1, "for +=: 'NoneType' and 'str'"),
        (None, [], "M", 0, "for +=: 'NoneType' and 'str'"),
    ],
    ids=[
        "int user",
        "None assistant",
        "list assistant",
        "bytes message",
        "float message",
        "None system",
        "None system, no context",
    ],
)
def test_build_request_fails_at_the_first_value_that_is_not_text(
    system: Any, entries: list[tuple[Any, Any]], message_text: Any, read: int, error: str
) -> None:
    taken: list[int] = []

    def context() -> Iterator[dict[str, Any]]:
        for number, (user, assistant) in enumerate(entries):
            taken.append(number)
            yield {"user": user, "assistant": assistant}

    with pytest.raises(TypeError) as raised:
        GptMindset._build_request(system, message_text, context() if entries else None)

    assert error in str(raised.value)
    assert taken == list(range(read))
    # The wording is Python's own for the same concatenation.
    with pytest.raises(TypeError) as python:
        built_message = system
        for user, assistant in entries[:read]:
            built_message += "\n" + user + "\n" + assistant
        built_message += "\n" + message_text
    assert str(raised.value) == str(python.value)


def test_build_request_takes_str_subclasses_as_text() -> None:
    context = [{"user": Words("U"), "assistant": Words("A")}]

    built_request, built_message = GptMindset._build_request(Words("S"), Words("M"), context)

    assert built_message == "S\nU\nA\nM"
    assert type(built_message) is str
    assert [message["content"] for message in built_request] == ["S", "U", "A", "M"]
