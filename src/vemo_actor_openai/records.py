"""What an answer gives besides its reply: the record of how it finished and what it cost.

Every actor's ``answer`` resolves to ``(reply, record)``; the type stubs give the record this
type, so that ``record["cost"]`` reads as a number and a misspelt key is found before it runs.
"""

from __future__ import annotations

from typing import TypedDict

__all__ = ["AnswerRecord"]


class AnswerRecord(TypedDict):
    """How an answer finished and what it cost.

    ``finished_reason`` is the chat service's finish reason ("stop", "length", ...; None when the
    last chunk without text carried none, "" when no such chunk came), "need_help" when no
    service key is set, or "failed" when the pollination actor found no image link. ``cost`` is
    in the unit of the prices in the model or size table (the integer 0 for "need_help").
    """

    finished_reason: str | None
    cost: float
