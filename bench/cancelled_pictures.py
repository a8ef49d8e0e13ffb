"""Picture answers cancelled at random points keep threads, memory and objects flat.

    python bench/cancelled_pictures.py [answers]

Runs `answers` Dalle answers (100,000 by default) under one `asyncio.run`, 50 at a time, against
the embedded model service, which answers each picture request after 0.15 s. Seven answers in ten
are cancelled at a random point of their first 0.2 s: while they wait for a worker thread, while
their request connects, sends or waits for the picture. A cancelled answer cuts its request off,
and its thread ends and closes the client; so the threads alive, the resident memory and the
objects the collector tracks stay where they were after the first tenth of the answers, and the
threads are back at the start's count a moment after `asyncio.run` returns. The figures are
printed after each tenth of the run, after it, and two seconds later.
"""

from __future__ import annotations

import asyncio
import gc
import os
import random
import sys
import threading
import time

from vemo_actor_openai.graphist import DalleMindset
from vemo_actor_openai.testing import ImageReply, ModelService, RecordedRequest

AT_ONCE = 50
CANCELLED = 0.7
SERVICE_DELAY = 0.15
PROMPT = "# Context\nA lighthouse at dusk 256x256\n# Instruction\nOne picture."


def slow_picture(request: RecordedRequest) -> ImageReply:
    time.sleep(SERVICE_DELAY)
    return ImageReply(url="https://pictures.example/lighthouse.png")


def resident_mb() -> float:
    """The process's resident memory: from /proc where there is one, else the peak so far."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def figures(label: str, started: float, service: ModelService) -> None:
    # The service keeps a record of every request it takes; that is the harness's, not the
    # answers', and is dropped before each count.
    service.reset()
    gc.collect()
    print(
        f"{label:>28}: threads {threading.active_count():5d}   resident {resident_mb():7.1f} MB"
        f"   objects {len(gc.get_objects()):9,d}   {time.perf_counter() - started:6.1f} s",
        flush=True,
    )


async def run(count: int, started: float, service: ModelService) -> dict[str, int]:
    mindset = DalleMindset()
    outcomes = {"pictures": 0, "cancelled": 0}
    left = count
    done = 0

    # A fixed set of workers, so that the harness holds as much at the end as at the start.
    async def worker() -> None:
        nonlocal left, done
        while left:
            left -= 1
            task = asyncio.ensure_future(mindset.answer("", PROMPT))
            if random.random() < CANCELLED:
                await asyncio.sleep(random.random() * 0.2)
                task.cancel()
            try:
                await task
                outcomes["pictures"] += 1
            except asyncio.CancelledError:
                outcomes["cancelled"] += 1
            done += 1
            if done % (count // 10 or 1) == 0:
                figures(f"{done:,} answers", started, service)

    await asyncio.gather(*(worker() for _ in range(AT_ONCE)))
    return outcomes


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    random.seed(20)
    with ModelService(default_image_reply=slow_picture) as service:
        os.environ.update(service.environ())
        started = time.perf_counter()
        figures("before", started, service)
        outcomes = asyncio.run(run(count, started, service))
        figures("after asyncio.run", started, service)
        time.sleep(2)
        figures("two seconds later", started, service)
        print(f"{outcomes['pictures']:,} pictures, {outcomes['cancelled']:,} cancelled")


if __name__ == "__main__":
    main()
