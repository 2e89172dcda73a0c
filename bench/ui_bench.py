#!/usr/bin/env python3
"""The console window's figures.

  ui.frame_ms_p99_50students   kalvora_ui_bench: frame time p99 with 50 machines, a broadcast
                               updating the preview, a busy log and changing latencies
  ui.rss_mb                    kalvora_ui_bench: resident memory, window open, 50 machines
  ui.cpu_pct_idle_50students   kalvora_ui_bench: CPU over 10 s with the window open and idle
  delivery.console_cpu_pct_reports_50
                               kalvora_ui_bench: the CPU 48 students' once-a-second reports cost
                               the console, window open, while a broadcast runs
  delivery.state_shown_ms_p50  kalvora_ui_bench: a reported lock change to the first frame drawn
                               after the console took it in
  ui.startup_ms                kalvora-teacher: process start to the window's first frame shown
                               (median of a few starts, each on the same private Xvfb)

The window draws with Qt Quick's software renderer on a private Xvfb (these machines have no
GPU). kalvora-teacher runs the real network stack, so this script runs inside `scripts/netns`
(scripts/bench-ui does that) and refuses to start elsewhere.
"""

import argparse
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from figures import BenchError, merge_results  # noqa: E402  (beside this file)

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STARTS = 5
FIRST_FRAME_TIMEOUT_S = 60.0


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten",
                               "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 10
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip().isdigit():
        server.kill()
        server.wait()
        raise BenchError("Xvfb did not report its display number")
    return server, ":" + number.decode().strip()


def measure_startup(teacher, starts):
    """Milliseconds from spawning kalvora-teacher to its first frame, one value per start."""
    server, display = start_xvfb()
    values = []
    try:
        for _ in range(starts):
            with tempfile.TemporaryDirectory(prefix="kalvora-ui-bench-") as home:
                env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k != "WAYLAND_DISPLAY"}
                env.update(DISPLAY=display, HOME=home, QT_QUICK_BACKEND="software",
                           XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_STATE_HOME=os.path.join(home, "state"),
                           XDG_DATA_HOME=os.path.join(home, "data"))
                begin = time.monotonic()
                process = subprocess.Popen([teacher, "--report-first-frame"], env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    shown = None
                    buffered = b""
                    while shown is None and time.monotonic() - begin < FIRST_FRAME_TIMEOUT_S:
                        ready, _, _ = select.select([process.stdout], [], [], 0.5)
                        if not ready:
                            if process.poll() is not None:
                                break
                            continue
                        chunk = os.read(process.stdout.fileno(), 4096)
                        if not chunk:
                            break
                        buffered += chunk
                        if b"first-frame\n" in buffered:
                            shown = time.monotonic()
                    if shown is None:
                        raise BenchError("kalvora-teacher showed no first frame")
                    values.append((shown - begin) * 1000.0)
                finally:
                    process.send_signal(signal.SIGTERM)
                    try:
                        process.wait(30)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.wait()
    finally:
        server.terminate()
        server.wait()
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--teacher", required=True, help="path of kalvora-teacher")
    parser.add_argument("--ui-bench", required=True, help="path of kalvora_ui_bench")
    parser.add_argument("--results", default=os.path.join(REPO_ROOT, "bench-results.json"),
                        help="JSON file the figures are merged into (default: %(default)s)")
    parser.add_argument("--smoke", action="store_true", help="short runs: shows the benchmark works (CI)")
    args = parser.parse_args()
    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print("ui_bench: run inside `scripts/netns` (see scripts/bench-ui): kalvora-teacher uses the real network",
              file=sys.stderr)
        return 2
    for path in (args.teacher, args.ui_bench):
        if not os.access(path, os.X_OK):
            print(f"ui_bench: {path} is not an executable program; build the release configuration first",
                  file=sys.stderr)
            return 2

    try:
        run = subprocess.run([args.ui_bench] + (["--smoke"] if args.smoke else []), capture_output=True, text=True,
                             timeout=300)
        if run.returncode == 77:
            print(f"ui_bench: skipped: {run.stderr.strip()}", file=sys.stderr)
            return 0
        if run.returncode != 0:
            raise BenchError(f"kalvora_ui_bench failed ({run.returncode}): {run.stderr.strip()[-2000:]}")
        measured = json.loads(run.stdout.strip().splitlines()[-1])
        starts = measure_startup(args.teacher, 2 if args.smoke else STARTS)
    except (BenchError, OSError, ValueError, subprocess.SubprocessError) as error:
        print(f"ui_bench: {error}", file=sys.stderr)
        print("ui_bench: no figures were written", file=sys.stderr)
        return 1

    figures = {name: measured[name] for name in
               ("ui.frame_ms_p99_50students", "ui.rss_mb", "ui.cpu_pct_idle_50students",
                "delivery.console_cpu_pct_reports_50", "delivery.state_shown_ms_p50")}
    figures["ui.startup_ms"] = statistics.median(starts)
    width = max(len(name) for name in figures)
    print(f"{'figure':<{width}}  value")
    for name in sorted(figures):
        print(f"{name:<{width}}  {figures[name]:.2f}")
    print(f"  (state shown max {measured['delivery.state_shown_ms_max']} ms over {measured['delivery.state_samples']}"
          " samples)")
    print(f"  (frames measured: {measured['ui.frames_measured']}, frame p50 {measured['ui.frame_ms_p50_50students']} ms;"
          f" starts: {', '.join(f'{v:.0f}' for v in starts)} ms)")
    try:
        merge_results(args.results, figures)
    except (BenchError, OSError) as error:
        print(f"ui_bench: {error}", file=sys.stderr)
        return 1
    print(f"merged into {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
