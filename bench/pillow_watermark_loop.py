#!/usr/bin/python3
"""The watermark loop of bench/watermark_loop.c done with Pillow in one
process, the way a Pillow user would: the logo opened and its alpha scaled
once, then each photo opened, the logo composited at the same place, and
the result saved with pillow_ops' settings.

    pillow_watermark_loop.py INPUTS OUT [--count N] [--passes P] [--format jpg|png]

The same passes as the C program, and the same table. Pillow writes each
file in place, with no flush and no rename, new or not.
"""

import argparse
import os
import resource
import statistics
import time

from PIL import Image

from pillow_ops import save

LOGO_X, LOGO_Y, OPACITY = 640 - 160 - 16, 480 - 60 - 16, 0.7


def cpu_ms():
    """CPU time so far, and the kernel's part of it."""
    u = resource.getrusage(resource.RUSAGE_SELF)
    return (u.ru_utime + u.ru_stime) * 1e3, u.ru_stime * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("inputs")
    parser.add_argument("out")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--passes", type=int, default=5)
    parser.add_argument("--format", choices=("jpg", "png"), help="that output format alone")
    args = parser.parse_args()
    logo = Image.open(os.path.join(args.inputs, "logo.png")).convert("RGBA")
    logo.putalpha(logo.getchannel("A").point(lambda v: round(v * OPACITY)))
    photos = [os.path.join(args.inputs, "photo_%03d.jpg" % k) for k in range(args.count)]

    def targets(ext):
        return [os.path.join(args.out, ext, "photo_%03d.%s" % (k, ext)) for k in range(args.count)]

    def one_pass(ext):
        wall, (cpu, system) = time.perf_counter(), cpu_ms()
        for photo, target in zip(photos, targets(ext)):
            image = Image.open(photo).convert("RGBA")
            image.alpha_composite(logo, (LOGO_X, LOGO_Y))
            save(image, target)
        wall = (time.perf_counter() - wall) * 1e3 / args.count
        cpu_now, system_now = cpu_ms()
        cpu, system = (cpu_now - cpu) / args.count, (system_now - system) / args.count
        return wall, cpu, system, wall - cpu

    exts = (args.format,) if args.format else ("jpg", "png")
    for ext in exts:
        os.makedirs(os.path.join(args.out, ext), exist_ok=True)
        one_pass(ext)
    results = {(mode, ext): [] for mode in ("new", "replace") for ext in exts}
    for _ in range(args.passes):
        for ext in exts:
            for target in targets(ext):
                os.remove(target)
            for mode in ("new", "replace"):
                os.sync()  # outside the timing, as in the C program
                results[mode, ext].append(one_pass(ext))

    print("Pillow %s; outputs in %s; medians of %d passes" % (Image.__version__, os.path.realpath(args.out),
                                                              args.passes))
    print()
    print("| program | mode | output | ms a call | min - max | CPU ms a call | of it system | beyond CPU |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    for (mode, ext), runs in results.items():
        wall, cpu, sys, beyond = ([r[i] for r in runs] for i in range(4))
        print("| Pillow | %s | %s | %.2f | %.2f - %.2f | %.2f | %.2f | %.2f |" % (
            mode, "JPEG" if ext == "jpg" else "PNG", statistics.median(wall), min(wall), max(wall),
            statistics.median(cpu), statistics.median(sys), statistics.median(beyond)))


if __name__ == "__main__":
    main()
