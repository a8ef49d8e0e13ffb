"""The answer's coroutine when it is dropped or collected, as a Python coroutine is.

A suspended coroutine closes its stream when dropped or found in a cycle by the collector; one
never awaited warns; a close that fails is reported as Python reports it; a coroutine sent to
while the collector destroys its body is already finished.
"""

from __future__ import annotations

import gc
import subprocess
import sys
import warnings
import weakref
from types import SimpleNamespace
from typing import Any

import pytest
from coroutine_twins import (
    PROFILE,
    PROMPT,
    STARTS,
    FakeOpenAI,
    Run,
    answer,
    fails_on_exit,
    finish,
    text,
    waits,
)

from vemo_actor_openai import actor as native


@pytest.mark.parametrize("start", sorted(STARTS))
def test_close_before_the_start_does_not_warn(fake: FakeOpenAI, start: str) -> None:
    fake.reply(PROMPT, [finish()])
    coroutine = STARTS[start]()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coroutine.close()
        del coroutine
        gc.collect()

    assert caught == []
    fake.replies.clear()


def test_never_awaited_coroutine_warns(fake: FakeOpenAI) -> None:
    coroutine = answer()

    with pytest.warns(RuntimeWarning, match=r"^coroutine 'GptMindset\.answer' was never awaited$"):
        del coroutine
        gc.collect()


@pytest.mark.parametrize("start", sorted(STARTS))
def test_dropping_a_suspended_coroutine_closes_its_stream(fake: FakeOpenAI, start: str) -> None:
    run = Run()
    fake.reply(PROMPT, [text("A"), waits("b", run.log, "B"), finish()])
    coroutine = STARTS[start]()
    assert coroutine.send(None) == "b"

    del coroutine
    gc.collect()

    assert run.log == ["b: waiting", "b: GeneratorExit", "b: done"]


@pytest.mark.parametrize("through", ["client", "call"])
@pytest.mark.parametrize("start", sorted(STARTS))
def test_a_suspended_coroutine_in_a_reference_cycle_is_collected(
    fake: FakeOpenAI, start: str, through: str
) -> None:
    # The cycle runs through a local of the body, the client or the method it calls:
    # coroutine -> client (or its `chat.completions`) -> run -> coroutine. Nothing else refers to
    # it once `run` is dropped.
    run = Run()
    log = run.log
    fake.reply(PROMPT, [waits("b", log, "B")])
    run.coroutine = STARTS[start]()
    setattr(fake, f"{through}_refers_to", run)
    assert run.coroutine.send(None) == "b"
    setattr(fake, f"{through}_refers_to", None)

    del run
    gc.collect()

    assert log == ["b: waiting", "b: GeneratorExit", "b: done"]


# The answer sits in a cycle through its `**kwargs`, is resurrected once (so the collector will not
# finalise it again), started, then collected while a `__del__` that its body's locals run sends
# into it through a weak reference made during that collection. The sender is the client, or the
# tokenizer's encoding, a local the body does not show to the collector.
SENT_TO_WHILE_COLLECTED = """
import gc, os, types, weakref, warnings
os.environ["OPENAI_API_KEY"] = "x"
from vemo_actor_openai.offline import tokenizer_settings
os.environ.update(tokenizer_settings())
from vemo_actor_openai import actor
warnings.simplefilter("ignore")
holder = {{}}
class Parked:
    def __await__(self):
        yield "parked"
class Sender:
    def __del__(self):
        c = holder["ref"]() if "ref" in holder else None
        if c is not None:
            c.send(None)
class Client({client_base}):
    def __init__(self):
        create = lambda **kw: Parked()
        self.chat = types.SimpleNamespace(completions=types.SimpleNamespace(create=create))
actor.AsyncOpenAI = Client
class Encoding({encoding_base}):
    encode = str.split
actor.tiktoken = types.SimpleNamespace(encoding_for_model=lambda model: Encoding())
class Resurrect:
    def __del__(self): holder["res"] = self.c
class HandOut:
    def __del__(self): holder["ref"] = weakref.ref(self.c)
gc.disable()
# The same with objects of Python's own: whether this CPython leaves a weak reference made while
# it finalises a cycle alive while it breaks the cycle (3.14 clears it first).
class Peer: pass
class Looks:
    def __del__(self): holder["reachable"] = holder["peer"]() is not None
class HandOutPeer:
    def __del__(self):
        holder["peer"] = weakref.ref(self.peer)
        self.peer.looks = Looks()
p = Peer(); p.me = p
h = HandOutPeer(); h.peer = p; h.me = h
del p, h
gc.collect()
print("reachable:", holder.pop("reachable"))
D = {{}}
c = actor.GptMindset("gpt-3.5-turbo").answer("p", "q", None, extra=D)
D["c"] = c
r = Resurrect(); r.c = c; r.me = r
del c, r, D
gc.collect()
c = holder.pop("res")
c.send(None)
h = HandOut(); h.c = c; h.me = h
del c, h
gc.collect()
print("no crash")
"""


@pytest.mark.parametrize(
    ("sender", "refused"),
    [
        # The collector sees the client and finalises it before it breaks the cycle, while the
        # weak reference is not made yet: nothing is sent.
        pytest.param("client", False, id="client"),
        pytest.param("encoding", True, id="encoding"),
    ],
)
def test_a_coroutine_sent_to_while_the_collector_drops_its_body_is_finished(
    sender: str, refused: bool
) -> None:
    # The coroutine is marked finished before its body is destroyed, so a send made from a
    # destructor its locals run is refused as for any finished coroutine. Where CPython clears the
    # weak reference before it breaks the cycle, nothing reaches the coroutine to send.
    script = SENT_TO_WHILE_COLLECTED.format(
        client_base="Sender" if sender == "client" else "object",
        encoding_base="Sender" if sender == "encoding" else "object",
    )

    finished = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )

    reachable, crashed = finished.stdout.splitlines()
    assert (finished.returncode, crashed) == (0, "no crash")
    sent = refused and reachable == "reachable: True"
    assert ("RuntimeError: cannot reuse already awaited coroutine" in finished.stderr) == sent


def test_a_coroutine_kept_by_its_own_mindset_is_collected_and_warns(fake: FakeOpenAI) -> None:
    # The cycle runs through an argument: coroutine -> mindset (self) -> coroutine.
    mindset = native.GptMindset("gpt-3.5-turbo")
    mindset.pending = mindset.answer(PROFILE, PROMPT)
    alive = weakref.ref(mindset)

    with pytest.warns(RuntimeWarning, match=r"^coroutine 'GptMindset\.answer' was never awaited$"):
        del mindset
        gc.collect()
    # The record kept the coroutine, the warning's source, and so its cycle, as it keeps a Python
    # coroutine's; from 3.15 on, their weak references too. Dropped, the cycle is collected.
    gc.collect()

    assert alive() is None


def test_a_suspended_coroutine_in_a_cycle_through_its_arguments_is_collected(
    fake: FakeOpenAI,
) -> None:
    # coroutine -> context (an argument) -> coroutine: the collector sees the arguments. The
    # dialog entry keeps the coroutine under a key that request building ignores.
    run = Run()
    fake.reply(PROMPT, [waits("b", run.log, "B")])
    context: list[dict[str, Any]] = [{"user": "U", "assistant": "A"}]
    coroutine = native.GptMindset("gpt-3.5-turbo").answer(PROFILE, PROMPT, context)
    context[0]["pending"] = coroutine
    assert coroutine.send(None) == "b"

    del coroutine, context
    gc.collect()

    assert run.log == ["b: waiting", "b: GeneratorExit", "b: done"]


def test_a_close_failing_at_collection_is_reported_as_python_reports_it(
    fake: FakeOpenAI, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Which object the report names, and with what words, is up to the running Python's version.
    def reported(start: str) -> tuple[list[tuple[Any, ...]], list[str]]:
        reports: list[tuple[Any, ...]] = []
        log: list[str] = []
        fake.reply(PROMPT, [fails_on_exit("b", log)])
        coroutine = STARTS[start]()
        assert coroutine.send(None) == "b"
        described = repr(coroutine)
        monkeypatch.setattr(
            sys,
            "unraisablehook",
            lambda report: reports.append(
                (
                    report.exc_type,
                    str(report.exc_value),
                    "the coroutine" if hasattr(report.object, "cr_code") else report.object,
                    (report.err_msg or "").replace(described, "<the coroutine>"),
                )
            ),
        )

        del coroutine
        gc.collect()
        return reports, log

    native_reports, native_log = reported("native")

    assert (native_reports, native_log) == reported("python")
    assert [report[:2] for report in native_reports] == [
        (ConnectionResetError, "reset while closing")
    ]
    assert native_log == ["b: waiting", "b: GeneratorExit", "b: done"]


class Delegate:
    """The call an answer awaits: it waits for ever, noting how it ends, and refers to `run`."""

    def __init__(self, run: Run) -> None:
        self.run = run

    def __await__(self) -> Any:
        self.run.log.append("delegate: waiting")
        try:
            yield
        except GeneratorExit:
            self.run.log.append("delegate: GeneratorExit")
            raise


@pytest.mark.parametrize("kind", ["native", "python"])
def test_a_suspended_coroutine_in_a_cycle_through_the_call_it_awaits_is_collected(
    monkeypatch: pytest.MonkeyPatch, words_as_tokens: None, kind: str
) -> None:
    # coroutine -> the awaited call's iterator -> the call -> run -> coroutine: nothing but the
    # coroutine's await refers to the call.
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    run = Run()
    log = run.log
    # Taken by the one request, so that nothing but the call refers to it from then on.
    waiting: list[Run] = [run]

    class Client:
        def __init__(self) -> None:
            self.chat = SimpleNamespace(completions=SimpleNamespace(create=self.create))

        def create(self, **request: Any) -> Any:
            return Delegate(waiting.pop())

        async def close(self) -> None:
            pass

    async def python_answer() -> None:
        client = Client()
        try:
            await client.chat.completions.create()
        finally:
            await client.close()

    monkeypatch.setattr(native, "AsyncOpenAI", Client)
    run.coroutine = (
        native.GptMindset("gpt-3.5-turbo").answer(PROFILE, PROMPT)
        if kind == "native"
        else python_answer()
    )
    assert run.coroutine.send(None) is None
    alive = weakref.ref(run.coroutine)

    del run
    gc.collect()

    assert log == ["delegate: waiting", "delegate: GeneratorExit"]
    assert alive() is None
