"""The modules on many threads at once: answers, each thread with its own event loop, answers
while another thread rebinds the client class they look up, the requirement scan, and one
coroutine that two threads resume together.

With the GIL these check the runtime under thread switches; on a free-threaded build they run
truly in parallel (the package's tests there run with the GIL off), where anything the runtime
shares without a lock would race.
"""

from __future__ import annotations

import asyncio
import functools
import os
import re
import subprocess
import sys
import sysconfig
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from types import SimpleNamespace
from typing import Any, TypeVar

import openai
import pytest
import tiktoken

from vemo_actor_openai import actor, graphist, share_clients
from vemo_actor_openai.actor import GptMindset
from vemo_actor_openai.graphist import PollinationMindset
from vemo_actor_openai.testing import ModelService, RecordedRequest, Reply

THREADS = 8
T = TypeVar("T")

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def on_threads(work: Callable[[int], T]) -> list[T]:
    """`work(0)` to `work(THREADS - 1)`, each on its own thread, all started together."""
    start = threading.Barrier(THREADS)

    def run(number: int) -> T:
        start.wait()
        return work(number)

    with ThreadPoolExecutor(THREADS) as pool:
        return list(pool.map(run, range(THREADS)))


# -- answers --------------------------------------------------------------------------------------


def echo(request: RecordedRequest) -> Reply:
    return Reply(text=f"{request.body['messages'][-1]['content']}\n![Image](picture)")


def cost(built: str, reply: str) -> float:
    encoding = tiktoken.encoding_for_model("gpt-3.5-turbo")
    return 0.0015 * len(encoding.encode(built)) / 1000 + 0.002 * len(encoding.encode(reply)) / 1000


ROUNDS = 3
TASKS = 4


def record(price: float) -> dict[str, Any]:
    return {"finished_reason": "stop", "cost": price}


def expected_answers(thread: int) -> list[Any]:
    expected = []
    for round_ in range(ROUNDS):
        prompts = [f"thread {thread} round {round_} task {task}" for task in range(TASKS)]
        for prompt in prompts:
            reply = f"{prompt}\n![Image](picture)"
            expected.append((reply, record(cost(f"profile\n{prompt}", reply))))
        # The pollination answer asks with its dialogue and the requirement, the first prompt.
        dialogue = [PollinationMindset.user_prompt, PollinationMindset.response_prompt]
        sent = "\n".join(["profile", *dialogue, prompts[0]])
        reply = f"{prompts[0]}\n![Image](picture)"
        expected.append(("![Image](picture)", record(cost(sent, reply))))
    return expected


def warm_the_answer_path(model_service: ModelService) -> None:
    """Runs one answer of each kind here first, then forgets its requests.

    The client library's models are pydantic models whose validators and field tables pydantic
    makes on their first use, and its releases without the fix for pydantic#13419 race when
    threads without the GIL make them at once. The streamed chunks go through the library's
    `construct`, not `model_validate`, so only the answers' own path warms what they use; the
    tokenizer's first load is taken out of the race too.
    """

    async def one_of_each() -> None:
        await asyncio.gather(
            GptMindset("gpt-3.5-turbo").answer("profile", "warm"),
            PollinationMindset("gpt-3.5-turbo").answer(
                "profile", "# Context\nwarm\n# Instruction\nx"
            ),
        )

    asyncio.run(one_of_each())
    model_service.reset()


def test_answers_on_threads_each_with_its_own_loop(model_service: ModelService) -> None:
    model_service.default_reply = echo
    warm_the_answer_path(model_service)

    async def answers(thread: int) -> list[Any]:
        gpt = GptMindset("gpt-3.5-turbo")
        pollination = PollinationMindset("gpt-3.5-turbo")
        results = []
        for round_ in range(ROUNDS):
            prompts = [f"thread {thread} round {round_} task {task}" for task in range(TASKS)]
            results += await asyncio.gather(
                *[gpt.answer("profile", prompt) for prompt in prompts],
                pollination.answer("profile", f"# Context\n{prompts[0]}\n# Instruction\nx"),
            )
        return results

    got = on_threads(lambda thread: asyncio.run(answers(thread)))

    for thread, results in enumerate(got):
        assert results == expected_answers(thread)
    assert len(model_service.chat_requests) == THREADS * ROUNDS * (TASKS + 1)


# -- names rebound while answers read them ------------------------------------------------------


class Rebinding:
    """Rebinds the client class that answers look up, over and over, on its own thread: sharing
    turned on (which binds a new sharing front to the name), a maker of the client library's
    client made afresh, and the client library's class again. Each value it drops is held by
    nothing else, so it is released at once, while answers may be reading the name.

    Sharing is turned off only at the end: turning it off closes the shared clients of every
    loop, and an answer that has just been handed one fails with the closed client.
    """

    def __init__(self) -> None:
        self.cycles = 0
        self.done = threading.Event()

    def run(self) -> None:
        try:
            while not self.done.is_set():
                share_clients()
                actor.AsyncOpenAI = functools.partial(openai.AsyncOpenAI)
                actor.AsyncOpenAI = openai.AsyncOpenAI
                self.cycles += 1
        finally:
            share_clients(False)


REBINDING_CYCLES = 50
ANSWERS_EACH = 6


def test_answers_while_their_client_class_is_rebound(
    model_service: ModelService, monkeypatch: pytest.MonkeyPatch
) -> None:
    model_service.default_reply = echo
    monkeypatch.setattr(actor, "AsyncOpenAI", openai.AsyncOpenAI)
    warm_the_answer_path(model_service)
    rebinding = Rebinding()

    async def answers(thread: int) -> list[Any]:
        # Each thread answers until the rebinding has gone round often enough, and the rebinding
        # goes on until every thread is done, so the two overlap whatever the timing.
        mindset = GptMindset("gpt-3.5-turbo")
        results = []
        while len(results) < ANSWERS_EACH or rebinding.cycles < REBINDING_CYCLES:
            prompt = f"thread {thread} answer {len(results)}"
            results.append((prompt, await mindset.answer("profile", prompt)))
        return results

    rebinder = threading.Thread(target=rebinding.run)
    rebinder.start()
    try:
        got = on_threads(lambda thread: asyncio.run(answers(thread)))
    finally:
        rebinding.done.set()
        rebinder.join()

    assert rebinding.cycles >= REBINDING_CYCLES
    for results in got:
        assert len(results) >= ANSWERS_EACH
        for prompt, answer in results:
            reply = f"{prompt}\n![Image](picture)"
            assert answer == (reply, record(cost(f"profile\n{prompt}", reply)))


def test_call_errors_while_another_thread_renames_the_function(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    function = graphist.extract_requirements
    monkeypatch.setattr(function, "__qualname__", "extract_requirements")
    renamers = THREADS // 2

    def work(thread: int) -> set[str]:
        if thread < renamers:
            # Each name is made here and dropped by the next rename: a call error that read the
            # name without holding it would format a released string.
            for turn in range(2000):
                function.__qualname__ = "".join(["renamed_", str(thread), "_", str(turn)])
            return set()
        failures = set()
        for _ in range(2000):
            with pytest.raises(TypeError) as raised:
                function()
            failures.add(str(raised.value))
        return failures

    failures = set().union(*on_threads(work))

    assert failures
    for failure in failures:
        assert re.fullmatch(
            r"(extract_requirements|renamed_\d+_\d+)\(\) missing 1 required positional "
            r"argument: 'prompt'",
            failure,
        )


# -- the requirement scan -------------------------------------------------------------------------


def plain_extract(prompt: str) -> str:
    part = prompt.split("# Context", 1)[-1].split("# Instruction")[0]
    return "\n".join(
        line for line in part.splitlines() if line.strip() and not line.strip().startswith("##")
    )


def prompt_of(thread: int, size: int) -> str:
    filler = ["x", "é", "€", "😀"][thread % 4]
    lines = [f"{filler * (n % 70)} {n}" if n % 5 else f"## heading {n}" for n in range(size)]
    return "Intro\n# Context\n" + "\n".join(lines) + "\n  \n# Instruction\nDone."


def test_requirement_scan_on_threads() -> None:
    sizes = (0, 1, 7, 64, 500)
    prompts = [[prompt_of(thread, size) for size in sizes] for thread in range(THREADS)]
    expected = [[plain_extract(prompt) for prompt in texts] for texts in prompts]

    def scan(thread: int) -> list[str]:
        results: list[str] = []
        for _ in range(40):
            results = [graphist.extract_requirements(prompt) for prompt in prompts[thread]]
        return results

    assert on_threads(scan) == expected


# -- one coroutine, two threads ---------------------------------------------------------------


class Parked:
    def __await__(self) -> Any:
        yield "parked"


class HeldClient:
    """A client whose request waits, inside the answer's step, until the test lets it go."""

    entered = threading.Event()
    release = threading.Event()
    calls = 0
    lock = threading.Lock()

    def __init__(self) -> None:
        self.chat = self
        self.completions = self

    def create(self, **request: Any) -> Parked:
        with HeldClient.lock:
            HeldClient.calls += 1
        HeldClient.entered.set()
        HeldClient.release.wait(timeout=30)
        return Parked()


def test_two_threads_sending_into_one_coroutine(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "key")
    monkeypatch.setattr(actor, "AsyncOpenAI", HeldClient)
    # The answer is held before it counts tokens: no tokenizer is needed.
    monkeypatch.setattr(actor, "tiktoken", SimpleNamespace(encoding_for_model=lambda model: None))

    for _ in range(20):
        outcomes, settled_alone = race_two_sends(GptMindset("gpt-4").answer("profile", "prompt"))

        assert settled_alone
        assert sorted(outcomes) == ["ValueError('coroutine already executing')", "parked"]
        assert HeldClient.calls == 1


def race_two_sends(coroutine: Any) -> tuple[list[Any], bool]:
    """What two threads get that send into `coroutine` at once, and whether one of them was
    done while the step that got in was still held."""
    HeldClient.entered.clear()
    HeldClient.release.clear()
    HeldClient.calls = 0
    start = threading.Barrier(2)

    def send() -> Any:
        start.wait()
        return coroutine.send(None)

    try:
        with ThreadPoolExecutor(2) as pool:
            sends = [pool.submit(send) for _ in range(2)]
            assert HeldClient.entered.wait(timeout=30)
            # The step that got in is held; the other send must give up by itself.
            done, _ = wait(sends, timeout=30, return_when=FIRST_COMPLETED)
            HeldClient.release.set()
            outcomes = []
            for future in sends:
                error = future.exception(timeout=30)
                outcomes.append(repr(error) if error else future.result())
    finally:
        HeldClient.release.set()
        coroutine.close()
    return outcomes, len(done) == 1


# -- reading what a coroutine awaits while another thread resumes it ----------------------------


class Step:
    """The iterator a step of the stream parks on: it parks once, then gives a chunk without
    reply text. It marks itself when it is finalised, so that a reader that was handed one
    after its release shows it."""

    def __init__(self) -> None:
        self.parked = False
        self.finalised = False

    def __iter__(self) -> Step:
        return self

    def __next__(self) -> str:
        if self.parked:
            raise StopIteration(SimpleNamespace(choices=[]))
        self.parked = True
        self.while_running()
        return "parked"

    @staticmethod
    def while_running() -> None:
        """Runs in the step, while the answer runs it: a test's meeting point."""

    def __del__(self) -> None:
        self.finalised = True


class OneStep:
    """What the stream's `__anext__` gives."""

    def __await__(self) -> Step:
        return Step()


class EndlessStream:
    def __aiter__(self) -> EndlessStream:
        return self

    def __anext__(self) -> OneStep:
        return OneStep()


class StreamingClient:
    """A client whose reply never ends: every step of the answer parks on a fresh iterator,
    which only the parked answer holds and which is released when it is resumed."""

    def __init__(self) -> None:
        self.chat = self
        self.completions = self

    async def create(self, **request: Any) -> EndlessStream:
        return EndlessStream()


def awaited(coroutine: Any) -> str:
    """What `cr_await` shows: nothing, or the kind of iterator it waits on."""
    delegate = coroutine.cr_await
    if delegate is None:
        return "nothing"
    return "a finalised step" if delegate.finalised else type(delegate).__name__


STEPS = 20_000


@pytest.fixture
def frequent_switches() -> Iterator[None]:
    """With the GIL, threads take turns often enough that the readers get in while the answer
    is parked, not only while it runs."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.usefixtures("frequent_switches")
def test_reading_what_a_coroutine_awaits_while_another_thread_resumes_it(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setenv("OPENAI_API_KEY", "key")
    monkeypatch.setattr(actor, "AsyncOpenAI", StreamingClient)
    monkeypatch.setattr(actor, "tiktoken", SimpleNamespace(encoding_for_model=lambda model: None))

    async def twin() -> None:
        async for _ in EndlessStream():
            pass

    python = twin()
    assert python.send(None) == "parked"
    parked = awaited(python)
    native = GptMindset("gpt-4").answer("profile", "prompt")
    resumed = threading.Event()
    # Halfway, the resuming thread waits for one reader at two points, once while the answer is
    # parked and once while it runs, so that both states are read whatever the scheduler does;
    # the other readers race it throughout.
    meeting = threading.Barrier(2, timeout=60)
    meet_while_running = threading.Event()

    def meet() -> None:
        meeting.wait()  # the reader reads now
        meeting.wait()  # and has read

    def in_step() -> None:
        if meet_while_running.is_set():
            meet_while_running.clear()
            meet()

    monkeypatch.setattr(Step, "while_running", staticmethod(in_step))

    def resume() -> None:
        try:
            for step in range(STEPS):
                if step == STEPS // 2:
                    meet()
                    meet_while_running.set()
                assert native.send(None) == "parked"
        finally:
            resumed.set()

    def read_at_meetings() -> list[str]:
        seen = []
        for _ in range(2):
            meeting.wait()
            seen.append(awaited(native))
            meeting.wait()
        return seen

    def read(_: int) -> set[str]:
        seen = set()
        while not resumed.is_set():
            seen.add(awaited(native))
        return seen

    try:
        with ThreadPoolExecutor(4) as pool:
            readers = [pool.submit(read, number) for number in range(2)]
            met = pool.submit(read_at_meetings)
            pool.submit(resume).result()
            raced = set().union(*(reader.result() for reader in readers))
            seen_at_meetings = met.result()
    finally:
        native.close()
        python.close()

    # Parked, the answer waits on the step's iterator, as the Python twin does; while it runs,
    # it waits on nothing. A racing reader sees one or the other, never a released iterator.
    assert parked == "Step"
    assert seen_at_meetings == [parked, "nothing"]
    assert raced <= {"nothing", parked}


# -- the GIL stays off ------------------------------------------------------------------------


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build can run without the GIL")
def test_importing_the_modules_keeps_the_gil_off() -> None:
    # The interpreter turns the GIL on for the rest of the process when it imports a module that
    # does not declare that it runs without it, so this is asked of a fresh interpreter; the
    # warning it gives then is an error here.
    environ = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    script = (
        "import sys\nfrom vemo_actor_openai import actor, graphist\nprint(sys._is_gil_enabled())\n"
    )
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", script],
        env=environ,
        capture_output=True,
        text=True,
        check=False,
    )

    assert (done.returncode, done.stderr, done.stdout) == (0, "", "False\n")
