"""The package against the library and the tool of the same build.

Run by ctest, which names the build's library (_TAVREL_TEST_LIBRARY) and
tool (TAVREL_TOOL); from the repository the package finds build/ itself.
"""

import errno
import io
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import threading

import pytest

import tavrel

HERE = pathlib.Path(__file__).resolve().parent
TOOL = os.environ.get("TAVREL_TOOL") or str(HERE.parent.parent / "build" / "tavrel")


def bmp(width, height, seed=0):
    """A 24-bit BMP whose every pixel differs, so a misplaced one shows."""
    row = (width * 3 + 3) // 4 * 4
    data = b"".join(
        bytes((x * 7 + y * 13 + seed) % 256 for x in range(width * 3)) + b"\0" * (row - width * 3)
        for y in range(height))
    return (b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 0, 0, 0, 0) + data)


def tool(*args):
    subprocess.run([TOOL, *map(os.fsencode, args)], check=True, capture_output=True)


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """Pictures of each format, the PNG and JPEG written by the tool."""
    d = tmp_path_factory.mktemp("images")
    made = {}
    for name, (w, h, seed) in {"a": (9, 7, 0), "b": (6, 11, 50), "c": (4, 3, 99)}.items():
        (d / f"{name}.bmp").write_bytes(bmp(w, h, seed))
        made[f"{name}.bmp"] = d / f"{name}.bmp"
        for ext in ("png", "jpg"):
            tool("concat", d / f"{name}.bmp", "-o", d / f"{name}.{ext}")
            made[f"{name}.{ext}"] = d / f"{name}.{ext}"
    return made


@pytest.fixture(autouse=True)
def private_temp(tmp_path, monkeypatch):
    # Other tests of the suite make folders in /tmp at the same time.
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def as_kind(path, kind):
    if kind == "str":
        return str(path)
    if kind == "pathlib":
        return path
    if kind == "bytes":
        return path.read_bytes()
    if kind == "memoryview":
        return memoryview(bytearray(path.read_bytes()))
    return io.BytesIO(path.read_bytes())


def run_to(call, kind, tmp_path, ext):
    """Calls `call(out, format)` with an output of `kind`; the bytes written."""
    if kind == "path":
        out = tmp_path / f"py.{ext}"
        assert call(out, None) == out
        return out.read_bytes()
    if kind == "file":
        sink = io.BytesIO()
        assert call(sink, ext) is None
        return sink.getvalue()
    return call(None, ext)


# Each operation, with the tool's command line for the same arguments.
OPERATIONS = [
    ("blend", ["a.png", "b.jpg"], ["-w", "0.3"], lambda i, o, f: tavrel.blend(*i, o, weight=0.3, format=f)),
    ("blend", ["a.bmp", "c.bmp"], [], lambda i, o, f: tavrel.blend(*i, o, format=f)),
    ("overlay", ["a.jpg", "c.png"], ["-x", "2", "-y", "-1", "--opacity", "0.6"],
     lambda i, o, f: tavrel.overlay(*i, o, x=2, y=-1, opacity=0.6, format=f)),
    ("overlay", ["c.bmp", "a.bmp"], ["-x", "3", "-y", "1", "--gravity", "southeast"],
     lambda i, o, f: tavrel.overlay(*i, o, x=3, y=1, gravity="southeast", format=f)),
    ("concat", ["a.png", "b.bmp", "c.jpg"], [], lambda i, o, f: tavrel.concat(i, o, format=f)),
    ("concat", ["b.png", "c.png"], ["--vertical"], lambda i, o, f: tavrel.concat(iter(i), o, vertical=True, format=f)),
    ("grid", ["a.bmp", "b.jpg", "c.png", "a.png", "b.bmp"], ["-s", "5"], lambda i, o, f: tavrel.grid(i, o, cell=5, format=f)),
    ("grid", ["a.jpg", "b.png", "c.bmp"], ["-c", "1", "-s", "8"],
     lambda i, o, f: tavrel.grid(i, o, columns=1, cell=8, format=f)),
]
INPUT_KINDS = ["str", "pathlib", "bytes", "file", "memoryview"]
OUTPUT_KINDS = ["path", "file", "none"]


@pytest.mark.parametrize("ext", ["png", "bmp", "jpg"])
@pytest.mark.parametrize("case", range(len(OPERATIONS)))
def test_operations_match_the_tool(images, tmp_path, case, ext):
    name, inputs, options, call = OPERATIONS[case]
    expected = tmp_path / f"tool.{ext}"
    tool(name, *(images[i] for i in inputs), *options, "-o", expected)
    # Input and output kinds rotate over the cases, so each meets each operation.
    kinds = [INPUT_KINDS[(case + k) % len(INPUT_KINDS)] for k in range(len(inputs))]
    given = [as_kind(images[i], kind) for i, kind in zip(inputs, kinds)]
    out_kind = OUTPUT_KINDS[(case + len(ext)) % len(OUTPUT_KINDS)]
    got = run_to(lambda o, f: call(given, o, f), out_kind, tmp_path, ext)
    assert got == expected.read_bytes(), (kinds, out_kind)


@pytest.mark.parametrize("base,top", [((9, 7), (4, 3)), ((6, 11), (9, 7)), ((4, 3), (4, 3)), ((9, 7), (2, 2))])
def test_gravity_places_as_the_tool_does(images, tmp_path, base, top):
    b, t = tmp_path / "base.bmp", tmp_path / "top.bmp"
    b.write_bytes(bmp(*base, 10))
    t.write_bytes(bmp(*top, 200))
    for gravity in ["northwest", "north", "northeast", "west", "center", "centre", "east",
                    "southwest", "South", "south-east"]:
        for x, y in [(0, 0), (1, -2)]:
            expected = tmp_path / "tool.bmp"
            tool("overlay", b, t, "-x", str(x), "-y", str(y), "--gravity", gravity, "-o", expected)
            # Data inputs take the header from the package's own copy.
            got = tavrel.overlay(b.read_bytes(), io.BytesIO(t.read_bytes()), x=x, y=y, gravity=gravity, format="bmp")
            assert got == expected.read_bytes(), (gravity, x, y)


def test_gravity_out_of_int_range_is_refused(images):
    with pytest.raises(ValueError, match="outside -2147483648 to 2147483647"):
        tavrel.overlay(images["c.bmp"], images["a.bmp"], x=2 ** 31 - 1, gravity="east", format="bmp")


def fed_fifo(path, data):
    """A FIFO at `path` that a thread feeds `data` once; a second reader gets nothing.

    Call the result when done: it ends the thread, which waits for that reader.
    """
    os.mkfifo(path)

    stop = threading.Event()

    def feed():
        try:
            with open(path, "wb") as f:
                f.write(data)
        except BrokenPipeError:
            pass  # a reader that left at once: the call then reads nothing, and fails
        while not stop.is_set():
            with open(path, "wb"):
                pass

    thread = threading.Thread(target=feed, daemon=True)
    thread.start()

    def done():
        stop.set()
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        thread.join(10)
    return done


def test_gravity_reads_a_piped_input_once(images, tmp_path):
    expected = tmp_path / "tool.bmp"
    tool("overlay", images["a.bmp"], images["c.bmp"], "--gravity", "southeast", "-o", expected)
    feeders = [fed_fifo(tmp_path / "base", images["a.bmp"].read_bytes()),
               fed_fifo(tmp_path / "top", images["c.bmp"].read_bytes())]
    try:
        got = tavrel.overlay(tmp_path / "base", tmp_path / "top", gravity="southeast", format="bmp")
    finally:
        for done in feeders:
            done()
    assert got == expected.read_bytes()
    # A damaged piped input is named by the caller's path, as the library names it.
    done = fed_fifo(tmp_path / "bad", b"BM" + b"\0" * 40)
    try:
        with pytest.raises(tavrel.DecodeError, match=f"^cannot decode {tmp_path / 'bad'} "):
            tavrel.overlay(tmp_path / "bad", images["c.bmp"], gravity="center", format="bmp")
    finally:
        done()


def test_info_prints_what_the_tool_prints(images, tmp_path):
    odd = {
        "top_first.bmp": bmp(5, 3)[:22] + struct.pack("<i", -3) + bmp(5, 3)[26:],
        "zero_wide.bmp": bmp(0, 3),
    }
    for name, data in odd.items():
        (tmp_path / name).write_bytes(data)
    files = [*images.values(), *(tmp_path / n for n in odd)]
    printed = subprocess.run([TOOL, "info", *files], check=True, capture_output=True, text=True).stdout
    for path, line in zip(files, printed.splitlines()):
        told = tavrel.info(path)
        assert f"{path}: {told.format} {told.width}x{told.height}" == line
        assert tavrel.info(io.BytesIO(path.read_bytes())) == told
        assert told.size == (told.width, told.height)


def test_info_reads_a_stream_once(images):
    stream = io.BytesIO(images["a.jpg"].read_bytes())
    assert tavrel.info(stream) == ("JPEG", 9, 7)
    assert stream.read() == b""


def test_errors_carry_the_library_message(images, tmp_path):
    missing = tmp_path / "missing.png"
    with pytest.raises(tavrel.ReadError) as caught:
        tavrel.blend(missing, images["a.png"], tmp_path / "o.png")
    assert str(caught.value) == f"cannot read {missing}"
    assert caught.value.errno == errno.ENOENT and isinstance(caught.value, OSError)

    with pytest.raises(tavrel.DecodeError) as caught:
        tavrel.concat([images["a.png"], b"not an image"], format="png")
    assert str(caught.value) == "unsupported image format: input 2 (bytes)"
    assert isinstance(caught.value, ValueError)

    broken = images["a.png"].read_bytes()[:60]
    with pytest.raises(tavrel.DecodeError, match=r"^cannot decode top \(file object\) \(.+\)$"):
        tavrel.overlay(images["a.png"], io.BytesIO(broken), format="png")

    with pytest.raises(tavrel.WriteError) as caught:
        tavrel.blend(images["a.png"], images["b.png"], tmp_path / "no" / "o.png")
    assert str(caught.value) == f"blend: cannot write {tmp_path / 'no' / 'o.png'}"
    assert caught.value.errno == errno.ENOENT

    with pytest.raises(tavrel.OutOfMemory, match="^blend: out of memory$"):
        tavrel.blend(bmp(0, 0), bmp(0, 0), format="png")
    with pytest.raises(tavrel.Error, match="^concat: empty result$") as caught:
        tavrel.concat([bmp(0, 3)], format="png")
    assert type(caught.value) is tavrel.Error


def test_a_header_over_the_pixel_limit_is_refused(images, monkeypatch):
    # An IHDR claiming 20000x20000 and nothing after it: never decoded.
    claim = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", 20000, 20000) + b"\x08\x06\0\0\0"
    with pytest.raises(tavrel.DecompressionBombError, match="^b \\(bytes\\): 20000x20000 is 400000000 pixels"):
        tavrel.blend(images["a.png"], claim, format="png")
    monkeypatch.setattr(tavrel, "MAX_IMAGE_PIXELS", 62)
    with pytest.raises(tavrel.DecompressionBombError):
        tavrel.grid([images["c.png"], images["a.png"]], format="png")
    monkeypatch.setattr(tavrel, "MAX_IMAGE_PIXELS", None)
    with pytest.raises(tavrel.DecodeError):  # now the library's own refusal
        tavrel.blend(images["a.png"], claim, format="png")


BAD_ARGUMENTS = [
    (lambda i: tavrel.blend(i, i, format="png", weight=float("nan")), ValueError, "weight must be a finite number in \\[0, 1\\]"),
    (lambda i: tavrel.blend(i, i, format="png", weight=float("inf")), ValueError, "weight"),
    (lambda i: tavrel.blend(i, i, format="png", weight=1.5), ValueError, "weight"),
    (lambda i: tavrel.blend(i, i, format="png", weight=-0.1), ValueError, "weight"),
    (lambda i: tavrel.blend(i, i, format="png", weight="0.5"), TypeError, "weight"),
    (lambda i: tavrel.overlay(i, i, format="png", opacity=2), ValueError, "opacity must be a finite number"),
    (lambda i: tavrel.overlay(i, i, format="png", x=2 ** 31), ValueError, "x must be from"),
    (lambda i: tavrel.overlay(i, i, format="png", y=-(2 ** 31) - 1), ValueError, "y must be from"),
    (lambda i: tavrel.overlay(i, i, format="png", x=1.0), TypeError, "x must be an int"),
    (lambda i: tavrel.overlay(i, i, format="png", gravity="up"), ValueError, "gravity must be one of"),
    (lambda i: tavrel.grid([i], format="png", columns=0), ValueError, "columns must be from 1"),
    (lambda i: tavrel.grid([i], format="png", cell=0), ValueError, "cell must be from 1"),
    (lambda i: tavrel.grid([i], format="png", cell=True), TypeError, "cell must be an int"),
    (lambda i: tavrel.concat([], format="png"), ValueError, "images is empty"),
    (lambda i: tavrel.concat(i, format="png"), TypeError, "not a single input"),
    (lambda i: tavrel.concat(5, format="png"), TypeError, "iterable"),
    (lambda i: tavrel.concat([i, 3], format="png"), TypeError, "input 2 must be a path"),
    (lambda i: tavrel.concat([io.StringIO("x")], format="png"), TypeError, "binary mode"),
    (lambda i: tavrel.concat([i]), ValueError, "format= .* is needed"),
    (lambda i: tavrel.concat([i], format="gif"), ValueError, "format must be"),
    (lambda i: tavrel.concat([i], "out.png", format="bmp"), ValueError, "contradicts the extension"),
    (lambda i: tavrel.concat([i], "out.gif"), ValueError, "is not a format tavrel writes"),
    (lambda i: tavrel.concat([i], "out"), ValueError, "no extension"),
    (lambda i: tavrel.concat([i], 42, format="png"), TypeError, "out must be"),
    (lambda i: tavrel.concat(["a\0b.png"], format="png"), ValueError, "null byte"),
]


@pytest.mark.parametrize("case", range(len(BAD_ARGUMENTS)))
def test_bad_arguments_are_refused_before_the_call(images, tmp_path, monkeypatch, case):
    call, kind, message = BAD_ARGUMENTS[case]
    monkeypatch.chdir(tmp_path)
    with pytest.raises(kind, match=message):
        call(images["c.png"])
    assert list(tmp_path.iterdir()) == [tmp_path / "temp"] and not any((tmp_path / "temp").iterdir())


def test_an_unknown_extension_takes_format(images, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert tavrel.concat([images["a.png"]], "picture.data", format="jpg") == "picture.data"
    assert tavrel.info(tmp_path / "picture.data").format == "JPEG"


@pytest.mark.parametrize("name", [b"caf\xc3\xa9 \xe2\x98\x95.png", b"latin-\xe9\xff.png", b"new\nline.bmp"])
def test_any_file_name_works(images, tmp_path, name):
    path = os.fsencode(tmp_path) + b"/" + name
    as_str = os.fsdecode(path)
    assert tavrel.concat([images["a.bmp"]], as_str) == as_str
    # bytes are image data; a name held as bytes goes in through os.fsdecode.
    assert tavrel.concat([as_str], format="bmp") == tavrel.concat([images["a.bmp"]], format="bmp")
    assert tavrel.info(pathlib.Path(as_str)).width == 9
    with pytest.raises(tavrel.ReadError) as caught:
        tavrel.blend(pathlib.Path(as_str + ".gone"), as_str, format="png")
    assert str(caught.value) == "cannot read " + as_str + ".gone"


def test_no_file_is_left_behind(images, tmp_path, private_temp):
    def open_fds():
        return sorted(os.listdir("/proc/self/fd"))

    before = open_fds()
    data = images["a.png"].read_bytes()
    calls = [
        lambda: tavrel.blend(data, io.BytesIO(data), format="png"),
        lambda: tavrel.blend(data, b"junk", format="png"),
        lambda: tavrel.concat([data, tmp_path / "gone.png"], io.BytesIO(), format="bmp"),
        lambda: tavrel.grid([data], tmp_path / "x.unknown", format="png"),
        lambda: tavrel.grid([data], tmp_path / "no" / "x.unknown", format="png"),
        lambda: tavrel.overlay(data, data, gravity="center", format="jpg"),
        lambda: tavrel.overlay(data, bmp(0, 0), gravity="center", format="jpg"),
        lambda: tavrel.info(b"junk"),
    ]
    for call in calls:
        try:
            call()
        except tavrel.Error:
            pass
        assert not any(private_temp.iterdir())
        assert open_fds() == before


def test_threads_each_get_their_own_message(images, tmp_path):
    a, b = images["c.png"].read_bytes(), images["c.bmp"].read_bytes()
    expected = tavrel.blend(a, b, weight=0.25, format="bmp")
    wrong = []

    def work(t):
        for k in range(200):
            if k % 2:
                missing = tmp_path / f"missing-{t}-{k}.png"
                try:
                    tavrel.blend(a, missing, format="bmp")
                    wrong.append((t, k, "no error"))
                except tavrel.ReadError as e:
                    if str(e) != f"cannot read {missing}" or e.errno != errno.ENOENT:
                        wrong.append((t, k, str(e), e.errno))
            elif tavrel.blend(a, b, weight=0.25, format="bmp") != expected:
                wrong.append((t, k, "wrong output"))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_installs_into_a_venv(images, tmp_path):
    source = tmp_path / "source"
    subprocess.run(["cp", "-r", str(HERE.parent), str(source)], check=True)
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python3")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation", str(source)],
                   check=True, capture_output=True, cwd=tmp_path)
    # This build's library, which is not installed on the machine.
    env = {**os.environ, "_TAVREL_TEST_LIBRARY": tavrel._lib._name}
    env.pop("PYTHONPATH", None)
    told = subprocess.run([python, "-c", "import tavrel, sys; print(tavrel.__file__, tavrel.info(sys.argv[1]))",
                           images["b.jpg"]], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert told.stdout == f"{venv}/lib/python{sys.version_info.major}.{sys.version_info.minor}/site-packages/tavrel/__init__.py Info(format='JPEG', width=6, height=11)\n", told.stderr
