"""refmatch's preview while it waits for the key: the CPU it uses."""
import os
import time

from bench import workloads
from bench.measure import Process, summary
from bench.report import fmt_s
from testkit.contract import REFMATCH_WINDOW
from testkit.programs import command

RUNS = 3
SECONDS = 3.0


def waiting_cpu(display, refmatch, workload, seconds=SECONDS):
    """Percent of one core that the waiting preview uses, from /proc/PID/stat."""
    process = Process(command(refmatch, workload["photo"]), workload["dir"], display.env(), measure=False)
    window = display.wait_mapped(REFMATCH_WINDOW, process)
    time.sleep(1.0)  # let the match finish: only the wait is measured

    def ticks():
        with open(f"/proc/{process.popen.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    before, t0 = ticks(), time.monotonic()
    time.sleep(seconds)
    after, t1 = ticks(), time.monotonic()
    if window:
        display.press_key(window)
    process.finish()
    return 100.0 * (after - before) / os.sysconf("SC_CLK_TCK") / (t1 - t0)


def measure(bench):
    workload = workloads.small(bench.workloads)
    result = summary([waiting_cpu(bench.display, bench.refmatch, workload) for _ in range(RUNS)])
    bench.log(f"preview CPU {fmt_s(result, digits=1)} %")
    return result


def section(results):
    return ["## refmatch's preview while it waits", "",
            "CPU used by the waiting preview (640 x 480 / 64, window mapped, no key for 3 s, from /proc/PID/stat): "
            f"{fmt_s(results['preview'], digits=1)} % of one core over {results['preview']['n']} runs.", ""]


def findings(results):
    return [f"- The waiting preview uses {fmt_s(results['preview'], digits=1)} % of one core."]
