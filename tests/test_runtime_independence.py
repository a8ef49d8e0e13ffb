"""The runtime knows no asynchronous library and no module of the application: its worker calls
take their loop, limiter and thread context from the caller. Checked on the sources, and on a
worker call driven by terms that no library of the package would choose."""

from __future__ import annotations

import asyncio
import contextvars
import re
import threading
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest

from vemo_actor_openai import _answers, graphist

RUNTIME = Path(__file__).resolve().parent.parent / "runtime"

# Modules the application chooses: the asynchronous libraries and the package's own.
APPLICATION_MODULES = ["anyio", "sniffio", "trio", "asyncio", "openai", "httpx", "vemo_"]
PROMPT = "# Context\nA lighthouse at dusk 256x256\n# Instruction\nOne picture."
PICTURE = "https://pictures.example/lighthouse.png"


@pytest.mark.skipif(not RUNTIME.is_dir(), reason="the runtime's sources are not beside the tests")
def test_the_runtime_imports_no_module_the_application_chooses_and_names_none() -> None:
    imported: list[tuple[str, str]] = []
    named: list[tuple[str, str]] = []
    for source in sorted(RUNTIME.iterdir()):
        text = source.read_text(encoding="utf-8")
        for module in re.findall(r'import_\("([^"]+)"\)', text):
            if module.startswith(tuple(APPLICATION_MODULES)):
                imported.append((source.name, module))
        # String literals in code, not comments: what users could read.
        code = "\n".join(line.split("//")[0] for line in text.splitlines())
        for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', code):
            if re.search(r"\b(actor|graphist)\b", literal):
                named.append((source.name, literal))

    assert imported == []
    assert named == []


class Terms:
    """Terms of a worker call that no library of the package would choose: an asyncio loop with a
    limiter that counts, a context with a variable of its own, and a thread name."""

    thread_name = "terms worker"

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.limiter = CountingLimiter()
        self.post = loop.call_soon_threadsafe
        self.variable: contextvars.ContextVar[str] = contextvars.ContextVar("terms")

    def waiter(self) -> Any:
        return _answers._asyncio_waiter()

    def thread_context(self) -> contextvars.Context:
        context = contextvars.copy_context()
        context.run(self.variable.set, "in the thread")
        return context


class CountingLimiter:
    def __init__(self) -> None:
        self.held: list[Any] = []
        self.released: list[Any] = []

    async def acquire_on_behalf_of(self, token: Any) -> None:
        self.held.append(token)

    def release_on_behalf_of(self, token: Any) -> None:
        self.released.append(token)


def test_a_worker_call_runs_on_the_terms_it_is_handed(monkeypatch: pytest.MonkeyPatch) -> None:
    seen: dict[str, Any] = {}
    handed: list[Terms] = []

    def terms_of_the_running_loop() -> Terms:
        handed.append(Terms(asyncio.get_running_loop()))
        return handed[-1]

    def generate(**request: Any) -> Any:
        seen["thread"] = threading.current_thread().name
        seen["variable"] = handed[0].variable.get(None)
        return SimpleNamespace(data=[SimpleNamespace(url=PICTURE)])

    monkeypatch.setenv("OPENAI_API_KEY", "sk-stand-in")
    monkeypatch.setattr(
        graphist, "OpenAI", lambda: SimpleNamespace(images=SimpleNamespace(generate=generate))
    )
    monkeypatch.setattr(_answers, "worker_loop", terms_of_the_running_loop)

    result = asyncio.run(graphist.DalleMindset().answer("", PROMPT))

    assert result == (f"![Image]({PICTURE})", {"finished_reason": "stop", "cost": 0.012})
    assert seen == {"thread": "terms worker", "variable": "in the thread"}
    [terms] = handed
    # One token, taken before the call and given back once it ended.
    assert len(terms.limiter.held) == 1
    assert terms.limiter.released == terms.limiter.held
