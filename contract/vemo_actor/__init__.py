"""Actors and their mindsets.

An actor is a small declared object: its class names a type value, a mindset class, and a set of
fields (see ``vemo_fields``). The framework asks an actor whether it will take a piece of work
(:meth:`Actor.evaluate_work`) and, when it does, builds the actor's mindset to produce answers.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping
from types import MappingProxyType
from typing import Any, ClassVar

from vemo_fields import Field

__all__ = ["Actor", "Mindset"]


class Mindset:
    """The part of an actor that thinks: it turns a prompt into an answer.

    Settings are whatever keyword options the actor's ``default_mindset_param`` holds (model
    name, temperature, ...); a mindset keeps them and decides itself which ones it understands.
    """

    sign_for_help: ClassVar[str] = (
        "I need help: no service key is configured. Set OPENAI_API_KEY and ask again."
    )

    def __init__(self, **settings: Any) -> None:
        self.settings: dict[str, Any] = dict(settings)

    async def answer(
        self,
        profile: Any,
        prompt: Any,
        context: Any = None,
        **kwargs: Any,
    ) -> Any:
        """Answer ``prompt`` for the actor described by ``profile``."""
        raise NotImplementedError(f"{type(self).__name__} does not answer prompts")

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.settings!r})"


class Actor:
    """Base of all actors.

    Subclasses declare ``_type_value``, ``_mindset_class`` and their fields; an actor is made
    with field values as keywords, and fields not given take their defaults.
    """

    _type_value: ClassVar[str] = ""
    _mindset_class: ClassVar[type[Mindset]] = Mindset
    _fields: ClassVar[Mapping[str, Field]] = MappingProxyType({})

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        # Runs once the class object exists, so it sees the whole namespace however the class
        # was built (class statement, type(), types.new_class).
        fields: dict[str, Field] = {}
        for klass in reversed(cls.__mro__):
            for name, value in vars(klass).items():
                if isinstance(value, Field):
                    fields[name] = value
                elif name in fields:
                    # A subclass that rebinds a field's name to a plain value drops the field.
                    del fields[name]
        cls._fields = MappingProxyType(fields)

    def __init__(self, **values: Any) -> None:
        unknown = sorted(set(values) - set(self._fields))
        if unknown:
            raise TypeError(
                f"{type(self).__name__} got unexpected field(s): {', '.join(unknown)}; "
                f"known fields: {', '.join(self._fields) or 'none'}"
            )
        for name, field in self._fields.items():
            setattr(self, name, values[name] if name in values else field.fresh_default())

    def get_mindset_param(self) -> dict[str, Any]:
        """The settings to build this actor's mindset with: a copy the caller may change."""
        if "default_mindset_param" not in self._fields:
            return {}
        value = self.default_mindset_param  # type: ignore[attr-defined]
        return copy.deepcopy(dict(value)) if value else {}

    def make_mindset(self) -> Mindset:
        """A new mindset of this actor's mindset class, set up from :meth:`get_mindset_param`."""
        return self._mindset_class(**self.get_mindset_param())

    def evaluate_work(self, mission: Any, request: Any) -> dict[str, Any] | None:
        """Propose to take ``request`` for ``mission``, or return None to decline.

        The base actor takes any request that has text in it; subclasses narrow this down.
        """
        if not isinstance(request, str) or not request.strip():
            return None
        return {"actor_type": self._type_value, "mission": mission, "request": request}

    def __repr__(self) -> str:
        values = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._fields)
        return f"{type(self).__name__}({values})"
