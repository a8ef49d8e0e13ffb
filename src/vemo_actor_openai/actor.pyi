from collections.abc import Mapping
from typing import Any, ClassVar

from vemo_actor import Actor, Mindset
from vemo_fields import DictField, StringField

from vemo_actor_openai.records import AnswerRecord

class GptMindset(Mindset):
    # Read through the mindset, so a subclass or one mindset may put another table in its place.
    model_table: Mapping[str, Mapping[str, float]]
    model: str
    extra_params: dict[str, Any]
    @classmethod
    def _build_request(
        cls, system: str, message: str, context: list[dict[str, str]] | None = None
    ) -> tuple[list[dict[str, str]], str]: ...
    def __init__(self, model: str, **kwargs: Any) -> None: ...
    async def answer(
        self,
        profile: str,
        prompt: str,
        context: list[dict[str, str]] | None = None,
        **kwargs: Any,
    ) -> tuple[str, AnswerRecord]: ...

class GptActor(Actor):
    _openai_api_key: ClassVar[str | None]
    _mindset_class: ClassVar[type[GptMindset]]
    _type_value: ClassVar[str]
    actor_type: StringField
    default_mindset_param: DictField
    # Inherited from the framework's Actor; typed here with the mindset this actor makes.
    def make_mindset(self) -> GptMindset: ...
    def evaluate_work(self, mission: Any, request: str) -> dict[str, Any] | None: ...
