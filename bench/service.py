"""The embedded model service against a minimal standard-library server, as ratios in one run.

    python bench/service.py

Both servers run in a process of their own and answer the same streamed chat request with the
same events; this process reads each answer whole over one kept-alive connection. The minimal
server makes its events the same way (one JSON text per event) and writes the whole answer at
once, which is as cheap as a server built on ``http.server`` gets; the ratio shows what the
embedded service's own handling adds to an unpaced answer. Memory: the embedded service's peak
resident size after a client sent it a body of 200 MB, against its peak before (it reads no more
than its limit, 32 MB by default, then refuses the body).
"""

from __future__ import annotations

import http.client
import json
import socket
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

CHUNKS = (100, 1000)
REQUEST = json.dumps(
    {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": "Hi"}], "stream": True}
).encode()

OURS = """
import sys, time
from vemo_actor_openai.testing import ModelService, Reply
chunks = int(sys.argv[1])
with ModelService(default_reply=Reply(text="x" * chunks, chunk_size=1)) as service:
    print(service.origin, flush=True)
    sys.stdin.read()
"""

MINIMAL = """
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

chunks = int(sys.argv[1])

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        envelope = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "m"}
        deltas = [{"role": "assistant", "content": ""}] + [{"content": "x"}] * chunks
        events = [
            {**envelope, "choices": [{"index": 0, "delta": d, "finish_reason": None}]}
            for d in deltas
        ]
        events.append({**envelope, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
        body = bytearray()
        for text in [json.dumps(event) for event in events] + ["[DONE]"]:
            event = b"data: " + text.encode() + b"\\n\\n"
            body += b"%x\\r\\n%s\\r\\n" % (len(event), event)
        body += b"0\\r\\n\\r\\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.write(body)

with ThreadingHTTPServer(("127.0.0.1", 0), Handler) as server:
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()
"""


@contextmanager
def server(code: str, chunks: int) -> Iterator[tuple[str, int, subprocess.Popen[str]]]:
    child = subprocess.Popen(
        [sys.executable, "-c", code, str(chunks)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout is not None
        host, port = child.stdout.readline().strip().removeprefix("http://").split(":")
        yield host, int(port), child
    finally:
        child.kill()
        child.wait()


def seconds_per_answer(host: str, port: int, answers: int = 200) -> float:
    """The best of five runs of `answers` answers read back to back, per answer."""
    connection = http.client.HTTPConnection(host, port)
    headers = {"Content-Type": "application/json", "Authorization": "Bearer sk-test-local"}

    def ask() -> None:
        connection.request("POST", "/v1/chat/completions", REQUEST, headers)
        response = connection.getresponse()
        assert response.status == 200, response.status
        response.read()

    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(answers):
            ask()
        best = min(best, (time.perf_counter() - start) / answers)
    connection.close()
    return best


def peak_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def body_memory() -> float:
    """Peak resident size of the service after it was sent 200 MB, over its peak before."""
    with server(OURS, 10) as (host, port, child):
        seconds_per_answer(host, port, answers=5)
        before = peak_kib(child.pid)
        size = 200 * 1024 * 1024
        with socket.create_connection((host, port)) as connection:
            connection.settimeout(10)
            connection.sendall(
                b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            )
            block = b"%x\r\n%s\r\n" % (1 << 20, b" " * (1 << 20))
            try:
                for _ in range(size >> 20):
                    connection.sendall(block)
            except OSError:
                pass  # refused part way: the service closed the connection
        return peak_kib(child.pid) / before


def main() -> None:
    rows: list[tuple[str, Callable[[], float]]] = []
    for chunks in CHUNKS:

        def ratio(chunks: int = chunks) -> float:
            with server(OURS, chunks) as (host, port, _):
                ours = seconds_per_answer(host, port)
            with server(MINIMAL, chunks) as (host, port, _):
                minimal = seconds_per_answer(host, port)
            return ours / minimal

        rows.append((f"unpaced answer of {chunks} chunks, service / minimal server", ratio))
    if Path("/proc/self/status").exists():
        rows.append(("service peak resident size, sent 200 MB / before", body_memory))
    for name, measure in rows:
        print(f"{name:<60} {measure():6.2f}", flush=True)


if __name__ == "__main__":
    main()
