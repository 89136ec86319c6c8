"""The report's charts, drawn with matplotlib from the matching figures: the
time to the score of every tool, and where refmatch's time goes."""
import os

import numpy as np

TOOLS = [("refmatch", "refmatch (end to end, as it is)"),
         ("refmatch_before", "refmatch before the change (unused window set-up on)"),
         ("floor", "C++ floor"), ("cv2", "Python + cv2"), ("skimage", "Python + skimage")]
STEPS = [("read", "decode"), ("blur", "smooth"), ("match", "matchTemplate"), ("minmax", "minMaxLoc")]


def draw(results, out):
    """OUT/benchmarks-matching.png and OUT/benchmarks-breakdown.png."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rows = results["matching"]
    for name, chart in (("matching", time_to_score), ("breakdown", breakdown)):
        fig, ax = plt.subplots(figsize=(12, 5 if name == "matching" else 4.5))
        chart(ax, rows)
        ax.set_xticks(np.arange(len(rows)))
        ax.set_xticklabels([r["name"] for r in rows], rotation=45, ha="right")
        ax.legend()
        fig.tight_layout()
        fig.savefig(os.path.join(out, f"benchmarks-{name}.png"), dpi=90)
        plt.close(fig)


def time_to_score(ax, rows):
    width = 0.16
    for i, (key, label) in enumerate(TOOLS):
        med = [r[key]["time"]["median"] if r[key]["time"] else np.nan for r in rows]
        lo = [m - r[key]["time"]["min"] if r[key]["time"] else 0 for m, r in zip(med, rows)]
        hi = [r[key]["time"]["max"] - m if r[key]["time"] else 0 for m, r in zip(med, rows)]
        ax.bar(np.arange(len(rows)) + (i - 2) * width, med, width, yerr=[lo, hi], label=label, capsize=2)
    ax.set_yscale("log")
    ax.set_ylabel("seconds to the score (median, min–max)")
    ax.set_title("Photo / reference: time from start to the score")


def breakdown(ax, rows):
    bottom = np.zeros(len(rows))

    def stack(values, label):
        ax.bar(np.arange(len(rows)), values, 0.6, bottom=bottom, label=label)
        bottom[:] += values
    for key, label in STEPS:
        stack(np.array([r["floor"]["steps"].get(key, 0) for r in rows]), label)
    stack(np.array([max(r["floor"]["time"]["median"] - b, 0) for r, b in zip(rows, bottom)]),
          "loading OpenCV (the floor's time outside its steps)")
    stack(np.array([max(r["refmatch"]["time"]["median"] - r["floor"]["time"]["median"], 0) for r in rows]),
          "refmatch beyond the floor (Qt, its window, the key)")
    ax.set_ylabel("seconds (medians)")
    ax.set_title("Where refmatch's time goes")
