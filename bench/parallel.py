"""refmatch on 1, 2 and 4 CPUs against one whole-photo call: the floor
(match_floor) and Python + cv2 make the same steps with one matchTemplate
call on the whole smoothed photo; refmatch matches its parts on the library's
threads. Every program runs pinned with taskset to the same CPUs, interleaved,
refmatch with its window and the key. Beside that, the part size against time
and peak memory (match_parts, the matching alone).

The CPUs are the least busy ones at the start (from /proc/stat over a second),
or BENCH_CPUS (a taskset list of at least 4 CPUs, e.g. 11-14). Alone:
scripts/bench.sh --only parallel.
"""
import os

import numpy as np

from bench import workloads
from bench.cpus import chosen_cpus, pinned
from bench.matching import floor_command, script_command
from bench.measure import run_once, run_refmatch, summary
from bench.report import fmt_mib, fmt_ratio, fmt_s, ratio, span, table

PHOTO_SIZES = [(640, 480), (1280, 720), (1920, 1080), (4000, 3000), (8000, 6000)]
REFERENCE_SIZES = [(32, 32), (64, 64), (64, 48), (200, 200), (400, 400)]
CPU_COUNTS = [1, 2, 4]
TOOLS = ("refmatch", "floor", "cv2")
# The part budgets of the part-size table, MiB of integral images a call (0:
# one grid tile a part), and the workers.
PART_BUDGETS = [0, 4, 16, 64]
PART_WORKERS = [1, 4]
PART_PHOTOS = [((4000, 3000), (64, 48)), ((8000, 6000), (64, 64))]
# Where the armhf build's refmatch is run under qemu-user, for its score.
ARMHF_WORKLOADS = [("1280x720", "32x32"), ("4000x3000", "64x48")]
if workloads.QUICK:
    PHOTO_SIZES, REFERENCE_SIZES = [(1280, 720)], [(32, 32)]
    PART_PHOTOS = [((1280, 720), (32, 32))]


def repeats(width):
    """Runs per workload and CPU count: fewer on the largest photo, where one
    call on one CPU takes up to a minute."""
    return 1 if workloads.QUICK else 2 if width >= 8000 else 3


def make(directory):
    """JPEG photos with structure at several scales, each reference cut from its photo."""
    rng = np.random.default_rng(workloads.SEED + 25)
    made = []
    for width, height in PHOTO_SIZES:
        photo_path = os.path.join(directory, f"parallel-{width}x{height}.jpg")
        photo = workloads.write_photo(rng, photo_path, width, height)
        for ref_width, ref_height in REFERENCE_SIZES:
            if ref_height > height:
                continue
            ref_dir = os.path.join(directory, f"parallel-{width}x{height}-{ref_width}x{ref_height}")
            x, y = workloads.cut_reference(rng, photo, ref_dir, ref_width, ref_height)
            made.append({"photo": photo_path, "dir": ref_dir, "width": width, "height": height,
                         "size": ref_width, "reference": f"{ref_width}x{ref_height}", "where": (x, y)})
    return made


def score_line(run):
    return next((line for line in run["stdout"] if line.startswith("score")), None)


def figures(runs):
    ok = [r for r in runs if r["status"] is not None and r["score_time"] is not None]
    return {"time": summary([r["score_time"] for r in ok]), "rss": summary([r["rss"] for r in ok]),
            "failed": len(runs) - len(ok), "score": score_line(runs[0]) if runs else None}


def measure_workload(bench, w, cpus):
    row = {"photo": f"{w['width']}x{w['height']}", "reference": w["reference"], "width": w["width"],
           "decoded": w["width"] * w["height"] * 3, "cpus": {}}
    for count in CPU_COUNTS:
        mine = cpus[:count]
        runs = {tool: [] for tool in TOOLS}
        for _ in range(repeats(w["width"])):  # interleaved: a slow spell hits every program alike
            runs["refmatch"].append(run_refmatch(bench.display, bench.refmatch, w, prefix=pinned(mine, [])))
            runs["floor"].append(run_once(pinned(mine, floor_command(bench.floor, w)), timeout=300))
            runs["cv2"].append(run_once(pinned(mine, script_command("match_cv2.py", w)), timeout=300))
        row["cpus"][str(count)] = {tool: figures(tool_runs) for tool, tool_runs in runs.items()}
        got = row["cpus"][str(count)]
        bench.log(f"parallel, {row['photo']} / {row['reference']} on {count} CPU: refmatch "
                  f"{fmt_s(got['refmatch']['time'])} s, cv2 {fmt_s(got['cv2']['time'])} s")
    return row


def measure_parts(bench, cpus, directory):
    """The matching alone in parts of each budget, on each number of workers, on all the CPUs."""
    match_parts = os.path.join(os.path.dirname(bench.floor), "match_parts")
    rows = []
    for (width, height), (ref_width, ref_height) in PART_PHOTOS:
        w = next(m for m in bench.parallel_workloads
                 if (m["width"], m["height"], m["reference"]) == (width, height, f"{ref_width}x{ref_height}"))
        reference = os.path.join(w["dir"], "reference.jpg")
        configs = [("one call", floor_command(bench.floor, w))]
        configs += [(f"{budget}/{workers}", command_parts(match_parts, w["photo"], reference, budget, workers))
                    for workers in PART_WORKERS for budget in PART_BUDGETS]
        runs = {name: [] for name, _ in configs}
        for _ in range(repeats(width)):
            for name, argv in configs:
                runs[name].append(run_once(pinned(cpus, argv), timeout=300))
        for name, _ in configs:
            ok = [r for r in runs[name] if r["status"] == 0]
            steps = [parse_match_ms(r["stderr"]) for r in ok]
            rows.append({"photo": f"{width}x{height}", "reference": f"{ref_width}x{ref_height}", "config": name,
                         "match": summary(steps), "rss": summary([r["rss"] for r in ok]),
                         "best": next((line for line in ok[0]["stdout"] if line.startswith("best")), None)
                         if ok else None})
        bench.log(f"parallel, part sizes at {width}x{height} done")
    return rows


def command_parts(match_parts, photo, reference, budget, workers):
    return [match_parts, photo, reference, str(budget), str(workers)]


def parse_match_ms(stderr):
    for line in stderr.splitlines():
        if line.startswith("steps "):
            return float(dict(item.split("=") for item in line.split()[1:])["match"]) / 1000
    return None


def measure_armhf(bench, cpus, rows):
    """The armhf refmatch under qemu-user on all the CPUs: its score line
    beside the native one's and the one call's. None without an armhf build."""
    if not bench.armhf:
        return None
    build, sysroot = bench.armhf
    checked = []
    for photo, reference in ARMHF_WORKLOADS:
        w = next((m for m in bench.parallel_workloads
                  if (f"{m['width']}x{m['height']}", m["reference"]) == (photo, reference)), None)
        row = find({"rows": rows}, photo, reference)
        if not w or not row:
            continue
        run = run_refmatch(bench.display, os.path.join(build, "refmatch"), w,
                           prefix=pinned(cpus, ["qemu-arm-static", "-L", sysroot]))
        checked.append({"photo": photo, "reference": reference, "armhf": score_line(run),
                        "native": cell(row, max(CPU_COUNTS), "refmatch", "score"),
                        "one_call": cell(row, max(CPU_COUNTS), "cv2", "score")})
        bench.log(f"parallel, armhf under qemu, {photo} / {reference}: {checked[-1]['armhf']}")
    return checked


def measure(bench):
    cpus, busy = chosen_cpus(max(CPU_COUNTS))
    if len(cpus) < max(CPU_COUNTS):
        bench.log(f"parallel: {len(cpus)} CPUs here, {max(CPU_COUNTS)} needed; not measured")
        return None
    directory = os.path.join(bench.work, "parallel")
    os.makedirs(directory)
    bench.parallel_workloads = make(directory)
    load_before = os.getloadavg()
    rows = [measure_workload(bench, w, cpus) for w in bench.parallel_workloads]
    parts = measure_parts(bench, cpus, directory)
    armhf = measure_armhf(bench, cpus, rows)
    return {"cpus": cpus, "busy": {str(k): v for k, v in busy.items()}, "load": [load_before, os.getloadavg()],
            "machine_cpus": os.cpu_count(), "rows": rows, "parts": parts, "armhf": armhf}


def cell(row, count, tool, key="time"):
    return row["cpus"][str(count)][tool][key]


def section(results):
    p = results.get("parallel")
    if not p:
        return []
    load = p["load"]
    lines = ["## refmatch on 1, 2 and 4 CPUs against one whole-photo call", "",
             "refmatch matches the parts of its map on the library's threads (`cv::parallel_for_`, TBB), as "
             "many at once as the CPUs it may run on, fewer where memory is short; the map is the one call's, "
             "bit for bit. The floor (`bench/match_floor.cpp`) and Python + cv2 (`bench/match_cv2.py`, "
             "Debian's OpenCV) make the same steps with one `matchTemplate` call on the whole photo. Each "
             f"program runs pinned with `taskset` to the same CPUs ({', '.join(map(str, p['cpus']))} of "
             f"{p['machine_cpus']}: the first one, the first two, all four), interleaved, "
             f"{repeats(640)} runs each ({repeats(8000)} at 8000x6000). Time from the start to the score line "
             "in seconds, refmatch with its window and the key typed once the window is up. The machine is "
             f"shared: load average {load[0][0]:.1f} at the start and {load[1][0]:.1f} at the end of this "
             "benchmark" + (", the chosen CPUs " + ", ".join(f"{float(b) * 100:.0f} %" for b in p["busy"].values())
                            + " busy in the second before it" if p["busy"] else "") + ".", ""]
    header = ["photo / reference", "CPUs", "refmatch", "floor", "Python + cv2", "refmatch / floor",
              "refmatch / cv2", "refmatch on 1 CPU / on these", "scores"]
    rows = []
    for r in p["rows"]:
        for count in CPU_COUNTS:
            scores = {cell(r, count, tool, "score") for tool in TOOLS}
            rows.append([f"{r['photo']} / {r['reference']}", count, fmt_s(cell(r, count, "refmatch")),
                         fmt_s(cell(r, count, "floor")), fmt_s(cell(r, count, "cv2")),
                         fmt_ratio(ratio(cell(r, count, "refmatch"), cell(r, count, "floor"))),
                         fmt_ratio(ratio(cell(r, count, "refmatch"), cell(r, count, "cv2"))),
                         fmt_ratio(ratio(cell(r, 1, "refmatch"), cell(r, count, "refmatch"))),
                         "equal" if len(scores) == 1 and None not in scores else " / ".join(map(str, scores))])
    lines += table(header, rows)
    lines += ["### Peak memory on 4 CPUs (MiB, and times the decoded photo)", ""]
    rows = []
    for r in p["rows"]:
        mem = [cell(r, 4, tool, "rss") for tool in TOOLS]
        rows.append([f"{r['photo']} / {r['reference']}"]
                    + [f"{fmt_mib(m)} ({m['median'] * 1024 / r['decoded']:.1f}x)" if m else "–" for m in mem])
    lines += table(["photo / reference", "refmatch", "floor", "Python + cv2"], rows)
    lines += ["### The part size against time and peak memory", "",
              "The matching alone (`bench/match_parts.cpp`: decoding, smoothing, then `match_in_bands`) on all "
              "four CPUs, against the floor's one call. A part's budget is what its two integral images may "
              "take (0: one tile of the library's grid a part); workers are the parts matched at once. "
              "Matching time in seconds and the run's peak RSS in MiB.", ""]
    rows = [[f"{r['photo']} / {r['reference']}", r["config"], fmt_s(r["match"]), fmt_mib(r["rss"]),
             r["best"] or "–"] for r in p["parts"]]
    lines += table(["photo / reference", "budget MiB / workers", "matching", "peak MiB", "best"], rows)
    lines += ["refmatch shares one call's budget (64 MiB, or the photo's decoded size if more) among its "
              "workers: 16 MiB a part for 4 workers at 12 megapixels, 36 MiB at 48. On one worker larger parts "
              "are faster, as each part computes the reference's DFT again; on four, parts from one grid tile "
              "to 16 MiB take about the same time at 12 megapixels, and larger ones hold more memory for little "
              "or no gain.", "",
              "What else is serial on the way to the score, measured once with timestamps in a build of refmatch "
              "made for it, on 4 CPUs (ms from the start): at 640x480 / 32 decoding ends at 4, smoothing at 8, "
              "the window's set-up at 34, the matching at 70, the key at 80; at 1280x720 / 32 at 10, 15, 41, 91 "
              "and 102. Decoding one JPEG is serial in libjpeg; the smoothing already runs on the library's "
              "threads. The window's set-up (Qt, about 30 ms) stays on the main thread; setting it up there "
              "while the workers match (the main thread's first stripe) gave no gain, since the part the main "
              "thread takes afterwards then ends last, and was not kept.", ""]
    lines += ["### The armhf build under qemu-user: the score only", "",
              "The armhf refmatch (the built-in OpenCV for armhf) run by `qemu-arm-static` on the same four CPUs, "
              "its parts on the library's threads as on a board. It confirms the score; its time says nothing "
              "about a board, whose cores qemu does not model, so none is given. The banded map itself is "
              "compared with the one call's, byte for byte on 1, 2 and 4 threads, by the armhf test suite "
              "under qemu (`refmatch.match_bands`).", ""]
    if p.get("armhf"):
        lines += table(["photo / reference", "armhf under qemu", "native, 4 CPUs", "Python + cv2", "same"],
                       [[f"{a['photo']} / {a['reference']}", a["armhf"], a["native"], a["one_call"],
                         "yes" if a["armhf"] == a["native"] == a["one_call"] else "NO"] for a in p["armhf"]])
    else:
        lines += ["Not run here (no armhf build in this run).", ""]
    return lines + targets(p)


def find(p, photo, reference):
    return next((r for r in p["rows"] if r["photo"] == photo and r["reference"] == reference), None)


def target_checks(p):
    """The issue's targets: (what, (measured, at most) or None), and the rows
    whose scores differ from the one call's."""
    def against(photo, reference, count, limit):
        r = find(p, photo, reference)
        if not r:
            return None
        value = ratio(cell(r, count, "refmatch"), cell(r, count, "cv2"))
        return None if value is None else (value, limit)
    checks = [("refmatch / Python + cv2 on 4 CPUs, 4000x3000 / 64x48", against("4000x3000", "64x48", 4, 0.4)),
              ("refmatch / Python + cv2 on 4 CPUs, 1280x720 / 32x32", against("1280x720", "32x32", 4, 0.75))]
    one_cpu = [v for v in (ratio(cell(r, 1, "refmatch"), cell(r, 1, "cv2")) for r in p["rows"]) if v is not None]
    checks.append(("refmatch / Python + cv2 on 1 CPU, the largest over every photo and reference",
                   (max(one_cpu), 1.0) if one_cpu else None))
    r = find(p, "4000x3000", "64x48")
    peak = cell(r, 4, "refmatch", "rss") if r else None
    checks.append(("refmatch's peak memory on 4 CPUs at 4000x3000 / 64x48, times the decoded photo",
                   (peak["median"] * 1024 / r["decoded"], 6.0) if peak else None))
    unequal = [f"{r['photo']} / {r['reference']} on {count}" for r in p["rows"] for count in CPU_COUNTS
               if len({cell(r, count, tool, 'score') for tool in TOOLS}) != 1]
    return checks, unequal


def targets(p):
    """The issue's targets against what was measured."""
    lines = ["### Targets", ""]
    checks, unequal = target_checks(p)
    for name, got in checks:
        if got is None:
            lines.append(f"- {name}: not measured.")
        else:
            value, limit = got
            lines.append(f"- {name}: {value:.2f} (target at most {limit:g}): {'met' if value <= limit else 'NOT met'}.")
    lines.append("- Scores equal to one call's: " + ("everywhere." if not unequal else "NOT in " + ", ".join(unequal)))
    return lines + [""]


def findings(results):
    p = results.get("parallel")
    if not p:
        return []
    checks, unequal = target_checks(p)
    measured = [(name, got) for name, got in checks if got]
    lines = ["- **Targets of matching on the CPUs refmatch may use**: "
             + "; ".join(f"{name} {got[0]:.2f} (at most {got[1]:g}{'' if got[0] <= got[1] else ', NOT met'})"
                         for name, got in measured)
             + "; scores " + ("equal to one call's everywhere." if not unequal else "differ in " + ", ".join(unequal))]
    for count in CPU_COUNTS:
        by_photo = {}
        for r in p["rows"]:
            by_photo.setdefault(r["photo"], []).append(ratio(cell(r, count, "refmatch"), cell(r, count, "cv2")))
        lines.append(f"- **On {count} CPU{'s' if count > 1 else ''}**, refmatch / Python + cv2 (one call, window and "
                     "key included): " + ", ".join(f"{photo} {span(v)}" for photo, v in by_photo.items()) + ".")
    return lines
