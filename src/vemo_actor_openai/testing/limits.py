"""What the local model service takes from its clients, and where they reach it: read when a
service is made, before anything of its HTTP side is loaded."""

from __future__ import annotations

import math
from dataclasses import dataclass

__all__ = ["HOST", "Limits", "reached_at"]

HOST = "127.0.0.1"
# What a client on this machine connects to for a server listening on every interface: the
# unspecified address is no destination (Windows refuses to connect to it).
REACHED_AT = {"": HOST, "0.0.0.0": HOST, "::": "::1"}


def reached_at(host: str) -> str:
    """The address a client on this machine connects to for a service listening on ``host``."""
    return REACHED_AT.get(host, host)


@dataclass(frozen=True)
class Limits:
    """What one service takes from its clients.

    Attributes:
        max_request_bytes: The largest request body read; a larger one, declared or sent, is
            answered with 413 without being read.
        idle_timeout: Seconds a connection may stay silent (between requests, in the middle
            of one, or not reading an answer) before the service closes it.
        max_connections: How many requests are decided at once (a responder function called,
            a picture drawn); more wait, in order, until one of them is done. Connections
            waiting for a request, or waiting to be read, take no part of this.
        head_timeout: Seconds from the first byte of a request to the end of its head: a
            client that sends its head slower than that is answered with 408 and closed.
    """

    max_request_bytes: int = 32 * 1024 * 1024
    idle_timeout: float = 30.0
    max_connections: int = 128
    head_timeout: float = 10.0

    def __post_init__(self) -> None:
        if self.max_request_bytes < 0:
            raise ValueError("max_request_bytes must be at least 0")
        for name in ("idle_timeout", "head_timeout"):
            value = getattr(self, name)
            if not (value > 0 and math.isfinite(value)):
                raise ValueError(f"{name} must be a finite number of seconds, more than 0")
        if self.max_connections < 1:
            raise ValueError("max_connections must be at least 1")
