#!/usr/bin/python3
"""The benchmark's workloads done with Pillow, the way a Pillow user would.

    pillow_ops.py blend OUT A B
    pillow_ops.py overlay OUT BASE TOP
    pillow_ops.py concat OUT [--stacked] IN ...
    pillow_ops.py grid OUT IN ...

Settings as the benchmark gives them to every tool: weight 0.3; the top at
(200, 150) with opacity 0.7; ten columns of 256-pixel cells; JPEG at
quality 90.
"""

import sys

from PIL import Image

CELL = 256


def save(image, out):
    if out.endswith(".jpg"):
        image.convert("RGB").save(out, quality=90)
    else:
        image.save(out)


def main(argv):
    op, out, rest = argv[1], argv[2], argv[3:]
    if op == "blend":
        a, b = (Image.open(p).convert("RGBA") for p in rest)
        save(Image.blend(a, b, 0.3), out)
    elif op == "overlay":
        base = Image.open(rest[0]).convert("RGBA")
        top = Image.open(rest[1]).convert("RGBA")
        top.putalpha(top.getchannel("A").point(lambda v: round(v * 0.7)))
        base.alpha_composite(top, (200, 150))
        save(base, out)
    elif op == "concat":
        stacked = rest[0] == "--stacked"
        images = [Image.open(p) for p in (rest[1:] if stacked else rest)]
        width = max(i.width for i in images) if stacked else sum(i.width for i in images)
        height = sum(i.height for i in images) if stacked else max(i.height for i in images)
        canvas = Image.new("RGBA", (width, height))
        at = 0
        for image in images:
            canvas.paste(image, (0, at) if stacked else (at, 0))
            at += image.height if stacked else image.width
        save(canvas, out)
    elif op == "grid":
        columns = 10
        rows = (len(rest) + columns - 1) // columns
        canvas = Image.new("RGBA", (columns * CELL, rows * CELL))
        for k, path in enumerate(rest):
            image = Image.open(path)
            image.thumbnail((CELL, CELL), Image.NEAREST)
            x = k % columns * CELL + (CELL - image.width) // 2
            y = k // columns * CELL + (CELL - image.height) // 2
            canvas.paste(image, (x, y))
        save(canvas, out)
    else:
        raise SystemExit("unknown operation " + op)


if __name__ == "__main__":
    main(sys.argv)
