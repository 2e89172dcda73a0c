#!/usr/bin/env python3
"""Broadcast figures with the real programs: the headless console capturing a private X server
(Xvfb, a window moving at 30 fps) and kalvora-node machines receiving the stream.

Runs inside `scripts/netns --avahi` (scripts/bench-broadcast does that): the machines announce
themselves through avahi, and nothing may reach the real network.

Figures (merged into bench-results.json, other keys kept):
  e2e.latency_p50_ms_1rx, e2e.latency_p99_ms_1rx    one receiving machine, decoding
  e2e.latency_p50_ms_10rx, e2e.latency_p99_ms_10rx  ten receiving machines, two of them decoding
  e2e.unicast50_vs_1_cpu_ratio                      console CPU per captured frame, 50 receivers
                                                     (structure checks only) over 1 receiver
  e2e.teacher_cpu_pct_1rx, e2e.teacher_cpu_pct_50rx the two CPU figures behind the ratio
  e2e.glass_p50_ms_1rx, e2e.glass_p99_ms_1rx         glass to decoded, one decoding receiver,
  e2e.glass_p50_ms_10rx, e2e.glass_p99_ms_10rx       ten, by unicast; and the same by multicast:
  e2e.glass_p50_ms_mcast_1rx, ..._mcast_10rx         e2e.glass_p50_ms_mcast_1rx and so on
  e2e.changes_missed_ratio                           share of (change, receiver) pairs never shown
                                                     sharply before the next change, all runs
  e2e.glass_teacher_cpu_pct_*                        the console's CPU in each glass run
  e2e.glass_p50_ms_1rx_photo, ..._p99_ms_...         glass to decoded on lesson content (the
                                                     animator's --lesson): photo, text, scroll
                                                     and video at one receiver; photo, scroll
                                                     and video at ten and by multicast (10rx,
                                                     mcast_1rx, mcast_10rx)
  e2e.glass_kbps_*, e2e.glass_fps_*                  beside each: a receiver's mean kbit/s and
                                                     decoded frames a second
  e2e.glass_missed_ratio_*                           and its share of changes never shown

With --wayland PAINTER (run inside scripts/wayland-session, which scripts/bench-wayland does) only
e2e.glass_p50_ms_1rx_wayland and e2e.glass_p99_ms_1rx_wayland: the console captures the headless
sway through the desktop portal, and PAINTER (kalvora_wayland_glass_painter) paints the same
changes in a full-screen window and notes when the compositor showed each.

Glass to decoded: the animator paints a different detailed full screen every 250 ms with a probe
patch (src/node/GlassPattern.hpp) and notes when the X server holds it; every receiver
decodes each access unit as it arrives and notes when a decoded picture first shows that change
with the probe's fine field within a small tolerance of what was painted (a first frame still
blurred does not count until a sharper one follows). Both notes are on this host's monotonic
clock; the latency is their difference, pooled over the receivers.

Latency is what the machines print each second: from the moment the console's router stamps a
frame (after capture and encoding) to the moment the machine has decoded it, on one host's
monotonic clock. p50 is the frame-weighted median of the per-second medians; p99 is the 99th
percentile of the per-second maxima, so it can only overstate the true p99. The capture and
encoding that come before the stamp are measured by `capture.grab_convert_ms_1080p` and
`capture.encode_p50_ms_1080p`.
"""

import argparse
import bisect
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.dont_write_bytecode = True
import classroom  # noqa: E402
from figures import cpu_seconds, merge_results, painted_changes, percentile  # noqa: E402

MEASURE_S = 20.0
WARMUP_S = 3.0
CPU_MEASURE_S = 15.0
# Receivers (decoding among them) for the latency figures, and the large class of the CPU ratio.
CLASS_10 = (10, 2)
CLASS_50 = 50
CHANGE_MS = 250
GLASS_MEASURE_S = 20.0
GLASS_CLASS_10 = 10
# The last changes of the window get this long to reach every receiver.
GLASS_SETTLE_S = 1.0
NOT_PERMITTED = "未授予螢幕錄製權限"
GLASS = re.compile(r"^\[(.+?)\] glass change=(\d+) decoded_us=(\d+)$")



def smoke_run():
    """A short run with a few machines: it shows that the benchmark works, not the figures."""
    global MEASURE_S, WARMUP_S, CPU_MEASURE_S, CLASS_10, CLASS_50, GLASS_MEASURE_S, GLASS_CLASS_10
    MEASURE_S, WARMUP_S, CPU_MEASURE_S, GLASS_MEASURE_S = 2.0, 1.0, 2.0, 3.0
    CLASS_10, CLASS_50, GLASS_CLASS_10 = (2, 1), 3, 2


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    build = ROOT / "build" / "release"
    parser.add_argument("--teacher", default=str(build / "bin/kalvora-teacher"))
    parser.add_argument("--node", default=str(build / "bin/kalvora-node"))
    parser.add_argument("--animator", default=str(build / "tools/kalvora_screen_animator"))
    parser.add_argument("--wayland", metavar="PAINTER",
                        help="only glass to decoded at one receiver, on the Wayland desktop of $WAYLAND_DISPLAY")
    parser.add_argument("--results", default=str(ROOT / "bench-results.json"))
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--glass-only", action="store_true",
                        help="only the glass-to-decoded runs (to compare two consoles side by side)")
    parser.add_argument("--lessons-only", action="store_true",
                        help="only the glass-to-decoded runs on lesson content (photo, text, scroll, video)")
    parser.add_argument("--lesson", choices=("photo", "text", "scroll", "video"),
                        help="of the lesson runs, only those on this content")
    parser.add_argument("--runs", type=lambda text: text.split(","),
                        help="of the lesson runs, only these (1rx,10rx,mcast_1rx,mcast_10rx)")
    parser.add_argument("--smoke", action="store_true",
                        help="seconds instead of tens and a few machines: shows the benchmark works (CI)")
    options = parser.parse_args(argv)
    # The programs start in folders of their own, where a relative path would name nothing.
    options.teacher, options.node, options.animator = (
        os.path.abspath(p) for p in (options.teacher, options.node, options.animator))
    if options.wayland:
        options.wayland = os.path.abspath(options.wayland)
    for path in (options.teacher, options.node, options.animator, options.wayland or options.node):
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not an executable; run `make release` first")
    return options


def class_of(run, receivers, decoding):
    desktop = run.desktop(busy=True)  # a full bit rate, as a lesson with moving content has
    groups = []
    for i in range(decoding):
        groups.append(run.nodes(f"dec{i + 1}", decode=True))
    if receivers > decoding:
        groups.append(run.nodes("chk", count=receivers - decoding, decode=False))
    teacher = run.teacher(env=desktop.env)
    for nodes in groups:
        nodes.wait_all(r"command hello teacher$", timeout=60)
    teacher.wait_status(f"{receivers} online", classroom.everyone_online(receivers), timeout=60)
    teacher.send("quality auto")
    teacher.send("select all")
    teacher.wait_status(f"{receivers} selected", lambda s: s["selected"] == receivers)
    teacher.command("broadcast start", classroom.re.escape("開始廣播教師屏幕（"), timeout=60)
    return teacher, groups


def latency(run, receivers, decoding):
    teacher, groups = class_of(run, receivers, decoding)
    time.sleep(WARMUP_S)
    marks = [g.mark() for g in groups[:decoding]]
    time.sleep(MEASURE_S)
    medians, maxima, frames = [], [], 0
    for nodes, mark in zip(groups[:decoding], marks):
        for name in nodes.names:
            for v in nodes.video(name, mark):
                if "latency_p50_ms" not in v or v.get("frames", 0) <= 0:
                    continue
                medians += [v["latency_p50_ms"]] * int(v["frames"])
                maxima.append(v["latency_max_ms"])
                frames += int(v["frames"])
    classroom.check(frames > 0, "no decoded frames carried a timestamp")
    maxima.sort()
    p99 = maxima[min(len(maxima) - 1, int(round(0.99 * (len(maxima) - 1))))]
    print(f"  {receivers} receivers: {frames} frames decoded, status {teacher.status()['line']}", flush=True)
    return statistics.median(medians), p99


def teacher_cpu(run, receivers):
    teacher, _groups = class_of(run, receivers, 0)
    time.sleep(WARMUP_S)
    pid = teacher.popen.pid
    before, started = cpu_seconds(pid), time.monotonic()
    time.sleep(CPU_MEASURE_S)
    used = cpu_seconds(pid) - before
    elapsed = time.monotonic() - started
    status = teacher.status()
    size = status.get("size", "-")
    fps = int(size.rsplit("@", 1)[1]) if "@" in size else 30
    print(f"  {receivers} receivers: console CPU {100 * used / elapsed:.1f} % at {size}", flush=True)
    return 100 * used / elapsed, fps


class WaylandDesktop:
    """The Wayland desktop the run was started on, with the glass painter's window full screen on
    it; the console captures it through the desktop portal."""

    def __init__(self, run, painter):
        self.env = {"KALVORA_CAPTURE": "portal"}
        self.animator_log = run.folder("painter").with_suffix(".log")
        with open(self.animator_log, "wb") as output:
            self.painter = subprocess.Popen([painter, "--changes", str(CHANGE_MS)], stdout=output,
                                                      start_new_session=True)
        run.desktops.append(self)

    def close(self):
        if self.painter.poll() is None:
            self.painter.terminate()
            try:
                self.painter.wait(5)
            except subprocess.TimeoutExpired:
                self.painter.kill()
                self.painter.wait()


def glass(run, receivers, transport, painter=None, lesson=None):
    """Glass-to-decoded latencies (ms, every receiver pooled), the (change, receiver) pairs in
    the window and those never shown, the console's CPU, and each receiver's mean bits and
    decoded frames per second, over GLASS_MEASURE_S. With `painter`, on the Wayland desktop of
    the run instead of a private X server; with `lesson`, on that content (the animator's
    --lesson) instead of the changes every CHANGE_MS."""
    if painter:
        desktop = WaylandDesktop(run, painter)
    else:
        desktop = run.desktop(lesson=lesson) if lesson else run.desktop(changes_ms=CHANGE_MS)
    groups = [run.nodes(f"glass{i + 1}", decode=True, extra=["--glass"]) for i in range(receivers)]
    trace = run.folder("stages").with_suffix(".log") if lesson else None
    teacher = run.teacher(env={**desktop.env, "KALVORA_STAGE_TRACE": str(trace)} if trace else desktop.env)
    for nodes in groups:
        nodes.wait_all(r"command hello teacher$", timeout=60)
    teacher.wait_status(f"{receivers} online", classroom.everyone_online(receivers), timeout=60)
    if transport:
        teacher.command(f"transport {transport}", classroom.re.escape("傳輸方式切換為"))
    teacher.send("quality auto")
    teacher.send("select all")
    teacher.wait_status(f"{receivers} selected", lambda s: s["selected"] == receivers)
    if painter:
        # On Wayland the first start asks the portal for the screen and is refused until the
        # console has seen the grant; the teacher would press the button again.
        started = classroom.re.escape("開始廣播教師屏幕（")
        for _ in range(10):
            answer = teacher.command("broadcast start", f"{started}|{classroom.re.escape(NOT_PERMITTED)}", timeout=60)
            if NOT_PERMITTED not in answer.group(0):
                break
            time.sleep(1)
        else:
            raise classroom.Failure("the console never had the portal's permission to capture the screen")
    else:
        teacher.command("broadcast start", classroom.re.escape("開始廣播教師屏幕（"), timeout=60)
    time.sleep(WARMUP_S)
    pid = teacher.popen.pid
    marks = [nodes.mark() for nodes in groups]
    cpu_before, started = cpu_seconds(pid), time.monotonic()
    time.sleep(GLASS_MEASURE_S)
    cpu = 100 * (cpu_seconds(pid) - cpu_before) / (time.monotonic() - started)
    seconds = [v for nodes, mark in zip(groups, marks) for name in nodes.names for v in nodes.video(name, mark)]
    receiver_seconds = max(1, len(seconds))
    kbps = sum(8 * v.get("bytes", 0) for v in seconds) / 1000 / receiver_seconds
    fps = sum(v.get("frames", 0) for v in seconds) / receiver_seconds
    window_end = time.monotonic() - GLASS_SETTLE_S
    time.sleep(GLASS_SETTLE_S)
    painted = painted_changes(desktop.animator_log, started, window_end)
    classroom.check(painted, "the animator painted no change in the window")
    shown = {}
    for nodes in groups:
        for line in nodes.lines():
            m = GLASS.match(line)
            if m and int(m.group(2)) in painted:
                shown.setdefault((m.group(1), int(m.group(2))), int(m.group(3)))
    latencies = [(at - painted[change]) / 1000.0 for (_, change), at in shown.items()]
    stages = stage_times(trace, painted, groups) if trace else {}
    pairs = len(painted) * receivers
    print(f"  glass, {receivers} receivers{', ' + transport if transport else ''}{', ' + lesson if lesson else ''}: "
          f"{len(painted)} changes, {len(latencies)} of {pairs} shown, {kbps:.0f} kbit/s and {fps:.1f} frames/s "
          f"a receiver, console CPU {cpu:.1f} %, status {teacher.status()['line']}", flush=True)
    if stages:
        print("    stages (median ms): " + ", ".join(f"{k} {v:.1f}" for k, v in stages.items()), flush=True)
    return latencies, pairs, pairs - len(latencies), cpu, kbps, fps, stages


STAGE = re.compile(r"^\[(.+?)\] glass-stages change=(\d+) stamp_us=(\d+) arrived_us=(\d+) decoded_us=(\d+)$")
TRACE = re.compile(r"^(grab|encode) (.*)$")


def stage_times(trace, painted, groups):
    """Where the time of each change went, median over the changes and receivers, in ms: the
    console's trace (KALVORA_STAGE_TRACE: its grabs and encodes) joined with what each receiver
    saw (glass-stages: the router's stamp of the access unit that first showed the change
    sharply, when it arrived, when it was decoded). wait: painted to the grab that took it;
    grab: taking and converting it; queue: to the encoder; encode; send: the encoder's output
    to the receiver; decode: decoding and reading the probe; later: the share of changes first
    shown sharply by a later picture than the first one taken after the change."""
    grabs, encodes = {}, []
    if not trace.exists():  # a console that keeps no trace: no stages, the rest stands
        return {}
    with open(trace, encoding="ascii") as log:
        for line in log:
            m = TRACE.match(line.strip())
            if not m:
                continue
            fields = {k: int(v) for k, v in (part.split("=", 1) for part in m.group(2).split())}
            if m.group(1) == "grab":
                grabs[fields["start_us"]] = fields["end_us"]
            else:
                encodes.append(fields)
    encodes.sort(key=lambda e: e["end_us"])
    ends = [e["end_us"] for e in encodes]
    rows = []
    for nodes in groups:
        seen = set()
        for line in nodes.lines():
            m = STAGE.match(line)
            if not m or int(m.group(2)) not in painted or (m.group(1), m.group(2)) in seen:
                continue
            seen.add((m.group(1), m.group(2)))
            change, stamp, arrived, decoded = (int(m.group(i)) for i in range(2, 6))
            index = bisect.bisect_right(ends, stamp) - 1
            if index < 0 or stamp == 0:
                continue
            encode = encodes[index]
            grabbed = encode["pts_us"]
            earlier = any(painted[change] <= e["pts_us"] < grabbed for e in encodes[max(0, index - 8):index])
            rows.append({"wait": grabbed - painted[change],
                         "grab": grabs.get(grabbed, grabbed) - grabbed,
                         "queue": encode["start_us"] - grabs.get(grabbed, grabbed),
                         "encode": encode["end_us"] - encode["start_us"],
                         "send": arrived - encode["end_us"],
                         "decode": decoded - arrived,
                         "later": 1 if earlier else 0,
                         "kbytes": encode["bytes"] / 1000})
    if not rows:
        return {}
    stages = {k: statistics.median(r[k] for r in rows) / 1000 for k in ("wait", "grab", "queue", "encode", "send", "decode")}
    stages["later"] = sum(r["later"] for r in rows) / len(rows)
    stages["kbytes"] = statistics.median(r["kbytes"] for r in rows)
    return stages


def measure(options, name, function, *args):
    run = classroom.Run(options, name)
    try:
        result = function(run, *args)
        run.finish()
        return result
    except Exception:
        run.dump(sys.stdout)
        raise
    finally:
        run.close()
        run.remove()


def wayland_glass(options):
    if not os.environ.get("WAYLAND_DISPLAY"):
        print("broadcast_bench.py: --wayland needs a Wayland desktop (scripts/wayland-session)", file=sys.stderr)
        return 77
    if options.smoke:
        smoke_run()
    # The Wayland desktop hides every system bus; the machines find each other through the avahi
    # of scripts/netns --avahi, whose bus is the namespace's own.
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/run/dbus/system_bus_socket"
    latencies, _, missed, *_ = measure(options, "glass-wayland", glass, 1, None, options.wayland)
    classroom.check(latencies, f"no change reached the receiver ({missed} missed)")
    figures = {"e2e.glass_p50_ms_1rx_wayland": percentile(latencies, 0.50),
               "e2e.glass_p99_ms_1rx_wayland": percentile(latencies, 0.99)}
    merge_results(options.results, figures)
    for key, value in sorted(figures.items()):
        print(f"{key:40s} {value:14.4f}")
    return 0


def lesson_runs(smoke):
    """(lesson, figure suffix, receivers, transport): every kind of content at one receiver, and
    a photograph and a scrolled page (and video, for its frame rate) at ten and by multicast. A
    smoke run tries one of each transport."""
    if smoke:
        return [("photo", "1rx", 1, None), ("scroll", "mcast_10rx", GLASS_CLASS_10, "udp")]
    runs = [(lesson, "1rx", 1, None) for lesson in ("photo", "text", "scroll", "video")]
    for suffix, receivers, transport in (("10rx", GLASS_CLASS_10, None), ("mcast_1rx", 1, "udp"),
                                         ("mcast_10rx", GLASS_CLASS_10, "udp")):
        runs += [(lesson, suffix, receivers, transport) for lesson in ("photo", "scroll", "video")
                 if lesson != "video" or receivers > 1]
    return runs


def lesson_figures(options):
    """Glass to decoded on what a lesson shows, with each receiver's bits and frames a second."""
    figures = {}
    for lesson, suffix, receivers, transport in lesson_runs(options.smoke):
        if (options.lesson and lesson != options.lesson) or (options.runs and suffix not in options.runs):
            continue
        latencies, pairs, missed, cpu, kbps, fps, stages = measure(
            options, f"glass-{suffix}-{lesson}", glass, receivers, transport, None, lesson)
        classroom.forget_machines()
        key = f"{suffix}_{lesson}"
        if latencies:
            figures[f"e2e.glass_p50_ms_{key}"] = percentile(latencies, 0.50)
            figures[f"e2e.glass_p99_ms_{key}"] = percentile(latencies, 0.99)
        figures[f"e2e.glass_kbps_{key}"] = kbps
        figures[f"e2e.glass_fps_{key}"] = fps
        figures[f"e2e.glass_missed_ratio_{key}"] = missed / pairs if pairs else 1.0
        figures[f"e2e.glass_teacher_cpu_pct_{key}"] = cpu
        for stage, value in stages.items():
            figures[f"e2e.glass_stage_{stage}_{key}"] = value
    return figures


def main(argv):
    options = parse_arguments(argv)
    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print("broadcast_bench.py: run me through scripts/bench-broadcast (inside scripts/netns)", file=sys.stderr)
        return 77
    if options.wayland:
        return wayland_glass(options)
    if not classroom.shutil.which("Xvfb"):
        print("broadcast_bench.py: Xvfb is missing; scripts/bootstrap installs it", file=sys.stderr)
        return 77
    if options.smoke:
        smoke_run()
    if options.lessons_only:
        figures = lesson_figures(options)
        merge_results(options.results, figures)
        for key, value in sorted(figures.items()):
            print(f"{key:40s} {value:14.4f}")
        return 0
    figures = {}
    pairs = missed = 0
    for suffix, receivers, transport in (("1rx", 1, None), ("10rx", GLASS_CLASS_10, None),
                                         ("mcast_1rx", 1, "udp"), ("mcast_10rx", GLASS_CLASS_10, "udp")):
        latencies, run_pairs, run_missed, cpu, *_ = measure(options, f"glass-{suffix}", glass, receivers, transport)
        classroom.forget_machines()
        if latencies:
            figures[f"e2e.glass_p50_ms_{suffix}"] = percentile(latencies, 0.50)
            figures[f"e2e.glass_p99_ms_{suffix}"] = percentile(latencies, 0.99)
        figures[f"e2e.glass_teacher_cpu_pct_{suffix}"] = cpu
        pairs, missed = pairs + run_pairs, missed + run_missed
    figures["e2e.changes_missed_ratio"] = missed / pairs if pairs else 1.0
    figures.update(lesson_figures(options))
    if options.glass_only or options.lessons_only:
        merge_results(options.results, figures)
        for key, value in sorted(figures.items()):
            print(f"{key:40s} {value:14.4f}")
        return 0
    p50, p99 = measure(options, "latency1", latency, 1, 1)
    figures.update({"e2e.latency_p50_ms_1rx": p50, "e2e.latency_p99_ms_1rx": p99})
    classroom.forget_machines()
    p50, p99 = measure(options, "latency10", latency, *CLASS_10)
    figures.update({"e2e.latency_p50_ms_10rx": p50, "e2e.latency_p99_ms_10rx": p99})
    classroom.forget_machines()
    one, fps_one = measure(options, "cpu1", teacher_cpu, 1)
    classroom.forget_machines()
    fifty, fps_fifty = measure(options, "cpu50", teacher_cpu, CLASS_50)
    figures["e2e.teacher_cpu_pct_1rx"] = one
    figures["e2e.teacher_cpu_pct_50rx"] = fifty
    # Per captured frame: with 50 receivers the automatic preset sends fewer frames a second.
    figures["e2e.unicast50_vs_1_cpu_ratio"] = (fifty / fps_fifty) / (one / fps_one) if one > 0 else 0

    merge_results(options.results, figures)
    for key, value in sorted(figures.items()):
        print(f"{key:40s} {value:14.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
