"""The pictures the local model service hands out: plain PNG files made on the spot."""

from __future__ import annotations

import functools
import re
import struct
import zlib

__all__ = ["DEFAULT_SIZE", "MAX_SIDE", "file_name", "parse_file_name", "solid_png"]

DEFAULT_SIZE = (1024, 1024)
# Large enough for every size the real service offers, small enough that a typo cannot make
# the service build a gigantic picture in memory.
MAX_SIDE = 4096
_FILE_NAME = re.compile(r"image-(\d+)-(\d+)x(\d+)\.png")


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


@functools.lru_cache(maxsize=16)
def solid_png(width: int, height: int, number: int) -> bytes:
    """A single-colour RGB PNG; the colour varies with ``number`` so pictures differ."""
    red, green, blue = (number * 67) % 256, (number * 151) % 256, (number * 211) % 256
    row = b"\x00" + bytes((red, green, blue)) * width
    pixels = zlib.compress(row * height, 9)

    def part(kind: bytes, data: bytes) -> bytes:
        return (
            struct.pack(">I", len(data))
            + kind
            + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        )

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + part(b"IHDR", header) + part(b"IDAT", pixels) + part(b"IEND", b"")
