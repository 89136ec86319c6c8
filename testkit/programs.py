"""The programs under test and how to start them, from the environment that
CTest sets: REFMATCH, GRABSHOT, FAKECAM (the software camera) and
FAKECAM_COMMAND (the command that runs a program with it), and EMULATOR,
a command put in front of the programs (qemu-user for a cross build; empty for
a native one). TEST_TIME_SCALE stretches every wait: emulated and sanitized
programs start many times slower; every wait is bounded (poll).
"""
import os
import shlex
import time

REFMATCH = os.environ.get("REFMATCH", "")
GRABSHOT = os.environ.get("GRABSHOT", "")
FAKECAM = os.environ.get("FAKECAM", "")
FAKECAM_COMMAND = os.environ.get("FAKECAM_COMMAND", "")
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
SLOW = float(os.environ.get("TEST_TIME_SCALE", "1"))

WINDOW_TIMEOUT = 30 * SLOW
RUN_TIMEOUT = 60 * SLOW


def command(program, *args):
    return EMULATOR + [program, *args]


def poll(get, done=bool, timeout=WINDOW_TIMEOUT, interval=0.05):
    """GET's value as soon as DONE holds for it, or its last value once
    TIMEOUT seconds have passed."""
    deadline = time.monotonic() + timeout
    value = get()
    while not done(value) and time.monotonic() < deadline:
        time.sleep(interval)
        value = get()
    return value
