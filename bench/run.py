"""Runs the benchmarks and writes the report (Markdown and charts).

Usage, from the top of the source tree:
  python3 -m bench.run [--only NAME] [--armhf BUILD-DIR,SYSROOT] BUILD-DIR FLOOR-BINARY OUT-DIR
                       [DEBIAN-BUILD-DIR DEBIAN-FLOOR [LABEL=DEB...]]
  python3 -m bench.run --report OUT-DIR   (the report again, from the stored figures)
  python3 -m bench.run --needs [--only NAME]   (what those benchmarks need: armhf, packages)
BUILD-DIR and FLOOR-BINARY are built on the OpenCV the packages carry; the
optional DEBIAN-* ones on Debian's, compared with them in the same run; each
LABEL=DEB package is installed with apt into a fresh root of its architecture.
The preview's floor (preview_floor) sits beside FLOOR-BINARY; --armhf names an
armhf build and its sysroot, whose grabshot is run under qemu-user.
The figures are stored in OUT-DIR/benchmarks.json with when and where each
benchmark was measured; --only NAME measures that benchmark again, keeps the
others' stored figures and writes the whole report, which says which figures
come from which run wherever it compares across runs. Figures are medians of
repeated runs, with min and max; every comparison within one run is made in
that run. Nothing here asserts a time: it only reports.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import types

import cv2

from bench import charts, report, summary, workloads
from bench.measure import Display
from bench.registry import BENCHMARKS, needs


def programs(args):
    """What the benchmarks run, from the command line."""
    build, floor = os.path.abspath(args.build), os.path.abspath(args.floor)
    bench = types.SimpleNamespace(refmatch=os.path.join(build, "refmatch"), grabshot=os.path.join(build, "grabshot"),
                                  floor=floor, fakecam=os.path.join(build, "testkit", "fakecam", "libfakecam.so"),
                                  builds={}, fakecams={},
                                  armhf=[os.path.abspath(a) for a in args.armhf.split(",")] if args.armhf else None)
    # refmatch before it matched in bands, beside BUILD-DIR (scripts/bench.sh builds it there).
    bench.one_call_refmatch = os.path.join(os.path.dirname(build), os.path.basename(build) + "-one-call", "refmatch")
    if len(args.debian) >= 2:
        debian_build, debian_floor = (os.path.abspath(a) for a in args.debian[:2])
        bench.builds = {"built-in": {"refmatch": bench.refmatch, "grabshot": bench.grabshot, "floor": floor},
                        "Debian's": {"refmatch": os.path.join(debian_build, "refmatch"),
                                     "grabshot": os.path.join(debian_build, "grabshot"), "floor": debian_floor}}
        bench.fakecams = {"built-in": bench.fakecam,
                          "Debian's": os.path.join(debian_build, "testkit", "fakecam", "libfakecam.so")}
    bench.packages = [tuple(a.split("=", 1)) for a in args.debian[2:]]
    return bench


def this_run():
    """When and where: the stamp of every benchmark measured now."""
    return {"date": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
            "machine": f"{os.cpu_count()} CPUs, {os.uname().machine}, OpenCV {cv2.__version__}"}


def measure(bench, names, results):
    """Runs the benchmarks NAMES into RESULTS, on a private display."""
    started = time.monotonic()
    stamp = this_run()
    bench.log = lambda text: print(f"[{time.monotonic() - started:6.0f} s] {text}", flush=True)
    bench.work = tempfile.mkdtemp(prefix="bench-")
    bench.display = Display()
    try:
        bench.workloads = workloads.make(bench.work)
        for name in names:
            figures = BENCHMARKS[name].module.measure(bench)
            if figures is None:
                results.pop(name, None)
                results["runs"].pop(name, None)
            else:
                results[name] = figures
                results["runs"][name] = stamp
    finally:
        bench.display.close()
        shutil.rmtree(bench.work, ignore_errors=True)


def across_runs(name, section):
    """SECTION, with a word below its heading where the figures it reads come
    from other runs than NAME's own."""
    def noted(results):
        lines = section(results)
        runs = results["runs"]
        others = [other for other in BENCHMARKS[name].reads if other in runs and runs[other] != runs.get(name)]
        if not lines or not others or name not in runs:
            return lines
        note = (f"*Across runs: {name} on {runs[name]['date']}, "
                + ", ".join(f"{other} on {runs[other]['date']}" for other in others) + ".*")
        return lines[:2] + [note, ""] + lines[2:]
    return noted


def write(results, out):
    with open(os.path.join(out, "benchmarks.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)
    charts.draw(results, out)
    sections = [summary.section] + [across_runs(name, b.module.section) for name, b in BENCHMARKS.items()]
    report.write(results, out, sections)


def load(out):
    path = os.path.join(out, "benchmarks.json")
    if not os.path.exists(path):
        sys.exit(f"run.py: no stored figures in {path}: run every benchmark first")
    with open(path) as f:
        results = json.load(f)
    # Figures stored before each benchmark kept its own stamp are of one run.
    results.setdefault("runs", {name: {"date": results["date"], "machine": results["machine"]}
                                for name in BENCHMARKS if name in results})
    return results


def arguments():
    parser = argparse.ArgumentParser(prog="python3 -m bench.run", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", choices=BENCHMARKS, metavar="NAME",
                        help="measure this benchmark again; one of: " + ", ".join(BENCHMARKS))
    parser.add_argument("--armhf", metavar="BUILD-DIR,SYSROOT", help="the armhf build and its sysroot")
    parser.add_argument("--report", metavar="OUT-DIR", help="write the report again from the stored figures")
    parser.add_argument("--needs", action="store_true", help="print what the benchmarks to run need, one a line")
    parser.add_argument("build", nargs="?", metavar="BUILD-DIR")
    parser.add_argument("floor", nargs="?", metavar="FLOOR-BINARY")
    parser.add_argument("out", nargs="?", metavar="OUT-DIR")
    parser.add_argument("debian", nargs="*", metavar="DEBIAN-BUILD-DIR DEBIAN-FLOOR [LABEL=DEB ...]")
    args = parser.parse_args()
    if not (args.report or args.needs or args.out):
        parser.error("BUILD-DIR, FLOOR-BINARY and OUT-DIR are needed")
    if len(args.debian) == 1 or any("=" not in a for a in args.debian[2:]):
        parser.error("DEBIAN-BUILD-DIR comes with DEBIAN-FLOOR, then LABEL=DEB packages")
    return args


def main():
    args = arguments()
    names = [args.only] if args.only else list(BENCHMARKS)
    if args.needs:
        print("\n".join(needs(names)))
        return
    if args.report:
        out = os.path.abspath(args.report)
        write(load(out), out)
        return
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    bench = programs(args)
    if args.only:
        results = load(out)
    else:
        results = {**this_run(), "runs": {}}
    measure(bench, names, results)
    write(results, out)
    bench.log(f"report: {os.path.join(out, 'benchmarks.md')}")


if __name__ == "__main__":
    main()
