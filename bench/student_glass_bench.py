#!/usr/bin/env python3
"""Student glass-to-glass figures: from a change on the teacher's screen to a real kalvora-student
window showing it on the student's screen, by unicast and by multicast.

Runs inside `scripts/netns --avahi` (scripts/bench-student-glass does that). The headless console
captures one private Xvfb, where the animator paints a different detailed full screen every
250 ms with the glass probe patch (src/node/GlassPattern.hpp) and notes when the X server holds
each change. The student program shows the broadcast in its viewer on a second private Xvfb of
the same size, so the picture lies on it pixel for pixel. A reader (kalvora_glass_screen_reader)
takes the probe patch off the student's screen with GetImage every millisecond and notes when it
first shows a change sharply. Both notes are on this host's monotonic clock; the latency is their
difference. The reader's polling adds up to one period (the mean is reported as
student.glass_poll_period_ms) to each figure; the time the X server takes to draw the viewer's
picture is in it, as it is on a real screen, but a real monitor's scan-out is not.

Figures (merged into bench-results.json, other keys kept):
  student.glass_to_glass_p50_ms, student.glass_to_glass_p99_ms              unicast
  student.glass_to_glass_p50_ms_mcast, student.glass_to_glass_p99_ms_mcast  multicast with parity
  student.glass_changes_missed_ratio   share of changes never shown sharply before the next, both
  student.glass_poll_period_ms         the reader's mean period between two looks at the screen
"""

import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.dont_write_bytecode = True
import classroom  # noqa: E402
import students  # noqa: E402
from broadcast_bench import CHANGE_MS, measure, painted_changes  # noqa: E402
from figures import merge_results, percentile  # noqa: E402

WARMUP_S = 3.0
MEASURE_S = 20.0
# The last changes of the window get this long to reach the screen.
SETTLE_S = 1.0
POLL_US = 1000
WIDTH, HEIGHT = 1920, 1080
SHOWN = re.compile(r"^glass change=(\d+) shown_us=(\d+)$")
POLLS = re.compile(r"^polls=(\d+) mean_period_us=(\d+) max_period_us=(\d+)$")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    build = ROOT / "build" / "release"
    parser.add_argument("--teacher", default=str(build / "bin/kalvora-teacher"))
    parser.add_argument("--student", default=str(build / "bin/kalvora-student"))
    parser.add_argument("--animator", default=str(build / "tools/kalvora_screen_animator"))
    parser.add_argument("--reader", default=str(build / "tools/kalvora_glass_screen_reader"))
    parser.add_argument("--results", default=str(ROOT / "bench-results.json"))
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--smoke", action="store_true",
                        help="seconds instead of tens: shows the benchmark works (CI); its figures mean nothing")
    options = parser.parse_args(argv)
    # The programs start in folders of their own, where a relative path would name nothing.
    for name in ("teacher", "student", "animator", "reader"):
        path = os.path.abspath(getattr(options, name))
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not an executable; run `make release` first")
        setattr(options, name, path)
    options.node = None  # the fixture's stand-in machines are not used here
    return options


def glass(run, options, transport):
    """Latencies (ms) of the changes painted in the window, how many were painted, and the
    reader's mean polling period (ms)."""
    run.student_binary = options.student
    desktop = run.desktop(changes_ms=CHANGE_MS)
    screen = run.desktop(width=WIDTH, height=HEIGHT, animate=False)
    # The viewer draws the way it chooses on this machine, as at a school. The smoke run goes
    # against the sanitizer build, where the OpenGL check's allocations in Mesa and GLib read as
    # leaks: there it keeps the fixture's software drawing (which is what it chooses here anyway).
    chosen = None if options.smoke else {"KALVORA_STUDENT_VIEWER": ""}
    teacher, (student,) = students.start_class(run, ["glass-desk"], env=desktop.env, screens={"glass-desk": screen},
                                               student_env=chosen)
    if transport:
        teacher.command(f"transport {transport}", classroom.re.escape("傳輸方式切換為"))
    teacher.send("quality auto")
    mark = student.mark()
    teacher.command("broadcast start", classroom.re.escape(classroom.BROADCAST_LOG["started"]), timeout=60)
    shown = student.wait_for(r"顯示第一張廣播畫面 (\d+)x(\d+)", since=mark, timeout=classroom.DISCOVERY)
    # Shown at another size, the picture would be scaled on the screen and the patch blurred.
    classroom.check((int(shown.group(1)), int(shown.group(2))) == (WIDTH, HEIGHT),
                    f"the stream is {shown.group(1)}x{shown.group(2)}, not the student screen's {WIDTH}x{HEIGHT}")
    log_path = run.folder("reader").with_suffix(".log")
    with open(log_path, "wb") as log:
        reader = subprocess.Popen([options.reader, "--interval-us", str(POLL_US)],
                                  env={**os.environ, **screen.env}, stdout=log, stderr=subprocess.STDOUT)
    try:
        time.sleep(WARMUP_S)
        started = time.monotonic()
        time.sleep(MEASURE_S)
        window_end = time.monotonic() - SETTLE_S
        time.sleep(SETTLE_S)
    finally:
        reader.terminate()
        code = reader.wait(10)
    lines = log_path.read_text(encoding="ascii", errors="replace").splitlines()
    classroom.check(code == 0, f"the screen reader ended with {code}: {lines[-3:]}")
    painted = painted_changes(desktop.animator_log, started, window_end)
    latencies, period = [], None
    for line in lines:
        m = SHOWN.match(line)
        if m and int(m.group(1)) in painted:
            latencies.append((int(m.group(2)) - painted[int(m.group(1))]) / 1000.0)
        m = POLLS.match(line)
        if m:
            period = int(m.group(2)) / 1000.0
    classroom.check(period is not None, f"the screen reader gave no summary: {lines[-3:]}")
    print(f"  {transport or 'unicast'}: {len(painted)} changes, {len(latencies)} shown on the student's screen, "
          f"reader period {period:.2f} ms, status {teacher.status()['line']}", flush=True)
    students.finish([student])
    return latencies, len(painted), period


def main(argv):
    global MEASURE_S, WARMUP_S
    options = parse_arguments(argv)
    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print("student_glass_bench.py: run me through scripts/bench-student-glass (inside scripts/netns)",
              file=sys.stderr)
        return 77
    reason = classroom.missing_fixture(avahi=True, pair=False, desktop=True, options=options)
    if reason:
        print(f"student_glass_bench.py: {reason}", file=sys.stderr)
        return 77
    if options.smoke:
        MEASURE_S, WARMUP_S = 4.0, 1.0
    figures, painted, missed, periods = {}, 0, 0, []
    for suffix, transport in (("", None), ("_mcast", "udp")):
        latencies, run_painted, period = measure(options, f"student-glass{suffix or '_ucast'}", glass, options,
                                                 transport)
        classroom.forget_machines()
        if latencies:
            figures[f"student.glass_to_glass_p50_ms{suffix}"] = percentile(latencies, 0.50)
            figures[f"student.glass_to_glass_p99_ms{suffix}"] = percentile(latencies, 0.99)
        painted, missed, periods = painted + run_painted, missed + run_painted - len(latencies), periods + [period]
    figures["student.glass_changes_missed_ratio"] = missed / painted if painted else 1.0
    figures["student.glass_poll_period_ms"] = sum(periods) / len(periods)
    merge_results(options.results, figures)
    for key, value in sorted(figures.items()):
        print(f"{key:40s} {value:14.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
