#!/usr/bin/env python3
"""A whole lesson in one run: the console broadcasting a two-monitor screen to a stand-in desk and
a real (headless) student program over every transport in turn: their own links, the multicast
group, and a relay machine, with a lock, an unlock, quality and display changes on the way; then
stop and quit. Every program must end cleanly and print no sanitizer report, so the same run
under the ThreadSanitizer build (`make tsan`, TSAN_OPTIONS with tests/tsan.supp) is the race
check of the running programs.

Run it inside scripts/netns with avahi (the machines are found by discovery):

    scripts/netns --avahi -- python3 tests/e2e/whole_class.py

Environment: KALVORA_E2E_HOLD (seconds each transport is watched, default 10) and those of
classroom.py and students.py. Exit status: 0 passed, 1 failed, 2 bad usage, 77 nothing could
run here.
"""

import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import classroom as c  # noqa: E402 - the fixture's processes and deadlines
import students  # noqa: E402 - the real student program under the same helpers

SCENARIOS = {}
HOLD = float(os.environ.get("KALVORA_E2E_HOLD", "10") or "10")
# The screen is split into two monitors of different sizes, so a display change shows in the
# decoded size. The console names them "顯示器 N" in their order.
SCREEN = (1280, 720)
MONITORS = (("kalvora-whole", 1280, 720, 0, 0, "screen"), ("kalvora-corner", 640, 360, 0, 0, "none"))


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def video_of(process, name, since):
    """The per-second video lines `name` printed since `since`, as dicts (numbers as numbers)."""
    out = []
    for m in process.matches(rf"^\[{re.escape(name)}\] video (.*)$", since):
        fields = dict(part.split("=", 1) for part in m.group(1).split() if "=" in part)
        out.append({k: (float(v) if re.fullmatch(r"-?\d+(\.\d+)?", v) else v) for k, v in fields.items()})
    return out


def watch(receivers, what, test, seconds):
    """Waits until every receiver ((process, name) pairs) printed `seconds` video lines that pass
    `test` in a row, with frames in each and no decode error in any; a failing line fails it."""
    for process, name in receivers:
        mark = process.mark()

        def held(_lines, process=process, name=name, mark=mark):
            lines = [v for v in video_of(process, name, mark) if v.get("frames", 0) > 0]
            bad = [v for v in lines if v.get("errors", 0) != 0]
            c.check(not bad, f"{name} failed to decode {what}: {bad[0] if bad else ''}")
            run = 0
            for v in lines:
                run = run + 1 if test(v) else 0
            return run >= seconds

        process.wait_until(f"{name}: {seconds:.0f} s of {what}", held, timeout=c.DISCOVERY + 2 * seconds)


def split_screen(desktop):
    """Replaces the screen's own monitor by the two of MONITORS (the first on the output)."""
    for name, width, height, x, y, output in MONITORS:
        geometry = f"{width}/{width // 4}x{height}/{height // 4}+{x}+{y}"
        subprocess.run(["xrandr", "--display", desktop.display, "--setmonitor", name, geometry, output],
                       check=True, capture_output=True, timeout=c.scaled(c.ANSWER))


@scenario
def whole_class(run):
    desktop = run.desktop(width=SCREEN[0], height=SCREEN[1])
    split_screen(desktop)
    relay = run.nodes("wc-relay", role="relay", decode=True)
    desk = run.nodes("wc-desk", decode=True)
    student = students.Student(run, "wc-student")
    teacher = run.teacher(*c.relay_machines(relay), env=desktop.env)
    relay.wait_said(relay.names[0], r'telemetry \{.*"upstreamConnected":true', timeout=c.DISCOVERY)
    desk.wait_all(r"command hello teacher$", timeout=c.DISCOVERY)
    student.wait_for(r"^老師已連線：", timeout=c.DISCOVERY, what="the student greeted by the teacher")
    teacher.wait_status("3 online", c.everyone_online(3), timeout=c.DISCOVERY)
    teacher.send("select all")
    teacher.wait_status("3 selected, 1 relay", lambda st: st["selected"] == 3 and st["relays"] == 1)

    marks = [p.mark() for p in (relay, desk, student)]
    teacher.command("lock", re.escape(c.TEACHER_LOG["lock"]))
    student.wait_for(r"^screen lock \S", since=marks[2])
    desk.wait_said(desk.names[0], r"command lock$", marks[1])
    teacher.command("unlock", re.escape("已下發解鎖指令（"))
    student.wait_for(r"^screen unlock", since=marks[2])
    desk.wait_said(desk.names[0], r"command unlock$", marks[1])

    # Their own links: the relay is left out, so the console streams to each machine itself.
    teacher.send(f"deselect {relay.names[0]}")
    teacher.wait_status("2 selected", lambda st: st["selected"] == 2)
    receivers = [(desk, desk.names[0]), (student, student.name)]
    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    watch(receivers, "pictures over its own link", lambda v: v.get("source") == "unicast", HOLD / 2)
    # A quality change restarts the broadcast; the display changes in the running one.
    mark = teacher.mark()
    teacher.command("quality low", re.escape(c.BROADCAST_LOG["quality_low"]))
    teacher.wait_for(re.escape(c.BROADCAST_LOG["started"] + "畫質：低"), since=mark, timeout=c.DISCOVERY)
    watch(receivers, "pictures at the low quality", lambda v: v.get("source") == "unicast", 2)
    before = [(v["width"], v["height"]) for v in video_of(desk, desk.names[0], 0)][-1]
    teacher.command("display 1", "^" + re.escape("已切換廣播顯示器至：顯示器 2") + "$", timeout=c.DISCOVERY)
    watch(receivers, "the second display, not at the first one's size",
          lambda v: v.get("source") == "unicast" and (v.get("width"), v.get("height")) != before, HOLD / 2)

    # The multicast group: the transport change restarts the running broadcast.
    teacher.command("transport udp", re.escape("傳輸方式切換為"))
    teacher.command("quality high", re.escape("廣播畫質切換為"))
    by_group = lambda v: v.get("source") == "multicast"  # noqa: E731
    watch(receivers, "pictures from the group", by_group, HOLD / 2)
    # A still screen (the animator stopped): the console encodes its last picture again, and once
    # the screen moves the capture refills the pooled buffers those repeats let go.
    for _ in range(2):
        desktop.animator.send_signal(signal.SIGSTOP)
        try:
            watch(receivers, "repeats of a still screen", by_group, 2)
        finally:
            desktop.animator.send_signal(signal.SIGCONT)
        watch(receivers, "pictures from the group again", by_group, HOLD / 4)

    # Through the relay: with it selected again the console deals the class to it.
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")
    teacher.command("transport websocket", re.escape("傳輸方式切換為"))
    teacher.send(f"select {relay.names[0]}")
    teacher.wait_status("3 selected", lambda st: st["selected"] == 3)
    relay.wait_said(relay.names[0], r'telemetry \{.*"downstreamCount":2[,}]', timeout=c.DISCOVERY)
    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    watch([(relay, relay.names[0])] + receivers, "pictures through the relay", lambda v: True, HOLD)
    status = teacher.status()
    c.check(status["streaming"] == 1, f"the console should stream to the relay only: {status['line']}")
    forwarded = [json.loads(m.group(1)).get("videoFramesForwarded", 0)
                 for m in relay.said(relay.names[0], r"telemetry (\{.*\})$")]
    c.check(forwarded and forwarded[-1] > 0, f"the relay forwarded no frames: {forwarded[-3:]}")

    marks = [p.mark() for p in (desk, student)]
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")
    desk.wait_said(desk.names[0], r"stream stop$", marks[0])
    student.wait_for(r"^screen viewer closed", since=marks[1])
    teacher.quit()
    students.finish([student])


def main(argv):
    return students.run_scenarios(argv, SCENARIOS, "whole_class.py")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
