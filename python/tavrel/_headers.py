"""Format and size from an image's header, read as the library's decoder reads it.

The same walk as the command-line tool's header reader: a file that is none of
the three formats, ends before its size, or has a header the decoder refuses
before it gets that far gives None, and the caller asks the library instead.
"""

from __future__ import annotations

import os
from typing import Callable, NamedTuple, Optional

# The decoder refuses a side above 2^24 pixels when it reads the header.
_MAX_SIDE = 1 << 24
_WINDOW = 16384


class Header(NamedTuple):
    """An image's format ('jpeg', 'png' or 'bmp') and its decoded size."""

    format: str
    width: int
    height: int


class _Window:
    """Bytes of a file read a window at a time, so a JPEG's byte-by-byte
    marker walk costs one read per window."""

    def __init__(self, read: Callable[[int, int], bytes]) -> None:
        self._read = read
        self._start = 0
        self._data = b""
        self._end: Optional[int] = None

    def byte(self, at: int) -> int:
        if self._end is not None and at >= self._end:
            return -1
        if not (self._start <= at < self._start + len(self._data)):
            self._data = self._read(at, _WINDOW)
            self._start = at
            if len(self._data) < _WINDOW:
                self._end = at + len(self._data)
            if not self._data:
                return -1
        return self._data[at - self._start]

    def bytes(self, at: int, n: int) -> Optional[bytes]:
        out = bytearray()
        for k in range(n):
            b = self.byte(at + k)
            if b < 0:
                return None
            out.append(b)
        return bytes(out)

    def be16(self, at: int) -> Optional[int]:
        b = self.bytes(at, 2)
        return None if b is None else b[0] << 8 | b[1]


def _signature(f: _Window) -> Optional[str]:
    first, second = f.byte(0), f.byte(1)
    if first == 0xFF and second == 0xD8:
        return "jpeg"
    if first == 0x89 and f.byte(7) >= 0 and second == ord("P") and f.byte(2) == ord("N") and f.byte(3) == ord("G"):
        return "png"
    if first == ord("B") and second == ord("M"):
        return "bmp"
    return None


def _jpeg(f: _Window) -> Optional[Header]:
    at = 2

    def marker() -> int:
        # -1: a byte that is no marker; -2: the end of the file.
        nonlocal at
        b = f.byte(at)
        at += 1
        if b < 0:
            return -2
        if b != 0xFF:
            return -1
        while b == 0xFF:
            b = f.byte(at)
            at += 1
        return -2 if b < 0 else b

    m = marker()
    while m not in (0xC0, 0xC1, 0xC2):
        app = 0xE0 <= m <= 0xEF
        if m not in (0xDD, 0xDB, 0xC4, 0xFE) and not app:
            return None
        length = f.be16(at)
        if length is None or length < 2 or (m == 0xDD and length != 4):
            return None
        at += length
        m = marker()
        while m == -1:  # stray bytes between segments
            m = marker()
        if m == -2:
            return None
    frame = f.bytes(at, 8)
    if frame is None:
        return None
    length, components = frame[0] << 8 | frame[1], frame[7]
    height, width = frame[3] << 8 | frame[4], frame[5] << 8 | frame[6]
    if length < 11 or frame[2] != 8 or width == 0 or height == 0:
        return None
    if components not in (1, 3, 4) or length != 8 + 3 * components:
        return None
    return Header("jpeg", width, height)


def _png(f: _Window) -> Optional[Header]:
    if f.bytes(0, 8) != b"\x89PNG\r\n\x1a\n":
        return None
    at = 8
    while True:
        chunk = f.bytes(at, 8)
        if chunk is None:
            return None
        length = int.from_bytes(chunk[:4], "big")
        if chunk[4:] == b"CgBI":  # an iPhone's chunk may come before IHDR
            at += 12 + length
            continue
        if chunk[4:] != b"IHDR" or length != 13:
            return None
        sides = f.bytes(at + 8, 8)
        if sides is None:
            return None
        width, height = int.from_bytes(sides[:4], "big"), int.from_bytes(sides[4:], "big")
        if width == 0 or height == 0:
            return None
        return Header("png", width, height)


def _bmp(f: _Window) -> Optional[Header]:
    head = f.bytes(0, 26)
    if head is None or head[:2] != b"BM":
        return None
    size = int.from_bytes(head[14:18], "little")
    if size == 12:
        return Header("bmp", int.from_bytes(head[18:20], "little"), int.from_bytes(head[20:22], "little"))
    if size in (40, 56, 108, 124):
        # Width unsigned, height signed: negative for rows stored top first.
        height = int.from_bytes(head[22:26], "little", signed=True)
        return Header("bmp", int.from_bytes(head[18:22], "little"), abs(height))
    return None


def format_of(read: Callable[[int, int], bytes]) -> Optional[str]:
    """The format the first bytes name, as the library picks its decoder."""
    return _signature(_Window(read))


def read_header(read: Callable[[int, int], bytes]) -> Optional[Header]:
    """The header behind `read(offset, size)`, or None."""
    f = _Window(read)
    kind = _signature(f)
    header = {"jpeg": _jpeg, "png": _png, "bmp": _bmp}[kind](f) if kind else None
    if header and not (0 <= header.width <= _MAX_SIDE and 0 <= header.height <= _MAX_SIDE):
        return None
    return header


def reader_of_bytes(data: bytes) -> Callable[[int, int], bytes]:
    return lambda at, n: data[at : at + n]


def reader_of_fd(fd: int) -> Callable[[int, int], bytes]:
    return lambda at, n: os.pread(fd, n, at)
