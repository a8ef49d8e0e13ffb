"""pytest fixture for testing agents against the local model service.

``model_service`` starts a :class:`~vemo_actor_openai.testing.ModelService` for one test and
points the environment at it, so code that builds ``openai.OpenAI()`` or ``openai.AsyncOpenAI()``
without arguments talks to the service instead of the real one::

    def test_greets(model_service):
        model_service.script(Reply(text="Hi there"))
        assert run_my_agent("hello") == "Hi there"
        assert model_service.chat_requests[0].body["model"] == "gpt-4o-mini"

The service is strict, as respx's and moto's mocks are: a test that scripted answers fails when
one is left unused, or when a request found nothing scripted, naming it. A test that scripts
nothing gets the service's own answers.

Every pytest run in an environment that has the package loads this plugin, so it imports nothing
but pytest when it loads: the service and the settings come in when a test uses the fixture.
"""

from __future__ import annotations

from collections.abc import Generator, Iterator
from typing import TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from vemo_actor_openai.testing import ModelService

__all__ = ["model_service", "pytest_runtest_makereport"]

# Whether a test's own call failed: the fixture then keeps its complaints to itself.
_CALL_FAILED = pytest.StashKey[bool]()

# Settings a developer may have in their shell that would change what the client sends, or
# where; a test should see the same requests on every machine.
_CLIENT_SETTINGS = (
    "OPENAI_ADMIN_KEY",
    "OPENAI_CUSTOM_HEADERS",
    "OPENAI_ORG_ID",
    "OPENAI_PROJECT_ID",
)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(
    item: pytest.Item, call: pytest.CallInfo[None]
) -> Generator[None, pytest.TestReport, pytest.TestReport]:
    report = yield
    if report.when == "call":
        item.stash[_CALL_FAILED] = report.failed
    return report


@pytest.fixture
def model_service(
    monkeypatch: pytest.MonkeyPatch, request: pytest.FixtureRequest
) -> Iterator[ModelService]:
    """A running local model service, with ``OPENAI_BASE_URL`` and ``OPENAI_API_KEY`` set to it.

    The service's address is also added to ``no_proxy`` (as :meth:`ModelService.environ` gives
    it), so that a proxy configured in the developer's shell does not stand between the client
    and the service. Unless the developer chose a tokenizer cache, ``tiktoken`` reads the
    vocabulary the package ships, so a test that prices a reply needs no network either.

    It is strict (:attr:`ModelService.strict`): when the test ends, it fails naming any scripted
    answer left unused and any request that found nothing scripted, unless the test failed
    already. ``model_service.strict = False`` makes it lax: requests beyond the script get the
    default reply, and unused answers pass; ``model_service.reset()`` forgets what was
    scripted.
    """
    from vemo_actor_openai.testing import ModelService

    with ModelService(strict=True) as service:
        for name in _CLIENT_SETTINGS:
            monkeypatch.delenv(name, raising=False)
        for name, value in service.environ().items():
            monkeypatch.setenv(name, value)
        yield service
        if service.strict and not request.node.stash.get(_CALL_FAILED, False):
            service.verify()
