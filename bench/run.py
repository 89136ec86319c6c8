"""Runs the benchmarks and writes the report (Markdown and charts).

Usage, from the top of the source tree:
  python3 -m bench.run [--only NAME] [--armhf BUILD-DIR,SYSROOT] BUILD-DIR FLOOR-BINARY OUT-DIR
                       [DEBIAN-BUILD-DIR DEBIAN-FLOOR [LABEL=DEB...]]
  python3 -m bench.run --report OUT-DIR   (the report again, from the stored figures)
BUILD-DIR and FLOOR-BINARY are built on the OpenCV the packages carry; the
optional DEBIAN-* ones on Debian's, compared with them in the same run; each
LABEL=DEB package is installed with apt into a fresh root of its architecture.
The preview's floor (preview_floor) sits beside FLOOR-BINARY; --armhf names an
armhf build and its sysroot, whose grabshot is run under qemu-user.
The figures are stored in OUT-DIR/benchmarks.json; --only NAME measures that
benchmark again, keeps the others' stored figures and writes the whole report.
Figures are medians of repeated runs, with min and max; every comparison is
made in the same run. Nothing here asserts a time: it only reports.
"""
import json
import os
import shutil
import sys
import tempfile
import time
import types

import cv2

from bench import (builds, camera_peers, charts, footprint, grabshot, imagemagick, matching, memory, parallel,
                   preview, preview_armhf, preview_cost, report, startup, summary, window_setup, workloads)
from bench.measure import Display

# The benchmarks by name, in the order they are measured.
BENCHMARKS = {"startup": startup, "preview": preview, "window_setup": window_setup, "grabshot": grabshot,
              "preview_cost": preview_cost, "camera_peers": camera_peers, "preview_armhf": preview_armhf,
              "imagemagick": imagemagick, "matching": matching, "memory": memory, "parallel": parallel, "builds": builds,
              "footprint": footprint}
# The report, section by section, in this order.
SECTIONS = (summary.section, builds.section, footprint.section, matching.section, window_setup.section,
            matching.details_section, memory.section, parallel.section, imagemagick.section, startup.section, preview.section,
            grabshot.section, preview_cost.section, camera_peers.section, preview_armhf.section)


def programs(args, armhf=None):
    """What the benchmarks run, from the command line."""
    build, floor = (os.path.abspath(a) for a in args[:2])
    bench = types.SimpleNamespace(refmatch=os.path.join(build, "refmatch"), grabshot=os.path.join(build, "grabshot"),
                                  floor=floor, fakecam=os.path.join(build, "testkit", "fakecam", "libfakecam.so"),
                                  builds={}, fakecams={},
                                  armhf=[os.path.abspath(a) for a in armhf.split(",")] if armhf else None)
    # refmatch before it matched in bands, beside BUILD-DIR (scripts/bench.sh builds it there).
    bench.one_call_refmatch = os.path.join(os.path.dirname(build), os.path.basename(build) + "-one-call", "refmatch")
    if len(args) >= 5:
        debian_build, debian_floor = (os.path.abspath(a) for a in args[3:5])
        bench.builds = {"built-in": {"refmatch": bench.refmatch, "grabshot": bench.grabshot, "floor": floor},
                        "Debian's": {"refmatch": os.path.join(debian_build, "refmatch"),
                                     "grabshot": os.path.join(debian_build, "grabshot"), "floor": debian_floor}}
        bench.fakecams = {"built-in": bench.fakecam,
                          "Debian's": os.path.join(debian_build, "testkit", "fakecam", "libfakecam.so")}
    bench.packages = [tuple(a.split("=", 1)) for a in args[5:]]
    return bench


def measure(bench, names, results):
    """Runs the benchmarks NAMES into RESULTS, on a private display."""
    started = time.monotonic()
    bench.log = lambda text: print(f"[{time.monotonic() - started:6.0f} s] {text}", flush=True)
    bench.work = tempfile.mkdtemp(prefix="bench-")
    bench.display = Display()
    try:
        bench.workloads = workloads.make(bench.work)
        for name in names:
            figures = BENCHMARKS[name].measure(bench)
            if figures is None:
                results.pop(name, None)
            else:
                results[name] = figures
    finally:
        bench.display.close()
        shutil.rmtree(bench.work, ignore_errors=True)


def write(results, out):
    with open(os.path.join(out, "benchmarks.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)
    charts.draw(results, out)
    report.write(results, out, SECTIONS)


def load(out):
    path = os.path.join(out, "benchmarks.json")
    if not os.path.exists(path):
        sys.exit(f"run.py: no stored figures in {path}: run every benchmark first")
    with open(path) as f:
        return json.load(f)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--report"]:
        out = os.path.abspath(args[1])
        write(load(out), out)
        return
    only = armhf = None
    if args[:1] == ["--only"]:
        only, args = args[1], args[2:]
        if only not in BENCHMARKS:
            sys.exit(f"run.py: no benchmark {only!r}; there are: {', '.join(BENCHMARKS)}")
    if args[:1] == ["--armhf"]:
        armhf, args = args[1], args[2:]
    out = os.path.abspath(args[2])
    os.makedirs(out, exist_ok=True)
    bench = programs(args, armhf)
    if only:
        results = load(out)
        measure(bench, [only], results)
    else:
        results = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                   "machine": f"{os.cpu_count()} CPUs, {os.uname().machine}, OpenCV {cv2.__version__}"}
        measure(bench, list(BENCHMARKS), results)
    write(results, out)
    bench.log(f"report: {os.path.join(out, 'benchmarks.md')}")


if __name__ == "__main__":
    main()
