"""The embedded model service against a minimal standard-library server and uvicorn, as ratios
in one run.

    python scripts/project.py setup bench  # uvicorn, in the checkout's own .venv
    .venv/bin/python bench/service.py

The servers run in a process of their own each and answer the same streamed chat request (an
answer of 100 one-character chunks) with the same events; this process drives them with 1, 50
and 500 clients at once, each asking over its own kept-alive connection, one answer after the
other. The minimal server is ``http.server`` at its plainest: the events made one JSON text each,
the whole answer written at once. uvicorn runs a bare ASGI application that does the same, on
asyncio's loop with h11, as the service does. The figure is the servers' own CPU time per answer
(their processes' user and system time), the smallest of three runs; the latency is the 99th
percentile of the time from a request sent to its answer read whole.

Then the service under abuse: its memory after a client sent it a body far over its limit,
after clients without the key sent it large bodies, and after it drew the largest pictures for
many clients at once; what a normal request waits while hundreds of slow and silent connections
are open, while 200 clients ask for pictures and never read them, and after a storm of 1,500
connections; its memory after 20 keyed bodies of 30 MB, which its record keeps up to its bound
in bytes; and its memory over 100,000 requests.
"""

from __future__ import annotations

import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager, suppress
from pathlib import Path

CHUNKS = 100
CLIENTS = (1, 50, 500)
BODY = json.dumps(
    {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Hi"}], "stream": True}
).encode()
REQUEST = (
    b"POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
    b"Authorization: Bearer sk-test-local\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY)
)

OURS = """
import sys
from vemo_actor_openai.testing import ModelService, Reply
chunks = int(sys.argv[1])
with ModelService(default_reply=Reply(text="x" * chunks, chunk_size=1)) as service:
    print(service.origin, flush=True)
    sys.stdin.read()
"""

# What both other servers send, made as plainly as Python allows: each event its own JSON text.
EVENTS = """
def event_texts(chunks):
    envelope = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "m"}
    deltas = [{"role": "assistant", "content": ""}] + [{"content": "x"}] * chunks
    events = [
        {**envelope, "choices": [{"index": 0, "delta": d, "finish_reason": None}]}
        for d in deltas
    ]
    events.append({**envelope, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    texts = [json.dumps(event) for event in events] + ["[DONE]"]
    return [b"data: " + text.encode() + b"\\n\\n" for text in texts]
"""

MINIMAL = (
    """
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
"""
    + EVENTS
    + """
chunks = int(sys.argv[1])

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        body = bytearray()
        for event in event_texts(chunks):
            body += b"%x\\r\\n%s\\r\\n" % (len(event), event)
        body += b"0\\r\\n\\r\\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.write(body)

class Server(ThreadingHTTPServer):
    # The default queue of 5 resets connections when hundreds of clients connect at once.
    request_queue_size = 1024

with Server(("127.0.0.1", 0), Handler) as server:
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()
"""
)

UVICORN = (
    """
import json, socket, sys
import uvicorn
"""
    + EVENTS
    + """
chunks = int(sys.argv[1])

async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    json.loads(body)
    start = {
        "type": "http.response.start",
        "status": 200,
        "headers": [(b"content-type", b"text/event-stream")],
    }
    await send(start)
    await send({"type": "http.response.body", "body": b"".join(event_texts(chunks))})

# Made as uvicorn makes its own: asyncio turns Nagle's algorithm off only on sockets that say
# they are TCP, and with it on, the end of each answer would wait for a delayed ACK.
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
listener.bind(("127.0.0.1", 0))
# Listening before the address is printed: clients that come before uvicorn serves wait.
listener.listen(1024)
print(f"http://127.0.0.1:{listener.getsockname()[1]}", flush=True)
config = uvicorn.Config(
    app, loop="asyncio", http="h11", lifespan="off", log_level="warning", access_log=False,
    backlog=1024,
)
uvicorn.Server(config).run(sockets=[listener])
"""
)


@contextmanager
def server(code: str, chunks: int = CHUNKS) -> Iterator[tuple[str, int, int]]:
    """Host, port and process id of a server started in a child process."""
    child = subprocess.Popen(
        [sys.executable, "-c", code, str(chunks)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout is not None
        host, port = child.stdout.readline().strip().removeprefix("http://").split(":")
        yield host, int(port), child.pid
    finally:
        child.kill()
        child.wait()


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_kib(pid: int, field: str = "VmRSS") -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(f"{field}:"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field}")


async def answers(
    host: str, port: int, clients: int, each: int, request: bytes = REQUEST
) -> list[float]:
    """Seconds each answer took, ``clients`` connections asking ``each`` times one after the
    other."""
    latencies: list[float] = []

    async def client() -> None:
        reader, writer = await asyncio.open_connection(host, port, limit=1 << 20)
        for _ in range(each):
            start = time.perf_counter()
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200"), head[:40]
            if b"chunked" in head.lower():
                body = b""
                while not body.endswith(b"\r\n0\r\n\r\n"):
                    body += await reader.readuntil(b"\r\n\r\n")
            else:
                length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
                await reader.readexactly(length)
            latencies.append(time.perf_counter() - start)
        writer.close()

    await asyncio.gather(*(client() for _ in range(clients)))
    return latencies


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def cost(code: str, clients: int) -> tuple[float, float]:
    """Server CPU seconds per answer (the best of three runs) and the 99th percentile latency."""
    each = max(6, 2000 // clients)
    best, tail = float("inf"), 0.0
    with server(code) as (host, port, pid):
        asyncio.run(answers(host, port, clients, 2))
        for _ in range(3):
            before = cpu_seconds(pid)
            latencies = asyncio.run(answers(host, port, clients, each))
            spent = (cpu_seconds(pid) - before) / len(latencies)
            if spent < best:
                best, tail = spent, percentile(latencies, 0.99)
    return best, tail


def oversized_body() -> float:
    """Peak resident size after a client with the key sent a 200 MB body, over before (the
    service reads no more than its limit, 32 MB by default, then refuses the body)."""
    with server(OURS, 10) as (host, port, pid):
        asyncio.run(answers(host, port, 1, 5))
        before = resident_kib(pid, "VmHWM")
        with socket.create_connection((host, port)) as connection:
            connection.settimeout(10)
            connection.sendall(
                b"POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\n"
                b"Authorization: Bearer sk-test-local\r\nTransfer-Encoding: chunked\r\n\r\n"
            )
            block = b"%x\r\n%s\r\n" % (1 << 20, b" " * (1 << 20))
            with suppress(OSError):  # refused part way: the service closed the connection
                for _ in range(200):
                    connection.sendall(block)
        return resident_kib(pid, "VmHWM") / before


def unauthorized_bodies() -> float:
    """Resident size after 64 clients without the key each sent a 32 MB body, over before."""
    with server(OURS) as (host, port, pid):
        asyncio.run(answers(host, port, 1, 5))
        before = resident_kib(pid)
        head = (
            b"POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\n"
            b"Content-Length: %d\r\n\r\n" % (32 << 20)
        )

        def send() -> None:
            with socket.create_connection((host, port)) as connection:
                connection.settimeout(10)
                with suppress(OSError):  # refused part way: the service closed the connection
                    connection.sendall(head)
                    for _ in range(32):
                        connection.sendall(bytes(1 << 20))

        senders = [threading.Thread(target=send) for _ in range(64)]
        for thread in senders:
            thread.start()
        for thread in senders:
            thread.join()
        return resident_kib(pid, "VmHWM") / before


def largest_pictures() -> tuple[float, float]:
    """Seconds for 64 clients at once to get a 4096x4096 picture each (of 64 different sizes),
    and the resident size after, over before."""
    with server(OURS) as (host, port, pid):
        asyncio.run(answers(host, port, 1, 5))
        before = resident_kib(pid)

        async def fetch(number: int) -> None:
            request = b"GET /prompt/%d?width=4096&height=%d HTTP/1.1\r\nHost: bench\r\n\r\n" % (
                number,
                4096 - number,
            )
            await answers(host, port, 1, 1, request)

        async def all_at_once() -> None:
            await asyncio.gather(*(fetch(number) for number in range(64)))

        start = time.perf_counter()
        asyncio.run(all_at_once())
        return time.perf_counter() - start, resident_kib(pid, "VmHWM") / before


def among_slow_connections() -> float:
    """Seconds a normal request waits for its answer while 300 silent connections and 130
    that send a byte of a head every second are open."""
    with server(OURS) as (host, port, _):
        crowd = [socket.create_connection((host, port)) for _ in range(430)]
        stop = threading.Event()

        def trickle() -> None:
            while not stop.wait(1.0):
                for connection in crowd[300:]:
                    with suppress(OSError):
                        connection.send(b"X")

        sender = threading.Thread(target=trickle)
        sender.start()
        try:
            time.sleep(2)
            return max(asyncio.run(answers(host, port, 1, 1)))
        finally:
            stop.set()
            sender.join()
            for connection in crowd:
                connection.close()


def recorded_bodies() -> float:
    """Resident size after 20 clients with the key each sent a 30 MB body, which the record
    keeps (up to its bound in bytes), over before."""
    content = json.dumps(
        {"model": "m", "messages": [{"role": "user", "content": "x" * (30 << 20)}]}
    )
    body = content.encode()
    request = (
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer sk-test-local"
        b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
    )
    with server(OURS, 10) as (host, port, pid):
        asyncio.run(answers(host, port, 1, 5))
        before = resident_kib(pid)
        for _ in range(20):
            asyncio.run(answers(host, port, 1, 1, request + body))
        return resident_kib(pid) / before


def among_non_readers() -> float:
    """Seconds a normal request waits for its answer while 200 connections have asked for many
    of the largest pictures, pipelined, and read none of them."""
    largest = b"GET /prompt/x?width=4096&height=4096 HTTP/1.1\r\nHost: bench\r\n\r\n"
    with server(OURS) as (host, port, _):
        hogs = []
        for _ in range(200):
            hog = socket.socket()
            hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            hog.connect((host, port))
            hog.setblocking(False)
            with suppress(BlockingIOError):
                hog.send(largest * 400)
            hogs.append(hog)
        try:
            time.sleep(2)
            return max(asyncio.run(answers(host, port, 1, 1)))
        finally:
            for hog in hogs:
                hog.close()


def after_a_storm() -> float:
    """Seconds a normal request waits for its answer after 1,500 connections each sent a byte
    of a head, three times over (the service closes the ones silent longest beyond 1,000)."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))
    with server(OURS) as (host, port, _):
        storm = [socket.create_connection((host, port)) for _ in range(1500)]
        try:
            for _ in range(3):
                for connection in storm:
                    with suppress(OSError):
                        connection.send(b"G")
            return max(asyncio.run(answers(host, port, 1, 1)))
        finally:
            for connection in storm:
                connection.close()


def long_run() -> float:
    """Resident size after 100,000 answers over after 10,000."""
    with server(OURS, 10) as (host, port, pid):
        asyncio.run(answers(host, port, 50, 200))
        after_ten_thousand = resident_kib(pid)
        asyncio.run(answers(host, port, 50, 1800))
        return resident_kib(pid) / after_ten_thousand


def main() -> None:
    for clients in CLIENTS:
        ours, ours_tail = cost(OURS, clients)
        minimal, minimal_tail = cost(MINIMAL, clients)
        uvicorn, uvicorn_tail = cost(UVICORN, clients)
        print(
            f"{clients:>3} clients: CPU per answer {ours * 1e3:.3f} ms / minimal "
            f"{minimal * 1e3:.3f} ms = {ours / minimal:.2f}, / uvicorn {uvicorn * 1e3:.3f} ms = "
            f"{ours / uvicorn:.2f}; p99 latency {ours_tail * 1e3:.1f} ms (minimal "
            f"{minimal_tail * 1e3:.1f} ms, uvicorn {uvicorn_tail * 1e3:.1f} ms)",
            flush=True,
        )
    if not Path("/proc/self/status").exists():
        return
    print(
        f"peak resident size, sent 200 MB with the key / before: {oversized_body():.2f}",
        flush=True,
    )
    print(
        f"peak resident size, 64 x 32 MB bodies without the key / before: "
        f"{unauthorized_bodies():.2f}",
        flush=True,
    )
    seconds, memory = largest_pictures()
    print(
        f"64 pictures of 4096 x ~4096 at once: {seconds:.2f} s, peak resident size / before: "
        f"{memory:.2f}",
        flush=True,
    )
    print(
        f"a normal answer among 430 slow and silent connections: "
        f"{among_slow_connections() * 1e3:.0f} ms",
        flush=True,
    )
    print(
        f"a normal answer among 200 clients that never read: {among_non_readers() * 1e3:.0f} ms",
        flush=True,
    )
    print(
        f"a normal answer after a storm of 1,500 connections: {after_a_storm() * 1e3:.0f} ms",
        flush=True,
    )
    print(
        f"resident size after 20 x 30 MB bodies with the key / before: {recorded_bodies():.2f}",
        flush=True,
    )
    print(f"resident size after 100,000 answers / after 10,000: {long_run():.3f}", flush=True)


if __name__ == "__main__":
    main()
