"""refmatch against the floor and the scripted alternatives: time from start
to the score line, peak memory, the floor's own steps, and whether the
results agree. refmatch runs twice per round: as it is, and with the unused
window set-up forced back on (its section is window_setup's)."""
import os
import statistics

from bench import workloads
from bench.measure import PYTHON, WINDOW_SETUP_ON, run_once, run_refmatch, summary
from bench.report import fmt_mib, fmt_ratio, fmt_s, ratio, span, table
from testkit.programs import command

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = ("refmatch", "refmatch_before", "floor", "cv2", "skimage")


def parse_best(stdout):
    """(value, x, y) from a line 'best = V at X, Y'."""
    for line in stdout:
        if line.startswith("best = "):
            value, where = line[7:].split(" at ")
            x, y = where.split(", ")
            return float(value), int(x), int(y)
    return None


def parse_steps(stderr):
    """The floor's own step times, from its line 'steps read=... blur=...'."""
    for line in stderr.splitlines():
        if line.startswith("steps "):
            return {k: float(v) for k, v in (item.split("=") for item in line.split()[1:])}
    return {}


def floor_command(floor, workload):
    return command(floor, workload["photo"], os.path.join(workload["dir"], "reference.jpg"))


def script_command(script, workload):
    return [PYTHON, os.path.join(HERE, script), workload["photo"], os.path.join(workload["dir"], "reference.jpg")]


def tool_figures(runs):
    """Time to the score and peak RSS of the runs that ended; the first run's output."""
    ok = [r for r in runs if r["status"] is not None]
    return {"time": summary([r["score_time"] for r in ok]), "rss": summary([r["rss"] for r in ok]),
            "failed": len(runs) - len(ok), "stdout": runs[0]["stdout"] if runs else []}


def measure_workload(bench, w):
    runs = {tool: [] for tool in TOOLS}
    # skimage's FFT match takes over a minute per run on the largest photo.
    skimage_runs = {640: 3, 1280: 2, 1920: 2}.get(w["width"], 1 if w["size"] == 400 else 0)
    for i in range(workloads.repeats(w["width"])):
        # Interleaved, so a slow spell of the machine hits every program alike.
        runs["refmatch"].append(run_refmatch(bench.display, bench.refmatch, w))
        runs["refmatch_before"].append(run_refmatch(bench.display, bench.refmatch, w, WINDOW_SETUP_ON))
        runs["floor"].append(run_once(floor_command(bench.floor, w)))
        runs["cv2"].append(run_once(script_command("match_cv2.py", w)))
        if i < skimage_runs:
            runs["skimage"].append(run_once(script_command("match_skimage.py", w), timeout=300))
    row = {"name": workloads.name(w), "width": w["width"], "height": w["height"], "size": w["size"],
           "where": w["where"]}
    for tool, tool_runs in runs.items():
        row[tool] = tool_figures(tool_runs)
    for tool in ("refmatch", "refmatch_before"):
        row[tool]["mapped"] = summary([r["mapped"] for r in runs[tool]])
    for tool in ("floor", "cv2", "skimage"):
        if runs[tool]:
            row[tool]["best"] = parse_best(runs[tool][0]["stdout"])
    steps = [parse_steps(r["stderr"]) for r in runs["floor"]]
    row["floor"]["steps"] = {k: statistics.median(s[k] for s in steps) / 1000 for k in steps[0]}
    row["refmatch"]["score_line"] = next((line for line in runs["refmatch"][0]["stdout"]
                                          if line.startswith("score")), None)
    bench.log(f"{row['name']}: refmatch {fmt_s(row['refmatch']['time'])} s, floor {fmt_s(row['floor']['time'])} s")
    return row


def measure(bench):
    return [measure_workload(bench, w) for w in bench.workloads]


def section(results):
    lines = ["## refmatch against the floor and the scripted alternatives", "",
             "Time from start to the score line. refmatch runs on a private Xvfb; the key is pressed (XTEST) "
             "as soon as its window is mapped. The floor (`bench/match_floor.cpp`) makes only the library calls "
             "(imread both, GaussianBlur 11 x 11 replicated edges, matchTemplate TM_CCOEFF_NORMED, minMaxLoc). "
             "Python + cv2 makes the same calls; skimage runs `match_template` on the same smoothed photo "
             "(fewer runs on the largest photo, where one takes about a minute).", ""]
    rows = []
    for r in results["matching"]:
        mine = r["refmatch"]["time"]
        rows.append([r["name"], mine["n"] if mine else 0, fmt_s(mine), fmt_s(r["refmatch"]["mapped"]),
                     fmt_s(r["floor"]["time"]), fmt_ratio(ratio(mine, r["floor"]["time"])),
                     fmt_s(r["cv2"]["time"]), fmt_ratio(ratio(mine, r["cv2"]["time"])),
                     fmt_s(r["skimage"]["time"]), fmt_ratio(ratio(mine, r["skimage"]["time"]))])
    return lines + table(["photo / reference", "runs", "refmatch", "window mapped", "floor", "refmatch / floor",
                          "Python + cv2", "refmatch / cv2", "skimage", "refmatch / skimage"], rows) + details(results)


def details(results):
    """Peak memory, the floor's steps, and whether the results agree."""
    m = results["matching"]
    lines = ["### Peak memory (MiB)", ""]
    lines += table(["photo / reference", "refmatch", "floor", "Python + cv2", "skimage"],
                   [[r["name"]] + [fmt_mib(r[tool]["rss"]) for tool in ("refmatch", "floor", "cv2", "skimage")]
                    for r in m])
    lines += ["### The floor's own steps (medians, ms)", ""]
    lines += table(["photo / reference", "decode both", "smooth", "matchTemplate", "minMaxLoc"],
                   [[r["name"]] + [f"{r['floor']['steps'][k] * 1000:.1f}" for k in ("read", "blur", "match", "minmax")]
                    for r in m])
    lines += ["### Agreement of the results", "",
              "refmatch's score line, the floor's best value and location, and skimage's (whose normalization "
              "takes one mean over the three channels, OpenCV one per channel). The reference is cut from the "
              "photo at the place given.", ""]

    def best(b):
        return "–" if not b else f"{b[0]:.4f} at {b[1]}, {b[2]}"
    rows = [[r["name"], f"{r['where'][0]}, {r['where'][1]}", r["refmatch"]["score_line"]]
            + [best(r[tool].get("best")) for tool in ("floor", "cv2", "skimage")] for r in m]
    return lines + table(["photo / reference", "cut at", "refmatch", "floor", "Python + cv2", "skimage"], rows)


def findings(results):
    """Per photo size: refmatch against the others, and where its time goes."""
    by_size = {}
    for r in results["matching"]:
        by_size.setdefault((r["width"], r["height"]), []).append(r)
    lines = []
    for (width, height), rows in by_size.items():
        ratios = {tool: span([ratio(r["refmatch"]["time"], r[tool]["time"]) for r in rows])
                  for tool in ("floor", "cv2", "skimage")}
        # All from the same runs: the floor's time outside its steps is loading
        # OpenCV; what refmatch takes beyond the floor is Qt (its libraries and
        # first window) and the key.
        share = []
        for r in rows:
            total = r["refmatch"]["time"]["median"]
            steps = r["floor"]["steps"]
            floor_total = r["floor"]["time"]["median"]
            share.append((steps["match"] / total, (steps["read"] + steps["blur"]) / total,
                          max(floor_total - sum(steps.values()), 0) / total,
                          max(total - floor_total, 0) / total))
        shares = [statistics.median(s[i] for s in share) * 100 for i in range(4)]
        lines.append(f"- **{width} x {height}**: refmatch / floor {ratios['floor']}, refmatch / Python+cv2 "
                     f"{ratios['cv2']}, refmatch / skimage {ratios['skimage']}. Of refmatch's time (medians over "
                     f"the references), matchTemplate is {shares[0]:.0f} %, decoding and smoothing {shares[1]:.0f} %, "
                     f"loading OpenCV {shares[2]:.0f} %, and Qt (its libraries and first window) with the key "
                     f"{shares[3]:.0f} %.")
    return lines

