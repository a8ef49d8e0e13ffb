"""HTTP/1.1 request heads as the local model service reads them.

Strictly: a head that two servers (or a proxy and a server) could frame differently is refused
with 400, never guessed at, since a request hidden inside another one's body (request
smuggling) relies on exactly such a disagreement.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

__all__ = ["CHUNKED", "MAX_HEAD", "Head", "Refusal", "body_length", "head_end", "parse_head"]

# Far beyond what any client sends (the client library's heads are under 1 KB); a larger head
# is refused before it takes more memory.
MAX_HEAD = 64 * 1024
_MAX_FIELDS = 100
CHUNKED = -1
"""What :func:`body_length` gives for a body sent in chunks."""

_TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_TARGET = re.compile(rb"[!-~]+")
_VERSION = re.compile(rb"HTTP/(\d)\.(\d)")
# Control characters other than the tab: a value holding one would be read differently by
# different parsers (a NUL ends it for some).
_BAD_VALUE = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")


class Refusal(Exception):
    """A request the service will not read on: it is answered with ``status``, and its
    connection closed, since where the next request starts can no longer be told."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


@dataclass(frozen=True, slots=True)
class Head:
    """A request line and its header fields (names in lower case, values in the order sent)."""

    method: str
    target: str
    version: tuple[int, int]
    fields: dict[str, list[str]]

    def get(self, name: str) -> str | None:
        """The first value of a field, or None when the request has none."""
        values = self.fields.get(name)
        return values[0] if values else None

    def get_all(self, name: str) -> list[str]:
        return self.fields.get(name, [])

    def tokens(self, name: str) -> list[str]:
        """The comma-separated items of a field's values, in lower case."""
        return [item.strip().lower() for value in self.get_all(name) for item in value.split(",")]

    @property
    def keep_alive(self) -> bool:
        """Whether the client lets the connection carry another request after this one."""
        connection = self.tokens("connection")
        if self.version >= (1, 1):
            return "close" not in connection
        return "keep-alive" in connection


def head_end(buffer: bytes | bytearray, start: int = 0) -> int:
    """Where the head at the start of ``buffer`` ends (past its blank line), or -1 while it is
    incomplete. ``start`` is where new bytes begin, so a head that trickles in is not searched
    over and over.

    A blank line made of bare line feeds ends a head too, so that such a head is refused at once
    rather than waited on.
    """
    start = max(0, start - 3)
    ends = [
        found + len(mark)
        for mark in (b"\r\n\r\n", b"\n\n")
        if (found := buffer.find(mark, start)) >= 0
    ]
    return min(ends, default=-1)


def parse_head(head: bytes) -> Head:
    """The request in ``head`` (all of it up to and including the blank line).

    Raises :class:`Refusal` for anything RFC 9112 says a server must refuse or may not guess
    at: bare CR or LF, a folded field line, white space before a field name's colon, control
    characters in a value, a request line that is not ``METHOD TARGET HTTP/x.y``, a missing or
    repeated ``Host`` in HTTP/1.1.
    """
    if len(head) > MAX_HEAD:
        raise Refusal(431, f"The request head is larger than this service takes ({MAX_HEAD}).")
    lines = head[:-4].split(b"\r\n") if head.endswith(b"\r\n\r\n") else [head]
    if any(b"\r" in line or b"\n" in line for line in lines):
        raise Refusal(400, "Lines of a request head end with CR LF, and only there.")
    request_line, *field_lines = lines
    parts = request_line.split(b" ")
    if len(parts) != 3 or not _TOKEN.fullmatch(parts[0]) or not _TARGET.fullmatch(parts[1]):
        raise Refusal(400, f"Invalid request line {_shown(request_line)}.")
    version = _VERSION.fullmatch(parts[2])
    if version is None:
        raise Refusal(400, f"Invalid request line {_shown(request_line)}.")
    if version.group(1) != b"1":
        raise Refusal(505, "This service speaks HTTP/1.1 only.")
    if len(field_lines) > _MAX_FIELDS:
        raise Refusal(431, f"A request head has at most {_MAX_FIELDS} fields.")
    fields: dict[str, list[str]] = {}
    for line in field_lines:
        name, colon, value = line.partition(b":")
        if not colon or not _TOKEN.fullmatch(name):
            # Covers folded lines (starting with white space) and "Name : value", which some
            # parsers take as the field "Name" and others as a field nobody knows.
            raise Refusal(400, f"Invalid header field {_shown(line)}.")
        value = value.strip(b" \t")
        if _BAD_VALUE.search(value):
            raise Refusal(400, f"Invalid value of the header field {_shown(name)}.")
        fields.setdefault(name.decode("ascii").lower(), []).append(value.decode("latin-1"))
    parsed = Head(
        parts[0].decode("ascii"),
        parts[1].decode("ascii"),
        (1, int(version.group(2))),
        fields,
    )
    if parsed.version >= (1, 1) and len(parsed.get_all("host")) != 1:
        raise Refusal(400, "An HTTP/1.1 request has exactly one Host field.")
    return parsed


def body_length(head: Head) -> int:
    """The length of the request's body (0 when it has none), or :data:`CHUNKED`.

    Raises :class:`Refusal` when the framing is ambiguous or unknown.
    """
    codings = head.tokens("transfer-encoding")
    lengths = [value.strip() for value in head.get_all("content-length")]
    if codings:
        if head.version < (1, 1):
            # Chunks did not exist in HTTP/1.0; a 1.0 message that claims them was made by
            # something that does not frame bodies the way this service does.
            raise Refusal(400, "Transfer-Encoding is not allowed in an HTTP/1.0 request.")
        if lengths:
            # Which of the two frames the body is exactly what a request smuggled past a proxy
            # relies on; neither is taken.
            raise Refusal(400, "A request may not have both Content-Length and chunks.")
        if codings != ["chunked"]:
            raise Refusal(501, f"Transfer-Encoding {', '.join(codings)!r} is not supported.")
        return CHUNKED
    if not lengths:
        return 0
    length = lengths[0]
    if len(set(lengths)) > 1 or not (length.isascii() and length.isdigit()):
        raise Refusal(400, f"Invalid Content-Length: {', '.join(lengths)[:40]!r}.")
    return int(length) if len(length) <= 20 else 10**20


def _shown(text: bytes) -> str:
    """Part of what the client sent, safe to put in an answer."""
    return repr(text[:60].decode("latin-1"))
