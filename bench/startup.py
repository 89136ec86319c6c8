"""Start-up: the usage path of each program (no argument: it loads, prints its
usage line and ends), what loading it costs before any work."""
import os

from bench.measure import PYTHON, libraries_initialised, run_once, summary
from bench.report import fmt_mib, fmt_s, table
from testkit.programs import command

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = 10


def usage_path(argv):
    """Wall time and peak RSS of RUNS runs of ARGV, and the shared libraries
    one more run initialises (LD_DEBUG=libs)."""
    runs = [run_once(argv) for _ in range(RUNS)]
    traced = run_once(argv, env={**os.environ, "LD_DEBUG": "libs"})
    return {"wall": summary([r["wall"] for r in runs]), "rss": summary([r["rss"] for r in runs]),
            "libraries": len(libraries_initialised(traced["stderr"]))}


def measure(bench):
    programs = {
        "refmatch": command(bench.refmatch),
        "grabshot": command(bench.grabshot),
        "match_floor": command(bench.floor),
        "python3 + cv2": [PYTHON, os.path.join(HERE, "match_cv2.py")],
        "python3 + skimage": [PYTHON, os.path.join(HERE, "match_skimage.py")],
        "ImageMagick compare (-version)": ["compare", "-version"],
    }
    results = {}
    for name, argv in programs.items():
        results[name] = usage_path(argv)
        bench.log(f"start-up {name}: {fmt_s(results[name]['wall'])} s, {results[name]['libraries']} libraries")
    return results


def section(results):
    lines = ["## Start-up", "",
             f"The usage path of each program (no argument: it loads, prints its usage line and ends), {RUNS} runs; "
             "shared libraries counted with `LD_DEBUG=libs` (those whose initialisers ran).", ""]
    rows = [[name, fmt_s(v["wall"], 1000, 1), fmt_mib(v["rss"]), v["libraries"]]
            for name, v in results["startup"].items()]
    return lines + table(["program", "wall ms", "peak MiB", "shared libraries"], rows)


def findings(results):
    s = results["startup"]
    return [f"- Start-up (usage path): refmatch {s['refmatch']['wall']['median'] * 1000:.0f} ms and "
            f"{s['refmatch']['libraries']} shared libraries, the floor {s['match_floor']['wall']['median'] * 1000:.0f} ms "
            f"and {s['match_floor']['libraries']} (see Start-up)."]
