"""Clients shared between answers: one per event loop and settings, never closed by an answer,
closed with the loop, and the plain client classes back when sharing is turned off.

The answers run with the real ``openai`` client over HTTP against the local model service;
the client classes are only watched (how many are made and closed), never replaced.
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import logging
import os
import subprocess
import sys
import textwrap
import threading
from collections.abc import Iterator
from typing import Any

import openai
import pytest

from vemo_actor_openai import actor, close_shared_clients, graphist, share_clients
from vemo_actor_openai.testing import ModelService

PROMPT = "Make a picture.\n# Context\nA lighthouse at dusk\n# Instruction\nOne picture."


class Watch:
    """Counts the clients of one class that are made and closed, and keeps them."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch, client_class: type) -> None:
        self.made: list[Any] = []
        self.closed: list[Any] = []
        make, close = client_class.__init__, client_class.close

        def counted_init(client: Any, *args: Any, **kwargs: Any) -> None:
            self.made.append(client)
            make(client, *args, **kwargs)

        if inspect.iscoroutinefunction(close):

            async def counted_close(client: Any) -> None:
                self.closed.append(client)
                await close(client)

        else:

            def counted_close(client: Any) -> None:
                self.closed.append(client)
                close(client)

        monkeypatch.setattr(client_class, "__init__", counted_init)
        monkeypatch.setattr(client_class, "close", counted_close)


@pytest.fixture
def sharing() -> Iterator[None]:
    share_clients()
    yield
    share_clients(False)


@pytest.fixture
def async_clients(monkeypatch: pytest.MonkeyPatch) -> Watch:
    return Watch(monkeypatch, openai.AsyncOpenAI)


@pytest.fixture
def blocking_clients(monkeypatch: pytest.MonkeyPatch) -> Watch:
    return Watch(monkeypatch, openai.OpenAI)


async def gpt_answers(count: int) -> list[Any]:
    mindset = actor.GptMindset("gpt-4")
    return await asyncio.gather(*(mindset.answer("profile", f"prompt {i}") for i in range(count)))


@pytest.mark.usefixtures("sharing")
def test_answers_on_a_loop_share_one_client_closed_with_the_loop(
    model_service: ModelService, async_clients: Watch
) -> None:
    async def run() -> None:
        replies = await gpt_answers(3)
        assert [record["finished_reason"] for _, record in replies] == ["stop"] * 3
        assert len(async_clients.made) == 1
        assert async_clients.closed == []  # no answer closed it

    asyncio.run(run())
    assert async_clients.closed == async_clients.made
    assert len(model_service.chat_requests) == 3

    # Another loop gets a client of its own.
    asyncio.run(gpt_answers(2))
    assert len(async_clients.made) == 2
    assert async_clients.closed == async_clients.made


@pytest.mark.usefixtures("sharing")
@pytest.mark.parametrize(
    ("setting", "other"),
    [("OPENAI_API_KEY", "another-key"), ("OPENAI_BASE_URL", "http://127.0.0.1:9/v1")],
)
def test_each_key_and_address_gets_its_own_client(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch, setting: str, other: str
) -> None:
    first = os.environ[setting]

    async def clients() -> list[Any]:
        made = [actor.AsyncOpenAI()]
        monkeypatch.setenv(setting, other)
        made.append(actor.AsyncOpenAI())
        monkeypatch.setenv(setting, first)
        made.append(actor.AsyncOpenAI())
        await close_shared_clients()
        return made

    same, changed, same_again = asyncio.run(clients())
    assert same is same_again
    assert changed is not same
    assert (changed.api_key, str(changed.base_url)) != (same.api_key, str(same.base_url))


@pytest.mark.usefixtures("sharing")
def test_loops_of_other_threads_get_their_own_clients(model_service: ModelService) -> None:
    async def client() -> Any:
        shared = actor.AsyncOpenAI()
        assert actor.AsyncOpenAI() is shared
        await close_shared_clients()
        return shared

    seen: list[Any] = []
    threads = [threading.Thread(target=lambda: seen.append(asyncio.run(client()))) for _ in "ab"]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(seen) == 2
    assert seen[0] is not seen[1]


@pytest.mark.usefixtures("sharing")
def test_shared_clients_have_everything_but_close(model_service: ModelService) -> None:
    async def shared_async() -> Any:
        shared = actor.AsyncOpenAI()
        try:
            assert shared.chat is shared.client.chat
            assert isinstance(shared.client, openai.AsyncOpenAI)
            assert not hasattr(shared, "close")
        finally:
            await close_shared_clients()

    asyncio.run(shared_async())
    shared = graphist.OpenAI()
    assert shared.images is shared.client.images
    assert isinstance(shared.client, openai.OpenAI)
    assert not hasattr(shared, "close")


@pytest.mark.usefixtures("sharing")
def test_with_arguments_the_names_make_plain_clients(model_service: ModelService) -> None:
    async def plain() -> None:
        client = actor.AsyncOpenAI(api_key="own", base_url=model_service.base_url)
        assert type(client) is openai.AsyncOpenAI
        assert client is not actor.AsyncOpenAI(api_key="own", base_url=model_service.base_url)
        await client.close()

    asyncio.run(plain())
    client = graphist.OpenAI(api_key="own", base_url=model_service.base_url)
    assert type(client) is openai.OpenAI
    client.close()


@pytest.mark.usefixtures("sharing")
def test_dalle_answers_share_one_blocking_client_on_every_thread(
    model_service: ModelService, blocking_clients: Watch
) -> None:
    def answer() -> None:
        reply, record = asyncio.run(graphist.DalleMindset().answer("profile", PROMPT))
        assert reply.startswith("![Image](")
        assert record["finished_reason"] == "stop"

    answer()
    thread = threading.Thread(target=answer)
    thread.start()
    thread.join()

    assert len(model_service.image_requests) == 2
    assert len(blocking_clients.made) == 1
    assert blocking_clients.closed == []
    share_clients(False)
    assert blocking_clients.closed == blocking_clients.made


@pytest.mark.usefixtures("sharing")  # which also turns it off should the test fail
def test_turning_off_gives_back_the_client_classes(
    model_service: ModelService, async_clients: Watch
) -> None:
    share_clients()  # twice on is once on
    assert actor.AsyncOpenAI is not openai.AsyncOpenAI
    assert graphist.OpenAI is not openai.OpenAI

    async def off_while_running() -> None:
        await gpt_answers(1)
        share_clients(False)
        # The loop's clients close on the loop, as soon as it runs again.
        for _ in range(20):
            if async_clients.closed:
                break
            await asyncio.sleep(0)
        assert async_clients.closed == async_clients.made

    asyncio.run(off_while_running())
    assert actor.AsyncOpenAI is openai.AsyncOpenAI
    assert graphist.OpenAI is openai.OpenAI
    assert len(async_clients.made) == 1


async def one_plain_request() -> None:
    """A complete request over the shared client: its connection stays open for the next."""
    await actor.AsyncOpenAI().chat.completions.create(
        model="gpt-4", messages=[{"role": "user", "content": "hello"}]
    )


# The shared client's connection dies with a loop closed this way, and Python notes the socket
# when it is collected: that comes of how the loop was closed. What is checked is that letting
# the client go neither fails nor logs an error.
@pytest.mark.filterwarnings("ignore::ResourceWarning")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("let_go_by", ["turning off", "the next loop"])
def test_clients_of_a_closed_loop_are_let_go_quietly(
    model_service: ModelService, caplog: pytest.LogCaptureFixture, let_go_by: str
) -> None:
    share_clients()
    try:
        # Closed without closing its generators first, unlike asyncio.run.
        loop = asyncio.new_event_loop()
        loop.run_until_complete(one_plain_request())
        loop.close()
        if let_go_by == "turning off":
            share_clients(False)

        async def collect_on_another_loop() -> None:
            if let_go_by == "the next loop":
                await one_plain_request()
            gc.collect()  # the closed loop's clients, now that nothing holds them
            await asyncio.sleep(0)

        asyncio.run(collect_on_another_loop())
    finally:
        share_clients(False)
    assert [
        record.getMessage() for record in caplog.records if record.levelno >= logging.ERROR
    ] == []


@pytest.mark.parametrize(
    ("module", "name"), [(actor, "AsyncOpenAI"), (graphist, "OpenAI")], ids=["actor", "graphist"]
)
def test_names_bound_to_something_else_are_left_alone(
    monkeypatch: pytest.MonkeyPatch, module: Any, name: str
) -> None:
    class StandIn:
        pass

    monkeypatch.setattr(module, name, StandIn)
    share_clients()
    try:
        assert getattr(module, name) is StandIn
    finally:
        share_clients(False)
    assert getattr(module, name) is StandIn


@pytest.mark.usefixtures("sharing")
def test_close_shared_clients_closes_the_running_loops_clients(
    model_service: ModelService, async_clients: Watch
) -> None:
    async def run() -> None:
        await gpt_answers(2)
        await close_shared_clients()
        assert async_clients.closed == async_clients.made
        await gpt_answers(1)  # sharing goes on, with a new client
        assert len(async_clients.made) == 2

    asyncio.run(run())
    assert async_clients.closed == async_clients.made


def test_no_warning_in_development_mode(model_service: ModelService) -> None:
    script = textwrap.dedent(
        f"""
        import asyncio
        import vemo_actor_openai
        from vemo_actor_openai import actor, graphist

        PROMPT = {PROMPT!r}

        async def answers():
            # The first answer loads the tokenizer, slower than development mode's note about
            # slow steps expects; that note is not what this run looks for.
            asyncio.get_running_loop().slow_callback_duration = 60
            mindset = actor.GptMindset("gpt-4")
            await asyncio.gather(*(mindset.answer("profile", str(i)) for i in range(3)))
            await graphist.DalleMindset().answer("profile", PROMPT)

        vemo_actor_openai.share_clients()
        asyncio.run(answers())
        asyncio.run(answers())
        """
    )
    finished = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error", "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert (finished.returncode, finished.stderr) == (0, "")
