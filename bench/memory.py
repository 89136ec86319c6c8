"""refmatch on big photos: its peak memory with the window included, and its
time to the score, at 1280x720, 4000x3000 and 8000x6000 with references of
64x48, 200x200 and 400x400, beside refmatch as it was before it matched in
bands (one matchTemplate call on the whole photo; scripts/bench.sh builds it
from that commit into build/bench-one-call). Peak memory is the peak RSS of
the whole run: the photo, its smoothed copy, the map, the matching, the
window's picture and Qt's backing store (an MIT-SHM image that the X server
maps too); "x decoded" is that over the photo's decoded size (3 bytes a
pixel).

measure() runs it (medians of interleaved runs); section() turns its figures
into the report's Markdown. Alone: scripts/bench.sh --only memory.
"""
import os

import cv2
import numpy as np

from bench import workloads
from bench.measure import run_refmatch, summary
from bench.report import fmt_mib, fmt_ratio, fmt_s, ratio, span, table

PHOTO_SIZES = [(1280, 720), (4000, 3000), (8000, 6000)]
REFERENCE_SIZES = [(64, 48), (200, 200), (400, 400)]
if workloads.QUICK:
    PHOTO_SIZES, REFERENCE_SIZES = [(1280, 720)], [(64, 48)]


def make(directory):
    """JPEG photos with structure at several scales, each reference cut from
    its photo at a seeded place."""
    rng = np.random.default_rng(workloads.SEED)
    made = []
    for width, height in PHOTO_SIZES:
        coarse = rng.integers(0, 256, (height // 24 + 1, width // 24 + 1, 3), dtype=np.uint8)
        photo = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)
        photo = cv2.add(photo, rng.integers(0, 12, photo.shape, dtype=np.uint8))
        photo_path = os.path.join(directory, f"memory-{width}x{height}.jpg")
        cv2.imwrite(photo_path, photo, [cv2.IMWRITE_JPEG_QUALITY, 95])
        for ref_width, ref_height in REFERENCE_SIZES:
            ref_dir = os.path.join(directory, f"memory-{width}x{height}-{ref_width}x{ref_height}")
            workloads.cut_reference(rng, photo, ref_dir, ref_width, ref_height)
            made.append({"photo": photo_path, "dir": ref_dir, "width": width, "height": height,
                         "reference": f"{ref_width}x{ref_height}"})
    return made


def figures(runs):
    ok = [r for r in runs if r["status"] is not None and r["score_time"] is not None]
    return {"rss": summary([r["rss"] for r in ok]), "time": summary([r["score_time"] for r in ok]),
            "ok": len(ok), "n": len(runs),
            "score": next((line for line in runs[0]["stdout"] if line.startswith("score")), None)}


def measure(bench):
    """None (no figures) without the one-call refmatch."""
    if not os.path.exists(bench.one_call_refmatch):
        bench.log(f"memory: no {bench.one_call_refmatch} to compare with; not measured")
        return None
    directory = os.path.join(bench.work, "memory")
    os.makedirs(directory)
    results = []
    for w in make(directory):
        runs = {"bands": [], "one_call": []}
        for _ in range(workloads.repeats(w["width"])):  # interleaved: a slow spell hits both alike
            runs["bands"].append(run_refmatch(bench.display, bench.refmatch, w))
            runs["one_call"].append(run_refmatch(bench.display, bench.one_call_refmatch, w))
        row = {"photo": f"{w['width']}x{w['height']}", "reference": w["reference"],
               "decoded": w["width"] * w["height"] * 3, **{k: figures(v) for k, v in runs.items()}}
        bench.log(f"memory, {row['photo']} / {row['reference']}: peak {fmt_mib(row['bands']['rss'])} MiB "
                  f"against {fmt_mib(row['one_call']['rss'])} MiB in one call")
        results.append(row)
    return results


def times_decoded(stat, decoded):
    return "–" if stat is None else f"{stat['median'] * 1024 / decoded:.1f}"


def section(results):
    rows = results.get("memory")
    if not rows:
        return []
    lines = ["## refmatch on big photos: peak memory with the window, and time", "",
             "refmatch (matching in bands on OpenCV's own tile grid, the same map bit for bit; the photo freed "
             "once smoothed, the map once its best value is found) beside refmatch as it was before, making one "
             "`matchTemplate` call on the whole photo; both built on the OpenCV the packages carry, on the "
             "virtual display, the key typed once the window is up, interleaved runs "
             f"({workloads.repeats(1280)} at 1280x720, {workloads.repeats(4000)} above). Peak RSS of the whole "
             "run in MiB and as a multiple of the photo's decoded size (3 bytes a pixel); time from the start to "
             "the score line in seconds, median (min–max). Ratios are bands over one call.", ""]
    table_rows = []
    for r in rows:
        bands, one = r["bands"], r["one_call"]
        score = bands["score"] if bands["score"] == one["score"] else f"{bands['score']} / {one['score']}"
        table_rows.append([f"{r['photo']} / {r['reference']}", score,
                           fmt_mib(one["rss"]), times_decoded(one["rss"], r["decoded"]),
                           fmt_mib(bands["rss"]), times_decoded(bands["rss"], r["decoded"]),
                           fmt_ratio(ratio(bands["rss"], one["rss"])),
                           fmt_s(one["time"], digits=2), fmt_s(bands["time"], digits=2),
                           fmt_ratio(ratio(bands["time"], one["time"]))])
    lines += table(["photo / reference", "score", "peak MiB, one call", "x decoded", "peak MiB, bands", "x decoded",
                    "peak ratio", "time, one call", "time, bands", "time ratio"], table_rows)
    lines += ["Where the rest goes, at 12 megapixels with the small references (decoded 34 MiB): the smoothed "
              "photo (1x) and, while matching, the map (4 bytes a cell, 1.33x) and one call's integral images "
              "(at most 64 MiB, or the photo's decoded size if more); then the window: OpenCV's own RGB copy of "
              "the picture in a QImage (1x) and Qt's backing store, 4 bytes a pixel (1.33x), which the X server "
              "maps as well (its own copy of the window's contents is in its process, not counted here); and "
              "some 45–75 MiB of libraries and Qt, the whole of the 1280x720 rows. Of that, the program could "
              "still avoid the QImage, which holds the same picture as the smoothed photo, only by handing Qt "
              "the pixels itself instead of through highgui. A reference of several hundred pixels makes "
              "OpenCV's own tile 4.5 times its size (1851 cells for 400 pixels), and a last tile shorter than "
              "that picks another DFT length: at 4000x3000 the map of a 400x400 reference cannot be cut on the "
              "grid at all, and refmatch makes the one call as before.", ""]
    return lines


def findings(results):
    rows = results.get("memory")
    if not rows:
        return []
    lines = []
    for photo in dict.fromkeys(r["photo"] for r in rows):
        mine = [r for r in rows if r["photo"] == photo]
        decoded = mine[0]["decoded"]
        lines.append(f"- **Memory, {photo}**: peak with the window "
                     f"{span([r['bands']['rss']['median'] * 1024 / decoded for r in mine if r['bands']['rss']])} "
                     f"times the decoded photo in bands against "
                     f"{span([r['one_call']['rss']['median'] * 1024 / decoded for r in mine if r['one_call']['rss']])} "
                     f"in one call (references {', '.join(r['reference'] for r in mine)}); time bands / one call "
                     f"{span([ratio(r['bands']['time'], r['one_call']['time']) for r in mine])}.")
    return lines
