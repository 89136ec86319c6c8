"""The CPUs a benchmark pins its programs to: the least busy ones at the
start (from /proc/stat over a second), or BENCH_CPUS (a taskset list)."""
import os
import time


def cpu_times():
    with open("/proc/stat") as f:
        rows = [line.split() for line in f if line.startswith("cpu") and line[3].isdigit()]
    return {int(r[0][3:]): (sum(int(v) for v in r[1:]), int(r[4]) + int(r[5])) for r in rows}


def quiet_cpus(count):
    """COUNT CPUs this process may use, the least busy over a second."""
    allowed = sorted(os.sched_getaffinity(0))
    before = cpu_times()
    time.sleep(1)
    after = cpu_times()

    def busy(cpu):
        total = after[cpu][0] - before[cpu][0]
        return 1 - (after[cpu][1] - before[cpu][1]) / total if total else 1
    ranked = sorted(allowed, key=busy)
    return ranked[:count], {cpu: busy(cpu) for cpu in ranked[:count]}


def chosen_cpus(count):
    """The CPUs to pin to: BENCH_CPUS (a taskset list), or the COUNT least busy
    ones; and how busy each of those was."""
    wanted = os.environ.get("BENCH_CPUS")
    if not wanted:
        return quiet_cpus(count)
    cpus = []
    for item in wanted.split(","):
        first, _, last = item.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus, {}


def pinned(cpus, argv):
    return ["taskset", "-c", ",".join(str(c) for c in cpus), *argv]
