from typing import Any, ClassVar

from vemo_actor import Actor, Mindset
from vemo_fields import DictField, StringField

class GptMindset(Mindset):
    model_table: ClassVar[dict[str, dict[str, float | int]]]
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
    ) -> tuple[str, dict[str, Any]]: ...

class GptActor(Actor):
    _openai_api_key: ClassVar[str | None]
    _mindset_class: ClassVar[type[GptMindset]]
    _type_value: ClassVar[str]
    actor_type: StringField
    default_mindset_param: DictField
    def evaluate_work(self, mission: Any, request: str) -> dict[str, Any] | None: ...
