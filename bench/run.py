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


def bench_extract_requirements() -> list[tuple[str, float]]:
    rows = []
    extract = graphist.extract_requirements
    for label, filler, line_words in SHAPES:
        prompt = structured_prompt(1_000_000, filler, line_words)
        assert extract(prompt) == reference.extract_requirements(prompt)
        python = best_time(lambda prompt=prompt: reference.extract_requirements(prompt))
        native = best_time(lambda prompt=prompt: extract(prompt), 21)
        rows += [
            (f"extract_requirements, 1 MB prompt, {label}: Python / native", python / native),
            ("  native / one memchr pass", memory_ratio(extract, prompt)),
            ("  the same, both warm in the caches", memory_ratio(extract, prompt, warm=True)),
        ]
    # Text far larger than the caches, as many bytes stored for each shape: the scan against the
    # memory's own speed.
    for label, filler, line_words in SHAPES:
        prompt = structured_prompt(100_000_000 // stored_width(filler), filler, line_words)
        rows.append(
            (
                f"extract_requirements, 100 MB prompt, {label}: native / one memchr pass",
                memory_ratio(extract, prompt, repeat=5),
            )
        )
    small = structured_prompt(100_000, "a red bicycle")
    large = structured_prompt(200_000, "a red bicycle")
    rows.append(
        (
            "extract_requirements, 200k characters / 100k characters",
            best_time(lambda: extract(large), 21) / best_time(lambda: extract(small), 21),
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


def bench_answer() -> list[tuple[str, float]]:
    os.environ["OPENAI_API_KEY"] = "benchmark"
    logging.disable(logging.CRITICAL)  # the handlers' cost is not ours to measure
    lines = [f"word{i} " * 3 + "\n" for i in range(2_000)]
    pieces = [piece for line in lines for piece in (line[:9], line[9:])]
    assert run_native_answer(pieces) == run_python_answer(pieces)
    rows = [
        (
            "answer, 4k chunks of 2k lines: Python / native",
            best_time(lambda: run_python_answer(pieces), 5)
            / best_time(lambda: run_native_answer(pieces), 5),
        )
    ]

    # One line that arrives in many small chunks: the pending line must not be copied per chunk.
    def one_line(chunks: int) -> list[str]:
        return ["ab"] * chunks + ["\n"]

    short, long = one_line(20_000), one_line(40_000)
    rows.append(
        (
            "answer, one line in 40k chunks / in 20k chunks",
            best_time(lambda: run_native_answer(long), 5)
            / best_time(lambda: run_native_answer(short), 5),
        )
    )
    # The same growth for the plain-Python baseline: what the stream harness alone costs.
    rows.append(
        (
            "  the same for the Python baseline",
            best_time(lambda: run_python_answer(long), 5)
            / best_time(lambda: run_python_answer(short), 5),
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
            peak_memory(long) / peak_memory(short),
        )
    )
    return rows


def bench_calls() -> list[tuple[str, float]]:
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
            best_time(bind_python) / best_time(bind_native),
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
) -> list[float]:
    """The least CPU time of this process per answer, for each way of answering, over `rounds`
    runs of `count` answers. The ways take turns, so that a busier moment of the machine weighs
    on all of them alike."""
    for answers in ways:
        answers(2)  # imports, tokenizer data and first connections are not measured
    best = [float("inf")] * len(ways)
    for _ in range(rounds):
        for i, answers in enumerate(ways):
            start = time.process_time()
            answers(count)
            best[i] = min(best[i], (time.process_time() - start) / count)
    return best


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
) -> list[float]:
    service = Service(reply)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            return cpu_per_answer(ways, count, rounds)
    finally:
        service.close()


def bench_end_to_end() -> list[tuple[str, float]]:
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
            floor * 1e3,
        ),
        ("  new client per answer (the default) / client library alone", default / floor),
        ("  shared clients / client library alone", shared / floor),
        ("  clients with TLS settings of their own / client library alone", own_tls / floor),
        (
            "  each answer on an event loop of its own, default / client library alone",
            default_alone / floor,
        ),
        ("  the same, shared clients / client library alone", shared_alone / floor),
        ("GPT answer of 10 chunks: CPU ms per answer, client library alone", short_floor * 1e3),
        (
            "  new client per answer (the default) / client library alone",
            short_default / short_floor,
        ),
        ("  shared clients / client library alone", short_shared / short_floor),
    ]


# The first answer of a process, on a loop in asyncio's debug mode: the longest callback it
# held the loop for. Imports are made before the loop runs, as a program's own imports are.
FIRST_ANSWER = """
import asyncio, logging, sys, time
import openai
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

async def main():
    loop = asyncio.get_running_loop()
    loop.set_debug(True)
    loop.slow_callback_duration = 0.001
    await {"answer": answer, "library": library_alone}[sys.argv[1]]()

asyncio.run(main())
print(max(durations, default=0.0))
"""


def longest_first_callback(way: str) -> float:
    """The longest callback, in seconds, of the first answer (or request) of a new process."""
    finished = subprocess.run(
        [sys.executable, "-c", FIRST_ANSWER, way], capture_output=True, text=True, check=True
    )
    return float(finished.stdout.split()[-1])


def bench_first_answer(runs: int = 5) -> list[tuple[str, float]]:
    service = Service(REPLY)
    try:
        answer = max(longest_first_callback("answer") for _ in range(runs))
        library = max(longest_first_callback("library") for _ in range(runs))
    finally:
        service.close()
    return [
        (f"first answer of a process: longest loop callback, ms (worst of {runs})", answer * 1e3),
        ("  the same for the client library's first request alone, ms", library * 1e3),
    ]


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


def bench_in_flight(count: int = 1000) -> list[tuple[str, float]]:
    """Many answers started together, each with its own client (the default), against the
    client library streaming as many requests on one client."""
    import openai

    global FLOOR_CLIENT
    service = HoldingService()
    os.environ["OPENAI_BASE_URL"] = service.base_url
    logging.disable(logging.NOTSET)  # the slow-callback reports are log records
    logging.getLogger().setLevel(logging.WARNING)  # the answers' lines are not
    mindset = actor.GptMindset("gpt-4")

    async def run(debug: bool) -> list[tuple[float, float, float]]:
        global FLOOR_CLIENT
        loop = asyncio.get_running_loop()
        loop.set_debug(debug)
        loop.slow_callback_duration = 0.1
        FLOOR_CLIENT = openai.AsyncOpenAI()
        try:
            # Imports, the tokenizer and the shared TLS settings are made before measuring.
            for start in (lambda: mindset.answer("profile", "prompt"), one_library_stream):
                await all_in_flight(service, start, 5)
            return [
                await all_in_flight(service, lambda: mindset.answer("profile", "prompt"), count),
                await all_in_flight(service, one_library_stream, count),
            ]
        finally:
            await FLOOR_CLIENT.close()

    def debug_run_without_collector() -> list[tuple[float, float, float]]:
        gc.disable()
        try:
            return asyncio.run(run(debug=True))
        finally:
            gc.enable()

    try:
        (took, held, _), (floor_took, floor_held, _) = asyncio.run(run(debug=False))
        (_, _, slowest), (_, _, floor_slowest) = asyncio.run(run(debug=True))
        # The collector's full passes over this many live objects are slow callbacks of their
        # own; paused, what is left is the answers' own work.
        (_, _, own_slowest), (_, _, floor_own_slowest) = debug_run_without_collector()
    finally:
        service.close()
        logging.disable(logging.CRITICAL)
    return [
        (f"{count} GPT answers started together: seconds until all are in flight", took),
        ("  the same for the client library alone, one client", floor_took),
        ("  default answers / client library alone", took / floor_took),
        ("  KB held per answer in flight", held / 1024),
        ("  KB held per request in flight, client library alone", floor_held / 1024),
        ("  longest loop callback in debug mode, ms (0: none over 100 ms)", slowest * 1e3),
        ("  the same for the client library alone, ms", floor_slowest * 1e3),
        ("  longest callback, collector paused, ms (0: none over 100 ms)", own_slowest * 1e3),
        ("  the same for the client library alone, ms", floor_own_slowest * 1e3),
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


def bench_at_scale(count: int = 10_000) -> list[tuple[str, float]]:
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
            with asyncio.Runner(loop_factory=new_loop) as runner:
                runner.run(answers(5))  # the tokenizer, the settings made once, imports
                runner.run(library_alone(5))
                service.peak()
                ended, took = runner.run(answers(count))
                peak = service.peak()
                floor_ended, floor_took = runner.run(library_alone(count))
                storm, _ = runner.run(answers(count, count // 2))
            succeeded = sum(result == expected for result in ended)
            floor_succeeded = sum(not isinstance(result, BaseException) for result in floor_ended)
            cancelled = sum(isinstance(result, asyncio.CancelledError) for result in storm)
            rest = sum(result == expected for result in storm)
            rows += [
                (
                    f"{count} default answers started together, {name}: how many succeeded",
                    succeeded,
                ),
                ("  seconds until all had ended", took),
                ("  the client library alone, one client: how many succeeded", floor_succeeded),
                (
                    "  default answers / client library alone, time until all had ended",
                    took / floor_took,
                ),
                ("  most connections open at once at the service", peak),
                (f"  cancel storm: cancelled (of {count // 2} cancels)", cancelled),
                ("  the rest: how many succeeded", rest),
                ("  the rest: how many failed otherwise", count - cancelled - rest),
            ]
    finally:
        service.close()
    return rows


# The groups of rows, by the name that runs one group alone.
GROUPS: dict[str, Callable[[], list[tuple[str, float]]]] = {
    "scan": bench_extract_requirements,
    "answer": bench_answer,
    "calls": bench_calls,
    "end-to-end": bench_end_to_end,
    "first-answer": bench_first_answer,
    "in-flight": bench_in_flight,
    "at-scale": bench_at_scale,
}


def main() -> None:
    names = sys.argv[1:] or list(GROUPS)
    unknown = [name for name in names if name not in GROUPS]
    if unknown:
        raise SystemExit(f"no such group: {', '.join(unknown)} (groups: {', '.join(GROUPS)})")
    rows = [row for name in names for row in GROUPS[name]()]
    width = max(len(label) for label, _ in rows)
    for label, ratio in rows:
        print(f"{label:<{width}}  {ratio:6.2f}")


if __name__ == "__main__":
    main()
