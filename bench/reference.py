"""Plain-Python counterparts of the native operations, the baseline the benchmarks measure against.

They follow the same steps as the C++ so that a ratio compares the implementations, not the work.
"""

from __future__ import annotations

import logging
import re
from typing import Any

LINK = re.compile(r"!\[Image\]\((.*?)\)")


def extract_requirements(prompt: str) -> str:
    kept = prompt.split("# Context", 1)[-1].split("# Instruction")[0]
    return "\n".join(
        line for line in kept.splitlines() if line.strip() and not line.strip().startswith("##")
    )


def find_image_link(reply: str) -> str | None:
    match = LINK.search(reply)
    return match.group(1) if match else None


async def answer(stream: Any, price_in: float, price_out: float, encoding: Any, built: str):
    """The streaming and pricing part of the GPT answer, as Python code would write it."""
    total_messages = []
    finished_reason = ""
    line_cache: list[str] = []
    async for chunk in stream:
        if not chunk.choices:
            continue
        choice = chunk.choices[0]
        chunk_message = choice.delta
        content = chunk_message.content
        if content:
            total_messages.append(chunk_message)
            if "\n" in content:
                parts = content.split("\n")
                line_cache.append(parts[0])
                logging.info("".join(line_cache))
                for part in parts[1:-1]:
                    logging.info(part)
                line_cache = [parts[-1]] if parts[-1] else []
            else:
                line_cache.append(content)
        else:
            finished_reason = choice.finish_reason
            if line_cache:
                logging.info("".join(line_cache))
                line_cache = []
    full_reply_content = "".join(message.content for message in total_messages)
    input_cost = price_in * len(encoding.encode(built)) / 1000
    output_cost = price_out * len(encoding.encode(full_reply_content)) / 1000
    return full_reply_content, {
        "finished_reason": finished_reason,
        "cost": input_cost + output_cost,
    }
