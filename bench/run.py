"""Benchmarks of the native modules, reported as ratios measured in one run.

    python scripts/project.py setup bench  # uvloop, for the rows that run on it
    .venv/bin/python bench/run.py
    .venv/bin/python bench/run.py calls  # only the named groups (see GROUPS)

Each figure compares two things timed side by side in this process, so it carries over between
machines far better than seconds do: the native operation against its plain-Python counterpart
(bench/reference.py), the text scan against one memchr pass over the same bytes (`bytes.find` of
a byte that is not there, over the code units the str stores), a workload against the same
workload at twice the size (about 2.0 means the cost grows linearly), and the CPU time of whole
GPT answers (of 120 chunks and of 10, on one event loop and each on a loop of its own) against
the client library streaming the same replies alone, with the embedded model service running in
a process of its own. Then the first answer of a new process, on a loop in asyncio's debug mode:
the longest callback it held the loop for. Then a thousand answers are started together against
a service that holds their streams open, and compared with the client library streaming as many
requests on one client: how long until all are in flight, the memory each holds meanwhile, and
the longest callback asyncio's debug mode reports. Last, ten thousand answers are started
together, on asyncio's loop and on uvloop, how many succeed and how many connections the service
saw open at once, and then the same with half of them cancelled at random moments. The figures
that are not ratios (the CPU milliseconds of the floor, seconds, kilobytes, milliseconds of a
callback, counts) size the others.
"""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import random
import statistics
import subprocess
import sys
import time
import tracemalloc
import warnings
from collections.abc import Callable
from pathlib import Path
from types import SimpleNamespace
from typing import Any

sys.path.insert(0, str(Path(__file__).parent))

import reference

os.environ.setdefault(
    "TIKTOKEN_CACHE_DIR",
    str(Path(__file__).parents[1] / "src" / "vemo_actor_openai" / "data" / "tiktoken"),
)

import vemo_actor_openai
from vemo_actor_openai import actor, graphist

# A row of the table: what is measured, and its value in each round.
Row = tuple[str, list[float]]


def over_rounds(measure: Callable[[], float], rounds: int = 5) -> list[float]:
    """`measure()` in each of `rounds` rounds. A measure that compares two approaches times both
    within the round, so that a busier moment of the machine weighs on both alike."""
    return [measure() for _ in range(rounds)]


def per_round(rows: list[list[float]]) -> list[list[float]]:
    """The values of each approach, from the values of each round."""
    return [list(values) for values in zip(*rows, strict=True)]


def ratios(numerators: list[float], denominators: list[float]) -> list[float]:
    """Round by round."""
    return [top / bottom for top, bottom in zip(numerators, denominators, strict=True)]


def best_time(work: Callable[[], Any], repeat: int = 7, warm: bool = False) -> float:
    """The fastest of `repeat` runs: the run least disturbed by the rest of the machine.

    The collector is paused while a run is timed: its passes depend on how many objects the
    harness itself keeps alive, which would blur the ratios of the code under test. A collection
    before each run also leaves the caches as a program's other work would; `warm` leaves it
    out, so that the data a run reads stays in the caches from the run before.
    """
    times = []
    for _ in range(repeat):
        if not warm:
            gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            work()
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(times)


def structured_prompt(size: int, filler: str, line_words: int = 1) -> str:
    """A structured prompt of about `size` characters: headings, blank lines and text lines."""
    body = []
    length = 0
    while length < size:
        i = len(body)
        if i % 10 == 0:
            line = f"## Section {i}"
        elif i % 7 == 0:
            line = " \t "
        else:
            line = "  " + ", ".join([f"{filler} number {i}"] * line_words) + "  "
        body.append(line)
        length += len(line) + 1
    return "Opening words\n# Context\n" + "\n".join(body) + "\n# Instruction\nDraw it."


# How a str stores its characters: one code unit per character, of the narrowest width that
# holds them all. Encoded like this, a prompt gives back exactly the bytes the scan reads.
STORAGE = {1: "latin-1", 2: "utf-16-le", 4: "utf-32-le"}


def stored_width(text: str) -> int:
    """The bytes a str stores for each of its characters."""
    widest = max(map(ord, text))
    return 1 if widest < 0x100 else 2 if widest < 0x10000 else 4


def memory_pass(prompt: str) -> Callable[[], int]:
    """One memchr over the bytes the str stores: `bytes.find` of a byte they do not hold."""
    stored = prompt.encode(STORAGE[stored_width(prompt)], "surrogatepass")
    absent = bytes([min(set(range(256)) - set(stored))])
    return lambda: stored.find(absent)


SHAPES = [
    ("short lines, ASCII", "a red bicycle", 1),
    ("short lines, UCS-2", "ein Fahrrad €", 1),
    ("short lines, UCS-4", "a bicycle 🚲", 1),
    ("long lines, ASCII", "a red bicycle", 40),
    ("long lines, UCS-2", "ein Fahrrad €", 40),
    ("long lines, UCS-4", "a bicycle 🚲", 40),
]


def memory_ratio(
    extract: Callable[[str], str], prompt: str, warm: bool = False, repeat: int = 21
) -> float:
    """The time of `extract` on `prompt` over the time of one memchr pass over its bytes."""
    native = best_time(lambda: extract(prompt), repeat, warm)
    return native / best_time(memory_pass(prompt), repeat, warm)


def bench_extract_requirements() -> list[Row]:
    rows = []
    extract = graphist.extract_requirements
    for label, filler, line_words in SHAPES:
        prompt = structured_prompt(1_000_000, filler, line_words)
        assert extract(prompt) == reference.extract_requirements(prompt)

        def python_over_native(prompt: str = prompt) -> float:
            python = best_time(lambda: reference.extract_requirements(prompt))
            return python / best_time(lambda: extract(prompt), 21)

        rows += [
            (
                f"extract_requirements, 1 MB prompt, {label}: Python / native",
                over_rounds(python_over_native),
            ),
            ("  native / one memchr pass", over_rounds(lambda p=prompt: memory_ratio(extract, p))),
            (
                "  the same, both warm in the caches",
                over_rounds(lambda p=prompt: memory_ratio(extract, p, warm=True)),
            ),
        ]
    # Text far larger than the caches, as many bytes stored for each shape: the scan against the
    # memory's own speed.
    for label, filler, line_words in SHAPES:
        prompt = structured_prompt(100_000_000 // stored_width(filler), filler, line_words)
        rows.append(
            (
                f"extract_requirements, 100 MB prompt, {label}: native / one memchr pass",
                over_rounds(lambda p=prompt: memory_ratio(extract, p, repeat=5), 3),
            )
        )
        del prompt
    small = structured_prompt(100_000, "a red bicycle")
    large = structured_prompt(200_000, "a red bicycle")
    rows.append(
        (
            "extract_requirements, 200k characters / 100k characters",
            over_rounds(
                lambda: (
                    best_time(lambda: extract(large), 21) / best_time(lambda: extract(small), 21)
                )
            ),
        )
    )
    return rows


class ChunkStream:
    """An async stream of ready chunks, shaped as the openai client delivers them."""

    def __init__(self, pieces: list[str]) -> None:
        def chunk(content: str | None, finish: str | None) -> SimpleNamespace:
            delta = SimpleNamespace(content=content)
            return SimpleNamespace(choices=[SimpleNamespace(delta=delta, finish_reason=finish)])

        self.chunks = [chunk(piece, None) for piece in pieces] + [chunk(None, "stop")]

    def __aiter__(self) -> Any:
        return self._iterate()

    async def _iterate(self) -> Any:
        for chunk in self.chunks:
            yield chunk


def fake_client(pieces: list[str]) -> type:
    class Completions:
        async def create(self, **request: Any) -> ChunkStream:
            return ChunkStream(pieces)

    class Client:
        def __init__(self) -> None:
            self.chat = SimpleNamespace(completions=Completions())

    return Client


def run_native_answer(pieces: list[str]) -> tuple[str, dict[str, Any]]:
    client_class = actor.AsyncOpenAI
    actor.AsyncOpenAI = fake_client(pieces)
    try:
        return asyncio.run(actor.GptMindset("gpt-4").answer("profile", "prompt"))
    finally:
        actor.AsyncOpenAI = client_class


def run_python_answer(pieces: list[str]) -> tuple[str, dict[str, Any]]:
    import tiktoken

    encoding = tiktoken.encoding_for_model("gpt-4")
    return asyncio.run(
        reference.answer(ChunkStream(pieces), 0.03, 0.06, encoding, "profile\nprompt")
    )


def bench_answer() -> list[Row]:
    os.environ["OPENAI_API_KEY"] = "benchmark"
    logging.disable(logging.CRITICAL)  # the handlers' cost is not ours to measure
    lines = [f"word{i} " * 3 + "\n" for i in range(2_000)]
    pieces = [piece for line in lines for piece in (line[:9], line[9:])]
    assert run_native_answer(pieces) == run_python_answer(pieces)

    def growth(run: Callable[[list[str]], Any], long: list[str], short: list[str]) -> float:
        return best_time(lambda: run(long), 5) / best_time(lambda: run(short), 5)

    rows = [
        (
            "answer, 4k chunks of 2k lines: Python / native",
            over_rounds(
                lambda: (
                    best_time(lambda: run_python_answer(pieces), 5)
                    / best_time(lambda: run_native_answer(pieces), 5)
                )
            ),
        )
    ]

    # One line that arrives in many small chunks: the pending line must not be copied per chunk.
    def one_line(chunks: int) -> list[str]:
        return ["ab"] * chunks + ["\n"]

    short, long = one_line(20_000), one_line(40_000)
    rows.append(
        (
            "answer, one line in 40k chunks / in 20k chunks",
            over_rounds(lambda: growth(run_native_answer, long, short)),
        )
    )
    # The same growth for the plain-Python baseline: what the stream harness alone costs.
    rows.append(
        (
            "  the same for the Python baseline",
            over_rounds(lambda: growth(run_python_answer, long, short)),
        )
    )

    def peak_memory(chunks: list[str]) -> int:
        tracemalloc.start()
        run_native_answer(chunks)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return peak

    rows.append(
        (
            "answer, peak traced memory, 40k chunks / 20k chunks",
            over_rounds(lambda: peak_memory(long) / peak_memory(short), 3),
        )
    )
    return rows


def bench_calls() -> list[Row]:
    mindset = actor.GptMindset("gpt-4")

    class PythonMindset:
        @classmethod
        def _build_request(cls, system: str, message: str, context: list | None = None) -> Any:
            return None

        async def answer(
            self, profile: str, prompt: str, context: list | None = None, **kwargs: Any
        ) -> Any:
            return None

    python_mindset = PythonMindset()
    calls = range(100_000)

    def bind_native() -> None:
        for _ in calls:
            mindset.answer("p", prompt="q").close()

    def bind_python() -> None:
        for _ in calls:
            python_mindset.answer("p", prompt="q").close()

    return [
        (
            "calling answer (binding only): Python / native",
            over_rounds(lambda: best_time(bind_python) / best_time(bind_native)),
        )
    ]


# The embedded model service, run in a process of its own so that its work is not counted: it
# prints its address and key, then serves until its input closes.
SERVICE = """
import sys
from vemo_actor_openai.testing import ModelService, Reply
with ModelService(default_reply=Reply(text=sys.argv[1], chunk_size=int(sys.argv[2]))) as service:
    print(service.base_url, service.api_key, flush=True)
    sys.stdin.read()
"""

# A reply of 12 lines in 120 chunks of 4 characters.
REPLY = "".join(f"Line {i:02} of the reply, in a few words.\n" for i in range(12))
CHUNK_SIZE = 4
MESSAGES = [{"role": "system", "content": "profile"}, {"role": "user", "content": "prompt"}]


async def default_answers(count: int) -> None:
    mindset = actor.GptMindset("gpt-4")
    for _ in range(count):
        await mindset.answer("profile", "prompt")


async def shared_answers(count: int) -> None:
    vemo_actor_openai.share_clients()
    try:
        await default_answers(count)
    finally:
        await vemo_actor_openai.close_shared_clients()
        vemo_actor_openai.share_clients(False)


async def library_made_clients(count: int) -> None:
    """Each answer's client made as the client library makes it when given nothing: with TLS
    settings of its own (how every answer made its client before they were shared)."""
    import openai

    client_class = actor.AsyncOpenAI
    actor.AsyncOpenAI = lambda: openai.AsyncOpenAI()
    try:
        await default_answers(count)
    finally:
        actor.AsyncOpenAI = client_class


async def client_library_alone(count: int) -> None:
    """The floor: one client streams the same replies and joins their text."""
    import openai

    client = openai.AsyncOpenAI()
    try:
        for _ in range(count):
            stream = await client.chat.completions.create(
                model="gpt-4", messages=MESSAGES, stream=True
            )
            parts = [
                chunk.choices[0].delta.content
                async for chunk in stream
                if chunk.choices and chunk.choices[0].delta.content
            ]
            assert "".join(parts) == SERVED
    finally:
        await client.close()


def cpu_per_answer(
    ways: list[Callable[[int], None]], count: int = 40, rounds: int = 7
) -> list[list[float]]:
    """The CPU time of this process per answer, for each way of answering, in each of `rounds`
    runs of `count` answers. The ways take turns within each round, so that a busier moment of
    the machine weighs on all of them alike."""
    for answers in ways:
        answers(2)  # imports, tokenizer data and first connections are not measured
    measured = []
    for _ in range(rounds):
        this_round = []
        for answers in ways:
            start = time.process_time()
            answers(count)
            this_round.append((time.process_time() - start) / count)
        measured.append(this_round)
    return per_round(measured)


def on_one_loop(answers: Callable[[int], Any]) -> Callable[[int], None]:
    """`count` answers on one event loop, one after the other."""
    return lambda count: asyncio.run(answers(count))


def each_on_a_loop_of_its_own(sharing: bool) -> Callable[[int], None]:
    """`count` default answers, each run by an `asyncio.run` of its own, as a program that
    answers one request per run does: what is made once per event loop is made per answer."""

    def run(count: int) -> None:
        if sharing:
            vemo_actor_openai.share_clients()
        try:
            for _ in range(count):
                asyncio.run(default_answers(1))
        finally:
            if sharing:
                vemo_actor_openai.share_clients(False)

    return run


# The reply the running service streams.
SERVED = REPLY


class Service:
    """The embedded model service in a process of its own, streaming `reply` in chunks."""

    def __init__(self, reply: str) -> None:
        from vemo_actor_openai.testing import loopback_proxy_exemption

        global SERVED
        SERVED = reply
        self.process = subprocess.Popen(
            [sys.executable, "-c", SERVICE, reply, str(CHUNK_SIZE)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        base_url, api_key = self.process.stdout.readline().split()
        os.environ.update(
            {"OPENAI_BASE_URL": base_url, "OPENAI_API_KEY": api_key, **loopback_proxy_exemption()}
        )

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def answers_against(
    reply: str, ways: list[Callable[[int], None]], count: int = 40, rounds: int = 7
) -> list[list[float]]:
    service = Service(reply)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            return cpu_per_answer(ways, count, rounds)
    finally:
        service.close()


def bench_end_to_end() -> list[Row]:
    logging.disable(logging.CRITICAL)  # the default leaves clients for the library to close
    reply = REPLY
    default, shared, own_tls, floor, default_alone, shared_alone = answers_against(
        reply,
        [
            on_one_loop(default_answers),
            on_one_loop(shared_answers),
            on_one_loop(library_made_clients),
            on_one_loop(client_library_alone),
            each_on_a_loop_of_its_own(sharing=False),
            each_on_a_loop_of_its_own(sharing=True),
        ],
    )
    short = reply[: 10 * CHUNK_SIZE]
    short_default, short_shared, short_floor = answers_against(
        short,
        [on_one_loop(way) for way in (default_answers, shared_answers, client_library_alone)],
        # A short answer's CPU time is a few milliseconds: more of them keep the noise down.
        count=100,
        rounds=11,
    )
    return [
        (
            "GPT answer of 120 chunks, end to end: CPU ms per answer, client library alone",
            [seconds * 1e3 for seconds in floor],
        ),
        ("  new client per answer (the default) / client library alone", ratios(default, floor)),
        ("  shared clients / client library alone", ratios(shared, floor)),
        ("  clients with TLS settings of their own / client library alone", ratios(own_tls, floor)),
        (
            "  each answer on an event loop of its own, default / client library alone",
            ratios(default_alone, floor),
        ),
        ("  the same, shared clients / client library alone", ratios(shared_alone, floor)),
        (
            "GPT answer of 10 chunks: CPU ms per answer, client library alone",
            [seconds * 1e3 for seconds in short_floor],
        ),
        (
            "  new client per answer (the default) / client library alone",
            ratios(short_default, short_floor),
        ),
        ("  shared clients / client library alone", ratios(short_shared, short_floor)),
    ]


# The first answer of a process: how long it held the event loop at most, seen two ways. asyncio's
# debug mode times every callback; it is turned on, then the task yields once, so that the
# answer's first step is a callback of its own and timed too. A probe task asks to wake every
# millisecond and notes how late it woke. Imports are made before the loop runs, as a program's
# own imports are. Prints the longest callback and the longest lag, in seconds.
FIRST_ANSWER = """
import asyncio, logging, sys
import openai
import vemo_actor_openai
from vemo_actor_openai import actor

durations = []

class Slow(logging.Handler):
    def emit(self, record):
        if record.msg.startswith("Executing"):
            durations.append(record.args[-1])

logging.getLogger("asyncio").addHandler(Slow())
logging.getLogger().setLevel(logging.WARNING)

async def answer():
    await actor.GptMindset("gpt-4").answer("profile", "prompt")

async def shared():
    vemo_actor_openai.share_clients()
    await answer()

async def library_alone():
    client = openai.AsyncOpenAI()
    try:
        stream = await client.chat.completions.create(
            model="gpt-4", messages=[{"role": "user", "content": "prompt"}], stream=True
        )
        async for _ in stream:
            pass
    finally:
        await client.close()

async def probe(lags):
    loop = asyncio.get_running_loop()
    while True:
        due = loop.time() + 0.001
        await asyncio.sleep(0.001)
        lags.append(loop.time() - due)

async def main():
    loop = asyncio.get_running_loop()
    loop.set_debug(True)
    loop.slow_callback_duration = 0.001
    lags = []
    probing = asyncio.create_task(probe(lags))
    await asyncio.sleep(0)
    await {"answer": answer, "shared": shared, "library": library_alone}[sys.argv[1]]()
    probing.cancel()
    return max(lags, default=0.0)

lag = asyncio.run(main())
print(max(durations, default=0.0), lag)
"""

FIRST_ANSWER_WAYS = {
    "default": "answer",
    "shared clients": "shared",
    "client library alone": "library",
}


def first_answer_holds(way: str) -> tuple[float, float]:
    """The longest callback and the longest probe lag, in seconds, of the first answer (or
    request) of a new process."""
    finished = subprocess.run(
        [sys.executable, "-c", FIRST_ANSWER, way], capture_output=True, text=True, check=True
    )
    callback, lag = finished.stdout.split()[-2:]
    return float(callback), float(lag)


def bench_first_answer(rounds: int = 7) -> list[Row]:
    service = Service(REPLY)
    try:
        measured = per_round(
            [[first_answer_holds(way) for way in FIRST_ANSWER_WAYS.values()] for _ in range(rounds)]
        )
    finally:
        service.close()
    rows = []
    for (name, _), holds in zip(FIRST_ANSWER_WAYS.items(), measured, strict=True):
        callbacks, lags = per_round([list(hold) for hold in holds])
        rows += [
            (
                f"first answer of a process, {name}: longest loop callback in debug mode, ms",
                [seconds * 1e3 for seconds in callbacks],
            ),
            ("  the longest a probe woke late, ms", [seconds * 1e3 for seconds in lags]),
        ]
    return rows


# A service that answers every chat request with its first stream event at once and holds the
# rest until it is told to finish, so that a run can count the answers in flight. One asyncio
# task per connection and no thread, so it serves any number of connections at once. It prints
# its address, then reads commands: "count" prints how many streams it has started, "finish"
# ends every stream started so far, "open" ends every stream at once from now on, "hold" holds
# them again, and "peak" prints the most connections it had open at once since the last "peak".
HOLDING_SERVICE = r"""
import asyncio, json, sys

def event(delta, finish):
    choice = {"index": 0, "delta": delta, "finish_reason": finish}
    body = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "gpt-4",
            "choices": [choice]}
    return b"data: " + json.dumps(body).encode() + b"\n\n"

def chunked(data):
    return b"%x\r\n%s\r\n" % (len(data), data)

HEAD = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
        b"transfer-encoding: chunked\r\n\r\n")
FIRST = chunked(event({"role": "assistant", "content": ""}, None))
REST = (chunked(event({"content": "held\n"}, None) + event({}, "stop") + b"data: [DONE]\n\n")
        + b"0\r\n\r\n")

async def main():
    started = 0
    release = asyncio.Event()
    connections = peak = 0

    async def serve(reader, writer):
        nonlocal started, connections, peak
        connections += 1
        peak = max(peak, connections)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                await reader.readexactly(length)
                writer.write(HEAD + FIRST)
                await writer.drain()
                started += 1
                await release.wait()
                writer.write(REST)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            connections -= 1
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    print("http://127.0.0.1:%d/v1" % server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    while command := (await loop.run_in_executor(None, sys.stdin.readline)).strip():
        if command == "count":
            print(started, flush=True)
        elif command == "peak":
            print(peak, flush=True)
            peak = connections
        elif command == "open":
            release.set()
        elif command == "hold":
            release = asyncio.Event()
        else:
            release.set()
            release = asyncio.Event()

asyncio.run(main())
"""


class HoldingService:
    def __init__(self) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-c", HOLDING_SERVICE],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.base_url = self.process.stdout.readline().strip()

    def command(self, text: str) -> None:
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def started(self) -> int:
        self.command("count")
        return int(self.process.stdout.readline())

    def peak(self) -> int:
        """The most connections open at once since the last call."""
        self.command("peak")
        return int(self.process.stdout.readline())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def resident_bytes() -> int:
    """The memory this process holds (resident set), as the system counts it: the TLS
    certificate stores live in OpenSSL's own allocations, which tracemalloc does not see."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class SlowCallbacks(logging.Handler):
    """The durations asyncio's debug mode reports for callbacks that held the loop too long."""

    def __init__(self) -> None:
        super().__init__()
        self.durations: list[float] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.msg.startswith("Executing"):
            self.durations.append(record.args[-1])


async def one_library_stream() -> None:
    """One streamed request on the client shared by every request of the run: the floor."""
    stream = await FLOOR_CLIENT.chat.completions.create(
        model="gpt-4", messages=MESSAGES, stream=True
    )
    async for _ in stream:
        pass


FLOOR_CLIENT: Any = None


async def all_in_flight(
    service: HoldingService, start: Callable[[], Any], count: int
) -> tuple[float, float, float]:
    """Starts `count` requests together; gives the seconds until the service has started all
    their streams, the bytes held per request at that moment, and the longest callback the
    loop's debug mode reported meanwhile (0 when none took 100 ms)."""
    loop = asyncio.get_running_loop()
    slow = SlowCallbacks()
    logging.getLogger("asyncio").addHandler(slow)
    gc.collect()
    before = service.started()
    held_before = resident_bytes()
    began = time.perf_counter()
    tasks = [asyncio.ensure_future(start()) for _ in range(count)]
    while await loop.run_in_executor(None, service.started) < before + count:
        await asyncio.sleep(0.02)
    took = time.perf_counter() - began
    held = (resident_bytes() - held_before) / count
    service.command("finish")
    await asyncio.gather(*tasks)
    logging.getLogger("asyncio").removeHandler(slow)
    return took, held, max(slow.durations, default=0.0)


IN_FLIGHT_MODES = ("plain", "debug", "debug, collector paused")


def in_flight_in_this_process(way: str, mode: str, count: int) -> tuple[float, float, float]:
    """`count` answers (`way` "answer") or requests of the client library on one client
    ("library") started together in this process, against a holding service of its own: the
    seconds until all are in flight, the bytes held per answer then, and the longest callback the
    loop's debug mode reported (0 when none took 100 ms, or not in debug mode)."""
    import openai

    service = HoldingService()
    os.environ["OPENAI_BASE_URL"] = service.base_url
    os.environ.setdefault("OPENAI_API_KEY", "benchmark")
    logging.getLogger().setLevel(logging.WARNING)  # the slow-callback reports are log records
    mindset = actor.GptMindset("gpt-4")
    start = {"answer": lambda: mindset.answer("profile", "prompt"), "library": one_library_stream}[
        way
    ]

    async def run() -> tuple[float, float, float]:
        global FLOOR_CLIENT
        loop = asyncio.get_running_loop()
        loop.set_debug(mode != "plain")
        loop.slow_callback_duration = 0.1
        FLOOR_CLIENT = openai.AsyncOpenAI()
        try:
            # Imports, the tokenizer and the shared TLS settings are made before measuring.
            await all_in_flight(service, start, 5)
            return await all_in_flight(service, start, count)
        finally:
            await FLOOR_CLIENT.close()

    # The collector's full passes over this many live objects are slow callbacks of their own;
    # paused, what is left is the answers' own work.
    if mode == "debug, collector paused":
        gc.disable()
    try:
        return asyncio.run(run())
    finally:
        gc.enable()
        service.close()


def in_flight_in_a_new_process(way: str, mode: str, count: int) -> tuple[float, float, float]:
    """The same in a process of its own, so that no approach reuses memory another one left."""
    finished = subprocess.run(
        [sys.executable, __file__, IN_FLIGHT_CHILD, way, mode, str(count)],
        capture_output=True,
        text=True,
        check=True,
    )
    took, held, slowest = map(float, finished.stdout.split())
    return took, held, slowest


IN_FLIGHT_CHILD = "--in-flight-child"


def bench_in_flight(count: int = 1000, rounds: int = 3) -> list[Row]:
    """Many answers started together, each with its own client (the default), against the
    client library streaming as many requests on one client, each run in a fresh process."""
    measured = []
    for _ in range(rounds):
        this_round = []
        for mode in IN_FLIGHT_MODES:
            for way in ("answer", "library"):
                this_round.append(in_flight_in_a_new_process(way, mode, count))
        measured.append(this_round)
    runs = [per_round([list(run) for run in kind]) for kind in per_round(measured)]
    (took, held, _), (floor_took, floor_held, _) = runs[:2]
    (_, _, slowest), (_, _, floor_slowest), (_, _, own), (_, _, floor_own) = runs[2:]

    def milliseconds(values: list[float]) -> list[float]:
        return [value * 1e3 for value in values]

    return [
        (f"{count} GPT answers started together: seconds until all are in flight", took),
        ("  the same for the client library alone, one client", floor_took),
        ("  default answers / client library alone", ratios(took, floor_took)),
        ("  KB held per answer in flight", [value / 1024 for value in held]),
        ("  KB held per request in flight, client library alone", [v / 1024 for v in floor_held]),
        ("  default answers / client library alone, memory", ratios(held, floor_held)),
        ("  longest loop callback in debug mode, ms (0: none over 100 ms)", milliseconds(slowest)),
        ("  the same for the client library alone, ms", milliseconds(floor_slowest)),
        ("  longest callback, collector paused, ms (0: none over 100 ms)", milliseconds(own)),
        ("  the same for the client library alone, ms", milliseconds(floor_own)),
    ]


def event_loops() -> list[tuple[str, Callable[[], asyncio.AbstractEventLoop]]]:
    """asyncio's own event loop, and uvloop's where it is installed (the `bench` group)."""
    loops = [("asyncio", asyncio.new_event_loop)]
    try:
        import uvloop
    except ImportError:
        print("uvloop is not installed: its rows are left out", file=sys.stderr)
    else:
        loops.append(("uvloop", uvloop.new_event_loop))
    return loops


async def started_together(
    start: Callable[[], Any], count: int, cancelled: int
) -> tuple[list[Any], float]:
    """Starts `count` answers together and cancels `cancelled` of them, chosen at random, at
    random moments of the first two seconds; gives what each ended with, and the seconds until
    all had ended."""
    loop = asyncio.get_running_loop()
    chooser = random.Random(20)
    began = time.perf_counter()
    tasks = [asyncio.ensure_future(start()) for _ in range(count)]
    for task in chooser.sample(tasks, cancelled):
        loop.call_later(chooser.uniform(0, 2), task.cancel)
    ended = await asyncio.gather(*tasks, return_exceptions=True)
    return ended, time.perf_counter() - began


def bench_at_scale(count: int = 10_000, rounds: int = 2) -> list[Row]:
    """Default answers started together by the thousand, on asyncio's loop and on uvloop, against
    the client library streaming as many requests on one client (its pool lets 1,000 connect at
    once, the rest wait in it); then a cancel storm of half of them."""
    import openai
    import tiktoken

    from vemo_actor_openai.testing import loopback_proxy_exemption

    service = HoldingService()
    service.command("open")
    os.environ.update(
        {
            "OPENAI_BASE_URL": service.base_url,
            "OPENAI_API_KEY": "benchmark",
            **loopback_proxy_exemption(),
        }
    )
    logging.disable(logging.CRITICAL)
    encoding = tiktoken.encoding_for_model("gpt-4")
    expected = (
        "held\n",
        {
            "finished_reason": "stop",
            "cost": 0.03 * len(encoding.encode("profile\nprompt")) / 1000
            + 0.06 * len(encoding.encode("held\n")) / 1000,
        },
    )
    mindset = actor.GptMindset("gpt-4")

    async def library_alone(count: int, cancelled: int = 0) -> tuple[list[Any], float]:
        global FLOOR_CLIENT
        FLOOR_CLIENT = openai.AsyncOpenAI()
        try:
            return await started_together(one_library_stream, count, cancelled)
        finally:
            await FLOOR_CLIENT.close()

    async def answers(count: int, cancelled: int = 0) -> tuple[list[Any], float]:
        return await started_together(lambda: mindset.answer("profile", "prompt"), count, cancelled)

    rows = []
    try:
        for name, new_loop in event_loops():
            measured = []
            with asyncio.Runner(loop_factory=new_loop) as runner:
                runner.run(answers(5))  # the tokenizer, the settings made once, imports
                runner.run(library_alone(5))
                for _ in range(rounds):
                    service.peak()
                    ended, took = runner.run(answers(count))
                    peak = service.peak()
                    floor_ended, floor_took = runner.run(library_alone(count))
                    storm, _ = runner.run(answers(count, count // 2))
                    cancelled = sum(isinstance(result, asyncio.CancelledError) for result in storm)
                    rest = sum(result == expected for result in storm)
                    measured.append(
                        [
                            sum(result == expected for result in ended),
                            took,
                            sum(not isinstance(result, BaseException) for result in floor_ended),
                            took / floor_took,
                            peak,
                            cancelled,
                            rest,
                            count - cancelled - rest,
                        ]
                    )
            succeeded, took, floor_succeeded, relative, peak, cancelled, rest, failed = per_round(
                measured
            )
            rows += [
                (
                    f"{count} default answers started together, {name}: how many succeeded",
                    succeeded,
                ),
                ("  seconds until all had ended", took),
                ("  the client library alone, one client: how many succeeded", floor_succeeded),
                ("  default answers / client library alone, time until all had ended", relative),
                ("  most connections open at once at the service", peak),
                (f"  cancel storm: cancelled (of {count // 2} cancels)", cancelled),
                ("  the rest: how many succeeded", rest),
                ("  the rest: how many failed otherwise", failed),
            ]
    finally:
        service.close()
    return rows


# The groups of rows, by the name that runs one group alone.
GROUPS: dict[str, Callable[[], list[Row]]] = {
    "scan": bench_extract_requirements,
    "answer": bench_answer,
    "calls": bench_calls,
    "end-to-end": bench_end_to_end,
    "first-answer": bench_first_answer,
    "in-flight": bench_in_flight,
    "at-scale": bench_at_scale,
}

# The table of docs/benchmarks.md that `--write` fills, between these two lines.
DOCS = Path(__file__).parents[1] / "docs" / "benchmarks.md"
TABLE_BEGINS = "<!-- the rows below are written by bench/run.py --write -->"
TABLE_ENDS = "<!-- end of the rows written by bench/run.py -->"
TABLE_HEAD = ["| Group | Measure | Median | Range |", "|---|---|---|---|"]


def figure(value: float, count: bool = False) -> str:
    """A value with as many digits as a benchmark's noise leaves meaningful; a count whole."""
    if count or abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.1f}" if abs(value) >= 10 else f"{value:.2f}"


def summary(values: list[float]) -> tuple[str, str]:
    """The median and the range of a row's values."""
    count = all(isinstance(value, int) for value in values)
    low, high = figure(min(values), count), figure(max(values), count)
    return figure(statistics.median(values), count), low if low == high else f"{low} to {high}"


def table_row(group: str, row: Row) -> str:
    label, values = row
    median, spread = summary(values)
    return f"| `{group}` | {label.strip()} | {median} | {spread} |"


def write_table(measured: dict[str, list[Row]]) -> None:
    """Puts the rows of the groups measured into the table of docs/benchmarks.md, in place of
    their rows from an earlier run; the other groups' rows stay as they are."""
    text = DOCS.read_text(encoding="utf-8")
    before, rest = text.split(TABLE_BEGINS + "\n", 1)
    table, after = rest.split(TABLE_ENDS, 1)
    kept: dict[str, list[str]] = {}
    for line in table.splitlines()[len(TABLE_HEAD) :]:
        kept.setdefault(line.split("`")[1], []).append(line)
    for group, rows in measured.items():
        kept[group] = [table_row(group, row) for row in rows]
    lines = [line for group in GROUPS for line in kept.get(group, [])]
    DOCS.write_text(
        before + TABLE_BEGINS + "\n" + "\n".join([*TABLE_HEAD, *lines]) + "\n" + TABLE_ENDS + after,
        encoding="utf-8",
    )


def main() -> None:
    arguments = sys.argv[1:]
    if arguments[:1] == [IN_FLIGHT_CHILD]:
        way, mode, count = arguments[1:]
        print(*in_flight_in_this_process(way, mode, int(count)))
        return
    write = "--write" in arguments
    names = [name for name in arguments if name != "--write"] or list(GROUPS)
    unknown = [name for name in names if name not in GROUPS]
    if unknown:
        raise SystemExit(f"no such group: {', '.join(unknown)} (groups: {', '.join(GROUPS)})")
    measured = {}
    for name in names:
        measured[name] = GROUPS[name]()
        for label, values in measured[name]:
            median, spread = summary(values)
            print(f"{label:<90}  {median:>8}  ({spread})")
    if write:
        write_table(measured)


if __name__ == "__main__":
    main()
