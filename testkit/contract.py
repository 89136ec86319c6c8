"""What the programs promise, as docs/behaviour.md and the manual pages say
it: the names and places of their windows and the messages they write. The tests
hold the programs to it; the benchmark and the demo find the windows by it
(the demo through `python3 -m testkit.contract`, which prints the window
names as shell assignments)."""
import os
import re

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _usage_lines():
    """The usage lines as the programs' source states them (src/usage.h)."""
    with open(os.path.join(SOURCE, "src", "usage.h"), encoding="ascii") as header:
        return {name: text.encode() + b"\n"
                for name, text in re.findall(r'^#define (\w+)_USAGE "([^"\\]*)"$', header.read(), re.M)}


_USAGE = _usage_lines()

REFMATCH_WINDOW = "Input Picture"
REFMATCH_PLACE = (150, 100)
GRABSHOT_WINDOW = "camcapture"
GRABSHOT_PLACE = (0, 0)

# refmatch, on standard output.
REFMATCH_USAGE = _USAGE["REFMATCH"]
SCORE_LINE = re.compile(rb"score = (-?\d+)\n")

# grabshot, on standard error.
GRABSHOT_USAGE = _USAGE["GRABSHOT"]
NO_CAMERA = b"can not find a camera!! \n"


def load_error(path):
    """refmatch's line for a picture it could not load (the path follows the
    words directly)."""
    return b"Error: Failed to load" + os.fsencode(path) + b"\n"


if __name__ == "__main__":
    for name in ("REFMATCH_WINDOW", "GRABSHOT_WINDOW"):
        print(f"{name}='{globals()[name]}'")
