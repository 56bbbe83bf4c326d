#!/usr/bin/python3
"""End-to-end comparison: each workload run by the tavrel tool, by the floor
(decode the same inputs, encode the same picture, nothing else) and by the
other tools present, in turns within one run, so that drift of a shared
machine reaches all of them alike.

    compare.py BUILD INPUTS [--runs N] [--pairs M] [--only WORD] [--formats jpg,png] [--pin CPU]
               [--pin-peers] [--pause SECONDS] [--no-huge-pages] [--no-peers]

BUILD holds the release build (BUILD/tavrel, BUILD/bench/floor), INPUTS the
pictures made by BUILD/bench/make_inputs. Prints one table per workload:
median wall time of N runs (after one warm-up), its ratio to the floor's,
the peak resident memory of the largest process, and the output's size.
Wall times are taken around each process; peak memory is what GNU time
reports, the kernel's own count of the process's largest resident size,
the system seconds its count of time spent in the kernel, and the CPU
seconds its user and system time together (medians): CPU past wall time is
a second thread at work.

The tool and the floor run back to back in every round, in turns first,
and then alone for more rounds up to M pairs: the target is judged on the
median of the pairs' ratios, which the machine's drift from one round to
the next cannot move the way it moves two medians taken apart. The other
tools run on one thread each (VIPS_CONCURRENCY, OMP_NUM_THREADS and
MAGICK_THREAD_LIMIT set to 1), as the tool does, and are paired with the
tool the same way: in each of the first N rounds, the tool's time over the
tool's; the median of those ratios is the tool's to that tool.

--pause sleeps that long before every program's run, outside its time:
after a pause the machine may have handed freed memory back to its host,
and a process then pays for its first touch of memory as a command run on
its own would. --no-huge-pages adds the tool run with transparent huge
pages refused (BUILD/bench/no_huge_pages), paired with the tool in every
round. --no-peers leaves the other tools out. --pin-peers runs the other
tools on --pin's processor too: one core for every program, so that a
tool whose one worker still has a thread beside it (libvips writes behind
its worker) is compared as a single-threaded program.

The sixteen-photo stacked concat (`--only bigconcat`) has no floor: its
finished picture, 4000 x 48000, would be 730 MiB of file to map. Its PNG
runs once after the JPEG rounds, whose reads left its inputs cached.
"""

import argparse
import filecmp
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
CELL = 256
IN_MEMORY = "floor, picture in new memory"
# The project's own programs: pinned with --pin, and a failure of any of
# them ends the run instead of leaving it out.
NO_HUGE_PAGES = "tavrel, huge pages refused"
OWN = ("tavrel", "floor", IN_MEMORY, NO_HUGE_PAGES)


GNU_TIME = "/usr/bin/time"

# Every program on one thread: the tool starts none, and the other tools are
# compared with it as single-threaded programs.
ONE_THREAD = {"VIPS_CONCURRENCY": "1", "OMP_NUM_THREADS": "1", "MAGICK_THREAD_LIMIT": "1"}

# The targets for the tool's JPEG output beside the fastest other tool: its
# paired ratio to that tool, by a word of the workload's name.
PEER_TARGETS = (("blend", 0.7), ("overlay", 0.7), ("concat", 0.7))
# No run of the tool more than this times its median.
SPREAD_TARGET = 1.3
# The sixteen-photo concat's peak memory, the compressed inputs included.
BIG_PEAK_TARGET = 128 * MIB


# The processor the tool and the floor run on, or None to let the kernel
# choose: one processor for both makes their ratio steadier on a shared
# machine. Every program works on one thread (ONE_THREAD above); the other
# tools are left to the kernel's choice of processor.
PIN = None
# Whether the other tools run on PIN's processor too.
PIN_PEERS = False
# Seconds to sleep before each program's run.
PAUSE = 0.0


def run_once(commands, scratch, pinned=False):
    """Runs the commands one after another; returns total wall seconds, the
    largest peak resident size among them, in bytes, their system seconds,
    where the kernel's page faults and zeroing count, and their CPU seconds,
    user and system. GNU time
    reports each command's peak: a child of this process would count the
    memory of this process too, which it shares until it starts the
    command."""
    wall, peak, system, cpu = 0.0, 0, 0.0, 0.0
    report = os.path.join(scratch, "peak")
    if PAUSE:
        time.sleep(PAUSE)
    for argv in commands:
        start = time.perf_counter()
        pin = (lambda: os.sched_setaffinity(0, {PIN})) if pinned and PIN is not None else None
        result = subprocess.run([GNU_TIME, "-f", "%U %S %M", "-o", report] + argv, preexec_fn=pin,
                                env=dict(os.environ, **ONE_THREAD),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall += time.perf_counter() - start
        if result.returncode != 0:
            raise RuntimeError("failed: " + " ".join(argv))
        with open(report) as f:
            user, seconds, kib = f.read().split()[-3:]
        peak = max(peak, int(kib) * 1024)
        system += float(seconds)
        cpu += float(user) + float(seconds)
    return wall, peak, system, cpu


def jpeg_size(path):
    """Width and height from a JPEG's first frame header."""
    with open(path, "rb") as f:
        data = f.read()
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            i += 1
            continue
        marker = data[i + 1]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + struct.unpack(">H", data[i + 2:i + 4])[0]
    raise ValueError("no frame header in " + path)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def decoded_bytes(path):
    w, h = png_size(path) if path.endswith(".png") else jpeg_size(path)
    return w * h * 4


class Workload:
    def __init__(self, name, op_args, inputs, grid=False, big=False):
        self.name, self.op_args, self.inputs, self.grid, self.big = name, op_args, inputs, grid, big


def workloads(inputs):
    def p(name):
        return os.path.join(inputs, name)

    strips = [p("strip_%d.jpg" % k) for k in range(8)]
    sheets = [p("sheet_%03d.jpg" % k) for k in range(100)]
    progressive = [p("progressive_%03d.jpg" % k) for k in range(100)]
    bigs = [p("big_%02d.jpg" % k) for k in range(16)]
    return [
        Workload("blend of two 4000 x 3000 photos, weight 0.3",
                 lambda out: ["blend", p("pair_a.jpg"), p("pair_b.jpg"), "-o", out, "--weight", "0.3"],
                 [p("pair_a.jpg"), p("pair_b.jpg")]),
        Workload("overlay of a soft-edged 1200 x 800 PNG on a 4000 x 3000 photo at (200, 150), opacity 0.7",
                 lambda out: ["overlay", p("pair_a.jpg"), p("badge.png"), "-o", out, "-x", "200", "-y", "150",
                              "--opacity", "0.7"],
                 [p("pair_a.jpg"), p("badge.png")]),
        Workload("concat of eight 2000 x 1500 photos side by side",
                 lambda out: ["concat"] + strips + ["-o", out], strips),
        Workload("concat of eight 2000 x 1500 photos stacked",
                 lambda out: ["concat"] + strips + ["-o", out, "--vertical"], strips),
        Workload("bigconcat: sixteen 4000 x 3000 photos stacked",
                 lambda out: ["concat"] + bigs + ["-o", out, "--vertical"], bigs, big=True),
        Workload("grid of 100 photos of 1600 x 1200, 10 columns of 256-pixel cells",
                 lambda out: ["grid"] + sheets + ["-o", out, "--columns", "10", "--cell", str(CELL)], sheets, grid=True),
        Workload("grid of the same 100 photos as progressive JPEGs, 10 columns of 256-pixel cells",
                 lambda out: ["grid"] + progressive + ["-o", out, "--columns", "10", "--cell", str(CELL)], progressive,
                 grid=True),
    ]


def other_tools(here):
    """The other tools present, as a function of a workload's kind, the
    workload and a scratch folder (for a tool that takes more than one
    command) giving, by tool name, a function from an output path to the
    commands to run in turn, their times added."""
    convert = shutil.which("convert", path="/usr/bin")
    montage = shutil.which("montage", path="/usr/bin")
    gm = shutil.which("gm", path="/usr/bin")
    vips = shutil.which("vips", path="/usr/bin")
    vipsthumbnail = shutil.which("vipsthumbnail", path="/usr/bin")
    python = "/usr/bin/python3"
    has_pillow = os.path.exists(python) and subprocess.run(
        [python, "-c", "import PIL"], stderr=subprocess.DEVNULL).returncode == 0
    pillow = os.path.join(here, "pillow_ops.py")

    def tools(kind, w, scratch):
        ins, stacked = w.inputs, "stacked" in w.name
        found = {}

        def quality(out):
            return ["-quality", "90"] if out.endswith(".jpg") else []

        def q(out):  # libvips takes its saver's options in brackets
            return out + "[Q=90]" if out.endswith(".jpg") else out

        if convert and kind == "blend":
            found["ImageMagick"] = lambda out: [[convert, ins[0], ins[1], "-compose", "blend", "-define",
                                                 "compose:args=30", "-composite"] + quality(out) + [out]]
        if convert and kind == "overlay":
            found["ImageMagick"] = lambda out: [[convert, ins[0], ins[1], "-geometry", "+200+150", "-compose",
                                                 "dissolve", "-define", "compose:args=70", "-composite"]
                                                + quality(out) + [out]]
        if convert and kind == "concat":
            found["ImageMagick"] = lambda out: [[convert] + ins + ["-append" if stacked else "+append"]
                                                + quality(out) + [out]]
        if montage and kind == "grid":
            # Read at a quarter or an eighth of full size, as the JPEG
            # decoder allows: without the hint all 100 photos are held at 16
            # bits a channel, past the memory its default policy grants.
            found["ImageMagick"] = lambda out: [[montage, "-define", "jpeg:size=%dx%d" % (CELL, CELL)] + ins + [
                "-tile", "10x", "-geometry", "%dx%d>+0+0" % (CELL, CELL), "-filter", "point",
                "-background", "none"] + quality(out) + [out]]
        if gm and kind == "grid":
            # The same reduced-size reading as ImageMagick's; its settings
            # go before the inputs they apply to, and its tiles want both
            # counts.
            rows = (len(ins) + 9) // 10
            found["GraphicsMagick"] = lambda out: [[gm, "montage", "-define", "jpeg:size=%dx%d" % (CELL, CELL),
                                                    "-tile", "10x%d" % rows, "-geometry", "%dx%d>+0+0" % (CELL, CELL),
                                                    "-filter", "point", "-background", "none"]
                                                   + quality(out) + ins + [out]]
        if gm and kind == "blend":
            # The second photo dissolved into the first at 30 %.
            found["GraphicsMagick"] = lambda out: [[gm, "composite", "-dissolve", "30"] + quality(out)
                                                   + [ins[1], ins[0], out]]
        if gm and kind == "overlay":
            found["GraphicsMagick"] = lambda out: [[gm, "composite", "-geometry", "+200+150", "-dissolve", "70"]
                                                   + quality(out) + [ins[1], ins[0], out]]
        if gm and kind == "concat":
            found["GraphicsMagick"] = lambda out: [[gm, "convert"] + ins + ["-append" if stacked else "+append"]
                                                   + quality(out) + [out]]
        if vips and kind == "blend":
            # The second photo given an alpha of 0.3, laid over the first.
            b = os.path.join(scratch, "b.v")
            found["libvips"] = lambda out: [[vips, "bandjoin_const", ins[1], b, "77"],
                                            [vips, "composite2", ins[0], b, q(out), "over"]]
        if vips and kind == "overlay":
            # Its compositing has no opacity: the top goes over at 1.
            found["libvips (opacity 1)"] = lambda out: [[vips, "composite2", ins[0], ins[1], q(out), "over",
                                                         "--x", "200", "--y", "150"]]
        if vips and kind == "concat":
            found["libvips"] = lambda out: [[vips, "arrayjoin", " ".join(ins), q(out),
                                             "--across", "1" if stacked else str(len(ins))]]
        if vips and vipsthumbnail and kind == "grid":
            thumbs = " ".join(os.path.join(scratch, "t" + os.path.basename(i)[:-4] + ".v") for i in ins)
            found["libvips"] = lambda out: [
                [vipsthumbnail, "--size", "%dx%d" % (CELL, CELL), "-o", os.path.join(scratch, "t%s.v")] + ins,
                [vips, "arrayjoin", thumbs, q(out), "--across", "10", "--hspacing", str(CELL),
                 "--vspacing", str(CELL), "--halign", "centre", "--valign", "centre"]]
        if has_pillow:
            found["Pillow"] = lambda out: [[python, pillow, kind, out] + (["--stacked"] if stacked else []) + ins]
        return found

    return tools


def fmt_mib(n):
    return "%.1f" % (n / MIB)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("inputs")
    parser.add_argument("--runs", type=int, default=5, help="counted rounds of every program")
    parser.add_argument("--pairs", type=int, default=15, help="counted rounds of the tool and the floor")
    parser.add_argument("--only", default="",
                        help="run only workloads whose name holds this word; operations: all but the grids")
    parser.add_argument("--formats", default="jpg,png", help="output formats, of jpg and png")
    parser.add_argument("--pin", type=int, default=None,
                        help="run the tool and the floor on this processor alone")
    parser.add_argument("--pin-peers", action="store_true",
                        help="run the other tools on --pin's processor too")
    parser.add_argument("--pause", type=float, default=0.0, help="seconds to sleep before every run")
    parser.add_argument("--no-huge-pages", action="store_true",
                        help="also run the tool with transparent huge pages refused")
    parser.add_argument("--no-peers", action="store_true", help="leave the other tools out")
    args = parser.parse_args()
    global PIN, PIN_PEERS, PAUSE
    PIN, PIN_PEERS, PAUSE = args.pin, args.pin_peers, args.pause
    if PIN_PEERS and PIN is None:
        parser.error("--pin-peers needs --pin")
    here = os.path.dirname(os.path.abspath(__file__))
    tavrel = os.path.abspath(os.path.join(args.build, "tavrel"))
    floor = os.path.abspath(os.path.join(args.build, "bench", "floor"))
    no_huge_pages = os.path.abspath(os.path.join(args.build, "bench", "no_huge_pages"))
    tools_for = other_tools(here)
    work = tempfile.mkdtemp(prefix="tavrel-bench-")
    missing = [t for t in ("convert", "gm", "vips") if not shutil.which(t, path="/usr/bin")]
    if missing and not args.no_peers:
        print("not found, left out: " + ", ".join(missing))
    if PAUSE:
        print()
        print("every run after a pause of %g s" % PAUSE)
    all_met = True
    try:
        for w in workloads(os.path.abspath(args.inputs)):
            if args.only == "operations" and w.grid:
                continue
            if args.only and args.only != "operations" and args.only not in w.name:
                continue
            kind = w.op_args("x")[0]
            raw = os.path.join(work, "picture.raw")
            if not w.big:
                # The finished picture for the floor: the tool's own result,
                # kept whole as a BMP, then laid out raw.
                picture_bmp = os.path.join(work, "picture.bmp")
                run_once([[tavrel] + w.op_args(picture_bmp)], work)
                run_once([[floor, "prepare", picture_bmp, raw]], work)
                os.remove(picture_bmp)
                with open(raw, "rb") as f:
                    cw, ch = struct.unpack("<II", f.read(8))
                canvas = cw * ch * 4
            decoded = [decoded_bytes(i) for i in w.inputs]
            for ext in args.formats.split(","):
                scratch = os.path.join(work, "scratch")
                os.makedirs(scratch, exist_ok=True)
                outs = {"tavrel": os.path.join(work, "tavrel." + ext)}
                commands = {"tavrel": [[tavrel] + w.op_args(outs["tavrel"])]}
                if not w.big:
                    outs["floor"] = os.path.join(work, "floor." + ext)
                    commands["floor"] = [[floor, raw, outs["floor"]] + w.inputs]
                if args.no_huge_pages:
                    outs[NO_HUGE_PAGES] = os.path.join(work, "no-huge-pages." + ext)
                    commands[NO_HUGE_PAGES] = [[no_huge_pages, tavrel] + w.op_args(outs[NO_HUGE_PAGES])]
                # The programs run back to back in every round, in turns.
                pair = list(commands)
                if not w.big:
                    # What the floor leaves out: having the picture in new memory.
                    outs[IN_MEMORY] = os.path.join(work, "in-memory." + ext)
                    commands[IN_MEMORY] = [[floor, "--in-memory", raw, outs[IN_MEMORY]] + w.inputs]
                if not args.no_peers:
                    for name, make in tools_for(kind, w, scratch).items():
                        outs[name] = os.path.join(work, "%s.%s" % (name.split()[0], ext))
                        commands[name] = make(outs[name])
                times = {name: [] for name in commands}
                peaks = {name: [] for name in commands}
                systems = {name: [] for name in commands}
                cpus = {name: [] for name in commands}
                by_round = {name: {} for name in commands}
                failed = []
                runs, pairs, first = args.runs, args.pairs, 0
                if w.big:
                    # Every program's round takes seconds, the PNG's tens of
                    # them: no rounds of the pair alone, and the PNG once,
                    # its inputs cached by the JPEG's rounds.
                    pairs = runs = 1 if ext == "png" else runs
                    first = 1 if ext == "png" and "jpg" in args.formats.split(",") else 0
                for round_ in range(first, max(runs, pairs) + 1):  # the first is a warm-up
                    # The pair first, in turns; then the others, each round
                    # starting with the next, so that none always follows
                    # the same one. Past the runs, the pair alone.
                    lead = round_ % len(pair)
                    ours = pair[lead:] + pair[:lead]
                    others = [name for name in commands if name not in pair] if round_ <= runs else []
                    turn = round_ % len(others) if others else 0
                    for name in ours + others[turn:] + others[:turn]:
                        if name not in commands:
                            continue
                        cmds = commands[name]
                        try:
                            wall, peak, system, cpu = run_once(cmds, work, pinned=PIN_PEERS or name in OWN)
                        except RuntimeError:
                            if name in OWN:
                                raise
                            failed.append(name)  # another tool's failure leaves it out
                            del commands[name]
                            continue
                        if round_ > 0:
                            times[name].append(wall)
                            peaks[name].append(peak)
                            systems[name].append(system)
                            cpus[name].append(cpu)
                            by_round[name][round_] = wall
                    if round_ == 0 or (round_ == first and w.big):
                        for name in ("floor", IN_MEMORY, NO_HUGE_PAGES):
                            if name in outs and not filecmp.cmp(outs["tavrel"], outs[name], shallow=False):
                                raise RuntimeError("the %s's %s differs from the tool's" % (name, ext))
                output = os.path.getsize(outs["tavrel"])
                print()
                print("## %s, to %s" % (w.name, "JPEG" if ext == "jpg" else "PNG"))
                print()

                def to_tool(name):
                    """The tool's time over this program's, round by round."""
                    return [by_round["tavrel"][r] / t for r, t in by_round[name].items() if r in by_round["tavrel"]]

                base = "floor" if "floor" in commands else "tavrel"
                base_median = statistics.median(times[base])
                print("| program | median s | min - max s | to %s | tavrel to it, paired | CPU s | system s "
                      "| peak MiB | output MiB |" % base)
                print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
                for name in commands:
                    median = statistics.median(times[name])
                    paired = "" if name in OWN and name != NO_HUGE_PAGES else "%.3f" % statistics.median(to_tool(name))
                    print("| %s | %.3f | %.3f - %.3f | %.3f | %s | %.2f | %.2f | %s | %s |" % (
                        name, median, min(times[name]), max(times[name]), median / base_median, paired,
                        statistics.median(cpus[name]), statistics.median(systems[name]), fmt_mib(max(peaks[name])),
                        fmt_mib(os.path.getsize(outs[name]))))
                for name in failed:
                    print("| %s | failed | | | | | | | |" % name)
                print()
                peak = max(peaks["tavrel"])
                if "floor" in commands:
                    # The budget: decoded inputs, canvas, encoded output, 5 %;
                    # for the grid one decoded input and one cell instead of all.
                    held = max(decoded) + CELL * CELL * 4 if w.grid else sum(decoded)
                    budget = int((held + canvas + output) * 1.05)
                    pair_ratios = [by_round["tavrel"][r] / t for r, t in by_round["floor"].items()]
                    ratio = statistics.median(pair_ratios)
                    met = ratio <= 1.05 and peak <= budget
                    all_met = all_met and met
                    print("tavrel: %.3f x the floor over %d pairs (%.3f - %.3f; target 1.05); peak %s MiB, "
                          "budget %s MiB (%s decoded %s + canvas %s + output %s, plus 5 %%)%s" % (
                              ratio, len(pair_ratios), min(pair_ratios), max(pair_ratios), fmt_mib(peak),
                              fmt_mib(budget), "one input and a cell" if w.grid else "inputs", fmt_mib(held),
                              fmt_mib(canvas), fmt_mib(output), "" if met else "  <-- NOT MET"))
                if w.big:
                    met = peak <= BIG_PEAK_TARGET
                    all_met = all_met and met
                    print("tavrel: peak %s MiB (target %s)%s" % (fmt_mib(peak), fmt_mib(BIG_PEAK_TARGET),
                                                                "" if met else "  <-- NOT MET"))
                if NO_HUGE_PAGES in commands:
                    ratios = to_tool(NO_HUGE_PAGES)
                    print("tavrel with huge pages over tavrel without: %.3f over %d pairs (%.3f - %.3f); "
                          "system s %.2f against %.2f" % (
                              statistics.median(ratios), len(ratios), min(ratios), max(ratios),
                              statistics.median(systems["tavrel"]), statistics.median(systems[NO_HUGE_PAGES])))
                spread = max(times["tavrel"]) / statistics.median(times["tavrel"])
                if len(times["tavrel"]) > 1:
                    met = spread <= SPREAD_TARGET or ext != "jpg"
                    all_met = all_met and met
                    print("tavrel: slowest run %.3f x its median (target %.1f for JPEG)%s" % (
                        spread, SPREAD_TARGET, "" if met else "  <-- NOT MET"))
                peers = [name for name in commands if name not in OWN]
                vips = [name for name in peers if name.startswith("libvips")]
                if vips and not w.grid:
                    # Below libvips, which streams, on one thread.
                    vips_peak = max(peaks[vips[0]])
                    met = peak < vips_peak
                    all_met = all_met and met
                    print("tavrel: peak %s MiB, %s's %s MiB (target: below it)%s" % (
                        fmt_mib(peak), vips[0], fmt_mib(vips_peak), "" if met else "  <-- NOT MET"))
                target = next((t for word, t in PEER_TARGETS if word in w.name), None)
                if ext == "jpg" and peers and target is not None:
                    fastest = min(peers, key=lambda name: statistics.median(times[name]))
                    ratios = to_tool(fastest)
                    peer_ratio = statistics.median(ratios)
                    peer_met = peer_ratio <= target
                    all_met = all_met and peer_met
                    print("tavrel: %.3f x the fastest other tool, %s, over %d rounds (%.3f - %.3f; target %.2f)%s" % (
                        peer_ratio, fastest, len(ratios), min(ratios), max(ratios), target,
                        "" if peer_met else "  <-- NOT MET"))
                shutil.rmtree(scratch, ignore_errors=True)
                for out in outs.values():
                    if os.path.exists(out):
                        os.remove(out)
            if os.path.exists(raw):
                os.remove(raw)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("every target met" if all_met else "some target NOT met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
