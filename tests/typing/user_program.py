"""A user's program, checked by mypy --strict and basedpyright (the `stubs` stage), not run:
what the documented path gives a program whose own code is typed."""

from __future__ import annotations

import asyncio
from collections.abc import Mapping
from typing import assert_type

from vemo_actor import Mindset

from vemo_actor_openai import AnswerRecord, GptActor, GptMindset
from vemo_actor_openai.graphist import (
    DalleActor,
    DalleMindset,
    PollinationActor,
    PollinationMindset,
    extract_requirements,
)

GPT_4O_MINI = {"in": 0.00015, "out": 0.0006, "token": 128000}


class NewerMindset(GptMindset):
    # A table of the class, read through each mindset, as the README prices a newer model.
    model_table = {  # noqa: RUF012
        **GptMindset.model_table,
        "gpt-4o-mini": GPT_4O_MINI,
    }


class NewerActor(GptActor):
    _mindset_class = NewerMindset


async def each_actor() -> list[tuple[str, AnswerRecord]]:
    gpt: GptMindset = GptActor().make_mindset()
    pollination = PollinationActor().make_mindset()
    dalle = DalleActor().make_mindset()
    assert_type(pollination, PollinationMindset)
    assert_type(dalle, DalleMindset)

    reply, record = await gpt.answer("You are terse.", "Name a colour.")
    assert_type(reply, str)
    assert_type(record, AnswerRecord)
    assert_type(record["finished_reason"], str | None)
    assert_type(record["cost"], float)

    context = [{"user": "Name a colour.", "assistant": "Red."}]
    picture, _ = await pollination.answer("You are an illustrator.", "A fox", context)
    assert_type(picture, str)
    drawn = await dalle.answer("", "# Context\nA fox\n# Instruction\n", model="dall-e-2")
    assert_type(drawn, tuple[str, AnswerRecord])
    return [(reply, record), (picture, _), drawn]


def prices() -> None:
    mindset = GptMindset("gpt-4o-mini", temperature=0.2)
    mindset.model_table = {"gpt-4o-mini": GPT_4O_MINI}
    mindset.model_table = {**mindset.model_table, "o3": {"in": 0.002, "out": 0.008}}
    assert_type(GptMindset("gpt-4").model_table["gpt-4"]["in"], float)
    newer: Mapping[str, Mapping[str, float]] = NewerMindset.model_table
    assert_type(mindset.model, str)

    dalle = DalleMindset()
    dalle.cost_map = {**DalleMindset.cost_map, "1792x1024": 0.08}
    assert_type(DalleMindset.extract_size("A fox 256x256"), str)
    assert_type(extract_requirements("# Context\nA fox\n# Instruction\n"), str)
    print(newer, dalle)


def framework(mindset: Mindset) -> str:
    # What the framework sees: the base classes, with the help text every mindset has.
    return mindset.sign_for_help


async def concurrently(prompts: list[str]) -> list[str]:
    mindset = NewerActor().make_mindset()
    answers = await asyncio.gather(*(mindset.answer("You are terse.", p) for p in prompts))
    return [reply for reply, _ in answers]
