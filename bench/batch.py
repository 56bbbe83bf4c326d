"""Many images on every core: tavrel.batch on a LocalCluster beside xargs -P.

    batch.py BUILD INPUTS [--workers 1,2,4,15] [--rounds R] [--other-rounds K]

BUILD is the repository's build tree (build/, whose library the package
finds from python/); INPUTS a folder made by make_inputs --batch. Two
workloads of small jobs:
  watermark  the 160 x 60 logo laid 20 pixels in from the bottom-right
             corner of each of 1,000 photos of 800 x 600, to JPEG
  sheets     a contact sheet (256-pixel cells, 5 x 4) of each of 100
             folders of 20 such photos, to JPEG
For each N: tavrel.batch on batch.local_cluster(N), N single-threaded
workers (its start, the package's import on every worker and its close
timed apart), each batch twice, the first on the new cluster apart, then the tool, ImageMagick and libvips under xargs -P N,
one process a job, one thread each; and once a round, just before the
Dask run at N = 1, the same jobs serially in one process through the
package, paired with the second. Every run writes new files into an
emptied folder. Rounds
interleave the runs, so each ratio (speed-up against N = 1, Dask's cost a
job against the serial run) is taken within one round; the tables give
medians of them.
"""

import argparse
import os
import pickle
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PYTHON = os.path.join(REPO, "python")
sys.path.insert(0, PYTHON)
# Worker processes and the serial child import the package from here too.
os.environ["PYTHONPATH"] = PYTHON + (os.pathsep + os.environ["PYTHONPATH"] if os.environ.get("PYTHONPATH") else "")

ONE_THREAD = {"VIPS_CONCURRENCY": "1", "OMP_NUM_THREADS": "1", "MAGICK_THREAD_LIMIT": "1"}
CELL, COLUMNS, MARGIN = 256, 5, 20
FIRST = "tavrel.batch, first on a new cluster"
PHOTO, LOGO = (800, 600), (160, 60)

SERIAL = """
import pickle, resource, sys, time
from tavrel import batch
jobs = pickle.load(open(sys.argv[1], "rb"))
start = time.perf_counter()
told = batch._run_task(jobs)
seconds = time.perf_counter() - start
assert all(t is None for t in told), [t for t in told if t][:3]
print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class Workload:
    def __init__(self, name, jobs, commands):
        self.name, self.jobs, self.commands = name, jobs, commands  # commands: tool -> out dir -> shell lines


def workloads(build, inputs, scratch):
    from tavrel import batch

    tool = os.path.join(build, "tavrel")
    convert, montage = shutil.which("convert", path="/usr/bin"), shutil.which("montage", path="/usr/bin")
    vips, thumbnail = shutil.which("vips", path="/usr/bin"), shutil.which("vipsthumbnail", path="/usr/bin")
    photos_dir = os.path.join(inputs, "batch", "photos")
    photos = sorted(os.path.join(photos_dir, p) for p in os.listdir(photos_dir) if p.endswith(".jpg"))
    logo = os.path.join(inputs, "watermark", "logo.png")
    q = shell_quote

    def marks(out):
        return batch.watermarks(photos, logo, out, gravity="southeast", margin=MARGIN)

    at = (PHOTO[0] - LOGO[0] - MARGIN, PHOTO[1] - LOGO[1] - MARGIN)
    mark_commands = {
        "tavrel tool": lambda out: [f"{q(tool)} overlay {q(p)} {q(logo)} -o {q(os.path.join(out, os.path.basename(p)))}"
                                    f" --gravity southeast -x {MARGIN} -y {MARGIN}" for p in photos]}
    if convert:
        mark_commands["ImageMagick"] = lambda out: [
            f"{convert} {q(p)} {q(logo)} -gravity southeast -geometry +{MARGIN}+{MARGIN} -composite -quality 90 "
            f"{q(os.path.join(out, os.path.basename(p)))}" for p in photos]
    if vips:
        mark_commands["libvips"] = lambda out: [
            f"{vips} composite2 {q(p)} {q(logo)} {q(os.path.join(out, os.path.basename(p)) + '[Q=90]')} over "
            f"--x {at[0]} --y {at[1]}" for p in photos]

    root = os.path.join(inputs, "batch", "sheets")
    folders = sorted(os.path.join(root, f) for f in os.listdir(root))

    def sheets(out):
        return batch.contact_sheets(root, out, cell=CELL)

    def files(folder):
        return " ".join(q(os.path.join(folder, f)) for f in sorted(os.listdir(folder)))

    sheet_commands = {
        "tavrel tool": lambda out: [f"{q(tool)} grid {files(f)} -o {q(os.path.join(out, os.path.basename(f)))}.jpg"
                                    f" -s {CELL}" for f in folders]}
    if montage:
        # Read at reduced size, as the JPEG decoder allows, and sampled as tavrel samples.
        sheet_commands["ImageMagick"] = lambda out: [
            f"{montage} -define jpeg:size={CELL}x{CELL} {files(f)} -tile {COLUMNS}x -geometry '{CELL}x{CELL}>+0+0'"
            f" -filter point -background none -quality 90 {q(os.path.join(out, os.path.basename(f)))}.jpg"
            for f in folders]
    if vips and thumbnail:
        def vips_sheets(out):
            lines = []
            for f in folders:
                thumbs = os.path.join(scratch, "thumbs", os.path.basename(f))
                os.makedirs(thumbs, exist_ok=True)
                listed = " ".join(os.path.join(thumbs, "t" + n[:-4] + ".v") for n in sorted(os.listdir(f)))
                lines.append(f"{thumbnail} --size {CELL}x{CELL} -o {q(os.path.join(thumbs, 't%s.v'))} {files(f)} && "
                             f"{vips} arrayjoin {q(listed)} {q(os.path.join(out, os.path.basename(f)) + '.jpg[Q=90]')}"
                             f" --across {COLUMNS} --hspacing {CELL} --vspacing {CELL} --halign centre"
                             " --valign centre")
            return lines
        sheet_commands["libvips"] = vips_sheets
    return [Workload("watermark", marks, mark_commands), Workload("sheets", sheets, sheet_commands)]


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def run_serial(jobs, scratch):
    listed = os.path.join(scratch, "jobs.pickle")
    with open(listed, "wb") as f:
        pickle.dump(jobs, f)
    told = subprocess.run(["/usr/bin/python3", "-c", SERIAL, listed], check=True, capture_output=True, text=True)
    seconds, peak = told.stdout.split()
    return float(seconds), int(peak)


def run_xargs(lines, n, scratch):
    listed = os.path.join(scratch, "commands.txt")
    with open(listed, "w") as f:
        f.write("\n".join(lines) + "\n")
    peak = os.path.join(scratch, "peak")
    env = {**os.environ, **ONE_THREAD}
    start = time.perf_counter()
    with open(listed) as commands:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak, "xargs", "-d", "\n", "-P", str(n), "-n", "1",
                               "sh", "-c"], stdin=commands, env=env, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"batch.py: xargs failed ({done.returncode}): {done.stderr[-2000:]}")
    with open(peak) as f:
        return seconds, int(f.read().split()[-1])


def same_files(a, b):
    names = sorted(os.path.relpath(os.path.join(d, f), a) for d, _, fs in os.walk(a) for f in fs)
    if names != sorted(os.path.relpath(os.path.join(d, f), b) for d, _, fs in os.walk(b) for f in fs):
        return False
    for name in names:
        with open(os.path.join(a, name), "rb") as x, open(os.path.join(b, name), "rb") as y:
            if x.read() != y.read():
                return False
    return True


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("inputs")
    parser.add_argument("--workers", default=None, help="comma-separated N (default 1,2,4 and the core count)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--other-rounds", type=int, default=None,
                        help="run ImageMagick and libvips in the first K rounds alone (default: every round)")
    args = parser.parse_args()
    # Absolute: vipsthumbnail takes a relative -o from its input's folder.
    args.build, args.inputs = os.path.abspath(args.build), os.path.abspath(args.inputs)
    cores = len(os.sched_getaffinity(0))
    counts = [int(n) for n in args.workers.split(",")] if args.workers else sorted({1, 2, 4, cores})

    import distributed
    import tavrel
    from tavrel import batch

    library = os.path.realpath(tavrel._lib._name)
    if library != os.path.realpath(os.path.join(args.build, "libtavrel.so.1")):
        raise SystemExit(f"batch.py: the package loads {library}, not {args.build}'s library")
    scratch = tempfile.mkdtemp(prefix="bench-batch-", dir=args.build)
    outputs = os.path.join(args.build, "bench-batch")
    loads = workloads(args.build, args.inputs, scratch)

    # times[(workload, method, n)] = [seconds a round]; peaks likewise, in KiB.
    times, peaks, starts, warms, closes = {}, {}, {}, {}, {}
    imports = []
    checked = set()
    for r in range(args.rounds):
        imports.append(float(subprocess.run(
            ["/usr/bin/python3", "-c", "import time; t = time.perf_counter(); import distributed; "
                                       "print(time.perf_counter() - t)"],
            check=True, capture_output=True, text=True).stdout))
        # Alternate the order of N from round to round, so drift does not favour one end.
        order = counts if r % 2 == 0 else counts[::-1]
        for n in order:
            start = time.perf_counter()
            cluster = batch.local_cluster(n)
            client = distributed.Client(cluster)
            client.wait_for_workers(n)
            starts.setdefault(n, []).append(time.perf_counter() - start)
            start = time.perf_counter()
            client.run(lambda: __import__("tavrel.batch") and None)
            warms.setdefault(n, []).append(time.perf_counter() - start)
            for w in loads:
                # Twice: the first batch on the new cluster, whose workers
                # are still cold (their heaps not yet grown), then a second;
                # the serial run just before the second, its pair.
                for method in (FIRST, "tavrel.batch"):
                    if method != FIRST and n == (1 if 1 in counts else order[0]):
                        seconds, peak = run_serial(w.jobs(fresh(os.path.join(outputs, w.name, "serial"))), scratch)
                        times.setdefault((w.name, "serial", 1), []).append(seconds)
                        peaks.setdefault((w.name, "serial", 1), []).append(peak)
                        print(f"  {w.name}, serial: {seconds:.2f} s", file=sys.stderr)
                    out = fresh(os.path.join(outputs, w.name, "dask"))
                    jobs = w.jobs(out)
                    start = time.perf_counter()
                    results = batch.run(jobs, client, progress=False)
                    seconds = time.perf_counter() - start
                    times.setdefault((w.name, method, n), []).append(seconds)
                    print(f"  {w.name}, {method}, N = {n}: {seconds:.2f} s", file=sys.stderr)
                    failed = [x for x in results if isinstance(x, batch.Failure)]
                    if failed:
                        raise SystemExit(f"batch.py: {len(failed)} jobs failed, the first: {failed[0]}")
                if (w.name, "dask") not in checked and os.path.isdir(os.path.join(outputs, w.name, "serial")):
                    if not same_files(out, os.path.join(outputs, w.name, "serial")):
                        raise SystemExit(f"batch.py: tavrel.batch's {w.name} outputs differ from the serial run's")
                    checked.add((w.name, "dask"))
            worker_peak = max(client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss).values())
            for w in loads:
                for method in (FIRST, "tavrel.batch"):
                    peaks.setdefault((w.name, method, n), []).append(worker_peak)
            start = time.perf_counter()
            client.close()
            cluster.close()
            closes.setdefault(n, []).append(time.perf_counter() - start)
            # Then the processes under xargs, the cluster gone.
            for w in loads:
                for method, lines in w.commands.items():
                    if method != "tavrel tool" and args.other_rounds is not None and r >= args.other_rounds:
                        continue
                    out = fresh(os.path.join(outputs, w.name, method.replace(" ", "-")))
                    seconds, peak = run_xargs(lines(out), n, scratch)
                    times.setdefault((w.name, method, n), []).append(seconds)
                    print(f"  {w.name}, {method}, N = {n}: {seconds:.2f} s", file=sys.stderr)
                    peaks.setdefault((w.name, method, n), []).append(peak)
                    if method == "tavrel tool" and (w.name, method) not in checked:
                        if not same_files(out, os.path.join(outputs, w.name, "serial")):
                            raise SystemExit(f"batch.py: the tool's {w.name} outputs differ from the package's")
                        checked.add((w.name, method))
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)
    shutil.rmtree(scratch, ignore_errors=True)
    report(loads, counts, times, peaks, starts, warms, closes, imports, cores, args.rounds)


def report(loads, counts, times, peaks, starts, warms, closes, imports, cores, rounds):
    print(f"{cores} cores; {rounds} rounds; medians, ratios taken within a round.")
    for w in loads:
        jobs = len(w.jobs(tempfile.gettempdir()))
        serial = times[(w.name, "serial", 1)]
        print()
        print(f"**{w.name}** ({jobs} jobs; serial in one process: {median(serial):.2f} s, "
              f"{1000 * median(serial) / jobs:.2f} ms a job, peak {median(peaks[(w.name, 'serial', 1)]) / 1024:.0f} MiB)")
        print()
        print("| method | N | wall | jobs/s | speed-up against its N = 1 | against tavrel serial | peak a process |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        methods = [FIRST, "tavrel.batch", "tavrel tool"] + [m for m in w.commands if m != "tavrel tool"]
        for method in methods:
            for n in counts:
                got = times.get((w.name, method, n))
                if not got:
                    continue
                base = times.get((w.name, method, 1))
                up = median([b / t for b, t in zip(base, got)]) if base else float("nan")
                against = median([s / t for s, t in zip(serial, got)])
                print(f"| {method} | {n} | {median(got):.2f} s | {jobs / median(got):.0f} | {up:.2f} "
                      f"({up / n:.2f} N) | {against:.2f} | {median(peaks[(w.name, method, n)]) / 1024:.0f} MiB |")
        one = times.get((w.name, "tavrel.batch", 1))
        if one:
            extra = [(d - s) / jobs for d, s in zip(one, serial)]
            share = [(d - s) / s for d, s in zip(one, serial)]
            print()
            print(f"tavrel.batch at N = 1 against serial, the cluster already running: "
                  f"{1000 * median(extra):+.3f} ms a job, {100 * median(share):+.1f} % of the serial time.")
    print()
    print(f"Cluster: import distributed {median(imports):.2f} s; "
          + "; ".join(f"N = {n}: start {median(starts[n]):.2f} s, the package imported on every worker "
                      f"{median(warms[n]):.2f} s, close {median(closes[n]):.2f} s" for n in counts))


if __name__ == "__main__":
    main()
