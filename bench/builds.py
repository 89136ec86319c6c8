"""The OpenCV built into the programs against Debian's shared libraries: the
same programs and floor on both, interleaved: the usage path, the time to the
score at each photo size (64-pixel reference), and grabshot to its still."""
from bench import grabshot, matching, startup, workloads
from bench.measure import run_once, run_refmatch, summary
from bench.report import fmt_mib, fmt_ratio, fmt_s, ratio, table
from testkit.programs import command

PROGRAMS = ("refmatch", "grabshot", "floor")
GRABSHOT_RUNS = 5


def score_row(bench, w):
    """refmatch and the floor of every build on one workload, interleaved."""
    runs = {label: {"refmatch": [], "floor": []} for label in bench.builds}
    for _ in range(workloads.repeats(w["width"])):
        for label, b in bench.builds.items():
            runs[label]["refmatch"].append(run_refmatch(bench.display, b["refmatch"], w))
            runs[label]["floor"].append(run_once(matching.floor_command(b["floor"], w)))
    row = {"name": workloads.name(w)}
    for label in bench.builds:
        for tool, tool_runs in runs[label].items():
            ok = [r for r in tool_runs if r["status"] is not None]
            row[f"{label}/{tool}"] = {"time": summary([r["score_time"] for r in ok]),
                                      "rss": summary([r["rss"] for r in ok]), "output": tool_runs[0]["stdout"]}
    return row


def measure(bench):
    """None without a second build. BENCH.builds: label -> {refmatch, grabshot, floor}."""
    if not bench.builds:
        return None
    results = {"labels": list(bench.builds), "startup": {}, "score": [], "grabshot": {}}
    for label, b in bench.builds.items():
        for program in PROGRAMS:
            results["startup"][f"{label}/{program}"] = startup.usage_path(command(b[program]))
    for w in bench.workloads:
        if w["size"] == 64:
            row = score_row(bench, w)
            bench.log(f"builds {row['name']}: " + ", ".join(f"{label} {fmt_s(row[label + '/refmatch']['time'])} s"
                                                            for label in bench.builds))
            results["score"].append(row)
    stills, saved = {}, {label: [] for label in bench.builds}
    for _ in range(GRABSHOT_RUNS):
        for label, b in bench.builds.items():
            run = grabshot.still(bench.display, b["grabshot"], bench.fakecams[label], 100)
            if run["still"] is not None:
                saved[label].append(run)
                stills.setdefault(label, run["still"])
    for label, runs in saved.items():
        results["grabshot"][label] = {"wall": summary([r["wall"] for r in runs]),
                                      "rss": summary([r["rss"] for r in runs])}
    results["same_still"] = len(set(stills.values())) == 1 and len(stills) == len(bench.builds)
    return results


def section(results):
    b = results.get("builds")
    if not b:
        return []
    labels = b["labels"]
    lines = ["## OpenCV built in, against Debian's shared libraries", "",
             f"The same programs and floor, built on the OpenCV that the packages carry (\"{labels[0]}\": "
             "`scripts/opencv-lean.sh`, static, five modules) and on Debian's `libopencv-dev` "
             f"(\"{labels[1]}\"), measured in the same run, interleaved. The rest of this report measures "
             f"\"{labels[0]}\". Ratios are {labels[0]} / {labels[1]}.", "",
             f"Usage path (no argument), {startup.RUNS} runs each; shared libraries initialised (`LD_DEBUG=libs`):", ""]
    rows = []
    for program in PROGRAMS:
        cells = [b["startup"][f"{label}/{program}"] for label in labels]
        rows.append([program] + [f"{fmt_s(c['wall'], 1000, 1)} | {fmt_mib(c['rss'])} | {c['libraries']}" for c in cells]
                    + [fmt_ratio(ratio(cells[0]["wall"], cells[1]["wall"]))])
    lines += table(["program"] + [f"{label}: {what}" for label in labels for what in ("ms", "MiB", "libraries")]
                   + ["time ratio"], rows)
    lines += ["Start to the score line (refmatch, key pressed as soon as its window is mapped) and the floor, "
              "64-pixel reference; peak RSS in MiB:", ""]
    rows = []
    for r in b["score"]:
        cells = [r[f"{label}/refmatch"] for label in labels]
        floors = [r[f"{label}/floor"] for label in labels]
        same = len({tuple(c["output"]) for c in cells}) == 1 and len({tuple(f["output"]) for f in floors}) == 1
        rows.append([r["name"]] + [f"{fmt_s(c['time'])} | {fmt_mib(c['rss'])}" for c in cells]
                    + [fmt_ratio(ratio(cells[0]["time"], cells[1]["time"]))] + [fmt_s(f["time"]) for f in floors]
                    + ["yes" if same else "no"])
    lines += table(["photo / reference"] + [f"{what} {label}" for label in labels for what in ("refmatch", "peak")]
                   + ["ratio"] + [f"floor {label}" for label in labels] + ["same score"], rows)
    g = b["grabshot"]
    return lines + [
        f"grabshot with the software camera at 100 fps, start to the saved still (640 x 480), {GRABSHOT_RUNS} runs: "
        + "; ".join(f"{label} {fmt_s(g[label]['wall'])} s, peak {fmt_mib(g[label]['rss'])} MiB" for label in labels)
        + f". The JPEG bytes of the stills are {'identical' if b['same_still'] else 'NOT identical'}.", ""]


def findings(results):
    b = results.get("builds")
    if not b:
        return []
    built_in, debian = b["labels"]
    st = b["startup"]
    first = b["score"][0] if b["score"] else None
    return [f"- OpenCV built in (what the packages ship) against Debian's shared libraries: the usage path "
            f"{st[built_in + '/refmatch']['wall']['median'] * 1000:.0f} ms, "
            f"{st[built_in + '/refmatch']['rss']['median'] / 1024:.0f} MiB and {st[built_in + '/refmatch']['libraries']} "
            f"libraries against {st[debian + '/refmatch']['wall']['median'] * 1000:.0f} ms, "
            f"{st[debian + '/refmatch']['rss']['median'] / 1024:.0f} MiB and {st[debian + '/refmatch']['libraries']} "
            "(Debian's image codecs module alone pulls in GDAL, GDCM, HDF5 and their dependencies)"
            + (f"; refmatch to the score on {first['name']} {first[built_in + '/refmatch']['time']['median']:.3f} s "
               f"against {first[debian + '/refmatch']['time']['median']:.3f} s, peak "
               f"{first[built_in + '/refmatch']['rss']['median'] / 1024:.0f} against "
               f"{first[debian + '/refmatch']['rss']['median'] / 1024:.0f} MiB" if first else "")
            + (f"; grabshot's peak {b['grabshot'][built_in]['rss']['median'] / 1024:.0f} against "
               f"{b['grabshot'][debian]['rss']['median'] / 1024:.0f} MiB" if b["grabshot"][built_in]["rss"]
               and b["grabshot"][debian]["rss"] else "")
            + ". See OpenCV built in."]
