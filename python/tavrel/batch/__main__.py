"""python3 -m tavrel.batch sheets|watermark ...: a batch from the shell.

Exit status 0 when every job wrote its output, 1 when some failed (each
named on stderr with its message, then a summary), 2 on a usage error.
"""

import argparse
import sys
import time
from typing import List, Optional

from . import Failure, contact_sheets, run, watermarks

def _whole(low: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}: {value}")
        return value
    return parse


def _unit(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"must be from 0 to 1: {text}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m tavrel.batch",
                                     description="Many tavrel calls on Dask's distributed scheduler.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="{sheets,watermark}")

    def cluster_options(p: argparse.ArgumentParser) -> None:
        where = p.add_mutually_exclusive_group()
        where.add_argument("--scheduler", metavar="ADDRESS",
                           help="a running scheduler (tcp://HOST:8786) whose workers see these paths")
        where.add_argument("--workers", type=_whole(1), metavar="N",
                           help="worker processes on this machine (default: one per core)")
        p.add_argument("--retries", type=_whole(0), default=0, metavar="R",
                       help="how often a task that failed is tried again (default 0)")
        p.add_argument("--quiet", action="store_true", help="no progress line")

    sheets = commands.add_parser("sheets", help="one contact sheet per folder under ROOT",
                                 description="One contact sheet (a grid, as JPEG) per folder under ROOT "
                                             "that holds matching photos: ROOT/a/b becomes OUT_DIR/a/b.jpg.")
    sheets.add_argument("root", metavar="ROOT")
    sheets.add_argument("out_dir", metavar="OUT_DIR")
    sheets.add_argument("--cell", "-s", type=_whole(1), default=256, metavar="S", help="cell side (default 256)")
    sheets.add_argument("--columns", "-c", type=_whole(1), metavar="N", help="columns (default near-square)")
    sheets.add_argument("--pattern", default="*.jpg", help="file names to take, a glob (default '*.jpg')")
    cluster_options(sheets)

    mark = commands.add_parser("watermark", help="LOGO laid on every PHOTO, written to OUT_DIR",
                               description="LOGO laid on every PHOTO near a corner, as 'tavrel overlay "
                                           "--gravity' places it, written to OUT_DIR under the photo's name.")
    mark.add_argument("logo", metavar="LOGO")
    mark.add_argument("out_dir", metavar="OUT_DIR")
    mark.add_argument("photos", nargs="+", metavar="PHOTO")
    mark.add_argument("--gravity", "--anchor", default="southeast", metavar="G",
                      help="northwest, north, northeast, west, center, east, southwest, south or southeast "
                           "(default southeast)")
    mark.add_argument("--margin", "-m", type=_whole(0), default=20, metavar="M",
                      help="pixels in from that corner or edge (default 20)")
    mark.add_argument("--opacity", type=_unit, default=1.0, metavar="O", help="from 0 to 1 (default 1)")
    cluster_options(mark)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "sheets":
            jobs = contact_sheets(args.root, args.out_dir, pattern=args.pattern, cell=args.cell,
                                  columns=args.columns)
        else:
            jobs = watermarks(args.photos, args.logo, args.out_dir, gravity=args.gravity, margin=args.margin,
                              opacity=args.opacity)
    except (OSError, ValueError) as e:
        parser.error(str(e))
    began = time.monotonic()
    if args.scheduler:
        import distributed

        try:
            client = distributed.Client(args.scheduler, timeout="30s")
        except (OSError, TimeoutError) as e:
            print(f"tavrel.batch: cannot reach the scheduler at {args.scheduler}: {e}", file=sys.stderr)
            return 1
        with client:
            results = run(jobs, client, retries=args.retries, progress=not args.quiet)
    else:
        results = run(jobs, workers=args.workers, retries=args.retries, progress=not args.quiet)
    failures = [r for r in results if isinstance(r, Failure)]
    for failure in failures:
        print(f"tavrel.batch: {failure}", file=sys.stderr)
    summary = f"{len(results) - len(failures)} of {len(results)} jobs written"
    if failures:
        summary += f", {len(failures)} failed"
    print(f"tavrel.batch: {summary} in {time.monotonic() - began:.1f} s", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
