"""Declared fields for actor classes.

A field is declared as an annotated class attribute::

    class GptActor(Actor):
        actor_type: str = StringField(description="Actor Type", default="gpt")

On the class the attribute is the field object itself, so tools can read its description and
default; on an instance it is that instance's own value.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping
from typing import Any, overload

__all__ = ["DictField", "Field", "FloatField", "StringField"]


class Field:
    """A described, defaulted attribute of an actor class."""

    def __init__(self, *, description: str, default: Any) -> None:
        self.description = description
        # Checked once here so a bad default fails where it is declared, not at first use.
        self.default = self.coerce(default)
        self.name: str | None = None
        self.owner: type | None = None

    def __set_name__(self, owner: type, name: str) -> None:
        self.owner = owner
        self.name = name

    @overload
    def __get__(self, instance: None, owner: type | None = None) -> Field: ...

    @overload
    def __get__(self, instance: object, owner: type | None = None) -> Any: ...

    def __get__(self, instance: object | None, owner: type | None = None) -> Any:
        if instance is None:
            return self
        values = instance.__dict__
        key = self._key()
        if key not in values:
            # Each instance gets its own copy, so mutating one actor's dict never leaks into
            # the class default or into another actor.
            values[key] = self.fresh_default()
        return values[key]

    def __set__(self, instance: object, value: Any) -> None:
        instance.__dict__[self._key()] = self.coerce(value)

    def fresh_default(self) -> Any:
        """A copy of the default that the caller may change freely."""
        return copy.deepcopy(self.default)

    def coerce(self, value: Any) -> Any:
        """Check ``value`` for this kind of field and return the value to store."""
        return value

    def _key(self) -> str:
        if self.name is None:
            raise AttributeError(
                f"{type(self).__name__} is not bound to a class attribute; "
                "declare it in a class body"
            )
        return self.name

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(name={self.name!r}, description={self.description!r}, "
            f"default={self.default!r})"
        )


class StringField(Field):
    """A text value (or None)."""

    def coerce(self, value: Any) -> Any:
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{self.name or 'field'} expects text, got {type(value).__name__}")
        return value


class FloatField(Field):
    """A number, stored as float (or None)."""

    def coerce(self, value: Any) -> Any:
        if value is None:
            return None
        # bool is an int subclass, but True as a temperature is almost surely a mistake.
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{self.name or 'field'} expects a number, got {type(value).__name__}")
        return float(value)


class DictField(Field):
    """A mapping, stored as a plain dict of its own (or None)."""

    def coerce(self, value: Any) -> Any:
        if value is None:
            return None
        if not isinstance(value, Mapping):
            raise TypeError(f"{self.name or 'field'} expects a mapping, got {type(value).__name__}")
        # Copied so the caller's dict and the stored one can change independently.
        return copy.deepcopy(dict(value))
