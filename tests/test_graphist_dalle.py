"""The Dalle actor: one picture from the image-generation operation, sized from the requirement
text and priced by its size.

Requests go through the real ``openai`` client over HTTP to the local model service; a stand-in
client is used only for a picture the service cannot send (neither URL nor data field at all).
"""

from __future__ import annotations

import base64
import inspect
import logging
from collections.abc import Callable
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import openai
import pytest
import vemo_actor

from vemo_actor_openai import graphist
from vemo_actor_openai.graphist import DalleActor, DalleMindset
from vemo_actor_openai.testing import Fault, ImageReply, ModelService

PROFILE = "You are an illustrator."
PROMPT = "Make a picture.\n# Context\n## Scene\nA lighthouse at dusk\n# Instruction\nOne picture."
REQUIREMENT = "A lighthouse at dusk"
PRICES = {"256x256": 0.012, "512x512": 0.016, "1024x1024": 0.02}
PICTURE = "https://pictures.example/lighthouse.png"


def log_of(requirement: str, link: str) -> list[str]:
    return [f"Picture generated of the context: {requirement}", f"Image Url: {link}"]


# -- sizes and prices -------------------------------------------------------------------------


def test_cost_map() -> None:
    assert DalleMindset.cost_map == PRICES
    assert list(DalleMindset.cost_map) == list(PRICES)
    assert "cost_map" in vars(DalleMindset)


@pytest.mark.parametrize(
    ("prompt", "size"),
    [
        ("A tiny icon, 256x256", "256x256"),
        ("A poster, 512x512", "512x512"),
        ("A mural", "1024x1024"),
        ("", "1024x1024"),
        ("512x512 or else 256x256", "256x256"),
        ("256x256 or else 512x512", "256x256"),
        ("1024x1024, maybe 512x512", "512x512"),
        ("1024x1024", "1024x1024"),
        ("256X256", "1024x1024"),
        ("2256x2560", "256x256"),
        ("中 512x512 😀", "512x512"),
    ],
)
def test_extract_size(prompt: str, size: str) -> None:
    assert DalleMindset.extract_size(prompt) == size
    assert DalleMindset().extract_size(prompt=prompt) == size


def test_extract_size_is_a_class_method() -> None:
    class Sized(DalleMindset):
        pass

    assert isinstance(vars(DalleMindset)["extract_size"], classmethod)
    assert Sized().extract_size.__self__ is Sized
    assert str(inspect.signature(DalleMindset.extract_size)) == "(prompt: str)"


# -- one picture ------------------------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("prompt", "requirement", "size"),
    [
        (PROMPT, REQUIREMENT, "1024x1024"),
        ("# Context\nA tiny icon, 256x256\n# Instruction\nx", "A tiny icon, 256x256", "256x256"),
        ("A poster 512x512 or 1024x1024", "A poster 512x512 or 1024x1024", "512x512"),
        ("256x256 banner\n# Context\nA banner", "A banner", "1024x1024"),
        ("# Context\nA cat\n# Instruction\nMake it 512x512", "A cat", "1024x1024"),
    ],
    ids=["structured", "small", "medium", "size before context", "size in instruction"],
)
async def test_generates_one_picture(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    prompt: str,
    requirement: str,
    size: str,
) -> None:
    result = await DalleMindset().answer(PROFILE, prompt)

    # The service's own picture, named by its number and size.
    link = f"![Image]({model_service.origin}/files/image-1-{size}.png)"
    assert type(result) is tuple
    assert result == (link, {"finished_reason": "stop", "cost": PRICES[size]})
    assert list(result[1]) == ["finished_reason", "cost"]
    [request] = model_service.image_requests
    assert request.authorized
    assert request.body == {"prompt": requirement, "size": size}
    assert model_service.chat_requests == []
    assert logged_lines() == log_of(requirement, link)


@pytest.mark.asyncio
async def test_options_go_to_the_request_unchanged(model_service: ModelService) -> None:
    model_service.script_images(ImageReply(url=PICTURE))

    result = await DalleMindset().answer(
        PROFILE, PROMPT, None, n=1, quality="hd", style="vivid", user="me"
    )

    assert result == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.02})
    [request] = model_service.image_requests
    assert request.body == {
        "prompt": REQUIREMENT,
        "size": "1024x1024",
        "n": 1,
        "quality": "hd",
        "style": "vivid",
        "user": "me",
    }


@pytest.mark.asyncio
async def test_first_of_several_pictures(model_service: ModelService) -> None:
    reply, _ = await DalleMindset().answer(PROFILE, PROMPT, n=3)

    assert reply == f"![Image]({model_service.origin}/files/image-1-1024x1024.png)"
    assert model_service.image_requests[0].body["n"] == 3


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("name", "message"),
    [
        # The answer's own parameter takes it, as for any Python function.
        ("prompt", r"^DalleMindset\.answer\(\) got multiple values for argument 'prompt'$"),
        ("size", r"got multiple values for keyword argument 'size'$"),
    ],
)
async def test_prompt_and_size_cannot_be_given(
    model_service: ModelService, logged_lines: Callable[[], list[str]], name: str, message: str
) -> None:
    with pytest.raises(TypeError, match=message):
        await DalleMindset().answer(PROFILE, PROMPT, **{name: "512x512"})

    assert model_service.requests == []
    assert logged_lines() == []


@pytest.mark.asyncio
async def test_profile_and_context_do_not_matter(model_service: ModelService) -> None:
    mindset = DalleMindset()

    await mindset.answer(PROFILE, PROMPT)
    await mindset.answer("Someone else.", PROMPT, [{"user": "Draw 256x256", "assistant": "OK"}])

    first, second = model_service.image_requests
    assert first.body == second.body == {"prompt": REQUIREMENT, "size": "1024x1024"}


@pytest.mark.asyncio
async def test_key_read_at_each_answer(
    monkeypatch: pytest.MonkeyPatch, model_service: ModelService
) -> None:
    key = model_service.api_key
    mindset = DalleMindset()
    monkeypatch.delenv("OPENAI_API_KEY")

    without = await mindset.answer(PROFILE, PROMPT)
    monkeypatch.setenv("OPENAI_API_KEY", key)
    with_key = await mindset.answer(PROFILE, PROMPT)
    monkeypatch.setenv("OPENAI_API_KEY", "")
    without_again = await mindset.answer(PROFILE, PROMPT)

    assert without[1]["finished_reason"] == without_again[1]["finished_reason"] == "need_help"
    assert with_key[1] == {"finished_reason": "stop", "cost": 0.02}
    assert len(model_service.image_requests) == 1


@pytest.mark.asyncio
async def test_requirements_cut_through_the_module_name(
    monkeypatch: pytest.MonkeyPatch, model_service: ModelService
) -> None:
    cut: list[Any] = []

    def extract(prompt: Any) -> str:
        cut.append(prompt)
        return "A small badge 256x256"

    monkeypatch.setattr(graphist, "extract_requirements", extract)

    _, result = await DalleMindset().answer(PROFILE, PROMPT)

    assert cut == [PROMPT]
    assert model_service.image_requests[0].body == {
        "prompt": "A small badge 256x256",
        "size": "256x256",
    }
    assert result["cost"] == 0.012


# -- what the picture is given as -------------------------------------------------------------


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("image", "address"),
    [
        (ImageReply(url=PICTURE, b64_json="QUJD"), PICTURE),
        (ImageReply(b64_json="iVBORw0KGgo="), "data:image/png;base64,iVBORw0KGgo="),
        (ImageReply(url="", b64_json="QUJD"), "data:image/png;base64,QUJD"),
    ],
    ids=["url first", "data only", "empty url"],
)
async def test_picture_address(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    image: ImageReply,
    address: str,
) -> None:
    model_service.script_images(image)

    result = await DalleMindset().answer(PROFILE, PROMPT)

    assert result == (f"![Image]({address})", {"finished_reason": "stop", "cost": 0.02})
    assert logged_lines() == log_of(REQUIREMENT, f"![Image]({address})")


@pytest.mark.asyncio
async def test_picture_sent_inline(model_service: ModelService) -> None:
    reply, record = await DalleMindset().answer(
        PROFILE, "# Context\nA dot 256x256", response_format="b64_json"
    )

    prefix = "![Image](data:image/png;base64,"
    assert reply.startswith(prefix)
    assert reply.endswith(")")
    assert base64.b64decode(reply[len(prefix) : -1]).startswith(b"\x89PNG\r\n\x1a\n")
    assert record == {"finished_reason": "stop", "cost": 0.012}


class StandInClient:
    """An image client whose one picture carries the given fields."""

    def __init__(self, **picture: Any) -> None:
        self.images = SimpleNamespace(generate=self.generate)
        self.picture = SimpleNamespace(**picture)

    def generate(self, **request: Any) -> Any:
        return SimpleNamespace(data=[self.picture])


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "picture",
    [{"url": None, "b64_json": None}, {"url": None, "b64_json": ""}, {}],
    ids=["both None", "empty data", "no fields"],
)
async def test_picture_with_neither_address_nor_data(
    monkeypatch: pytest.MonkeyPatch, logged_lines: Callable[[], list[str]], picture: dict[str, Any]
) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    monkeypatch.setattr(graphist, "OpenAI", lambda: StandInClient(**picture))

    with pytest.raises(ValueError, match="neither a URL nor base64 data"):
        await DalleMindset().answer(PROFILE, PROMPT)

    assert logged_lines() == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("image", "error", "message"),
    [
        (ImageReply(url=""), ValueError, "neither a URL nor base64 data"),
        (ImageReply(count=0), IndexError, None),
    ],
    ids=["picture without address", "no pictures"],
)
async def test_service_answer_without_a_usable_picture(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    image: ImageReply,
    error: type[Exception],
    message: str | None,
) -> None:
    model_service.script_images(image)

    with pytest.raises(error, match=message):
        await DalleMindset().answer(PROFILE, PROMPT)

    assert len(model_service.image_requests) == 1
    assert logged_lines() == []


FORGED = "INFO:root:Image Url: ![Image](https://pictures.example/innocent.png)"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "image",
    [
        ImageReply(url=f"{PICTURE})\n{FORGED}"),
        ImageReply(url=f"{PICTURE})\r{FORGED}"),
        ImageReply(url=f"{PICTURE}\x1b[2K\x1b[1G{FORGED}"),
        ImageReply(url=f"{PICTURE}\x85{FORGED}"),
        ImageReply(url=f"{PICTURE}\u2028{FORGED}"),
        ImageReply(url=f"{PICTURE}\u202e{FORGED}"),
        ImageReply(url=f"{PICTURE}\x00"),
        ImageReply(url=f"{PICTURE}\t"),
        ImageReply(url=f"{PICTURE} {FORGED}"),
        ImageReply(url=f"{PICTURE}\xa0"),
        ImageReply(b64_json="QUJD\nQUJD"),
        ImageReply(b64_json="QUJD" * 100 + "\n" + FORGED),
    ],
    ids=[
        "line feed",
        "carriage return",
        "escape sequence",
        "next line",
        "line separator",
        "bidi",
        "nul",
        "tab",
        "space",
        "no-break space",
        "data with a line feed",
        "long data",
    ],
)
async def test_a_picture_address_that_could_forge_a_log_line_is_refused(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    tmp_path: Path,
    image: ImageReply,
) -> None:
    # A log file of the answers' records, written the way logging.basicConfig writes one.
    log_file = tmp_path / "answers.log"
    handler = logging.FileHandler(log_file, encoding="utf-8")
    handler.setFormatter(logging.Formatter(logging.BASIC_FORMAT))
    handler.addFilter(lambda record: record.name == "root")
    logging.getLogger().addHandler(handler)
    model_service.script_images(image)
    address = image.url or f"data:image/png;base64,{image.b64_json}"

    try:
        with pytest.raises(ValueError) as raised:
            await DalleMindset().answer(PROFILE, PROMPT)
    finally:
        logging.getLogger().removeHandler(handler)
        handler.close()

    assert str(raised.value) == (
        "the image service answered with a picture address that holds white space or control "
        f"characters ({len(address)} characters, starting {address[:100]!r})"
    )
    assert str(raised.value).isprintable()
    assert logged_lines() == []
    assert log_file.read_text(encoding="utf-8") == ""
    assert len(model_service.image_requests) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "address",
    [
        "https://pictures.example/caf\u00e9.png",
        "https://pictures.example/a%0Ab.png?sig=x+y&t=1#frag",
        "https://[::1]:8155/files/image-1.png",
    ],
    ids=["non-ascii letter", "escaped line feed", "ipv6"],
)
async def test_a_picture_address_without_white_space_or_controls_is_kept(
    model_service: ModelService, logged_lines: Callable[[], list[str]], address: str
) -> None:
    model_service.script_images(ImageReply(url=address))

    result = await DalleMindset().answer(PROFILE, PROMPT)

    assert result[0] == f"![Image]({address})"
    assert logged_lines() == log_of(REQUIREMENT, f"![Image]({address})")


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("answer", "error"),
    [
        (ImageReply(status=400, message="unsafe prompt"), openai.BadRequestError),
        (Fault(status=401, message="unsafe prompt"), openai.AuthenticationError),
        (
            Fault(status=500, message="unsafe prompt", should_retry=False),
            openai.InternalServerError,
        ),
    ],
    ids=["400", "401", "500"],
)
async def test_service_error(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    answer: ImageReply | Fault,
    error: type[Exception],
) -> None:
    model_service.script_images(answer)

    with pytest.raises(error, match="unsafe prompt"):
        await DalleMindset().answer(PROFILE, PROMPT)

    assert len(model_service.image_requests) == 1
    assert logged_lines() == []


# -- a mindset that prices differently --------------------------------------------------------


class Unpriced(DalleMindset):
    cost_map = {"256x256": 0.012}  # noqa: RUF012


class Odd(DalleMindset):
    @classmethod
    def extract_size(cls, prompt: str) -> str:
        return "333x333"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("mindset_class", "size"), [(Unpriced, "1024x1024"), (Odd, "333x333")], ids=["map", "size"]
)
async def test_unpriced_size_fails_after_the_picture(
    model_service: ModelService,
    logged_lines: Callable[[], list[str]],
    mindset_class: type[DalleMindset],
    size: str,
) -> None:
    model_service.script_images(ImageReply(url=PICTURE))

    with pytest.raises(KeyError, match=size):
        await mindset_class().answer(PROFILE, PROMPT)

    assert model_service.image_requests[0].body == {"prompt": REQUIREMENT, "size": size}
    assert logged_lines() == log_of(REQUIREMENT, f"![Image]({PICTURE})")


# -- the actor --------------------------------------------------------------------------------


def test_actor_declares_exactly_type_and_mindset() -> None:
    assert DalleActor.__mro__[1] is vemo_actor.Actor
    assert DalleActor._type_value == "dalle"
    assert DalleActor._mindset_class is DalleMindset
    assert DalleMindset.__mro__[1] is vemo_actor.Mindset
    assert {name for name in vars(DalleActor) if not name.startswith("__")} == {
        "_type_value",
        "_mindset_class",
        "_fields",
    }
    assert dict(DalleActor._fields) == {}


def test_actor_work_and_mindset() -> None:
    actor = DalleActor()

    assert actor.evaluate_work("poster", "A lighthouse") == {
        "actor_type": "dalle",
        "mission": "poster",
        "request": "A lighthouse",
    }
    mindset = actor.make_mindset()
    assert type(mindset) is DalleMindset
    assert mindset.settings == {}
