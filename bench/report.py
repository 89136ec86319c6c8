"""The report's building blocks: how a figure is written, one writer for
every table, and the report file itself."""
import os


def fmt_s(stat, unit=1.0, digits=3):
    """A summary as "median (min–max)", times UNIT."""
    if stat is None:
        return "–"
    return f"{stat['median'] * unit:.{digits}f} ({stat['min'] * unit:.{digits}f}–{stat['max'] * unit:.{digits}f})"


def fmt_mib(stat):
    """A summary of KiB as its median in MiB."""
    if stat is None:
        return "–"
    return f"{stat['median'] / 1024:.0f}"


def ratio(a, b):
    """The ratio of two summaries' medians, or None."""
    if a is None or b is None or not b["median"]:
        return None
    return a["median"] / b["median"]


def fmt_ratio(value):
    return "–" if value is None else f"{value:.2f}"


def span(values):
    """The range of the values that are not None, as "min–max"."""
    values = [v for v in values if v is not None]
    return f"{min(values):.2f}–{max(values):.2f}" if values else "–"


def table(header, rows):
    """A Markdown table and the blank line after it: HEADER a list of column
    titles, ROWS lists of cells."""
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines + [""]


def write(results, out, sections):
    """OUT/benchmarks.md from the figures, section by section in this order."""
    lines = [line for section in sections for line in section(results)]
    with open(os.path.join(out, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))
