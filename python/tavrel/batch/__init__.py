"""Many tavrel calls at once, on Dask's distributed scheduler.

A job is one call: an operation, its input paths, its output path and its
keywords, the same as the package's functions take. ``run`` sends the jobs,
many to a task, to worker processes, on this machine (a ``LocalCluster``
started for the batch) or on a cluster (a ``distributed.Client`` of a
scheduler whose workers see the same paths), and returns one result per job,
in order: the output path, or a ``Failure`` with the job and its exact
message. One bad file fails its own job, never the batch.

Outputs are written by the library's replace: a task that is retried, or
run twice, rewrites a whole file, and a reader never sees part of one. A job
whose output is one of its inputs is refused, since a retry would apply the
job twice.

    from tavrel import batch
    jobs = batch.watermarks(photos, "logo.png", "marked", gravity="southeast", margin=20)
    jobs += batch.contact_sheets("archive", "sheets", cell=200)
    for r in batch.run(jobs):
        if isinstance(r, batch.Failure):
            print(r)

Dask (Debian's python3-distributed) is imported by ``run`` alone, so jobs
are built without it.
"""

from __future__ import annotations

import dataclasses
import fnmatch
import inspect
import math
import os
import re
import sys
import time
import uuid
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import tavrel

__all__ = ["Job", "Failure", "Result", "contact_sheets", "watermarks", "run", "local_cluster"]

PathArg = Union[str, "os.PathLike[str]"]

_OPERATIONS = ("blend", "overlay", "concat", "grid")
_PAIRS = ("blend", "overlay")  # two inputs; concat and grid take a list


def _absolute(path: Any, what: str) -> str:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{what} must be a path: a job's files are named, so that every worker can open them, "
                        f"not {type(path).__name__}")
    name = os.fsdecode(os.fspath(path))
    if not name:
        raise ValueError(f"{what} is an empty path")
    if "\0" in name:
        raise ValueError(f"{what}: embedded null byte in path")
    # Workers have their own working folders; the path is not normalised,
    # since '..' after a link is not the folder before it.
    return name if name.startswith("/") else os.path.join(os.getcwd(), name)


def _checked_options(operation: str, options: Dict[str, Any]) -> None:
    # The package's own checks, so that a bad argument fails here, not on a worker.
    if operation == "blend" and "weight" in options:
        tavrel._unit("weight", options["weight"])
    if operation == "overlay":
        if "opacity" in options:
            tavrel._unit("opacity", options["opacity"])
        for name in ("x", "y"):
            if name in options:
                tavrel._whole(name, options[name], tavrel._INT_MIN)
        tavrel._gravity_named(options.get("gravity"))
    if operation == "grid":
        if options.get("columns") is not None:
            tavrel._whole("columns", options["columns"], 1)
        if "cell" in options:
            tavrel._whole("cell", options["cell"], 1)
    tavrel._format_named(options.get("format"))


@dataclasses.dataclass(frozen=True)
class Job:
    """One call of the package: ``operation`` on ``inputs``, written to ``out``.

    Build one with the operation's own arguments, ``Job.overlay(photo,
    logo, out, gravity="southeast", x=20, y=20)``, as the package's function
    takes them, with paths for every input and the output. Paths are kept
    absolute (joined to this process's working folder), as a worker sees
    them. Jobs pickle, compare and hash.
    """

    operation: str
    inputs: Tuple[str, ...]
    out: str
    options: Tuple[Tuple[str, Any], ...] = ()

    @classmethod
    def _made(cls, operation: str, inputs: Sequence[Any], out: Any, options: Dict[str, Any]) -> "Job":
        fn = getattr(tavrel, operation)
        # The function's signature refuses an unknown keyword as a call would.
        fn_inputs = inputs if operation in _PAIRS else [inputs]
        inspect.signature(fn).bind(*fn_inputs, out, **options)
        if not inputs:
            raise ValueError("images is empty: give at least one input")
        names = tuple(_absolute(p, f"input {k + 1}") for k, p in enumerate(inputs))
        target = _absolute(out, "out")
        _checked_options(operation, options)
        return cls(operation, names, target, tuple(sorted(options.items())))

    @classmethod
    def blend(cls, a: PathArg, b: PathArg, out: PathArg, **options: Any) -> "Job":
        return cls._made("blend", [a, b], out, options)

    @classmethod
    def overlay(cls, base: PathArg, top: PathArg, out: PathArg, **options: Any) -> "Job":
        return cls._made("overlay", [base, top], out, options)

    @classmethod
    def concat(cls, images: Iterable[PathArg], out: PathArg, **options: Any) -> "Job":
        return cls._made("concat", tavrel._inputs(images), out, options)

    @classmethod
    def grid(cls, images: Iterable[PathArg], out: PathArg, **options: Any) -> "Job":
        return cls._made("grid", tavrel._inputs(images), out, options)

    def __str__(self) -> str:
        return f"{self.operation} -> {self.out}"


@dataclasses.dataclass(frozen=True)
class Failure:
    """A job that did not write its output: ``message`` is the library's own
    (or the package's, or the cluster's for a task that was lost), ``kind``
    the error's class name (``DecodeError``, ``ReadError``, ``KilledWorker``...)."""

    job: Job
    message: str
    kind: str

    def __str__(self) -> str:
        return f"{self.job.out}: {self.message}"


Result = Union[str, Failure]


# -- building batches -----------------------------------------------------------

def _visible(name: str) -> bool:
    return not name.startswith(".")


def contact_sheets(root: PathArg, out_dir: PathArg, pattern: str = "*.jpg", cell: int = 256,
                   columns: Optional[int] = None) -> List[Job]:
    """One grid job per folder under ``root`` (``root`` included) that holds
    files matching ``pattern`` (a case-sensitive glob on the name), its
    inputs in sorted order.

    The sheet of ``root/a/b`` is ``out_dir/a/b.jpg``, and that of the files
    in ``root`` itself ``out_dir/NAME.jpg``, NAME being root's own name.
    Hidden files and folders are left out, and so is ``out_dir`` itself
    when it lies under root, so a second run never takes in the first's
    sheets. Folders are walked in sorted order; links to folders are not
    followed.
    """
    top = _absolute(root, "root")
    if not os.path.isdir(top):
        raise NotADirectoryError(f"{os.fsdecode(root)}: not a folder")
    out = _absolute(out_dir, "out_dir")
    out_real = os.path.realpath(out)
    own_name = os.path.basename(os.path.normpath(top)) or "root"
    jobs: List[Job] = []
    for folder, subfolders, files in os.walk(top):
        subfolders[:] = sorted(d for d in subfolders if _visible(d)
                               and os.path.realpath(os.path.join(folder, d)) != out_real)
        photos = sorted(f for f in files if _visible(f) and fnmatch.fnmatchcase(f, pattern)
                        and os.path.isfile(os.path.join(folder, f)))
        if not photos:
            continue
        relative = os.path.relpath(folder, top)
        sheet = os.path.join(out, (own_name if relative == "." else relative) + ".jpg")
        jobs.append(Job.grid([os.path.join(folder, f) for f in photos], sheet, cell=cell, columns=columns))
    _refuse_shared_outputs(jobs)
    return jobs


def watermarks(photos: Iterable[PathArg], logo: PathArg, out_dir: PathArg, gravity: str = "southeast",
               margin: int = 20, opacity: float = 1.0) -> List[Job]:
    """One overlay job per photo: ``logo`` laid ``margin`` pixels in from the
    corner or edge ``gravity`` names, as the tool's ``--gravity`` places it,
    at ``opacity``; written to ``out_dir`` under the photo's own name.

    Two photos of one name, or an ``out_dir`` that holds a photo (a retry
    would mark it twice), are refused.
    """
    out = _absolute(out_dir, "out_dir")
    jobs = [Job.overlay(photo, logo, os.path.join(out, os.path.basename(os.fsdecode(os.fspath(photo)))),
                        gravity=gravity, x=margin, y=margin, opacity=opacity)
            for photo in photos]
    _refuse_shared_outputs(jobs)
    return jobs


def _refuse_shared_outputs(jobs: List[Job]) -> None:
    seen: Dict[str, Job] = {}
    for job in jobs:
        if job.out in seen:
            raise ValueError(f"two jobs would write {job.out}: {seen[job.out].inputs[0]} and {job.inputs[0]}")
        seen[job.out] = job
        for name in job.inputs:
            if name == job.out or (os.path.exists(job.out) and os.path.exists(name)
                                   and os.path.samefile(name, job.out)):
                raise ValueError(f"{job.out} is also an input: a retried job would apply twice")


# -- running on a worker ----------------------------------------------------------

def _run_one(job: Job) -> Optional[Tuple[str, str]]:
    """Runs one job; None, or its error's kind and message."""
    try:
        folder = os.path.dirname(job.out)
        if folder:
            os.makedirs(folder, exist_ok=True)
        fn = getattr(tavrel, job.operation)
        options = dict(job.options)
        if job.operation in _PAIRS:
            fn(job.inputs[0], job.inputs[1], job.out, **options)
        else:
            fn(list(job.inputs), job.out, **options)
        return None
    except Exception as e:  # one bad file fails its job, never its task
        return type(e).__name__, str(e)


def _run_task(jobs: List[Job]) -> List[Optional[Tuple[str, str]]]:
    return [_run_one(job) for job in jobs]


# -- running a batch -------------------------------------------------------------------

def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _task_size(jobs: int, threads: int) -> int:
    # About eight tasks a worker thread: the last ones even out the load,
    # and a task of a few dozen small photos is not mostly overhead.
    return max(1, min(256, math.ceil(jobs / (8 * max(1, threads)))))


class _Progress:
    """A line on stderr as the tool's: counts, rate and time left, on a terminal only."""

    def __init__(self, total: int, shown: bool) -> None:
        self.total, self.shown = total, shown and sys.stderr.isatty()
        self.start = self.last = time.monotonic()

    def update(self, done: int, failed: int) -> None:
        if not self.shown:
            return
        now = time.monotonic()
        if now - self.last < 0.2 and done < self.total:
            return
        self.last = now
        elapsed = now - self.start
        text = f"tavrel.batch: {done} of {self.total} jobs"
        if failed:
            text += f", {failed} failed"
        if done and elapsed > 0:
            rate = done / elapsed
            text += f", {rate:.1f} jobs/s" if rate < 100 else f", {rate:.0f} jobs/s"
            if done < self.total:
                left = max(1, round(elapsed * (self.total - done) / done))
                text += f", about {left} s left" if left < 60 else f", about {left // 60} min {left % 60} s left"
        sys.stderr.write("\r" + text + "\033[K")
        sys.stderr.flush()

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _sweep(jobs: Sequence[Job]) -> None:
    """Removes the hidden names of this batch's outputs that a worker killed
    between the library's link and rename left behind, each holding a whole
    copy of its output: one folder listing per output folder."""
    by_folder: Dict[bytes, set] = {}
    for job in jobs:
        folder, name = os.path.split(os.fsencode(job.out))
        by_folder.setdefault(folder, set()).add(name[:200])
    hidden = re.compile(rb"\.(.*)\.tavrel-[0-9a-f]{6}\.tmp", re.S)
    for folder, names in by_folder.items():
        try:
            listed = os.listdir(folder)
        except OSError:
            continue
        for entry in listed:
            m = hidden.fullmatch(entry)
            if m and m.group(1) in names:
                try:
                    os.unlink(os.path.join(folder, entry))
                except OSError:
                    pass


def run(jobs: Iterable[Job], client: Any = None, *, workers: Optional[int] = None, retries: int = 0,
        progress: bool = True, task_size: Optional[int] = None, timeout: Optional[float] = None) -> List[Result]:
    """Runs every job on Dask's distributed scheduler; one result per job, in order.

    Without ``client``, starts ``local_cluster(workers)`` on this machine
    and closes it at the end; a script does so under ``if __name__ ==
    "__main__":``, since the workers start by importing the main module.
    With a ``distributed.Client``, uses its cluster, whose workers must have
    the library and this package installed and see the same paths.

    Jobs go to workers ``task_size`` at a time (by default about eight tasks
    a worker thread). ``retries`` is how often a task that raised is tried
    again; a task whose worker died is rescheduled by Dask itself. A task
    lost for good, or one still running after ``timeout`` seconds, fails
    each of its jobs with the cluster's reason. With ``progress`` a line on
    stderr shows counts and rate when stderr is a terminal.
    """
    listed = list(jobs)
    for job in listed:
        if not isinstance(job, Job):
            raise TypeError(f"jobs must be tavrel.batch.Job, not {type(job).__name__}")
    if workers is not None:
        if client is not None:
            raise ValueError("workers= starts a cluster of this machine; a client has its own")
        tavrel._whole("workers", workers, 1)
    tavrel._whole("retries", retries, 0)
    if task_size is not None:
        tavrel._whole("task_size", task_size, 1)
    if not listed:
        return []
    _refuse_shared_outputs(listed)

    import distributed  # only here: building jobs needs no Dask

    if client is not None:
        return _run_on(distributed, client, listed, retries, progress, task_size, timeout)
    with local_cluster(workers) as cluster, distributed.Client(cluster) as own:
        return _run_on(distributed, own, listed, retries, progress, task_size, timeout)


def local_cluster(workers: Optional[int] = None) -> Any:
    """The LocalCluster ``run`` starts without a client: ``workers``
    single-threaded worker processes (one per core by default), its
    scheduler and dashboard on loopback. Keep one open across several runs
    with ``distributed.Client(cluster)``; close it (``with``) when done.
    """
    import dask
    import distributed

    n = _cores() if workers is None else tavrel._whole("workers", workers, 1)
    # Dask's nanny starts workers with a small malloc trim threshold, which
    # also stops glibc from raising its mmap threshold: every canvas and
    # decoded photo is then mapped and faulted in afresh, a third more time
    # for a small photo's job. Workers here start with glibc's own defaults.
    environ = {k: v for k, v in dask.config.get("distributed.nanny.pre-spawn-environ").items()
               if k != "MALLOC_TRIM_THRESHOLD_"}
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        return distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                        dashboard_address="127.0.0.1:0")


def _run_on(distributed: Any, client: Any, jobs: List[Job], retries: int, progress: bool,
            task_size: Optional[int], timeout: Optional[float]) -> List[Result]:
    threads = sum(w.get("nthreads", 1) for w in client.scheduler_info().get("workers", {}).values())
    size = task_size or _task_size(len(jobs), threads)
    chunks = [jobs[k:k + size] for k in range(0, len(jobs), size)]
    batch = uuid.uuid4().hex[:12]
    futures = client.map(_run_task, chunks, key=[f"tavrel-batch-{batch}-{k}" for k in range(len(chunks))],
                         retries=retries, pure=False)
    start = {f.key: k * size for k, f in enumerate(futures)}
    results: List[Optional[Result]] = [None] * len(jobs)
    shown = _Progress(len(jobs), progress)
    done = failed = 0

    def fail_task(future: Any, reason: str, kind: str) -> None:
        nonlocal done, failed
        first = start[future.key]
        for k in range(first, min(first + size, len(jobs))):
            results[k] = Failure(jobs[k], reason, kind)
        done += min(size, len(jobs) - first)
        failed += min(size, len(jobs) - first)

    deadline = None if timeout is None else time.monotonic() + timeout
    pending = set(futures)
    try:
        while pending:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                finished, pending = distributed.wait(pending, timeout=left, return_when="FIRST_COMPLETED")
            except distributed.TimeoutError:
                for future in pending:
                    future.cancel()
                    fail_task(future, f"not done within the batch's timeout of {timeout} s", "TimeoutError")
                break
            for future in finished:
                first = start[future.key]
                try:
                    outcome = future.result()
                except Exception as e:
                    fail_task(future, f"the task holding this job was lost: {type(e).__name__}: {e}",
                              type(e).__name__)
                    continue
                for k, told in enumerate(outcome, first):
                    results[k] = jobs[k].out if told is None else Failure(jobs[k], told[1], told[0])
                    failed += told is not None
                done += len(outcome)
            shown.update(done, failed)
    finally:
        shown.close()
    _sweep(jobs)
    assert all(r is not None for r in results)
    return results  # type: ignore[return-value]
