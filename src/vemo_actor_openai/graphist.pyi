from collections.abc import Mapping
from typing import Any, ClassVar

from vemo_actor import Actor, Mindset

from vemo_actor_openai.actor import GptActor, GptMindset
from vemo_actor_openai.records import AnswerRecord

def extract_requirements(prompt: str) -> str: ...
def _cut_requests(client: Any) -> None: ...

class PollinationMindset(GptMindset):
    user_prompt: ClassVar[str]
    response_prompt: ClassVar[str]
    async def answer(
        self,
        profile: str,
        prompt: str,
        context: list[dict[str, str]] | None = None,
        **kwargs: Any,
    ) -> tuple[str, AnswerRecord]: ...

class PollinationActor(GptActor):
    _mindset_class: ClassVar[type[PollinationMindset]]
    def make_mindset(self) -> PollinationMindset: ...

class DalleMindset(Mindset):
    # Read through the mindset, as the chat mindsets' model table is.
    cost_map: Mapping[str, float]
    @classmethod
    def extract_size(cls, prompt: str) -> str: ...
    async def answer(
        self,
        profile: str,
        prompt: str,
        context: list[dict[str, str]] | None = None,
        **kwargs: Any,
    ) -> tuple[str, AnswerRecord]: ...

class DalleActor(Actor):
    _type_value: ClassVar[str]
    _mindset_class: ClassVar[type[DalleMindset]]
    def make_mindset(self) -> DalleMindset: ...
