"""Operations written in C++ must look and bind like the `def` functions they stand for.

Most checks are differential: the module below spells out, in Python, the `def` lines of the
native operations, and each test asks Python the same question about both.
"""

# No `from __future__ import annotations` here: the twins' annotations must be the real types,
# as the native operations' are.

import asyncio
import builtins
import copy
import ctypes
import functools
import gc
import inspect
import pickle
import pydoc
import re
import sys
import types
import typing
import warnings
from collections.abc import Callable
from typing import Any
from unittest import mock

import pytest
from loading import load_fresh
from vemo_actor import Actor, Mindset

from vemo_actor_openai import actor as native
from vemo_actor_openai import graphist

# --- Python twins: the same `def` lines, named and nested as the native ones --------------------


class GptMindset(Mindset):
    @classmethod
    def _build_request(cls, system: str, message: str, context: list = None):  # noqa: RUF013
        raise AssertionError("only the signature of the twin is used")

    def __init__(self, model: str, **kwargs):
        super().__init__(**kwargs)
        self.model = model
        self.extra_params = kwargs

    async def answer(self, profile: str, prompt: str, context: list = None, **kwargs):  # noqa: RUF013
        raise AssertionError("only the signature of the twin is used")


class GptActor(Actor):
    def evaluate_work(self, mission, request: str) -> dict:
        raise AssertionError("only the signature of the twin is used")


ANSWER_DOC = (
    "Answer the question with given parameters\n\n        Args:\n"
    "            profile: System Roles\n            prompt: message to be sent\n"
    "            context: chat context\n            **kwargs: other parameters\n        "
)
# Ours: the Dalle answer's documentation is not given by the actors' documentation, so it reads
# in the same form as the GPT answer's.
DALLE_ANSWER_DOC = (
    "Make one picture for the requirement part of the prompt\n\n        Args:\n"
    "            profile: not used\n"
    "            prompt: the picture's description; its size is read from it\n"
    "            context: not used\n            **kwargs: options of the image request\n        "
)


def plain(cls: type, name: str) -> Callable[..., Any]:
    """The function object stored under `name`, unwrapped from a classmethod."""
    member = vars(cls)[name]
    return member.__func__ if isinstance(member, classmethod) else member


OPERATIONS = {
    "answer": (native.GptMindset, GptMindset),
    "_build_request": (native.GptMindset, GptMindset),
    "__init__": (native.GptMindset, GptMindset),
    "evaluate_work": (native.GptActor, GptActor),
}


@pytest.fixture(params=sorted(OPERATIONS))
def pair(request: pytest.FixtureRequest) -> tuple[Callable[..., Any], Callable[..., Any]]:
    """(native function, Python twin) of one operation."""
    native_class, twin_class = OPERATIONS[request.param]
    return plain(native_class, request.param), plain(twin_class, request.param)


# Each operation's `__annotate__` as made (None before 3.14), taken before any test replaces it:
# assigning `__annotations__` drops it for good, for the native function as for the `def`.
FIRST_ANNOTATE = {
    name: tuple(getattr(plain(cls, name), "__annotate__", None) for cls in classes)
    for name, classes in OPERATIONS.items()
}


@pytest.fixture(params=sorted(OPERATIONS))
def made_pair(
    request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch
) -> tuple[Callable[..., Any], Callable[..., Any]]:
    """(native function, Python twin) of one operation, each with the annotations it was made
    with, whatever other tests assigned."""
    native_class, twin_class = OPERATIONS[request.param]
    made = plain(native_class, request.param), plain(twin_class, request.param)
    if sys.version_info >= (3, 14):
        for function, annotate in zip(made, FIRST_ANNOTATE[request.param], strict=True):
            monkeypatch.setattr(function, "__annotate__", annotate)
    return made


needs_annotate = pytest.mark.skipif(
    sys.version_info < (3, 14), reason="functions have __annotate__ from Python 3.14 on"
)


@pytest.fixture
def mindset() -> native.GptMindset:
    return native.GptMindset("gpt-3.5-turbo")


# --- introspection -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("owner", "name", "qualname", "doc", "annotations", "defaults"),
    [
        (
            "GptMindset",
            "answer",
            "GptMindset.answer",
            ANSWER_DOC,
            {"profile": str, "prompt": str, "context": list},
            (None,),
        ),
        (
            "GptMindset",
            "_build_request",
            "GptMindset._build_request",
            None,
            {"system": str, "message": str, "context": list},
            (None,),
        ),
        ("GptMindset", "__init__", "GptMindset.__init__", None, {"model": str}, None),
        (
            "GptActor",
            "evaluate_work",
            "GptActor.evaluate_work",
            None,
            {"request": str, "return": dict},
            None,
        ),
    ],
)
def test_operation_describes_itself(
    owner: str,
    name: str,
    qualname: str,
    doc: str | None,
    annotations: dict[str, type],
    defaults: tuple[None, ...] | None,
) -> None:
    function = plain(getattr(native, owner), name)

    assert type(function).__name__ == "native_function"
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__module__ == "vemo_actor_openai.actor"
    assert function.__doc__ == doc
    assert function.__annotations__ == annotations
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ is None
    assert function.__closure__ is None
    assert function.__globals__ is vars(native)


def test_signature_matches_the_def(pair: tuple[Callable[..., Any], Callable[..., Any]]) -> None:
    function, twin = pair

    assert str(inspect.signature(function)) == str(inspect.signature(twin))
    assert inspect.signature(function) == inspect.signature(twin)
    flags = inspect.CO_COROUTINE | inspect.CO_VARKEYWORDS | inspect.CO_VARARGS
    assert function.__code__.co_varnames == twin.__code__.co_varnames
    assert function.__code__.co_argcount == twin.__code__.co_argcount
    assert function.__code__.co_kwonlyargcount == twin.__code__.co_kwonlyargcount == 0
    assert function.__code__.co_flags & flags == twin.__code__.co_flags & flags
    assert function.__code__.co_name == twin.__code__.co_name
    assert function.__code__.co_qualname == twin.__code__.co_qualname
    assert typing.get_type_hints(function) == typing.get_type_hints(twin)
    # The line `help()` shows for it, "async " included.
    assert headline(function) == headline(twin)


def headline(function: Callable[..., Any]) -> str:
    return pydoc.plain(pydoc.render_doc(function)).splitlines()[2]


def test_signature_of_bound_methods_matches_the_def(mindset: native.GptMindset) -> None:
    twin = object.__new__(GptMindset)

    assert inspect.signature(native.GptMindset) == inspect.signature(GptMindset)

    for name in ("answer", "_build_request", "__init__"):
        assert inspect.signature(getattr(mindset, name)) == inspect.signature(getattr(twin, name))
    assert inspect.signature(native.GptMindset._build_request) == inspect.signature(
        GptMindset._build_request
    )


def asyncio_check(function: Callable[..., Any]) -> bool:
    """asyncio's own test for a coroutine function, which code written for older versions calls;
    deprecated from 3.14 on (it then adds nothing to inspect's) and gone in 3.16."""
    if not hasattr(asyncio, "iscoroutinefunction"):
        return inspect.iscoroutinefunction(function)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return asyncio.iscoroutinefunction(function)


def test_only_answer_is_a_coroutine_function(
    pair: tuple[Callable[..., Any], Callable[..., Any]],
) -> None:
    function, twin = pair

    assert inspect.iscoroutinefunction(function) is inspect.iscoroutinefunction(twin)
    assert asyncio_check(function) is asyncio_check(twin)
    assert inspect.iscoroutinefunction(function) is (function.__name__ == "answer")
    assert inspect.isfunction(function) is False  # it is not a CPython function object


@pytest.mark.parametrize(
    ("mindset_class", "doc"),
    [
        (native.GptMindset, ANSWER_DOC),
        (graphist.PollinationMindset, None),
        (graphist.DalleMindset, DALLE_ANSWER_DOC),
    ],
    ids=["gpt", "pollination", "dalle"],
)
def test_every_answer_reads_as_a_coroutine_function(mindset_class: type, doc: str | None) -> None:
    answer = vars(mindset_class)["answer"]
    twin = GptMindset.answer
    name = f"{mindset_class.__name__}.answer"

    assert inspect.iscoroutinefunction(answer)
    assert asyncio_check(answer)
    assert answer.__code__.co_flags & inspect.CO_COROUTINE
    assert (answer.__qualname__, answer.__code__.co_qualname) == (name, name)
    assert answer.__module__ == mindset_class.__module__
    assert answer.__globals__ is vars(sys.modules[mindset_class.__module__])
    assert answer.__doc__ == doc
    assert str(inspect.signature(answer)) == (
        "(self, profile: str, prompt: str, context: list = None, **kwargs)"
    )
    assert inspect.signature(answer) == inspect.signature(twin)
    assert typing.get_type_hints(answer) == typing.get_type_hints(twin)
    assert headline(answer) == headline(twin)


def test_repr_is_the_one_of_a_function(
    pair: tuple[Callable[..., Any], Callable[..., Any]], address: Callable[[object], str]
) -> None:
    function, twin = pair

    assert repr(function) == f"<function {function.__qualname__} at {address(function)}>"
    assert re.sub(r"0x[0-9a-fA-F]+", "ADDR", repr(function)) == re.sub(
        r"0x[0-9a-fA-F]+", "ADDR", repr(twin)
    )


# --- binding ------------------------------------------------------------------------------------


def test_methods_bind_to_the_instance(mindset: native.GptMindset) -> None:
    method = mindset.answer

    assert isinstance(method, types.MethodType)
    assert method.__self__ is mindset
    assert method.__func__ is vars(native.GptMindset)["answer"]
    assert native.GptMindset.answer is vars(native.GptMindset)["answer"]
    assert vars(native.GptMindset)["answer"].__get__(None, native.GptMindset) is method.__func__
    assert mindset.answer == mindset.answer  # bound methods compare by function and instance


@pytest.mark.parametrize("through", ["class", "instance", "subclass"])
def test_class_method_binds_to_the_class(mindset: native.GptMindset, through: str) -> None:
    class Tuned(native.GptMindset):
        pass

    owner = {"class": native.GptMindset, "instance": mindset, "subclass": Tuned}[through]
    expected = Tuned if through == "subclass" else native.GptMindset

    method = owner._build_request

    assert isinstance(method, types.MethodType)
    assert method.__self__ is expected
    assert method.__func__ is plain(native.GptMindset, "_build_request")
    built, flat = method("You are terse.", "Hi", [{"user": "a", "assistant": "b"}])
    assert flat == "You are terse.\na\nb\nHi"
    assert [message["role"] for message in built] == ["system", "user", "assistant", "user"]


def test_constructor_sets_model_and_options_and_runs_the_base_constructor() -> None:
    made = native.GptMindset("gpt-4", temperature=0.5)

    assert (made.model, made.extra_params) == ("gpt-4", {"temperature": 0.5})
    assert made.settings == {"temperature": 0.5}


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("gpt-4",), {}),
        ((), {"model": "gpt-4"}),
        ((), {"temperature": 0.5, "model": "gpt-4", "seed": 1}),
        (("gpt-4",), {"kwargs": "a keyword named like the ** parameter"}),
        ((), {"".join(["mo", "del"]): "gpt-4"}),
    ],
)
def test_good_calls_bind_as_for_the_def(args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    made = native.GptMindset(*args, **kwargs)
    twin = GptMindset(*args, **kwargs)

    assert made.model == twin.model
    assert list(made.extra_params.items()) == list(twin.extra_params.items())
    assert made.extra_params is not kwargs
    assert made.settings == twin.settings


def bad_calls() -> list[Any]:
    """(operation, how it is reached, positional arguments, keyword arguments)."""
    cases = [
        ("answer", "function", (), {}),
        ("answer", "function", ("self",), {}),
        ("answer", "function", ("self", "profile"), {}),
        ("answer", "method", (), {}),
        ("answer", "method", ("profile",), {"context": []}),
        ("answer", "method", ("profile", "prompt", [], "extra"), {}),
        ("answer", "method", ("profile", "prompt"), {"profile": "again"}),
        ("answer", "method", ("profile",), {"prompt": "p", "self": "x"}),
        ("answer", "method", ("p", "q", [], 4, 5), {"prompt": "again"}),
        ("answer", "method", (), {"prompt": "p"}),
        # A keyword built at run time is not the interned parameter name, only equal to it.
        ("answer", "method", ("p", "q"), {"".join(["pro", "file"]): "again"}),
        ("_build_request", "method", (), {}),
        ("_build_request", "method", ("system",), {"msg": "x"}),
        ("_build_request", "method", ("system", "message", [], "extra"), {}),
        ("_build_request", "method", ("system",), {"system": "again", "message": "m"}),
        ("_build_request", "function", (), {"cls": None, "message": "m"}),
        ("__init__", "method", (), {}),
        ("__init__", "method", (), {"temperature": 1}),
        ("__init__", "method", ("gpt-4", "extra"), {}),
        ("__init__", "method", ("gpt-4",), {"model": "gpt-4"}),
        ("__init__", "function", (), {"model": "gpt-4"}),
        ("evaluate_work", "function", (), {}),
        ("evaluate_work", "method", (), {}),
        ("evaluate_work", "method", ("mission",), {}),
        ("evaluate_work", "method", ("mission", "request", "extra"), {}),
        ("evaluate_work", "method", ("mission",), {"request": "r", "mood": "bad"}),
        ("evaluate_work", "method", (), {"mission": "m", "mission_id": 1}),
        ("evaluate_work", "method", ("mission", "request"), {"request": "again"}),
        ("evaluate_work", "function", (1, 2, 3, 4, 5), {}),
    ]
    return [
        pytest.param(*case, id=f"{case[0]}-{case[1]}-{index}") for index, case in enumerate(cases)
    ]


@pytest.mark.parametrize(("name", "reached", "args", "kwargs"), bad_calls())
def test_bad_calls_fail_as_for_the_def(
    name: str, reached: str, args: tuple[Any, ...], kwargs: dict[str, Any]
) -> None:
    native_class, twin_class = OPERATIONS[name]

    def target(cls: type) -> Callable[..., Any]:
        if reached == "function":
            return plain(cls, name)
        if name == "_build_request":
            return cls._build_request
        # The instance is made without running __init__, so __init__ can be called on it too.
        return getattr(object.__new__(cls), name)

    with pytest.raises(TypeError) as expected:
        target(twin_class)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        target(native_class)(*args, **kwargs)

    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)


def test_errors_name_the_function_by_its_current_qualname(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    function = plain(native.GptActor, "evaluate_work")
    twin = plain(GptActor, "evaluate_work")
    for target in (function, twin):
        monkeypatch.setattr(target, "__qualname__", "Renamed.work")

    with pytest.raises(TypeError) as expected:
        twin()
    with pytest.raises(TypeError) as got:
        function()

    assert str(got.value) == str(expected.value)
    assert str(got.value).startswith("Renamed.work() missing 3")
    assert repr(function).startswith("<function Renamed.work at ")


# --- writable attributes ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("attribute", "value"),
    [
        ("__doc__", "Rewritten documentation."),
        ("__doc__", None),
        ("__doc__", 42),
        ("__name__", "renamed"),
        ("__qualname__", "Somewhere.renamed"),
        ("__module__", "elsewhere"),
        ("__module__", None),
        ("__annotations__", {"profile": bytes}),
        ("__kwdefaults__", {"profile": "given"}),
        ("__kwdefaults__", None),
    ],
)
def test_attributes_can_be_rewritten(
    monkeypatch: pytest.MonkeyPatch,
    pair: tuple[Callable[..., Any], Callable[..., Any]],
    attribute: str,
    value: Any,
) -> None:
    function, twin = pair
    monkeypatch.setattr(function, attribute, value)
    monkeypatch.setattr(twin, attribute, value)

    assert getattr(function, attribute) == getattr(twin, attribute) == value


@pytest.mark.parametrize(
    ("attribute", "value"),
    [
        ("__name__", 3),
        ("__name__", None),
        ("__qualname__", b"bytes"),
        ("__annotations__", [("profile", str)]),
        ("__kwdefaults__", [("profile", "given")]),
    ],
)
def test_attributes_refuse_values_as_for_the_def(
    pair: tuple[Callable[..., Any], Callable[..., Any]], attribute: str, value: Any
) -> None:
    function, twin = pair
    before = getattr(function, attribute)

    with pytest.raises(TypeError) as expected:
        setattr(twin, attribute, value)
    with pytest.raises(TypeError) as got:
        setattr(function, attribute, value)

    assert str(got.value) == str(expected.value)
    assert getattr(function, attribute) == before


@pytest.mark.parametrize(
    ("attribute", "after"),
    [("__doc__", None), ("__annotations__", {}), ("__kwdefaults__", None), ("__name__", TypeError)],
)
def test_deleting_attributes_behaves_as_for_the_def(
    monkeypatch: pytest.MonkeyPatch,
    pair: tuple[Callable[..., Any], Callable[..., Any]],
    attribute: str,
    after: Any,
) -> None:
    function, twin = pair
    for target in (twin, function):
        if after is TypeError:
            with pytest.raises(TypeError, match=f"{attribute} must be set to a string object"):
                delattr(target, attribute)
        else:
            monkeypatch.delattr(target, attribute)
            assert getattr(target, attribute) == after


@pytest.mark.parametrize("attribute", ["__globals__", "__closure__", "__builtins__"])
def test_read_only_attributes_stay(
    pair: tuple[Callable[..., Any], Callable[..., Any]], attribute: str
) -> None:
    function, twin = pair
    before = getattr(function, attribute)

    with pytest.raises(AttributeError):
        setattr(twin, attribute, {})
    with pytest.raises(AttributeError):
        setattr(function, attribute, {})

    assert getattr(function, attribute) is before


def test_builtins_are_those_of_the_module_as_for_the_def(
    pair: tuple[Callable[..., Any], Callable[..., Any]],
) -> None:
    function, twin = pair

    assert function.__builtins__ is twin.__builtins__ is builtins.__dict__


def test_keyword_defaults_set_change_no_call_as_for_the_def(
    monkeypatch: pytest.MonkeyPatch, pair: tuple[Callable[..., Any], Callable[..., Any]]
) -> None:
    # None of the operations has a keyword-only parameter for them to fill.
    function, twin = pair
    failures = []
    for target in (twin, function):
        monkeypatch.setattr(target, "__kwdefaults__", {"profile": "given", "model": "given"})
        with pytest.raises(TypeError) as failed:
            target()
        failures.append(str(failed.value).split("()")[-1])

    assert failures[0] == failures[1]


def test_functions_carry_arbitrary_attributes(
    monkeypatch: pytest.MonkeyPatch, pair: tuple[Callable[..., Any], Callable[..., Any]]
) -> None:
    function, _ = pair
    marker = object()
    monkeypatch.setattr(function, "marker", marker, raising=False)

    assert function.marker is marker
    assert function.__dict__ == {"marker": marker}
    assert function.__dict__ is function.__dict__


def test_the_collector_sees_what_a_function_keeps_as_for_the_def(
    monkeypatch: pytest.MonkeyPatch, pair: tuple[Callable[..., Any], Callable[..., Any]]
) -> None:
    # What tp_traverse reports is what a cycle through it needs: the function's attributes
    # (where a cycle through the function forms, as a decorator's registry makes one), its
    # defaults, its globals.
    def kept(function: Callable[..., Any]) -> list[str]:
        monkeypatch.setattr(function, "marker", object(), raising=False)
        referents = gc.get_referents(function)
        return [
            name
            for name in ("__dict__", "__defaults__", "__globals__")
            if getattr(function, name) is not None
            and any(referent is getattr(function, name) for referent in referents)
        ]

    function, twin = pair

    assert kept(function) == kept(twin)
    assert "__dict__" in kept(function)


def test_functools_wraps_copies_the_surface(
    made_pair: tuple[Callable[..., Any], Callable[..., Any]],
) -> None:
    function, twin = made_pair

    @functools.wraps(function)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        return function(*args, **kwargs)

    @functools.wraps(twin)
    def twin_wrapper(*args: Any, **kwargs: Any) -> Any:
        return twin(*args, **kwargs)

    assert wrapper.__wrapped__ is function
    for attribute in ("__name__", "__qualname__", "__doc__", "__annotations__"):
        assert getattr(wrapper, attribute) == getattr(function, attribute)
    assert wrapper.__annotations__ == twin_wrapper.__annotations__
    assert inspect.signature(wrapper) == inspect.signature(twin_wrapper)


# --- annotations made on first use (3.14 on) ----------------------------------------------------


def outcome(read: Callable[[], Any]) -> tuple[Any, ...]:
    try:
        return ("value", read())
    except Exception as error:
        return ("raised", type(error), str(error))


@needs_annotate
def test_annotate_gives_what_the_def_gives(
    made_pair: tuple[Callable[..., Any], Callable[..., Any]],
) -> None:
    import annotationlib

    function, twin = made_pair
    value = annotationlib.Format.VALUE

    assert function.__annotate__(value) == twin.__annotate__(value)
    assert function.__annotate__(value) is not function.__annotate__(value)
    assert inspect.signature(function.__annotate__) == inspect.signature(twin.__annotate__)
    for unsupported in (annotationlib.Format.FORWARDREF, annotationlib.Format.STRING):
        with pytest.raises(NotImplementedError):
            twin.__annotate__(unsupported)
        with pytest.raises(NotImplementedError):
            function.__annotate__(unsupported)
    for format in (value, annotationlib.Format.FORWARDREF, annotationlib.Format.STRING):
        assert annotationlib.get_annotations(function, format=format) == (
            annotationlib.get_annotations(twin, format=format)
        )
        assert inspect.signature(function, annotation_format=format) == (
            inspect.signature(twin, annotation_format=format)
        )
    assert function.__annotations__ is function.__annotations__
    assert function.__annotations__ == twin.__annotations__


class Stranger:
    """What an `__annotate__` returns instead of a dict, named by its module as well."""


ANNOTATION_STEPS = {
    "annotate-none": [("set", "__annotate__", None)],
    "annotate-other": [("set", "__annotate__", lambda format: {"other": int})],
    "annotate-twice": [("read",), ("set", "__annotate__", "own"), ("read",)],
    "annotations-set": [("set", "__annotations__", {"profile": bytes})],
    "annotations-deleted": [("read",), ("del", "__annotations__")],
    "annotations-deleted-then-annotate": [
        ("del", "__annotations__"),
        ("set", "__annotate__", "own"),
    ],
    "annotate-deleted": [("del", "__annotate__")],
    "annotate-not-callable": [("set", "__annotate__", 5)],
    "annotate-gives-int": [("set", "__annotate__", lambda format: 5)],
    "annotate-gives-stranger": [("set", "__annotate__", lambda format: Stranger())],
    "annotate-fails": [("set", "__annotate__", lambda format: 1 / 0)],
}


@needs_annotate
@pytest.mark.parametrize("steps", ANNOTATION_STEPS.values(), ids=ANNOTATION_STEPS.keys())
def test_annotation_attributes_replace_each_other_as_for_the_def(
    monkeypatch: pytest.MonkeyPatch,
    made_pair: tuple[Callable[..., Any], Callable[..., Any]],
    steps: list[tuple[Any, ...]],
) -> None:
    def follow(function: Callable[..., Any]) -> list[tuple[Any, ...]]:
        own = function.__annotate__
        seen = []
        for step in steps:
            if step[0] == "set":
                value = own if step[2] == "own" else step[2]
                seen.append(
                    outcome(functools.partial(monkeypatch.setattr, function, step[1], value))
                )
            elif step[0] == "del":
                seen.append(outcome(functools.partial(monkeypatch.delattr, function, step[1])))
            seen.append(outcome(lambda: function.__annotations__))
            seen.append(("annotate is own", function.__annotate__ is own))
            seen.append(("annotate is None", function.__annotate__ is None))
        return seen

    function, twin = made_pair
    assert follow(function) == follow(twin)


# --- tools that read functions ------------------------------------------------------------------


def test_autospec_makes_answer_an_async_mock() -> None:
    mocked = mock.create_autospec(native.GptMindset)
    mocked_twin = mock.create_autospec(GptMindset)
    instance = mocked("gpt-4")

    assert isinstance(mocked.answer, mock.AsyncMock)
    assert isinstance(instance.answer, mock.AsyncMock)
    assert isinstance(mocked_twin.answer, mock.AsyncMock)
    assert not isinstance(mocked._build_request, mock.AsyncMock)
    assert not isinstance(mocked_twin._build_request, mock.AsyncMock)

    result = asyncio.run(instance.answer("profile", "prompt", context=[]))

    assert result is instance.answer.return_value
    instance.answer.assert_awaited_once_with("profile", "prompt", context=[])


@pytest.mark.xfail(
    strict=True,
    reason="unittest.mock only reads the signature of types.FunctionType objects; for any other "
    "callable it reads __call__, which gives (*args, **kwargs) for the native function",
)
@pytest.mark.parametrize(
    ("method", "args"),
    [("answer", ("profile only",)), ("answer", ("p", "q", [], "extra")), ("__init__", ())],
)
def test_autospec_checks_calls_against_the_signature(method: str, args: tuple[Any, ...]) -> None:
    twin_instance = mock.create_autospec(GptMindset)("gpt-4")
    with pytest.raises(TypeError) as expected:
        getattr(twin_instance, method)(*args)

    instance = mock.create_autospec(native.GptMindset)("gpt-4")
    with pytest.raises(TypeError) as got:
        # A call the check lets through gives an AsyncMock coroutine: close it unawaited.
        result = getattr(instance, method)(*args)
        if inspect.iscoroutine(result):
            result.close()

    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    ("owner", "name"),
    [("GptMindset", "answer"), ("GptMindset", "__init__"), ("GptActor", "evaluate_work")],
)
def test_pickle_refers_to_the_function_by_name(owner: str, name: str, protocol: int) -> None:
    function = plain(getattr(native, owner), name)

    data = pickle.dumps(function, protocol=protocol)

    assert pickle.loads(data) is function
    assert b"vemo_actor_openai.actor" in data
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


def test_pickle_of_a_class_methods_function_is_refused_as_for_the_def() -> None:
    # Its qualified name leads to the bound class method, not to the function itself.
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(plain(GptMindset, "_build_request"))
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(plain(native.GptMindset, "_build_request"))


def test_pickle_of_a_bound_method_round_trips() -> None:
    instance = native.GptMindset("gpt-4", temperature=0.1)

    copied = pickle.loads(pickle.dumps(instance.answer))

    assert copied.__func__ is native.GptMindset.answer
    assert (copied.__self__.model, copied.__self__.extra_params) == ("gpt-4", {"temperature": 0.1})


# --- after the collector's clear ----------------------------------------------------------------


def clear_as_the_collector_does(target: object) -> None:
    """Runs the tp_clear slot of `target`'s type on it, as the collector does to each object of a
    garbage cycle, leaving the object alive for whoever still reaches it."""
    slots = ctypes.cast(id(type(target)), ctypes.POINTER(ctypes.c_void_p))
    # In PyTypeObject, pointer-sized slot 21 holds tp_flags and slot 24 tp_clear, counted with
    # the object header of a build with the GIL (two pointers); free-threaded builds have a
    # longer one.
    header = object.__basicsize__ // ctypes.sizeof(ctypes.c_void_p) - 2
    assert slots[21 + header] == type(target).__flags__, "unexpected PyTypeObject layout"
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slots[24 + header])
    assert clear(target) == 0


CLEARED_CALLS = {
    "answer": ("self", "profile", "prompt"),
    "_build_request": ("cls", "system", "message"),
    "__init__": ("self", "model"),
    "evaluate_work": ("self", "mission", "request"),
}


@pytest.mark.parametrize("name", sorted(OPERATIONS))
def test_a_cleared_function_keeps_its_code_and_parameters(
    monkeypatch: pytest.MonkeyPatch, address: Callable[[object], str], name: str
) -> None:
    module = load_fresh(
        monkeypatch, "actor"
    )  # a fresh copy, so that no other test sees the cleared one
    function = plain(getattr(module, OPERATIONS[name][0].__name__), name)
    qualname, code = function.__qualname__, function.__code__
    parameters = list(inspect.signature(function).parameters)

    clear_as_the_collector_does(function)

    # The names are emptied, as func_clear empties a `def`'s.
    assert repr(function) == f"<function  at {address(function)}>"
    assert (function.__name__, function.__qualname__) == ("", "")
    assert function.__code__ is code
    assert list(inspect.signature(function).parameters) == parameters
    with pytest.raises(TypeError, match=r"missing \d+ required positional argument"):
        function()
    with pytest.raises(RuntimeError, match=f"^function '{re.escape(qualname)}' was cleared"):
        function(*CLEARED_CALLS[name])


# --- call errors that name a callable whose name is no text -------------------------------------


class Untextual:
    def __str__(self) -> str:
        raise ValueError("this name has no text")


class NotText:
    def __str__(self) -> Any:
        return 42


class Generate:
    """An image operation whose names are odd objects, as nothing stops them being."""

    def __init__(self, qualname: object, module: object = "images") -> None:
        self.__qualname__ = qualname
        self.__module__ = module

    def __call__(self, **request: Any) -> Any:
        raise AssertionError("the call must fail before it is made")


class Unnamed(Generate):
    """One whose qualified name cannot be read at all, with an error other than AttributeError."""

    def __getattribute__(self, name: str) -> Any:
        if name == "__qualname__":
            raise KeyError(name)
        return super().__getattribute__(name)


class Nameless(Generate):
    """One without a qualified name, named by its str() instead."""

    def __getattribute__(self, name: str) -> Any:
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def __str__(self) -> str:
        return "<nameless generate>"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "generate",
    [
        Generate(Untextual()),
        Generate(NotText()),
        Generate("generate", module=5),
        Generate("generate", module=None),
        Generate("generate", module="builtins"),
        Unnamed("generate"),
        Nameless("generate"),
    ],
    ids=[
        "raises",
        "not-text",
        "module-not-text",
        "module-none",
        "builtins",
        "qualname-unreadable",
        "no-qualname",
    ],
)
async def test_a_keyword_clash_raises_what_the_call_syntax_raises(
    monkeypatch: pytest.MonkeyPatch, generate: Generate
) -> None:
    with pytest.raises(Exception) as expected:
        generate(**{"size": "256x256"}, **{"size": "512x512"})
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    client = types.SimpleNamespace(images=types.SimpleNamespace(generate=generate))
    monkeypatch.setattr(graphist, "OpenAI", lambda: client)

    with pytest.raises(type(expected.value)) as got:
        await graphist.DalleMindset().answer(
            "", "# Context\nsmall\n# Instruction\n", size="512x512"
        )

    assert str(got.value) == str(expected.value)


# --- global names ---------------------------------------------------------------------------------

TWIN_ANSWER = """
async def answer(self, profile, prompt, context=None, **kwargs):
    return os.environ
"""

SEND_FROM_CALLER = """
try:
    coroutine.send(None)
except BaseException as error:
    raised = error
"""


def raised_when_sent(coroutine: Any, os_of_the_caller: Any) -> BaseException:
    """What sending into `coroutine` raises from code whose own builtins include `os`."""
    caller_builtins = {**vars(builtins), "os": os_of_the_caller}
    caller = {"__builtins__": caller_builtins, "coroutine": coroutine}
    exec(SEND_FROM_CALLER, caller)
    coroutine.close()
    return caller["raised"]


def test_a_name_the_module_lacks_is_not_found_in_the_callers_builtins(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # Python looks up the builtins of the function's module namespace, fixed when the function
    # was made: a caller's own builtins are never searched.
    stand_in = types.SimpleNamespace(environ={})
    twin_namespace: dict[str, Any] = {"__name__": "twin"}
    exec(TWIN_ANSWER, twin_namespace)
    monkeypatch.delattr(native, "os")

    expected = raised_when_sent(twin_namespace["answer"](None, "p", "q"), stand_in)
    got = raised_when_sent(native.GptMindset("gpt-4").answer("p", "q"), stand_in)

    assert type(expected) is NameError
    assert (type(got), str(got)) == (type(expected), str(expected))
