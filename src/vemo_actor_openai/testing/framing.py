"""Where the local model service reads requests more strictly than h11 does.

h11 frames every request (lengths, chunks, keep-alive, ``100-continue``); these checks run on the
raw bytes beside it and refuse what h11 would let through but two servers (or a proxy and a
server) could read two ways. A request hidden inside another one's body (request smuggling)
relies on exactly such a disagreement, so the service refuses rather than guesses. Each rule
carries its reason, once, here.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

__all__ = [
    "MAX_HEAD",
    "MAX_TRAILER_FIELDS",
    "Refusal",
    "announced_chunk",
    "check_chunk_framing",
    "check_head",
]

# Far beyond what any client sends (the client library's heads are under 1 KB); a larger head
# is refused before it takes more memory. h11 is given the same bound.
MAX_HEAD = 64 * 1024
_MAX_FIELDS = 100
MAX_TRAILER_FIELDS = 64

_TOKEN = rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+"
_REQUEST_LINE = re.compile(rb"(" + _TOKEN + rb") ([!-~]+) HTTP/(\d)\.(\d)")
_FIELD_NAME = re.compile(_TOKEN)
# Control characters other than the tab: a value holding one is read differently by different
# parsers (a NUL ends it for some). RFC 9110, section 5.5.
_CONTROL = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")
# What may stand between the data of two chunks: the CR LF ending the one before (absent before
# the first), the size, and extensions without control characters. RFC 9112, section 7.1.
_CHUNK_LINE = rb"[0-9A-Fa-f]+(?:;[^\x00-\x08\x0a-\x1f\x7f]*)?\r\n"
_BETWEEN_CHUNKS = re.compile(rb"(?:\r\n)?" + _CHUNK_LINE)
# The last chunk and the trailer section: field lines as strict as a head's, then a blank line.
_LAST_CHUNK = re.compile(
    rb"(?:\r\n)?0+(?:;[^\x00-\x08\x0a-\x1f\x7f]*)?\r\n((?:"
    + _TOKEN
    + rb":[^\x00-\x08\x0a-\x1f\x7f]*\r\n)*)\r\n"
)


class Refusal(Exception):
    """A request the service will not read on: it is answered with ``status``, and its
    connection closed, since where the next request starts can no longer be told."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


@dataclass(frozen=True)
class _Rule:
    status: int
    message: str
    reason: str


# Every refusal of a head that h11 would accept, with the reason the service refuses it.
_BARE_LINE_END = _Rule(
    400,
    "Lines of a request head end with CR LF, and only there.",
    "RFC 9112 2.2: a bare CR must be refused; a bare LF ends a line for some parsers and not "
    "for others, and so do the empty lines some clients send before a request.",
)
_FOLDED = _Rule(
    400,
    "Invalid header field {line}.",
    "RFC 9112 5.2: a server refuses a folded field line (or replaces the fold, which a proxy "
    "in front of it may not do), and 5.1: no white space between a field name and its colon.",
)
_CONTROL_IN_VALUE = _Rule(
    400,
    "Invalid value of the header field {name}.",
    "RFC 9110 5.5: a field value holds no control character but the tab.",
)
_VERSION = _Rule(
    505,
    "This service speaks HTTP/1.1 only.",
    "RFC 9110 15.6.6: HTTP/0.9 and 2.0 are not framed as 1.x is; reading them as 1.x would "
    "be a guess.",
)
_CHUNKS_IN_1_0 = _Rule(
    400,
    "Transfer-Encoding is not allowed in an HTTP/1.0 request.",
    "RFC 9112 6.1: chunks did not exist in HTTP/1.0; such a request has faulty framing.",
)
_LENGTH_AND_CHUNKS = _Rule(
    400,
    "A request may not have both Content-Length and chunks.",
    "RFC 9112 6.1: which of the two frames the body is what a smuggled request relies on; h11 "
    "takes the chunks, a proxy may take the length.",
)
_LENGTH_LIST = _Rule(
    400,
    "Invalid Content-Length: {value}.",
    "RFC 9110 8.6: a list of lengths may be read as one by some and refused by others.",
)
_MANY_FIELDS = _Rule(431, "A request head has at most 100 fields.", "Bounds what a head costs.")
_CHUNK_LINE_RULE = _Rule(
    400,
    "Invalid chunk size line or trailer field.",
    "RFC 9112 7.1: chunk lines and trailer fields end with CR LF and hold no control "
    "character; trailer fields are field lines, unfolded, at most 64 of them.",
)


def _refuse(rule: _Rule, **details: str) -> Refusal:
    return Refusal(rule.status, rule.message.format(**details))


def check_head(head: bytes) -> None:
    """Refuses a request head (up to and including its blank line, with any empty lines before
    it) that h11 would accept and the service does not. Raises :class:`Refusal`."""
    if not head.endswith(b"\r\n\r\n"):
        raise _refuse(_BARE_LINE_END)
    lines = head[:-4].split(b"\r\n")
    # Empty lines before the request line: h11 skips them, and so does the service.
    while lines and not lines[0]:
        del lines[0]
    if any(b"\r" in line or b"\n" in line for line in lines):
        raise _refuse(_BARE_LINE_END)
    if not lines:
        return
    request_line, *field_lines = lines
    matched = _REQUEST_LINE.fullmatch(request_line)
    if matched is not None and matched.group(3) != b"1":
        raise _refuse(_VERSION)
    if len(field_lines) > _MAX_FIELDS:
        raise _refuse(_MANY_FIELDS)
    lengths, chunked = [], False
    for line in field_lines:
        name, colon, value = line.partition(b":")
        if not colon or not _FIELD_NAME.fullmatch(name):
            raise _refuse(_FOLDED, line=_shown(line))
        if _CONTROL.search(value):
            raise _refuse(_CONTROL_IN_VALUE, name=_shown(name))
        lowered = name.lower()
        if lowered == b"content-length":
            lengths.append(value.strip(b" \t"))
        elif lowered == b"transfer-encoding":
            chunked = True
    if chunked and matched is not None and matched.group(4) == b"0":
        raise _refuse(_CHUNKS_IN_1_0)
    if chunked and lengths:
        raise _refuse(_LENGTH_AND_CHUNKS)
    if any(b"," in length for length in lengths):
        raise _refuse(_LENGTH_LIST, value=_shown(b", ".join(lengths)))


def check_chunk_framing(framing: bytes, *, last: bool) -> None:
    """Refuses what stood between two pieces of a chunked body, as h11 took it: the end of the
    chunk before, the next size line (``framing`` is empty between two reads of one chunk),
    or, ``last``, the last chunk and the trailer section. Raises :class:`Refusal`."""
    if last:
        matched = _LAST_CHUNK.fullmatch(framing)
        if matched is None or matched.group(1).count(b"\r\n") > MAX_TRAILER_FIELDS:
            raise _refuse(_CHUNK_LINE_RULE)
    elif framing and _BETWEEN_CHUNKS.fullmatch(framing) is None:
        raise _refuse(_CHUNK_LINE_RULE)


_ANNOUNCED = re.compile(rb"(?:\r\n)?([0-9A-Fa-f]{1,20})[;\r \t]")


def announced_chunk(framing: bytes | bytearray) -> int | None:
    """The size of the chunk whose size line starts ``framing``, once that line is there."""
    matched = _ANNOUNCED.match(framing)
    return None if matched is None else int(matched.group(1), 16)


def _shown(text: bytes) -> str:
    """Part of what the client sent, safe to put in an answer."""
    return repr(text[:60].decode("latin-1"))
