"""tavrel.batch on a LocalCluster of two single-threaded worker processes.

Every output is held to the same call made serially through the package;
every wait has a deadline, so a lost worker fails a test instead of hanging it.
"""

import contextlib
import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

import distributed
import pytest

import tavrel
from tavrel import batch

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from test_tavrel import bmp  # noqa: E402

DEADLINE = 60  # seconds for any one wait; the whole batch takes one or two


@contextlib.contextmanager
def two_workers():
    """A client of a LocalCluster of two single-threaded worker processes, on loopback."""
    with batch.local_cluster(2) as cluster, distributed.Client(cluster, timeout=DEADLINE) as client:
        client.wait_for_workers(2, timeout=DEADLINE)
        yield client


@pytest.fixture(scope="module")
def client():
    with two_workers() as c:
        yield c


def jpeg(path, width, height, seed):
    tavrel.concat([bmp(width, height, seed)], path)
    return path


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    """A folder tree of small JPEGs for sheets, photos of two sizes and a logo with soft alpha."""
    d = tmp_path_factory.mktemp("pictures")
    root = d / "archive"
    tree = {"2019/summer": 5, "2019/winter": 3, "2020": 4, ".hidden": 2, "": 2}
    for folder, count in tree.items():
        (root / folder).mkdir(parents=True, exist_ok=True)
        for k in range(count):
            # Names whose sorted order is not the order they were made in.
            jpeg(root / folder / f"{(k * 7) % 10}-{k}.jpg", 20 + 3 * k, 16 + k, seed=len(folder) * 31 + k)
    (root / "2020" / "notes.txt").write_text("not a photo, and not matched")
    (root / "empty").mkdir()
    photos = d / "photos"
    photos.mkdir()
    for k in range(24):
        jpeg(photos / f"p{k:02d}.jpg", 30 + (k % 3) * 9, 24 + (k % 2) * 7, seed=k)
    logo = d / "logo.png"
    soft = tavrel.overlay(bmp(9, 5, 200), bmp(3, 3, 90), format="png", x=7, y=4, opacity=0.5)  # grows: alpha 0 edges
    logo.write_bytes(soft)
    return root, photos, logo


def sheet_bytes(folder, cell, columns=None):
    photos = sorted(p for p in folder.iterdir() if p.suffix == ".jpg" and not p.name.startswith("."))
    return tavrel.grid(photos, format="jpg", cell=cell, columns=columns)


def test_a_batch_writes_what_serial_calls_write(client, pictures, tmp_path):
    root, photos, logo = pictures
    sheets = batch.contact_sheets(root, tmp_path / "sheets", cell=12)
    marks = batch.watermarks(sorted(photos.iterdir()), logo, tmp_path / "marked", gravity="south", margin=3,
                             opacity=0.7)
    others = [batch.Job.blend(photos / "p00.jpg", photos / "p01.jpg", tmp_path / "other" / "blend.png", weight=0.3),
              batch.Job.concat([photos / "p02.jpg", logo], tmp_path / "other" / "concat.bmp", vertical=True)]
    jobs = sheets + marks + others
    results = batch.run(jobs, client, progress=False)
    assert results == [job.out for job in jobs]
    # Workers keep glibc's malloc thresholds (Dask's own would map every canvas afresh).
    assert set(client.run(os.environ.get, "MALLOC_TRIM_THRESHOLD_").values()) == \
        {os.environ.get("MALLOC_TRIM_THRESHOLD_")}
    # One sheet a folder that holds photos, named by its place under root.
    assert sorted(os.path.relpath(j.out, tmp_path / "sheets") for j in sheets) == \
        ["2019/summer.jpg", "2019/winter.jpg", "2020.jpg", "archive.jpg"]
    for name, folder in [("2019/summer.jpg", "2019/summer"), ("2020.jpg", "2020"), ("archive.jpg", "")]:
        assert (tmp_path / "sheets" / name).read_bytes() == sheet_bytes(root / folder, 12), name
    for photo in photos.iterdir():
        expected = tavrel.overlay(photo, logo, gravity="south", x=3, y=3, opacity=0.7, format="jpg")
        assert (tmp_path / "marked" / photo.name).read_bytes() == expected, photo.name
    assert (tmp_path / "other" / "blend.png").read_bytes() == tavrel.blend(
        photos / "p00.jpg", photos / "p01.jpg", weight=0.3, format="png")
    assert (tmp_path / "other" / "concat.bmp").read_bytes() == tavrel.concat(
        [photos / "p02.jpg", logo], vertical=True, format="bmp")
    # A second run over the same tree leaves out its own sheets folder.
    again = batch.contact_sheets(tmp_path, tmp_path / "sheets", cell=12)
    assert not any("sheets" in name for job in again for name in job.inputs)


def test_bad_inputs_fail_alone_with_their_messages(client, pictures, tmp_path):
    root, photos, logo = pictures
    good = sorted(photos.iterdir())[:6]
    bad = tmp_path / "bad"
    bad.mkdir()
    whole = good[0].read_bytes()
    (bad / "cut.jpg").write_bytes(whole[:len(whole) // 2])
    (bad / "text.jpg").write_text("not an image at all\n")
    missing = bad / "missing.jpg"
    inputs = [good[0], bad / "cut.jpg", good[1], good[2], bad / "text.jpg", missing, good[3], good[4], good[5]]
    jobs = batch.watermarks(inputs, logo, tmp_path / "out", gravity="northeast", margin=1)
    # A job refused for its arguments fails alone too.
    jobs.append(batch.Job.grid(good, tmp_path / "out" / "wrong.jpg", format="png"))
    results = batch.run(jobs, client, progress=False, task_size=2)

    failures = {k: r for k, r in enumerate(results) if isinstance(r, batch.Failure)}
    assert sorted(failures) == [1, 4, 5, 9]
    for k, failure in failures.items():
        assert failure.job == jobs[k]
        with pytest.raises(Exception) as serial:
            if k == 9:
                tavrel.grid(good, jobs[k].out, format="png")
            else:
                tavrel.overlay(inputs[k], logo, jobs[k].out, gravity="northeast", x=1, y=1)
        assert (failure.kind, failure.message) == (type(serial.value).__name__, str(serial.value))
        assert not os.path.exists(jobs[k].out)
    assert failures[5].message == f"cannot read {missing}"
    for k, result in enumerate(results):
        if k not in failures:
            assert result == jobs[k].out
            expected = tavrel.overlay(inputs[k], logo, gravity="northeast", x=1, y=1, format="jpg")
            assert pathlib.Path(result).read_bytes() == expected


def holders(path):
    """The processes, this one aside, that have `path` open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                    found.append(int(pid))
                    break
            except OSError:
                pass
    return found


def wait_for(what, check):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.01)
    pytest.fail(f"gave up waiting for {what}")


def test_a_worker_killed_mid_batch_leaves_every_output_whole(pictures, tmp_path):
    root, photos, logo = pictures
    folders = sorted({os.path.dirname(j.inputs[0]) for j in batch.contact_sheets(root, tmp_path, cell=8)})
    # One sheet reads a FIFO: its worker waits inside the library call, mid-task,
    # until the test has killed it and fed the retry.
    fifo = tmp_path / "fifo.jpg"
    os.mkfifo(fifo)
    twin = photos / "p05.jpg"
    jobs = []
    for k in range(30):
        out = tmp_path / "out" / f"{k:02d}" / "sheet.jpg"
        if k == 9:
            jobs.append(batch.Job.grid([photos / "p01.jpg", fifo, photos / "p02.jpg"], out, cell=8))
        else:
            jobs.append(batch.Job.grid(sorted(pathlib.Path(folders[k % len(folders)]).glob("*.jpg")), out, cell=8))

    with two_workers() as client:
        workers = set(client.run(os.getpid).values())
        finished = []
        runner = threading.Thread(target=lambda: finished.append(
            batch.run(jobs, client, retries=1, progress=False, task_size=4, timeout=DEADLINE)), daemon=True)
        runner.start()
        writer = None
        try:
            # The write end, held open with nothing written, lets the reader's open return.
            writer = wait_for("a reader of the FIFO", lambda: _open_writer(fifo))
            first = wait_for("the reading worker", lambda: [p for p in holders(fifo) if p in workers])[0]
            os.kill(first, signal.SIGKILL)
            retry = wait_for("the retried task's reader", lambda: [p for p in holders(fifo) if p != first])[0]
            assert retry != first
            os.set_blocking(writer, True)
            data = memoryview(twin.read_bytes())
            while data:
                data = data[os.write(writer, data):]
        finally:
            if writer is not None:
                os.close(writer)
        runner.join(DEADLINE)
        assert not runner.is_alive(), "the batch did not finish"

    assert finished[0] == [job.out for job in jobs]
    for k, job in enumerate(jobs):
        inputs = [twin if name == str(fifo) else name for name in job.inputs]
        assert pathlib.Path(job.out).read_bytes() == tavrel.grid(inputs, format="jpg", cell=8), k
        # Nothing but the sheet: no new file of a killed write, no hidden name.
        assert os.listdir(os.path.dirname(job.out)) == ["sheet.jpg"], k


def _open_writer(fifo):
    try:
        return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:  # ENXIO: no reader yet
        return None


def test_hidden_names_of_a_killed_rename_are_swept(tmp_path):
    out = tmp_path / "sheet.jpg"
    left = [".sheet.jpg.tavrel-0a1b2c.tmp", ".sheet.jpg.tavrel-ffffff.tmp"]
    kept = [".other.jpg.tavrel-0a1b2c.tmp", ".sheet.jpg.tavrel-0a1b2.tmp", "sheet.jpg.tavrel-0a1b2c.tmp", "x"]
    for name in left + kept:
        (tmp_path / name).write_bytes(b"")
    batch._sweep([batch.Job.grid([tmp_path / "x"], out)])
    assert sorted(os.listdir(tmp_path)) == sorted(kept)


def test_jobs_refuse_what_a_call_would_refuse(pictures, tmp_path):
    root, photos, logo = pictures
    photo = photos / "p00.jpg"
    cases = [
        (lambda: batch.Job.overlay(photo, logo, tmp_path / "o.jpg", gravity="up"), ValueError, "gravity must be"),
        (lambda: batch.Job.overlay(photo, logo, tmp_path / "o.jpg", scale=2), TypeError, "scale"),
        (lambda: batch.Job.grid([photo], tmp_path / "o.jpg", cell=0), ValueError, "cell must be from 1"),
        (lambda: batch.Job.grid([], tmp_path / "o.jpg"), ValueError, "images is empty"),
        (lambda: batch.Job.blend(photo.read_bytes(), photo, tmp_path / "o.jpg"), TypeError, "must be a path"),
        (lambda: batch.Job.blend(photo, photo, None), TypeError, "out must be a path"),
        (lambda: batch.watermarks([photo], logo, photos), ValueError, "also an input"),
        (lambda: batch.watermarks([photo, root / "2020" / photo.name], logo, tmp_path), ValueError, "two jobs"),
        (lambda: batch.run([batch.Job.blend(photo, logo, photo)]), ValueError, "also an input"),
        (lambda: batch.run(["job"]), TypeError, "tavrel.batch.Job"),
    ]
    (root / "2020" / photo.name).write_bytes(photo.read_bytes())
    try:
        for call, kind, message in cases:
            with pytest.raises(kind, match=message):
                call()
    finally:
        (root / "2020" / photo.name).unlink()
    job = batch.Job.overlay(photo, logo, "relative/o.jpg", x=1)
    assert job.out == os.path.join(os.getcwd(), "relative/o.jpg")
    assert batch.run([]) == []


def cli(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "tavrel.batch", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def test_the_shell_entry_points(client, pictures, tmp_path):
    root, photos, logo = pictures
    done = cli("sheets", root, tmp_path / "sheets", "--cell", 10, "--scheduler", client.scheduler.address)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1].startswith("tavrel.batch: 4 of 4 jobs written in ")
    assert "\r" not in done.stderr  # no progress line but on a terminal
    assert (tmp_path / "sheets" / "2019" / "winter.jpg").read_bytes() == sheet_bytes(root / "2019" / "winter", 10)

    cut = tmp_path / "cut.jpg"
    cut.write_bytes((photos / "p03.jpg").read_bytes()[:100])
    marked = cli("watermark", logo, tmp_path / "marked", photos / "p00.jpg", cut, photos / "p01.jpg",
                 tmp_path / "gone.jpg", "--workers", 2, "--gravity", "SouthWest", "--margin", 2)
    assert marked.returncode == 1, marked.stderr
    lines = marked.stderr.splitlines()
    with pytest.raises(tavrel.DecodeError) as why:
        tavrel.overlay(cut, logo, format="jpg")
    assert f"tavrel.batch: {tmp_path / 'marked' / 'cut.jpg'}: {why.value}" in lines
    assert f"tavrel.batch: {tmp_path / 'marked' / 'gone.jpg'}: cannot read {tmp_path / 'gone.jpg'}" in lines
    assert lines[-1].startswith("tavrel.batch: 2 of 4 jobs written, 2 failed in ")
    assert (tmp_path / "marked" / "p01.jpg").read_bytes() == tavrel.overlay(
        photos / "p01.jpg", logo, gravity="southwest", x=2, y=2, format="jpg")

    for args, word in [(["watermark", logo, tmp_path, photos / "p00.jpg", "--gravity", "up"], "gravity"),
                       (["sheets", root, tmp_path, "--workers", 0], "--workers"),
                       (["sheets", root, tmp_path, "--workers", 2, "--scheduler", "tcp://127.0.0.1:1"],
                        "--scheduler"),
                       (["sheets", tmp_path / "none", tmp_path], "not a folder"),
                       (["watermark", logo, tmp_path], "PHOTO")]:
        refused = cli(*args)
        assert refused.returncode == 2 and word in refused.stderr, (args, refused.stderr)


def test_progress_shows_on_a_terminal_only(client, pictures):
    root, photos, logo = pictures
    for quiet in ([], ["--quiet"]):
        leader, follower = pty.openpty()
        with tempfile.TemporaryDirectory() as out:
            shown = subprocess.Popen([sys.executable, "-m", "tavrel.batch", "sheets", str(root), out, "--scheduler",
                                      client.scheduler.address, *quiet], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=follower)
            os.close(follower)
            told = b""
            deadline = time.monotonic() + DEADLINE
            while time.monotonic() < deadline:
                if not select.select([leader], [], [], 1)[0]:
                    continue
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # EIO: the child closed the terminal
                    break
                if not chunk:
                    break
                told += chunk
            os.close(leader)
            assert shown.wait(DEADLINE) == 0, told
        line = told.decode()
        if quiet:
            assert line.startswith("tavrel.batch: 4 of 4 jobs written in "), line
        else:
            # Counts and rate, redrawn in place, then cleared before the summary.
            assert re.fullmatch(r"(\rtavrel\.batch: \d of 4 jobs, [^\r\x1b]+ jobs/s[^\r\x1b]*\x1b\[K)+"
                                r"\r\x1b\[Ktavrel\.batch: 4 of 4 jobs written in [0-9.]+ s\r\n", line), line
            assert "\rtavrel.batch: 4 of 4 jobs, " in line
