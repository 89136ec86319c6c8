"""ImageMagick's sub-image search (`compare -metric NCC -subimage-search`) on
the same smoothed photo refmatch searches. It is very slow: only tiny
workloads, one run each, bounded."""
import os

import cv2
import numpy as np

from bench import workloads
from bench.matching import parse_best
from bench.measure import run_once, run_refmatch, summary
from bench.report import fmt_s, table
from testkit.programs import command

RUNS = 3  # of refmatch and the floor
CASES = [((64, 48), 16, 60), ((160, 120), 32, 60)]  # (photo size, reference size, bound in seconds)
if workloads.QUICK:
    CASES = [((64, 48), 16, 20)]


def make_case(directory, rng, width, height, size):
    """A small photo, its smoothed copy and a reference cut from it, in a
    folder of their own: (workload, path of the smoothed photo, (x, y))."""
    coarse = rng.integers(0, 256, (height // 8 + 1, width // 8 + 1, 3), dtype=np.uint8)
    photo = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)
    work = os.path.join(directory, f"im-{width}x{height}-{size}")
    os.makedirs(work)
    photo_path = os.path.join(work, "photo.png")
    cv2.imwrite(photo_path, photo)
    x, y = int(rng.integers(0, width - size)), int(rng.integers(0, height - size))
    cv2.imwrite(os.path.join(work, "reference.jpg"), photo[y:y + size, x:x + size], [cv2.IMWRITE_JPEG_QUALITY, 95])
    smoothed = os.path.join(work, "smoothed.png")
    cv2.imwrite(smoothed, cv2.GaussianBlur(photo, (11, 11), 0, borderType=cv2.BORDER_REPLICATE))
    return {"photo": photo_path, "dir": work}, smoothed, (x, y)


def measure(bench):
    rng = np.random.default_rng(workloads.SEED + 1)
    results = []
    for (width, height), size, bound in CASES:
        workload, smoothed, where = make_case(bench.work, rng, width, height, size)
        reference = os.path.join(workload["dir"], "reference.jpg")
        im = run_once(["compare", "-metric", "NCC", "-subimage-search", smoothed, reference, "null:"],
                      timeout=bound)
        refmatch_runs = [run_refmatch(bench.display, bench.refmatch, workload) for _ in range(RUNS)]
        floor_runs = [run_once(command(bench.floor, workload["photo"], reference)) for _ in range(RUNS)]
        row = {"name": f"{width}x{height} / {size}", "bound": bound,
               "compare": {"time": im["wall"] if im["status"] is not None else None, "rss": im["rss"] or 0,
                           "output": im["stderr"].strip().splitlines()[-1:] if im["stderr"] else []},
               "refmatch": summary([r["score_time"] for r in refmatch_runs]),
               "floor": summary([r["score_time"] for r in floor_runs]),
               "floor_best": parse_best(floor_runs[0]["stdout"]), "where": where}
        bench.log(f"compare {row['name']}: {row['compare']['time']} s")
        results.append(row)
    return results


def section(results):
    lines = ["## ImageMagick's sub-image search", "",
             "`compare -metric NCC -subimage-search` on the smoothed photo, one run, killed at the bound; "
             f"refmatch and the floor on the same photo ({RUNS} runs each).", ""]
    rows = []
    for r in results["imagemagick"]:
        c = r["compare"]
        t = "timed out" + f" (> {r['bound']} s)" if c["time"] is None else f"{c['time']:.2f}"
        rr = "–" if c["time"] is None else f"{c['time'] / r['refmatch']['median']:.0f}"
        peak = "–" if c["time"] is None else f"{c['rss'] / 1024:.0f}"
        rows.append([r["name"], t, peak, " ".join(c["output"]) or "–", fmt_s(r["refmatch"]), fmt_s(r["floor"]), rr])
    return lines + table(["photo / reference", "compare", "compare peak MiB", "compare says", "refmatch", "floor",
                          "compare / refmatch"], rows)


def findings(results):
    lines = []
    for r in results["imagemagick"]:
        if r["compare"]["time"] is None:
            lines.append(f"- ImageMagick `compare` on {r['name']}: timed out after {r['bound']} s; "
                         f"refmatch took {r['refmatch']['median']:.2f} s.")
        else:
            lines.append(f"- ImageMagick `compare` on {r['name']}: {r['compare']['time']:.1f} s, "
                         f"{r['compare']['time'] / r['refmatch']['median']:.0f} times refmatch's "
                         f"{r['refmatch']['median']:.2f} s.")
    return lines
