"""What the Python benchmarks share: their error, percentiles, process CPU, and writing figures
into bench-results.json without losing the other programs' figures."""

import json
import math
import os
import re
import subprocess
import sys
import tempfile


class BenchError(Exception):
    pass


def percentile(values, fraction):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    rank = max(1, math.ceil(round(fraction * len(ordered), 9)))
    return ordered[min(rank, len(ordered)) - 1]


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


CHANGE = re.compile(r"^change (\d+) at_us=(\d+)$")


def painted_changes(animator_log, started, window_end):
    """{change: microseconds the X server held it} for the changes the animator (--changes, its
    output in `animator_log`) painted between two time.monotonic() readings."""
    painted = {}
    with open(animator_log, encoding="ascii") as log:
        for line in log:
            m = CHANGE.match(line.strip())
            if m and started * 1e6 <= int(m.group(2)) <= window_end * 1e6:
                painted[int(m.group(1))] = int(m.group(2))
    return painted


def console_bytes_received(peer_ports):
    """TCP payload bytes the console's links to the machines listening on `peer_ports` received
    so far (ss -ti), and how many of those links ss showed."""
    out = subprocess.run(["ss", "-tinH", "state", "established"], capture_output=True, text=True, check=True).stdout
    total, links = 0, 0
    lines = out.splitlines()
    for i, line in enumerate(lines):
        fields = line.split()
        # A socket's line (Recv-Q Send-Q local peer); its details follow on an indented line.
        if line[:1].isspace() or len(fields) < 4 or not fields[3].rsplit(":", 1)[-1].isdigit():
            continue
        peer_port = int(fields[3].rsplit(":", 1)[1])
        if peer_port not in peer_ports or i + 1 >= len(lines):
            continue
        m = re.search(r"bytes_received:(\d+)", lines[i + 1])
        if m:
            total += int(m.group(1))
            links += 1
    return total, links


def class_bench_arguments(argv, doc, smoke_help, programs=("teacher", "node", "animator")):
    """The arguments of a benchmark that runs the console, stand-in machines and the screen
    animator (or the `programs` given): their paths, the results file and --smoke."""
    import argparse
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    for program in programs:
        parser.add_argument(f"--{program}", required=True)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--results", default=os.path.join(root, "bench-results.json"))
    parser.add_argument("--smoke", action="store_true", help=smoke_help)
    return parser.parse_args(argv)


def print_and_merge(program, figures, path):
    """Prints the figures as a table and merges them into the results file; the exit status."""
    width = max(len(k) for k in figures)
    for key, value in figures.items():
        print(f"{key:<{width}}  {value}", flush=True)
    try:
        merge_results(path, figures)
    except BenchError as failure:
        print(f"{program}: {failure}", file=sys.stderr)
        return 1
    print(f"merged into {path}", flush=True)
    return 0


def merge_results(path, figures):
    results = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as existing:
            try:
                loaded = json.load(existing)
            except ValueError:
                raise BenchError(f"{path} is not valid JSON; fix or remove it, the figures were not written")
        if not isinstance(loaded, dict):
            raise BenchError(f"{path} does not hold a JSON object; the figures were not written")
        results = loaded
    results.update(figures)
    # Written beside and renamed over, so an interrupted run never leaves half a file.
    directory = os.path.dirname(os.path.abspath(path))
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=directory, prefix=".bench-results.",
                                     delete=False) as out:
        json.dump(results, out, indent=2, sort_keys=True, ensure_ascii=False)
        out.write("\n")
    os.replace(out.name, path)
