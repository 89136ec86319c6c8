"""A pointer for a booted system's sessions: a kernel input device made
through uinput, an absolute pointer with a left button (as udev and libinput
see a virtual machine's tablet), so that a compositor takes its motion and
clicks as a person's. Run in the guest by testkit/board_check.sh:

    python3 pointer.py FIFO

makes the device, then reads lines from FIFO (made here, for anyone to
write): "to X Y WIDTH HEIGHT" (the pointer to that pixel of a screen of that
size, in steps over a second from where it was, as a hand moves it),
"down", "up" (the left button), "quit".
Only Python's standard library: the guest has no other.
"""
import fcntl
import os
import struct
import sys
import time

UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_ABSBIT = 0x40045564, 0x40045565, 0x40045567
UI_DEV_CREATE, UI_DEV_DESTROY = 0x5501, 0x5502
EV_SYN, EV_KEY, EV_ABS = 0, 1, 3
SYN_REPORT, BTN_LEFT, ABS_X, ABS_Y = 0, 0x110, 0, 1
RANGE = 32768  # the axes go from 0 to RANGE - 1
STEPS = 40


def make_device():
    device = os.open("/dev/uinput", os.O_WRONLY | os.O_NONBLOCK)
    for bit in (EV_KEY, EV_ABS, EV_SYN):
        fcntl.ioctl(device, UI_SET_EVBIT, bit)
    fcntl.ioctl(device, UI_SET_KEYBIT, BTN_LEFT)
    for axis in (ABS_X, ABS_Y):
        fcntl.ioctl(device, UI_SET_ABSBIT, axis)
    # struct uinput_user_dev: name, input_id (bus, vendor, product,
    # version), ff_effects_max, then absmax, absmin, absfuzz, absflat.
    absmax = [0] * 64
    absmax[ABS_X] = absmax[ABS_Y] = RANGE - 1
    setup = struct.pack("80sHHHHi64i64i64i64i", b"booted pointer", 0x06, 0x1234, 0x5678, 1, 0,
                        *absmax, *[0] * 64, *[0] * 64, *[0] * 64)
    os.write(device, setup)
    fcntl.ioctl(device, UI_DEV_CREATE)
    return device


def send(device, *events):
    """EVENTS (type, code, value) and a report that ends them."""
    now = time.time()
    seconds, micro = int(now), int(now % 1 * 1e6)
    data = b"".join(struct.pack("llHHi", seconds, micro, *event) for event in events)
    os.write(device, data + struct.pack("llHHi", seconds, micro, EV_SYN, SYN_REPORT, 0))


def axis_value(pixel, size):
    """The axis value that libinput maps to the middle of PIXEL of SIZE
    (it scales value * SIZE / RANGE)."""
    return ((2 * pixel + 1) * RANGE) // (2 * size)


def main():
    fifo = sys.argv[1]
    device = make_device()
    os.mkfifo(fifo)
    os.chmod(fifo, 0o666)
    at = None
    try:
        while True:
            with open(fifo) as commands:
                for line in commands:
                    words = line.split()
                    if words == ["quit"]:
                        return
                    if words[0] == "to":
                        x, y, width, height = map(int, words[1:])
                        steps = STEPS if at else 1
                        start = at or (x, y)
                        for step in range(1, steps + 1):
                            px = start[0] + (x - start[0]) * step // steps
                            py = start[1] + (y - start[1]) * step // steps
                            send(device, (EV_ABS, ABS_X, axis_value(px, width)),
                                 (EV_ABS, ABS_Y, axis_value(py, height)))
                            time.sleep(1 / steps)
                        at = (x, y)
                    elif words[0] in ("down", "up"):
                        send(device, (EV_KEY, BTN_LEFT, int(words[0] == "down")))
    finally:
        fcntl.ioctl(device, UI_DEV_DESTROY)
        os.close(device)
        os.unlink(fifo)


if __name__ == "__main__":
    main()
