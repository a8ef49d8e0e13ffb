"""The pictures the local model service hands out: plain PNG files made on the spot."""

from __future__ import annotations

import functools
import re
import struct
import threading
import zlib

__all__ = ["DEFAULT_SIZE", "MAX_SIDE", "file_name", "parse_file_name", "solid_png"]

DEFAULT_SIZE = (1024, 1024)
# Large enough for every size the real service offers, small enough that a typo cannot make
# the service build a gigantic picture in memory.
MAX_SIDE = 4096
# Numbers of a few digits only: a long one is no picture of this service, and converting it
# would cost (or fail, past the interpreter's digit limit).
_FILE_NAME = re.compile(r"image-([0-9]{1,19})-([0-9]{1,4})x([0-9]{1,4})\.png")


def file_name(number: int, width: int, height: int) -> str:
    """The name under which the service serves its ``number``-th generated picture."""
    return f"image-{number}-{width}x{height}.png"


def parse_file_name(name: str) -> tuple[int, int, int] | None:
    """``(number, width, height)`` of a picture the service may have made, else None."""
    match = _FILE_NAME.fullmatch(name)
    if match is None:
        return None
    number, width, height = (int(group) for group in match.groups())
    if not (1 <= width <= MAX_SIDE and 1 <= height <= MAX_SIDE):
        return None
    return number, width, height


def solid_png(width: int, height: int, number: int) -> bytes:
    """A single-colour PNG; the colour varies with ``number`` so pictures differ.

    Pictures are served to anyone who asks, so what one costs is kept small whatever its size:
    the colour is the single entry of a palette, each pixel one bit naming it, and the pixel
    data, which then depends on the size only, is made once per size. The largest, 4096x4096,
    is 2 MB of zeros compressed in about 20 ms, 2 KB sent.
    """
    red, green, blue = (number * 67) % 256, (number * 151) % 256, (number * 211) % 256
    header = struct.pack(">IIBBBBB", width, height, 1, 3, 0, 0, 0)
    return b"".join(
        (
            b"\x89PNG\r\n\x1a\n",
            _part(b"IHDR", header),
            _part(b"PLTE", bytes((red, green, blue))),
            _part(b"IDAT", _pixels(width, height)),
            _part(b"IEND", b""),
        )
    )


def _pixels(width: int, height: int) -> bytes:
    # One at a time: many clients asking at once share the processor's time rather than fight
    # over it, and the pixels of a size asked for again are there when the lock is.
    with _drawing:
        return _draw(width, height)


@functools.lru_cache(maxsize=16)
def _draw(width: int, height: int) -> bytes:
    # Row by row: the whole uncompressed picture is never in memory at once.
    row = bytes(1 + (width + 7) // 8)
    compressor = zlib.compressobj(9)
    return b"".join([compressor.compress(row) for _ in range(height)]) + compressor.flush()


_drawing = threading.Lock()


def _part(kind: bytes, data: bytes) -> bytes:
    checksum = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", checksum)
