"""Every benchmark, in the order they are measured and the report shows them:
its module (measure(bench) returns its figures, or None where what it needs
is missing; section(results) writes its part of the report; findings(results),
where it has one, its lines of the summary), what it needs beyond the native
builds ("armhf": the armhf build and its sysroot, run under qemu-user;
"packages": the packages of every build), and the benchmarks whose stored
figures its part of the report reads besides its own."""
from collections import namedtuple

from bench import (builds, camera_peers, footprint, frame_check, grabshot, imagemagick, matching, memory, parallel,
                   preview, preview_armhf, preview_cost, startup, window_setup)

Benchmark = namedtuple("Benchmark", "module needs reads")

BENCHMARKS = {
    "builds": Benchmark(builds, (), ()),
    "footprint": Benchmark(footprint, ("armhf", "packages"), ("builds",)),
    "matching": Benchmark(matching, (), ()),
    "window_setup": Benchmark(window_setup, (), ("matching", "grabshot")),
    "memory": Benchmark(memory, (), ()),
    "parallel": Benchmark(parallel, ("armhf",), ()),
    "imagemagick": Benchmark(imagemagick, (), ()),
    "startup": Benchmark(startup, (), ()),
    "preview": Benchmark(preview, (), ()),
    "grabshot": Benchmark(grabshot, (), ()),
    "frame_check": Benchmark(frame_check, (), ()),
    "preview_cost": Benchmark(preview_cost, (), ()),
    "camera_peers": Benchmark(camera_peers, (), ()),
    "preview_armhf": Benchmark(preview_armhf, ("armhf",), ()),
}


def needs(names):
    """What the benchmarks NAMES need together, in a fixed order."""
    return sorted({need for name in names for need in BENCHMARKS[name].needs})
