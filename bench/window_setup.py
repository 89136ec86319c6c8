"""Before and after switching off the window set-up that a plain picture never
uses: the shared libraries refmatch initialises on a full run, both ways. The
times both ways come from the matching and grabshot benchmarks' runs."""
import statistics

from bench import workloads
from bench.measure import WINDOW_SETUP_ON, libraries_initialised, run_refmatch
from bench.report import fmt_mib, fmt_ratio, fmt_s, ratio, span, table


def measure(bench):
    """How many shared libraries refmatch initialises (LD_DEBUG=libs) before
    and after the change, and those only "before" loads."""
    workload = workloads.small(bench.workloads)

    def initialised(extra_env):
        run = run_refmatch(bench.display, bench.refmatch, workload, {"LD_DEBUG": "libs", **extra_env})
        return {path.rsplit("/", 1)[-1] for path in libraries_initialised(run["stderr"])}
    before, after = initialised(WINDOW_SETUP_ON), initialised({})
    bench.log(f"libraries on a full run: before {len(before)}, after {len(after)}")
    return {"before": len(before), "after": len(after), "only_before": sorted(before - after)}


def section(results):
    lines = ["### Before and after switching off the unused window set-up", "",
             "Both programs now switch off, before their first window, what the window library would set up "
             "but a plain picture never uses: Qt's GLX integration (Mesa's software renderer and LLVM) and "
             "OpenCV's search for GTK UI plugins, three listings of the library directory for plugins this Qt "
             "build never has. They set `QT_XCB_GL_INTEGRATION=none` and `OPENCV_UI_PRIORITY_GTK3`, `_GTK` and "
             "`_GTK2` to 0 only where the user has not set them, so a value the user sets is kept. \"after\" "
             "is refmatch as it is; \"before\" is the same binary, in the same run, with "
             + ", ".join(f"`{k}={v}`" for k, v in WINDOW_SETUP_ON.items())
             + " in its environment, which brings that set-up back (GLX by name; any priority but 0 restores "
             "the plugin search, these are OpenCV's defaults).", ""]
    ws = results.get("window_setup")
    if ws:
        lines += [f"On a full run (640 x 480 / 64, `LD_DEBUG=libs`) refmatch initialises {ws['before']} shared "
                  f"libraries before and {ws['after']} after; only before: "
                  + (", ".join(f"`{name}`" for name in ws["only_before"]) or "none") + ".", ""]
    rows = []
    for r in results["matching"]:
        b, a = r["refmatch_before"], r["refmatch"]
        rows.append([r["name"], fmt_s(b["time"]), fmt_s(b["mapped"]), fmt_s(a["time"]), fmt_s(a["mapped"]),
                     fmt_ratio(ratio(a["time"], b["time"])), fmt_ratio(ratio(a["time"], r["floor"]["time"])),
                     fmt_mib(b["rss"]), fmt_mib(a["rss"])])
    return lines + table(["photo / reference", "before: score", "before: window mapped", "after: score",
                          "after: window mapped", "after / before", "after / floor", "peak MiB before",
                          "peak MiB after"], rows)


def findings(results):
    m = results["matching"]
    small = [r for r in m if r["width"] <= 1280]
    large = [r for r in m if r["width"] > 1280]
    gains = [ratio(r["refmatch"]["time"], r["refmatch_before"]["time"]) for r in small]
    after_floor = [ratio(r["refmatch"]["time"], r["floor"]["time"]) for r in small]
    sooner = [r["refmatch_before"]["mapped"]["median"] - r["refmatch"]["mapped"]["median"] for r in m]
    less = [r["refmatch_before"]["rss"]["median"] - r["refmatch"]["rss"]["median"] for r in m]
    large_text = ""
    if large:
        saved = statistics.median(r["refmatch_before"]["time"]["median"] - r["refmatch"]["time"]["median"]
                                  for r in large)
        spread = statistics.median(r["refmatch"]["time"]["max"] - r["refmatch"]["time"]["min"] for r in large)
        large_text = (f" On the larger photos the time to the score is {saved * 1000:.0f} ms shorter (median), "
                      + ("within" if abs(saved) < spread else "beyond")
                      + f" the run-to-run spread of {spread * 1000:.0f} ms that matchTemplate brings there.")
    grab = {r["before"]: r for r in results["grabshot"] if r["fps"] == 100 and r["wall"]}
    grab_text = ""
    if True in grab and False in grab:
        grab_text = (f" grabshot (100 fps camera) gets to its still in {grab[True]['wall']['median']:.2f} s "
                     f"before and {grab[False]['wall']['median']:.2f} s after, with "
                     f"{grab[True]['rss']['median'] / 1024:.0f} and {grab[False]['rss']['median'] / 1024:.0f} MiB.")
    return [f"- The window set-up that a plain picture never uses, before and after switching it off: both "
            f"programs now do that themselves (Qt's GLX integration, OpenCV's GTK plugin search; a value the user "
            f"sets is kept). Against the same binaries with it forced back on, refmatch's window is up "
            f"{statistics.median(sooner) * 1000:.0f} ms sooner and it needs {statistics.median(less) / 1024:.0f} MiB "
            f"less (medians over the workloads). Up to 1280 x 720 it now takes {span(gains)} of the time it took "
            f"before, and {span(after_floor)} times the floor's.{large_text}{grab_text}"]
