"""What `help()` shows: every public class says what it is, as a class statement's docstring."""

from __future__ import annotations

import pydoc

import pytest

from vemo_actor_openai import GptActor, GptMindset, graphist

CLASSES = [
    GptActor,
    GptMindset,
    graphist.PollinationActor,
    graphist.PollinationMindset,
    graphist.DalleActor,
    graphist.DalleMindset,
]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_every_public_class_has_its_own_docstring(cls: type) -> None:
    doc = vars(cls)["__doc__"]

    assert isinstance(doc, str) and doc[:1].isupper()
    assert doc not in {vars(base).get("__doc__") for base in cls.__mro__[1:]}
    assert doc.splitlines()[0] in pydoc.render_doc(cls, renderer=pydoc.plaintext)


@pytest.mark.parametrize(
    ("cls", "type_value"),
    [(GptActor, "gpt"), (graphist.PollinationActor, "pollination"), (graphist.DalleActor, "dalle")],
)
def test_each_actor_names_its_actor_type(cls: type, type_value: str) -> None:
    assert f'The actor type "{type_value}"' in cls.__doc__
