"""Compose image files (JPEG, PNG, BMP) with the tavrel library, from Python.

Pure Python over the installed shared library through ctypes. Every function
takes its inputs as a path (``str`` or ``os.PathLike``, encoded with
``os.fsencode``), as encoded image data (``bytes``, ``bytearray``,
``memoryview``) or as a binary file object (read to its end, once). Image
data reaches the library through an in-memory file, never the disk.

Outputs: a path, which is written and returned; a writable binary file
object, which the encoded bytes are written to (the function returns None);
or None, and the function returns the encoded ``bytes``. ``format`` ('jpg',
'jpeg', 'png' or 'bmp', any case) is required unless the output is a path
with one of those extensions; a ``format`` that contradicts the extension is
a ValueError, and an unknown extension needs ``format``.

Errors: a failed call raises a subclass of ``tavrel.Error`` whose message
is the library's own (with the package's private in-memory paths replaced
by the caller's argument, such as ``input 2 (bytes)``, counted from 1):
``ReadError`` (an OSError, ``errno`` set: ENOENT for a missing file, ...),
``DecodeError`` (a ValueError), ``WriteError`` (an OSError, ``errno`` set),
``OutOfMemory`` (not a MemoryError: the library also says so for an empty
canvas) and a plain ``Error`` for anything else. Bad arguments are a
ValueError or TypeError before the library is called; an input whose header
claims more than ``MAX_IMAGE_PIXELS`` pixels is a ``DecompressionBombError``.

Threads: the library keeps one message for the whole process, so one lock
is held from each call through reading its message. ctypes releases the GIL
during the call, so other Python threads run, but calls into tavrel are
serialised: processes, not threads, give parallel speed.

Finding the library, first that loads: the path recorded at install
(``tavrel/_install.py``); ``libtavrel.so.1`` beside the package; the build
tree ``build/libtavrel.so.1`` when the package is run from the repository's
``python/`` folder; ``libtavrel.so.1`` by the dynamic loader's search path;
``ctypes.util.find_library('tavrel')``. The test suite alone names a library
by the private variable ``_TAVREL_TEST_LIBRARY``, which no user should set.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import os
import re
import stat
import tempfile
import threading
from typing import IO, Any, Iterable, List, NamedTuple, Optional, Tuple, TypeVar, Union, overload

from . import _headers

__all__ = [
    "blend", "overlay", "concat", "grid", "info", "Info", "MAX_IMAGE_PIXELS",
    "Error", "ReadError", "DecodeError", "WriteError", "OutOfMemory", "DecompressionBombError",
]

__version__ = "1.0.0"

Input = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, IO[bytes]]
Output = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes], None]
# A path output is returned as given.
_P = TypeVar("_P", str, "os.PathLike[str]", "os.PathLike[bytes]")

#: Inputs whose header claims more pixels than this are refused without
#: decoding (the tool's default limit, 2**28); None turns the check off.
MAX_IMAGE_PIXELS: Optional[int] = 1 << 28

_INT_MIN, _INT_MAX = -(1 << 31), (1 << 31) - 1


class Error(Exception):
    """A failed call; ``str(e)`` and ``e.message`` are the library's message."""

    def __init__(self, message: str) -> None:
        Exception.__init__(self, message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class _SystemError(Error, OSError):
    def __init__(self, message: str, errno: int) -> None:
        OSError.__init__(self, errno, os.strerror(errno) if errno else message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class ReadError(_SystemError):
    """'cannot read': ``errno`` holds the system's reason (ENOENT, EACCES, ...)."""


class WriteError(_SystemError):
    """'cannot write': ``errno`` holds the system's reason (ENOSPC, EACCES, ...)."""


class DecodeError(Error, ValueError):
    """'cannot decode' or 'unsupported image format'."""


class OutOfMemory(Error):
    """'out of memory', also said for an empty canvas or a zero-sided input."""


class DecompressionBombError(Error):
    """An input's header claims more pixels than MAX_IMAGE_PIXELS."""


class Info(NamedTuple):
    """An image's format as the tool prints it ('JPEG', 'PNG', 'BMP') and size."""

    format: str
    width: int
    height: int

    @property
    def size(self) -> Tuple[int, int]:
        return (self.width, self.height)


# -- the library ------------------------------------------------------------

def _candidates() -> List[str]:
    hook = os.environ.get("_TAVREL_TEST_LIBRARY")
    if hook:
        return [hook]  # the tests' library or none: never another by accident
    here = os.path.dirname(os.path.abspath(__file__))
    found: List[str] = []
    try:
        from . import _install  # type: ignore[attr-defined]

        found.append(_install.LIBRARY)
    except ImportError:
        pass
    found.append(os.path.join(here, "libtavrel.so.1"))
    found.append(os.path.join(os.path.dirname(os.path.dirname(here)), "build", "libtavrel.so.1"))
    found.append("libtavrel.so.1")
    by_name = ctypes.util.find_library("tavrel")
    if by_name:
        found.append(by_name)
    return found


def _load() -> ctypes.CDLL:
    tried = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            continue
        try:
            lib = ctypes.CDLL(path, use_errno=True)
        except OSError as e:
            tried.append(f"{path}: {e}")
            continue
        names = ("tavrel_init", "tavrel_cleanup", "tavrel_last_error", "tavrel_blend", "tavrel_overlay",
                 "tavrel_concat", "tavrel_grid")
        if all(hasattr(lib, n) for n in names):
            return lib
        tried.append(f"{path}: not the tavrel library")
    raise ImportError(
        "cannot load the tavrel library (libtavrel.so.1): build and install it first "
        "(cmake -B build && cmake --build build && sudo cmake --install build && sudo ldconfig)"
        + ("; tried " + "; ".join(tried) if tried else ""))


_lib = _load()
_c_str_array = ctypes.POINTER(ctypes.c_char_p)
for _name, _args, _res in (
    ("tavrel_init", [], ctypes.c_int),
    ("tavrel_cleanup", [], None),
    ("tavrel_last_error", [], ctypes.c_char_p),
    ("tavrel_blend", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_float], ctypes.c_int),
    ("tavrel_overlay", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                        ctypes.c_float], ctypes.c_int),
    ("tavrel_concat", [_c_str_array, ctypes.c_int, ctypes.c_char_p, ctypes.c_int], ctypes.c_int),
    ("tavrel_grid", [_c_str_array, ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int], ctypes.c_int),
):
    _fn = getattr(_lib, _name)
    _fn.argtypes = _args
    _fn.restype = _res

# The library's message is process-wide: held from the call to its read.
_lock = threading.Lock()


# -- staging inputs and outputs ---------------------------------------------

_FORMATS = {"jpg": "jpg", "jpeg": "jpg", "png": "png", "bmp": "bmp"}
_TOOL_FORMATS = {"jpeg": "JPEG", "png": "PNG", "bmp": "BMP"}


def _format_named(format: Optional[str]) -> Optional[str]:
    if format is None:
        return None
    if not isinstance(format, str):
        raise TypeError(f"format must be a str ('jpg', 'png' or 'bmp'), not {type(format).__name__}")
    if format.lower() not in _FORMATS:
        raise ValueError(f"format must be 'jpg', 'png' or 'bmp', not {format!r}")
    return _FORMATS[format.lower()]


def _is_path(value: Any) -> bool:
    return isinstance(value, (str, os.PathLike))


def _path_bytes(value: Any) -> bytes:
    path = os.fsencode(value)
    if b"\0" in path:
        raise ValueError("embedded null byte in path")
    if not path:
        raise ValueError("empty path")
    return path


def _write_all(fd: int, data: Union[bytes, memoryview]) -> None:
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view):]


class _Stage:
    """The in-memory files and temporary folder of one call, all gone after it."""

    def __init__(self) -> None:
        self._fds: List[int] = []
        self._folder: Optional[str] = None
        self._link: Optional[bytes] = None
        # Private path -> the caller's name for it, for the library's messages.
        self.names: List[Tuple[bytes, str]] = []
        self.headers: List[Optional[_headers.Header]] = []
        self.labels: List[str] = []
        self.paths: List[bytes] = []
        self.data: List[Optional[bytes]] = []

    def __enter__(self) -> "_Stage":
        return self

    def __exit__(self, *exc: object) -> None:
        if self._link is not None:
            try:
                os.unlink(self._link)
            except FileNotFoundError:
                pass
        if self._folder is not None:
            os.rmdir(self._folder)
        for fd in self._fds:
            os.close(fd)

    def memfd(self, data: Union[bytes, memoryview] = b"") -> int:
        fd = os.memfd_create("tavrel", os.MFD_CLOEXEC)
        self._fds.append(fd)
        _write_all(fd, data)
        return fd

    def add_input(self, value: Any, label: str) -> None:
        if _is_path(value):
            path = _path_bytes(value)
            self.paths.append(path)
            self.labels.append(os.fsdecode(path))
            self.data.append(None)
            return
        if isinstance(value, (bytes, bytearray, memoryview)):
            data, kind = bytes(value), "bytes"
        elif hasattr(value, "read"):
            data, kind = value.read(), "file object"
            if not isinstance(data, (bytes, bytearray, memoryview)):
                raise TypeError(f"{label}: the file object gave {type(data).__name__}, not bytes: open it in binary mode")
            data = bytes(data)
        else:
            raise TypeError(f"{label} must be a path, bytes or a binary file object, not {type(value).__name__}")
        fd = self.memfd(data)
        path = f"/proc/self/fd/{fd}".encode()
        self.paths.append(path)
        self.labels.append(f"{label} ({kind})")
        self.data.append(data)
        self.names.append((path, f"{label} ({kind})"))

    def header(self, k: int) -> Optional[_headers.Header]:
        """Input k's header; for a path, only a regular file's, so nothing a pipe holds is consumed."""
        data = self.data[k]
        if data is not None:
            return _headers.read_header(_headers.reader_of_bytes(data))
        try:
            # Not even opened unless regular: opening a FIFO's reading end
            # would release its writer into a pipe that nobody then reads.
            if not stat.S_ISREG(os.stat(self.paths[k]).st_mode):
                return None
            fd = os.open(self.paths[k], os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            return None  # the library says why
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            return _headers.read_header(_headers.reader_of_fd(fd))
        finally:
            os.close(fd)

    def hold(self, k: int) -> None:
        """Reads input k whole into memory when it is a pipe or another file that reads once.

        Its size must be known before the call, and reading a pipe's header
        would take those bytes from the library; the library then reads the
        copy, and its messages name the caller's path.
        """
        if self.data[k] is not None:
            return
        try:
            if stat.S_ISREG(os.stat(self.paths[k]).st_mode):
                return
            # Opened as the library opens it, so a FIFO waits for its writer.
            fd = os.open(self.paths[k], os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY)
        except OSError:
            return  # the library says why
        try:
            chunks = []
            while chunk := os.read(fd, 1 << 20):
                chunks.append(chunk)
        except OSError:
            return  # nothing read can be given back: the library's read fails as it would have
        finally:
            os.close(fd)
        data = b"".join(chunks)
        held = self.memfd(data)
        path = f"/proc/self/fd/{held}".encode()
        self.names.append((path, os.fsdecode(self.paths[k])))
        self.paths[k] = path
        self.data[k] = data

    def check_pixels(self) -> None:
        limit = MAX_IMAGE_PIXELS
        if limit is None:
            return
        for k in range(len(self.paths)):
            h = self.header(k)
            if h is not None and h.width * h.height > limit:
                raise DecompressionBombError(
                    f"{self.labels[k]}: {h.width}x{h.height} is {h.width * h.height} pixels, more than the "
                    f"limit of {limit}; raise tavrel.MAX_IMAGE_PIXELS, or set it to None to turn it off")

    def output(self, out: Output, format: Optional[str]) -> Tuple[bytes, Optional[int]]:
        """The path the library writes to, and the in-memory file behind it when the output is not a path."""
        chosen = _format_named(format)
        if _is_path(out):
            path = _path_bytes(out)
            name = path.rsplit(b"/", 1)[-1]
            ext = name.rsplit(b".", 1)[1].decode("ascii", "replace").lower() if b"." in name else ""
            named = _FORMATS.get(ext)
            if named and chosen and named != chosen:
                raise ValueError(f"format {format!r} contradicts the extension of {os.fsdecode(path)!r}")
            if named:
                return path, None
            if not chosen:
                if not ext:
                    raise ValueError(f"{os.fsdecode(path)!r}: no extension to tell the format "
                                     "(.jpg, .jpeg, .png, .bmp; or name one with format=)")
                raise ValueError(f"{os.fsdecode(path)!r}: .{ext} is not a format tavrel writes "
                                 "(.jpg, .jpeg, .png, .bmp; or name one with format=)")
            target = path if path.startswith(b"/") else os.getcwdb() + b"/" + path
            link = self._link_to(target, chosen)
            self.names.append((link, os.fsdecode(path)))
            return link, None
        if out is not None and not hasattr(out, "write"):
            raise TypeError(f"out must be a path, a writable binary file object or None, not {type(out).__name__}")
        if not chosen:
            raise ValueError("format= ('jpg', 'png' or 'bmp') is needed when the output is not a path")
        fd = self.memfd()
        link = self._link_to(f"/proc/self/fd/{fd}".encode(), chosen)
        self.names.append((link, "output (bytes)" if out is None else "output (file object)"))
        return link, fd

    def _link_to(self, target: bytes, format: str) -> bytes:
        # The library tells the output format by the name's extension.
        self._folder = tempfile.mkdtemp(prefix="tavrel-")
        self._link = os.fsencode(self._folder) + b"/out." + format.encode()
        os.symlink(target, self._link)
        return self._link

    def failure(self, message: bytes, errno: int) -> Error:
        text = os.fsdecode(message)
        for private, name in sorted(self.names, key=lambda pn: -len(pn[0])):
            text = re.sub(re.escape(os.fsdecode(private)) + r"(?!\d)", lambda _m: name, text)
        if text.startswith("cannot read "):
            return ReadError(text, errno)
        if text.startswith("cannot decode ") or text.startswith("unsupported image format: "):
            return DecodeError(text)
        if ": cannot write " in text:
            return WriteError(text, errno)
        if text.endswith(": out of memory"):
            return OutOfMemory(text)
        return Error(text)


def _call(stage: _Stage, fn: Any, *args: Any) -> None:
    with _lock:
        ok = fn(*args)
        if ok:
            return
        errno = ctypes.get_errno()
        message = _lib.tavrel_last_error()
    raise stage.failure(message or b"", errno)


def _finish(out: Output, fd: Optional[int]) -> Any:
    if fd is None:
        return out
    size = os.fstat(fd).st_size
    chunks = []
    at = 0
    while at < size:
        chunk = os.pread(fd, size - at, at)
        if not chunk:
            break
        chunks.append(chunk)
        at += len(chunk)
    data = b"".join(chunks)
    if out is None:
        return data
    out.write(data)  # type: ignore[union-attr]
    return None


# -- argument checks ----------------------------------------------------------

def _unit(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if not (math.isfinite(value) and 0 <= value <= 1):
        raise ValueError(f"{name} must be a finite number in [0, 1], not {value!r}")
    return float(value)


def _whole(name: str, value: Any, low: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not (low <= value <= _INT_MAX):
        raise ValueError(f"{name} must be from {low} to {_INT_MAX}, not {value}")
    return value


def _inputs(images: Any) -> List[Any]:
    if _is_path(images) or isinstance(images, (bytes, bytearray, memoryview)) or hasattr(images, "read"):
        raise TypeError("images must be an iterable of inputs, not a single input")
    try:
        listed = list(images)
    except TypeError:
        raise TypeError(f"images must be an iterable of inputs, not {type(images).__name__}") from None
    if not listed:
        raise ValueError("images is empty: give at least one input")
    if len(listed) > _INT_MAX:
        raise ValueError("too many images")
    return listed


def _array(paths: List[bytes]) -> Any:
    return (ctypes.c_char_p * len(paths))(*paths)


_GRAVITIES = {
    "northwest": (0, 0), "north": (1, 0), "northeast": (2, 0),
    "west": (0, 1), "center": (1, 1), "centre": (1, 1), "east": (2, 1),
    "southwest": (0, 2), "south": (1, 2), "southeast": (2, 2),
    "north-west": (0, 0), "north-east": (2, 0), "south-west": (0, 2), "south-east": (2, 2),
}


def _along(band: int, room: int, inward: int) -> int:
    # floor((Wb - Wt) / 2) for the middle band, Python's // being floor division.
    return inward if band == 0 else room // 2 + inward if band == 1 else room - inward


def _gravity_named(gravity: Any) -> Tuple[int, int]:
    if gravity is None:
        return (0, 0)
    if not isinstance(gravity, str):
        raise TypeError(f"gravity must be a str, not {type(gravity).__name__}")
    try:
        return _GRAVITIES[gravity.lower()]
    except KeyError:
        raise ValueError("gravity must be one of northwest, north, northeast, west, center, east, "
                         f"southwest, south, southeast, not {gravity!r}") from None


def _size(stage: _Stage, k: int) -> Tuple[int, int]:
    stage.hold(k)
    h = stage.header(k)
    if h is None:  # a header that cannot tell: the library's decode can
        h = _decoded(stage.paths[k], stage.names)
    return h.width, h.height


def _decoded(path: bytes, names: List[Tuple[bytes, str]]) -> _headers.Header:
    with _Stage() as stage:
        stage.names.extend(names)
        target, fd = stage.output(None, "bmp")
        _call(stage, _lib.tavrel_concat, _array([path]), 1, target, 0)
        assert fd is not None
        h = _headers.read_header(_headers.reader_of_fd(fd))
    if h is None:
        raise Error("the library's BMP has no size")  # the library writes only what the reader reads
    return h


# -- the operations -------------------------------------------------------------

@overload
def blend(a: Input, b: Input, out: None = None, *, weight: float = ..., format: Optional[str] = ...) -> bytes: ...
@overload
def blend(a: Input, b: Input, out: _P, *, weight: float = ..., format: Optional[str] = ...) -> _P: ...
@overload
def blend(a: Input, b: Input, out: IO[bytes], *, weight: float = ..., format: Optional[str] = ...) -> None: ...


def blend(a: Input, b: Input, out: Output = None, *, weight: float = 0.5, format: Optional[str] = None) -> Any:
    """Mixes two images: out = b * weight + a * (1 - weight), rounded half up, per channel.

    The output is as wide as the wider input and as tall as the taller; where
    an input does not reach, its channels count as 0. ``weight`` is in [0, 1],
    default 0.5. Returns the path, None (file object) or the bytes (out=None).
    """
    w = _unit("weight", weight)
    with _Stage() as stage:
        stage.add_input(a, "a")
        stage.add_input(b, "b")
        target, fd = stage.output(out, format)
        stage.check_pixels()
        _call(stage, _lib.tavrel_blend, stage.paths[0], stage.paths[1], target, w)
        return _finish(out, fd)


@overload
def overlay(base: Input, top: Input, out: None = None, *, x: int = ..., y: int = ..., opacity: float = ...,
            gravity: Optional[str] = ..., format: Optional[str] = ...) -> bytes: ...
@overload
def overlay(base: Input, top: Input, out: _P, *, x: int = ..., y: int = ..., opacity: float = ...,
            gravity: Optional[str] = ..., format: Optional[str] = ...) -> _P: ...
@overload
def overlay(base: Input, top: Input, out: IO[bytes], *, x: int = ..., y: int = ..., opacity: float = ...,
            gravity: Optional[str] = ..., format: Optional[str] = ...) -> None: ...


def overlay(base: Input, top: Input, out: Output = None, *, x: int = 0, y: int = 0, opacity: float = 1.0,
            gravity: Optional[str] = None, format: Optional[str] = None) -> Any:
    """Composites top over base (straight alpha, source over), top's alpha scaled by opacity.

    Top's top-left pixel goes to column x, row y of base (defaults 0, 0;
    opacity in [0, 1], default 1.0). With ``gravity`` (the tool's names:
    northwest, the default, north, northeast, west, center, east, southwest,
    south, southeast) x and y count inward from that corner or edge:
    east x = Wb - Wt - x, centre x = floor((Wb - Wt) / 2) + x, west x = x;
    rows likewise. The output grows right and down to hold all of top.
    """
    o = _unit("opacity", opacity)
    x = _whole("x", x, _INT_MIN)
    y = _whole("y", y, _INT_MIN)
    column, row = _gravity_named(gravity)
    with _Stage() as stage:
        stage.add_input(base, "base")
        stage.add_input(top, "top")
        target, fd = stage.output(out, format)
        stage.check_pixels()
        if (column, row) != (0, 0):
            (wb, hb), (wt, ht) = _size(stage, 0), _size(stage, 1)
            at_x, at_y = _along(column, wb - wt, x), _along(row, hb - ht, y)
            for name, given, at in (("x", x, at_x), ("y", y, at_y)):
                if not _INT_MIN <= at <= _INT_MAX:
                    raise ValueError(f"with gravity {gravity!r}, {name}={given} puts top at {at}, "
                                     f"outside {_INT_MIN} to {_INT_MAX}")
            x, y = at_x, at_y
        _call(stage, _lib.tavrel_overlay, stage.paths[0], stage.paths[1], target, x, y, o)
        return _finish(out, fd)


@overload
def concat(images: Iterable[Input], out: None = None, *, vertical: bool = ..., format: Optional[str] = ...) -> bytes: ...
@overload
def concat(images: Iterable[Input], out: _P, *, vertical: bool = ..., format: Optional[str] = ...) -> _P: ...
@overload
def concat(images: Iterable[Input], out: IO[bytes], *, vertical: bool = ..., format: Optional[str] = ...) -> None: ...


def concat(images: Iterable[Input], out: Output = None, *, vertical: bool = False,
           format: Optional[str] = None) -> Any:
    """Joins images side by side (default) or stacked (vertical=True), unscaled.

    Tops (or left edges) are aligned; uncovered area is transparent black.
    """
    listed = _inputs(images)
    with _Stage() as stage:
        for k, image in enumerate(listed):
            stage.add_input(image, f"input {k + 1}")
        target, fd = stage.output(out, format)
        stage.check_pixels()
        _call(stage, _lib.tavrel_concat, _array(stage.paths), len(listed), target, 1 if vertical else 0)
        return _finish(out, fd)


@overload
def grid(images: Iterable[Input], out: None = None, *, columns: Optional[int] = ..., cell: int = ...,
         format: Optional[str] = ...) -> bytes: ...
@overload
def grid(images: Iterable[Input], out: _P, *, columns: Optional[int] = ..., cell: int = ...,
         format: Optional[str] = ...) -> _P: ...
@overload
def grid(images: Iterable[Input], out: IO[bytes], *, columns: Optional[int] = ..., cell: int = ...,
         format: Optional[str] = ...) -> None: ...


def grid(images: Iterable[Input], out: Output = None, *, columns: Optional[int] = None, cell: int = 256,
         format: Optional[str] = None) -> Any:
    """Lays images into rows of ``columns`` square cells of side ``cell`` (default 256).

    columns=None (the default) is the smallest N with N * N >= len(images).
    An image larger than its cell is shrunk by nearest-neighbour sampling,
    keeping its aspect ratio, never enlarged, and centred in its cell.
    """
    listed = _inputs(images)
    if columns is None:
        columns = math.isqrt(len(listed) - 1) + 1
    columns = _whole("columns", columns, 1)
    cell = _whole("cell", cell, 1)
    with _Stage() as stage:
        for k, image in enumerate(listed):
            stage.add_input(image, f"input {k + 1}")
        target, fd = stage.output(out, format)
        stage.check_pixels()
        _call(stage, _lib.tavrel_grid, _array(stage.paths), len(listed), target, columns, cell)
        return _finish(out, fd)


def info(input: Input) -> Info:
    """The format ('JPEG', 'PNG' or 'BMP') and size from the header, as ``tavrel info`` prints them.

    Where the header cannot tell, the library decodes the image to learn its
    size, and raises its error if it cannot.
    """
    with _Stage() as stage:
        stage.add_input(input, "input")
        h = stage.header(0)
        if h is not None:
            return Info(_TOOL_FORMATS[h.format], h.width, h.height)
        decoded = _decoded(stage.paths[0], stage.names)
        data = stage.data[0]
        if data is not None:
            kind = _headers.format_of(_headers.reader_of_bytes(data))
        else:
            fd = os.open(stage.paths[0], os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY)
            try:
                kind = _headers.format_of(_headers.reader_of_fd(fd))
            finally:
                os.close(fd)
        if kind is None:
            raise Error(f"cannot tell the format of {stage.labels[0]}")
        return Info(_TOOL_FORMATS[kind], decoded.width, decoded.height)
