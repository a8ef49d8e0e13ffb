"""The pollination actor: a GPT answer steered to write a markdown image link, tried three times.

The main paths run the real GPT answer over HTTP against the local model service, priced with
the real tokenizer. A scripted stand-in for the GPT answer is used where a case needs answers no
service gives (records without a cost, a need-for-help reply on a later attempt, odd shapes).
"""

from __future__ import annotations

import asyncio
import copy
import os
import re
import string
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

import openai
import pytest
import tiktoken
import vemo_actor
from hypothesis import given, settings
from hypothesis import strategies as st

from vemo_actor_openai import GptActor, GptMindset, graphist
from vemo_actor_openai.graphist import PollinationActor, PollinationMindset
from vemo_actor_openai.testing import Fault, ModelService, Reply

MODEL = "gpt-3.5-turbo"
PROFILE = "You turn descriptions into picture prompts."
PROMPT = (
    "Make a picture for the article.\n"
    "# Context\n"
    "## Scene\n"
    "A red bicycle by a canal\n"
    "  morning fog\n"
    "# Instruction\n"
    "One picture."
)
REQUIREMENT = "A red bicycle by a canal\n  morning fog"
RESPONSE_PROMPT = (
    "Please describe the image to me, and I'll create a prompt that can be used for image "
    "generation."
)
DEFAULT_SERVICE = "https://image.pollinations.ai"
LINK = re.compile(r"!\[Image\]\((.*?)\)")


def expected_cost(built_message: str, reply: str) -> float:
    """What the GPT answer charges for one exchange with the model."""
    encoding = tiktoken.encoding_for_model(MODEL)
    return (
        0.0015 * len(encoding.encode(built_message)) / 1000
        + 0.002 * len(encoding.encode(reply)) / 1000
    )


def sent_text(profile: str, requirement: str) -> str:
    """The flat text of the request the GPT answer prices."""
    user_prompt = PollinationMindset.user_prompt
    return "\n".join([profile, user_prompt, RESPONSE_PROMPT, requirement])


def dialogue_messages(profile: str, requirement: str) -> list[dict[str, str]]:
    return [
        {"role": "system", "content": profile},
        {"role": "user", "content": PollinationMindset.user_prompt},
        {"role": "assistant", "content": RESPONSE_PROMPT},
        {"role": "user", "content": requirement},
    ]


# -- the prompt-generator dialogue ------------------------------------------------------------


def test_response_prompt() -> None:
    assert PollinationMindset.response_prompt == RESPONSE_PROMPT
    assert "response_prompt" in vars(PollinationMindset)


def test_user_prompt(golden_user_prompt: Callable[[str], str]) -> None:
    user_prompt = PollinationMindset.user_prompt

    assert "user_prompt" in vars(PollinationMindset)
    assert user_prompt == golden_user_prompt(DEFAULT_SERVICE)
    # Both example exchanges open with the mindset's own reply to the instructions.
    assert user_prompt.count(f"\n{PollinationMindset.response_prompt}\n") == 2
    assert set(user_prompt) <= set(string.printable) - set("\t\r\x0b\x0c")
    # Each of its links, the examples' included, is one the answer itself would pick out.
    links = LINK.findall(user_prompt)
    assert len(links) == 3
    assert all(link.startswith(f"{DEFAULT_SERVICE}/prompt/") for link in links)


# -- a scripted GPT answer --------------------------------------------------------------------


class ScriptedBase:
    """Stands in for the GPT answer: replies from a script and records what it was asked."""

    def __init__(self) -> None:
        self.answers: list[Any] = []
        self.calls: list[SimpleNamespace] = []

    def script(self, *answers: Any) -> None:
        self.answers.extend(answers)

    async def answer(
        self, mindset: Any, profile: Any, prompt: Any, context: Any, kwargs: dict[str, Any]
    ) -> Any:
        self.calls.append(
            SimpleNamespace(
                mindset=mindset,
                profile=profile,
                prompt=prompt,
                context=copy.deepcopy(context),
                kwargs=kwargs,
            )
        )
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def base(monkeypatch: pytest.MonkeyPatch) -> ScriptedBase:
    scripted = ScriptedBase()

    async def answer(self: Any, profile: Any, prompt: Any, context: Any = None, **kwargs: Any):
        return await scripted.answer(self, profile, prompt, context, kwargs)

    monkeypatch.setattr(GptMindset, "answer", answer)
    return scripted


@pytest.fixture
def mindset() -> PollinationMindset:
    return PollinationMindset(MODEL)


def record(reason: str, cost: float) -> dict[str, Any]:
    return {"finished_reason": reason, "cost": cost}


COSTS = [0.5, 0.25, 0.125]  # sums are exact in binary


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("replies", "link"),
    [
        (
            ["Foggy canal\n![Image](https://img.example/p/fog?seed=1)\n"],
            "https://img.example/p/fog?seed=1",
        ),
        (["![Image](first) and ![Image](second)"], "first"),
        (["![Image]()"], ""),
        (["![Image](https://img.example/a_(1).png)"], "https://img.example/a_(1"),
        (["![Image](a\rb)"], "a\rb"),
        (["![Image](a\nb) ![Image](c)"], "c"),
        (["![Image](中 😀 \x85)"], "中 😀 \x85"),
        (["No picture today.", "![image](x)", "![Image](x)"], "x"),
        (["![Picture](x)", "![Image] (x)", "see ![Image](y)."], "y"),
    ],
    ids=[
        "first attempt",
        "two links",
        "empty address",
        "bracket in address",
        "carriage return",
        "newline ends a try",
        "wide",
        "third attempt",
        "not links before",
    ],
)
async def test_link_found(
    base: ScriptedBase, mindset: PollinationMindset, replies: list[str], link: str
) -> None:
    attempts = len(replies)
    base.script(
        *[(reply, record(f"reason {n}", COSTS[n])) for n, reply in enumerate(replies)],
        ("![Image](never asked)", record("stop", 1.0)),
    )

    result = await mindset.answer(PROFILE, PROMPT)

    assert type(result) is tuple
    assert result == (f"![Image]({link})", record(f"reason {attempts - 1}", sum(COSTS[:attempts])))
    assert list(result[1]) == ["finished_reason", "cost"]
    assert len(base.calls) == attempts


@pytest.mark.asyncio
async def test_no_link_after_three_attempts(
    base: ScriptedBase, mindset: PollinationMindset
) -> None:
    base.script(
        ("A red bicycle.", record("stop", COSTS[0])),
        ("![image](x) ![Image](y", record("length", COSTS[1])),
        ("![Image](z\n)", record("stop", COSTS[2])),
        ("![Image](never asked)", record("stop", 1.0)),
    )

    result = await mindset.answer(PROFILE, PROMPT)

    assert result == ("", record("failed", 0.875))
    assert list(result[1]) == ["finished_reason", "cost"]
    assert len(base.calls) == 3


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("records", "cost"),
    [
        ([{"finished_reason": "stop"}] * 3, 0.0),
        ([{"finished_reason": "stop"}, {"finished_reason": "stop", "cost": 0.25}], 0.25),
        ([{"finished_reason": "stop"}], 0.0),
    ],
    ids=["none priced", "first unpriced", "link unpriced"],
)
async def test_records_without_cost_count_nothing(
    base: ScriptedBase, mindset: PollinationMindset, records: list[dict[str, Any]], cost: float
) -> None:
    found = len(records) < 3
    replies = ["no link"] * (len(records) - 1) + ["![Image](a)" if found else "no link"]
    base.script(*zip(replies, records, strict=True))

    reply, result = await mindset.answer(PROFILE, PROMPT)

    assert reply == ("![Image](a)" if found else "")
    assert result == record("stop" if found else "failed", cost)
    assert type(result["cost"]) is float


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("costs", "found", "total"),
    [
        ([1, 2, 3], False, 6),
        ([2, 5], True, 7),
        ([0], True, 0),
        ([True, 2], True, 3),
        ([1, 0.5], True, 1.5),
    ],
    ids=["three integers", "two integers", "zero", "bool", "integer then float"],
)
async def test_costs_sum_as_python_adds_them(
    base: ScriptedBase, mindset: PollinationMindset, costs: list[Any], found: bool, total: Any
) -> None:
    replies = ["no link"] * (len(costs) - 1) + ["![Image](a)" if found else "no link"]
    records = [record("stop", cost) for cost in costs]
    base.script(*zip(replies, records, strict=True))

    _, result = await mindset.answer(PROFILE, PROMPT)

    # The running cost starts at the integer 0: integer costs stay an integer.
    assert result["cost"] == total
    assert type(result["cost"]) is type(total)


@pytest.mark.asyncio
@pytest.mark.parametrize("attempt", [0, 1, 2])
async def test_need_for_help_ends_at_once(
    base: ScriptedBase, mindset: PollinationMindset, attempt: int
) -> None:
    helped = {"finished_reason": "need_help", "cost": 0}
    base.script(
        *[("no link", record("stop", 0.5))] * attempt,
        (vemo_actor.Mindset.sign_for_help, helped),
        ("![Image](never asked)", record("stop", 1.0)),
    )

    reply, result = await mindset.answer(PROFILE, PROMPT)

    assert reply == vemo_actor.Mindset.sign_for_help
    # Passed on as the GPT answer gave it: nothing of the earlier attempts is added.
    assert result is helped
    assert result == {"finished_reason": "need_help", "cost": 0}
    assert len(base.calls) == attempt + 1


@pytest.mark.asyncio
async def test_need_for_help_is_the_mindsets_own_sign(
    base: ScriptedBase, mindset: PollinationMindset
) -> None:
    mindset.sign_for_help = "Stuck: ![Image](help)"
    base.script(
        (vemo_actor.Mindset.sign_for_help, record("need_help", 0)),
        ("Stuck: ![Image](help)", record("need_help", 0)),
    )

    result = await mindset.answer(PROFILE, PROMPT)

    # The class's sign is an ordinary reply here; the instance's ends the answer unchanged.
    assert result == ("Stuck: ![Image](help)", record("need_help", 0))
    assert len(base.calls) == 2


class Unequal(str):
    """A text that equals nothing, itself included, as NaN does."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        return False


class Refusing(str):
    """A text that cannot be compared."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        raise LookupError("not comparable")


NAN = float("nan")
UNEQUAL = Unequal("![Image](u)")
REFUSING = Refusing("![Image](r)")


def made(text: str) -> str:
    """An equal text that is not the same object."""
    return "".join(list(text))


# The need-for-help test is Python's `reply == sign_for_help`: the reply's own `__eq__` decides,
# also when reply and sign are one object.
@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("sign", "reply", "outcome"),
    [
        ("Stuck", made("Stuck"), ("Stuck", record("need_help", 0))),
        (NAN, NAN, TypeError),  # not equal, so searched for a link: re.search refuses a float
        (UNEQUAL, UNEQUAL, ("![Image](u)", record("need_help", 0))),
        (REFUSING, REFUSING, LookupError),
    ],
    ids=["equal but distinct text", "NaN", "unequal to itself", "comparison raises"],
)
async def test_need_for_help_compared_as_python_compares(
    base: ScriptedBase, mindset: PollinationMindset, sign: Any, reply: Any, outcome: Any
) -> None:
    mindset.sign_for_help = sign
    base.script((reply, record("need_help", 0)))

    if isinstance(outcome, type):
        with pytest.raises(outcome):
            await mindset.answer(PROFILE, PROMPT)
    else:
        assert await mindset.answer(PROFILE, PROMPT) == outcome


@pytest.mark.asyncio
async def test_nan_sign_for_help_without_key(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    mindset = PollinationMindset(MODEL)
    mindset.sign_for_help = NAN

    with pytest.raises(TypeError, match="expected string or bytes-like object"):
        await mindset.answer(PROFILE, PROMPT)


@pytest.mark.asyncio
async def test_what_the_gpt_answer_is_asked(
    base: ScriptedBase, mindset: PollinationMindset
) -> None:
    callers_context = [{"user": "Draw me a sheep", "assistant": "Here it is."}]
    before = copy.deepcopy(callers_context)
    base.script(*[("no link", record("stop", 0.0))] * 3)

    await mindset.answer(PROFILE, PROMPT, callers_context, temperature=0.3, user="me")

    dialogue = [{"user": PollinationMindset.user_prompt, "assistant": RESPONSE_PROMPT}]
    assert [
        (call.mindset, call.profile, call.prompt, call.context, call.kwargs) for call in base.calls
    ] == [(mindset, PROFILE, REQUIREMENT, dialogue, {"temperature": 0.3, "user": "me"})] * 3
    assert callers_context == before


@pytest.mark.asyncio
async def test_dialogue_read_from_the_mindset_each_time(
    base: ScriptedBase, mindset: PollinationMindset
) -> None:
    base.script(("![Image](a)", record("stop", 0.0)), ("![Image](b)", record("stop", 0.0)))

    mindset.user_prompt = "Write a link."
    await mindset.answer(PROFILE, PROMPT)
    mindset.response_prompt = "Describe it."
    await mindset.answer(PROFILE, PROMPT)

    assert [call.context for call in base.calls] == [
        [{"user": "Write a link.", "assistant": RESPONSE_PROMPT}],
        [{"user": "Write a link.", "assistant": "Describe it."}],
    ]


@pytest.mark.asyncio
async def test_requirements_cut_once_through_the_module_name(
    monkeypatch: pytest.MonkeyPatch, base: ScriptedBase, mindset: PollinationMindset
) -> None:
    cut: list[Any] = []

    def extract(prompt: Any) -> str:
        cut.append(prompt)
        return "just this"

    monkeypatch.setattr(graphist, "extract_requirements", extract)
    base.script(*[("no link", record("stop", 0.0))] * 3)

    await mindset.answer(PROFILE, PROMPT)

    assert cut == [PROMPT]
    assert [call.prompt for call in base.calls] == ["just this"] * 3


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("answer", "error", "message"),
    [
        (RuntimeError("model down"), RuntimeError, "^model down$"),
        (("![Image](a)", record("stop", 0.0), "extra"), ValueError, "too many values to unpack"),
        (("![Image](a)",), ValueError, "not enough values to unpack"),
        (("![Image](a)", {"cost": 0.5}), KeyError, "finished_reason"),
        ((None, record("stop", 0.0)), TypeError, "expected string or bytes-like object"),
    ],
    ids=["raises", "three parts", "one part", "no finished_reason", "reply not text"],
)
async def test_faults_end_the_answer(
    base: ScriptedBase,
    mindset: PollinationMindset,
    answer: Any,
    error: type[Exception],
    message: str,
) -> None:
    base.script(answer, ("![Image](never asked)", record("stop", 1.0)))

    with pytest.raises(error, match=message):
        await mindset.answer(PROFILE, PROMPT)

    assert len(base.calls) == 1


@pytest.mark.asyncio
async def test_any_pair_unpacks(base: ScriptedBase, mindset: PollinationMindset) -> None:
    base.script(iter(["![Image](a)", record("stop", 0.5)]))

    assert await mindset.answer(PROFILE, PROMPT) == ("![Image](a)", record("stop", 0.5))


@pytest.mark.asyncio
async def test_base_answer_found_as_super_finds_it(base: ScriptedBase) -> None:
    asked: list[str] = []

    class Careful(GptMindset):
        async def answer(self: Any, profile: Any, prompt: Any, context: Any = None, **kwargs: Any):
            asked.append(prompt)
            return await super().answer(profile, prompt.upper(), context, **kwargs)

    class Combined(PollinationMindset, Careful):
        pass

    base.script(("![Image](a)", record("stop", 0.5)))

    result = await Combined(MODEL).answer(PROFILE, PROMPT)

    assert result == ("![Image](a)", record("stop", 0.5))
    assert asked == [REQUIREMENT]
    assert [call.prompt for call in base.calls] == [REQUIREMENT.upper()]


REPLY_PIECES = [
    "![Image](",
    "![image](",
    "![Image]",
    "(",
    ")",
    "]",
    "!",
    "[",
    "\n",
    "\r",
    "\u2028",
    "\x85",
    "a",
    "Z",
    " ",
    "é",
    "中",
    "😀",
]


def test_link_search_same_as_regular_expression(monkeypatch: pytest.MonkeyPatch) -> None:
    current: dict[str, str] = {}

    async def answer(self: Any, profile: Any, prompt: Any, context: Any = None, **kwargs: Any):
        return current["reply"], record("stop", 1.0)

    monkeypatch.setattr(GptMindset, "answer", answer)
    mindset = PollinationMindset(MODEL)

    with asyncio.Runner() as runner:

        @settings(max_examples=1500, deadline=None)
        @given(st.lists(st.sampled_from(REPLY_PIECES), max_size=30).map("".join))
        def check(reply: str) -> None:
            current["reply"] = reply
            match = LINK.search(reply)

            result = runner.run(mindset.answer(PROFILE, PROMPT))

            if match:
                assert result == (f"![Image]({match.group(1)})", record("stop", 1.0))
            else:
                assert result == ("", record("failed", 3.0))

        check()


# -- against the model service ----------------------------------------------------------------


@pytest.mark.asyncio
async def test_link_on_first_attempt(model_service: ModelService) -> None:
    text = "Foggy canal bicycle\n![Image](https://img.example/prompt/red%20bicycle?seed=4)\n"
    model_service.script(Reply(text=text, finish_reason="length"))
    mindset = PollinationActor().make_mindset()

    result = await mindset.answer(
        PROFILE, PROMPT, [{"user": "Hello", "assistant": "Hi."}], temperature=0.3
    )

    assert result == (
        "![Image](https://img.example/prompt/red%20bicycle?seed=4)",
        record("length", expected_cost(sent_text(PROFILE, REQUIREMENT), text)),
    )
    [request] = model_service.chat_requests
    # Neither the caller's context nor the answer's own options reach the service.
    assert request.body == {
        "model": MODEL,
        "messages": dialogue_messages(PROFILE, REQUIREMENT),
        "stream": True,
    }


@pytest.mark.asyncio
async def test_link_on_third_attempt(model_service: ModelService) -> None:
    texts = ["A bicycle.", "Foggy canal ![image](x)", "Here: ![Image](https://img.example/c)"]
    model_service.script(*[Reply(text=text) for text in texts])

    reply, result = await PollinationMindset(MODEL).answer(PROFILE, PROMPT)

    built = sent_text(PROFILE, REQUIREMENT)
    assert reply == "![Image](https://img.example/c)"
    assert result == record("stop", pytest.approx(sum(expected_cost(built, t) for t in texts)))
    assert result["cost"] != pytest.approx(expected_cost(built, texts[2]))
    requests = model_service.chat_requests
    assert [request.body["messages"] for request in requests] == [
        dialogue_messages(PROFILE, REQUIREMENT)
    ] * 3


@pytest.mark.asyncio
async def test_no_link_from_the_service(model_service: ModelService) -> None:
    texts = ["One.", "Two ![Picture](p)", "Three ![Image](unclosed"]
    model_service.script(*[Reply(text=text) for text in texts], Reply(text="![Image](late)"))

    reply, result = await PollinationMindset(MODEL).answer(PROFILE, PROMPT)

    built = sent_text(PROFILE, REQUIREMENT)
    assert (reply, result) == (
        "",
        record("failed", pytest.approx(sum(expected_cost(built, t) for t in texts))),
    )
    assert len(model_service.chat_requests) == 3
    # The fourth reply is there to be left alone.
    assert model_service.unused == [Reply(text="![Image](late)")]
    model_service.reset()


@pytest.mark.asyncio
async def test_key_gone_on_second_attempt(
    monkeypatch: pytest.MonkeyPatch, model_service: ModelService
) -> None:
    gpt_answer = GptMindset.answer

    async def then_lose_key(self: Any, *args: Any, **kwargs: Any) -> Any:
        answer = await gpt_answer(self, *args, **kwargs)
        monkeypatch.delenv("OPENAI_API_KEY", raising=False)
        return answer

    monkeypatch.setattr(GptMindset, "answer", then_lose_key)
    model_service.script(Reply(text="No link here."), Reply(text="![Image](a)"))

    reply, result = await PollinationMindset(MODEL).answer(PROFILE, PROMPT)

    assert "OPENAI_API_KEY" not in os.environ
    assert (reply, result) == (vemo_actor.Mindset.sign_for_help, record("need_help", 0))
    assert type(result["cost"]) is int
    assert len(model_service.chat_requests) == 1
    assert model_service.unused == [Reply(text="![Image](a)")]
    model_service.reset()


@pytest.mark.asyncio
async def test_service_error_is_not_retried_by_the_answer(model_service: ModelService) -> None:
    model_service.script(Fault(status=400, message="bad prompt"), Reply(text="![Image](a)"))

    with pytest.raises(openai.BadRequestError, match="bad prompt"):
        await PollinationMindset(MODEL).answer(PROFILE, PROMPT)

    assert len(model_service.chat_requests) == 1
    assert model_service.unused == [Reply(text="![Image](a)")]
    model_service.reset()


@pytest.mark.asyncio
async def test_empty_requirement_still_sent(model_service: ModelService) -> None:
    prompt = "Intro\n# Context\n## Only a heading\n\n# Instruction\nDraw."
    model_service.script(Reply(text="![Image](a)"))

    reply, _ = await PollinationMindset(MODEL).answer(PROFILE, prompt)

    assert reply == "![Image](a)"
    [request] = model_service.chat_requests
    assert request.body["messages"] == dialogue_messages(PROFILE, "")


# -- the actor --------------------------------------------------------------------------------


def test_actor_declares_type_and_mindset() -> None:
    assert issubclass(PollinationActor, GptActor)
    assert PollinationActor._type_value == "pollination"
    assert PollinationActor._mindset_class is PollinationMindset
    assert issubclass(PollinationMindset, GptMindset)
    assert {name for name in vars(PollinationActor) if not name.startswith("__")} == {
        "_type_value",
        "_mindset_class",
        "_fields",
    }


def test_actor_inherits_fields_and_work_evaluation() -> None:
    actor = PollinationActor()

    assert dict(PollinationActor._fields) == dict(GptActor._fields)
    assert PollinationActor.evaluate_work is GptActor.evaluate_work
    assert actor.evaluate_work("poster", "Draw a red bicycle") == {
        "actor_type": "pollination",
        "mission": "poster",
        "request": "Draw a red bicycle",
        "mindset_param": {"model": MODEL},
    }
    assert actor.evaluate_work("poster", "   ") is None


def test_actor_makes_its_mindset() -> None:
    made = PollinationActor(default_mindset_param={"model": "gpt-4", "temperature": 0.1})

    mindset = made.make_mindset()

    assert type(mindset) is PollinationMindset
    assert (mindset.model, mindset.extra_params) == ("gpt-4", {"temperature": 0.1})
