"""The benchmark: one module per measurement, each with measure(bench), which
returns its figures, and section(results), which writes its part of the
report from the stored figures of every benchmark; run.py holds the command
line and their order, measure.py the process runner and the display, report.py
and charts.py the report's pieces. scripts/bench.sh builds what it runs."""
