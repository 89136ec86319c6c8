"""What the tests, the benchmark and the demo share: the software camera
(fakecam/, a preload library) and, from Python, how the programs are started
(programs), a private X desktop with window managers and a person's hands on
it (xdesktop), the software camera from the caller's side (camera), and fresh
Debian roots with a package installed by apt (debroot).

Callers find it on their path: CTest sets PYTHONPATH to the source tree, and
the benchmark runs as a module from there (python3 -m bench.run).
"""
