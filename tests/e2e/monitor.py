#!/usr/bin/env python3
"""Watching the class: real kalvora-student machines (headless, each capturing a private X server
of its own) send their screens to the real console, which shows each on its card, one in full,
and stops every capture when the teacher turns watching off.

Run it inside scripts/netns with avahi (the machines are found by discovery):

    scripts/netns --avahi -- python3 tests/e2e/monitor.py [SCENARIO...]

Environment: KALVORA_STUDENT, and those of classroom.py.
Exit status: 0 passed, 1 failed, 2 bad usage, 77 nothing could run here.
"""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import classroom as c  # noqa: E402 - the fixture's processes and deadlines
import students as s  # noqa: E402 - the student machines

SCENARIOS = {}
# A card shows its machine's screen this soon after the machine is greeted.
FIRST_PICTURE = 2.0

DESK = re.compile(r"^desk (\S+) presence=")
DESK_SCREEN = re.compile(r"^desk-screen (\S+)(?: picture=(\d+)@(\d+)x(\d+))?(?: note=(.*))?$")
VIEW = re.compile(r"^view (\S+)(?: picture=(\d+)@(\d+)x(\d+))?$")
SCREENS = re.compile(r"^screens (.*)$")


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def desks(teacher):
    """What the console shows of each machine's screen: {name: (seq, width, height, note)}, the
    full view (name, seq, width, height) and the wall's counts."""
    mark = teacher.mark()
    teacher.send("desks")
    teacher.wait_for(SCREENS.pattern, since=mark, what="the desks' screen counts")
    cards, view, counts = {}, None, {}
    for line in teacher.lines(mark):
        if m := DESK.match(line):
            cards.setdefault(m.group(1), (None, None, ""))
        elif m := DESK_SCREEN.match(line):
            seq = int(m.group(2)) if m.group(2) else None
            size = (int(m.group(3)), int(m.group(4))) if m.group(3) else None
            cards[m.group(1)] = (seq, size, m.group(5) or "")
        elif m := VIEW.match(line):
            view = (m.group(1), int(m.group(2)) if m.group(2) else None,
                    (int(m.group(3)), int(m.group(4))) if m.group(3) else None)
        elif m := SCREENS.match(line):
            counts = {k: int(v) for k, v in (part.split("=") for part in m.group(1).split())}
    return cards, view, counts


def wait_cards(teacher, what, test, timeout=c.ANSWER):
    """Asks for the desks until test(cards, view, counts) holds."""
    deadline = time.monotonic() + c.scaled(timeout)
    while True:
        found = desks(teacher)
        if test(*found):
            return found
        if time.monotonic() >= deadline:
            raise c.Failure(f"the console never showed {what} within {c.scaled(timeout):.0f} s; last: {found}")
        time.sleep(0.2)


def watching_student(run, name, desktop):
    """A student whose screen is `desktop` (None: a machine with no screen to capture)."""
    return s.Student(run, name, extra_env={"DISPLAY": desktop.display if desktop else ""})


def greeted(students, teacher, count):
    for student in students:
        student.wait_for(r"^老師已連線：", timeout=c.DISCOVERY, what=f"{student.name} greeted by the teacher")
    teacher.wait_status(f"{count} online", c.everyone_online(count), timeout=c.DISCOVERY)


@scenario
def monitor_class(run):
    """A class of ten: six students with a changing screen, three still, one with no screen at all.
    Every card shows its student's picture soon after the student is greeted, the still ones stop
    sending, the one without a screen says why; watching off stops every capture and on brings
    the pictures back; a student that leaves is marked, and one that comes back is shown again."""
    screens = {f"busy-{i}": run.desktop(width=1280, height=720) for i in range(1, 7)}
    screens.update({f"still-{i}": run.desktop(width=1280, height=720, animate=False) for i in range(1, 4)})
    students = [watching_student(run, n, d) for n, d in screens.items()]
    students.append(watching_student(run, "no-screen", None))
    teacher = run.teacher()
    greeted(students, teacher, len(students))
    started = time.monotonic()
    cards, _, _ = wait_cards(teacher, "every screen on its card",
                             lambda cards, *_: all(cards.get(n, (None,))[0] is not None for n in screens),
                             timeout=FIRST_PICTURE + c.ANSWER)
    print(f"every card showed its screen {time.monotonic() - started:.1f} s after the class was online")
    for name in screens:
        c.check(cards[name][1] == (384, 216), f"{name}'s thumbnail is {cards[name][1]}, not 384x216")
    wait_cards(teacher, "why the machine without a screen shows none",
               lambda cards, *_: "沒有可監看的桌面" in cards["no-screen"][2])

    # The still screen sent its picture and then nothing; the busy ones keep sending.
    still_before = desks(teacher)[0]
    time.sleep(c.scaled(2.5))
    still_after, _, counts = desks(teacher)
    for name in screens:
        if name.startswith("still"):
            c.check(still_after[name][0] == still_before[name][0],
                    f"{name} kept sending: {still_before[name]} then {still_after[name]}")
        else:
            c.check(still_after[name][0] > still_before[name][0], f"{name}'s changing screen sent nothing new")
    c.check(all(counts[k] == 0 for k in ("unreadable", "not_in_roster", "undecodable")),
            f"the console dropped pictures of real students: {counts}")

    # Off: every student stops capturing, and the cards show no picture.
    watched = students[:-1]
    marks = [st.mark() for st in watched]
    teacher.send("monitor off")
    for st, mark in zip(watched, marks):
        st.wait_for(r"^screen no longer watched$", since=mark, what=f"{st.name} told watching stopped")
    time.sleep(c.scaled(0.5))
    shown = desks(teacher)[2]["shown"]
    time.sleep(c.scaled(1.5))
    cards, _, counts = desks(teacher)
    c.check(counts["shown"] == shown, f"pictures still arrived with watching off: {shown} then {counts['shown']}")
    c.check(all(card[0] is None for card in cards.values()), f"cards still show screens: {cards}")

    marks = [st.mark() for st in watched]
    teacher.send("monitor on")
    wait_cards(teacher, "the screens back on their cards",
               lambda cards, *_: all(cards[n][0] is not None for n in screens))
    for st, mark in zip(watched, marks):
        st.wait_for(r"^screen watched by the teacher$", since=mark, what=f"{st.name} told it is watched")

    # A student that goes away: its last picture stays, marked.
    gone = students[0]
    gone.signal(signal.SIGKILL)
    gone.wait_exit()
    wait_cards(teacher, "the lost student marked", lambda cards, *_: cards["busy-1"][2] == "連線中斷",
               timeout=c.DISCOVERY)
    last_seq = desks(teacher)[0]["busy-1"][0]
    back = s.Student(run, "busy-1", reuse=gone, extra_env={"DISPLAY": screens["busy-1"].display})
    wait_cards(teacher, "the student that came back shown again",
               lambda cards, *_: cards["busy-1"][2] == "" and cards["busy-1"][0] not in (None, last_seq),
               timeout=c.DISCOVERY)
    s.finish(students[1:] + [back])
    teacher.quit()


@scenario
def monitor_view(run):
    """One student's screen in full: the console gets it at the screen's own size and smooth while
    it changes, and the student goes back to thumbnails when the view closes."""
    desktop = run.desktop(width=1920, height=1080)
    student = watching_student(run, "desk-1", desktop)
    teacher = run.teacher()
    greeted([student], teacher, 1)
    wait_cards(teacher, "the thumbnail", lambda cards, *_: cards["desk-1"][0] is not None,
               timeout=FIRST_PICTURE + c.ANSWER)
    mark = student.mark()
    teacher.command("view desk-1", re.escape("檢視 desk-1 的畫面"))
    student.wait_for(r"screen watch: view 1920x1080$", since=mark, what="the student's full view")
    _, view, _ = wait_cards(teacher, "the full view", lambda _, view, __: view and view[1] is not None)
    c.check(view[2] == (1920, 1080), f"the full view is {view[2]}, not the screen's 1920x1080")
    first = view[1]
    time.sleep(c.scaled(2.0))
    _, view, counts = desks(teacher)
    pictures = view[1] - first
    print(f"full view: {pictures} pictures in 2 s of a changing screen")
    c.check(pictures >= 20, f"the full view is not smooth: {pictures} pictures in 2 s")
    c.check(counts["too_fast"] == 0 and counts["undecodable"] == 0, f"view pictures were dropped: {counts}")

    mark = student.mark()
    teacher.send("view close")
    student.wait_for(r"screen watch: thumbnail 384x216$", since=mark, what="the student back to thumbnails")
    s.finish([student])
    teacher.quit()


def shows_student(v):
    """A receiver showing the student's 1280x720 screen (the teacher's is 1920x1080)."""
    return c.flowing()(v) and v.get("width") == 1280 and v.get("height") == 720


def show_and_stop(teacher, shown, receivers, transport):
    """Shows the student's screen to the class and checks every receiver decodes it; then stops."""
    marks = [r.mark() for r in receivers]
    shown_mark = shown.mark()
    teacher.command("show shown", re.escape("向全班展示 shown 的畫面"), timeout=c.DISCOVERY)
    shown.wait_for(r"^screen shown to the class$", since=shown_mark, what="the student told it is shown")
    for receivers_, mark in zip(receivers, marks):
        receivers_.wait_all(rf"stream start {transport}$", mark, timeout=c.DISCOVERY)
        for name in receivers_.names:
            seen = receivers_.wait_video(name, "the student's screen", shows_student, since=mark,
                                         timeout=c.DISCOVERY)
            if transport == "multicast":
                c.check(seen.get("source") == "multicast", f"{name} got it by {seen.get('source')}")
    c.check(not shown.matches(r"command streamStart", shown_mark),
            "the shown student was sent its own screen as a broadcast")
    if any(r.names[0].endswith("relay") for r in receivers):
        # The relay no longer serves the shown student.
        c.wait_dealt([receivers[0]], {receivers[0].names[0]: 2})
    marks = [r.mark() for r in receivers]
    teacher.command("show stop", re.escape("已停止展示 shown 的畫面"))
    shown.wait_for(r"^screen no longer shown to the class$", since=shown_mark)
    # The broadcast was started for the showing: it ends with it.
    for receivers_, mark in zip(receivers, marks):
        receivers_.wait_all(r"stream stop$", mark)


@scenario
def monitor_show(run):
    """One student's screen shown to the class: the other machines decode it by unicast and by
    multicast, the student is told, and stopping ends the broadcast it started."""
    teacher_desktop = run.desktop()
    student = watching_student(run, "shown", run.desktop(width=1280, height=720))
    receivers = run.nodes("class", count=2, decode=True)
    teacher = run.teacher(env=teacher_desktop.env)
    receivers.wait_all(r"command hello teacher$", timeout=c.DISCOVERY)
    greeted([student], teacher, 3)
    teacher.send("select all")
    teacher.wait_status("3 selected", lambda st: st["selected"] == 3)
    show_and_stop(teacher, student, [receivers], "unicast")
    teacher.command("transport udp", re.escape("傳輸方式切換為"))
    show_and_stop(teacher, student, [receivers], "multicast")
    s.finish([student])
    teacher.quit()


@scenario
def monitor_show_relay(run):
    """The same through the relay tree: a relay carries the student's screen to its desks."""
    teacher_desktop = run.desktop()
    student = watching_student(run, "shown", run.desktop(width=1280, height=720))
    relay = run.nodes("show-relay", role="relay", decode=True)
    desks = run.nodes("desk", count=2, decode=True)
    teacher = run.teacher(*c.relay_machines(relay), env=teacher_desktop.env)
    relay.wait_said(relay.names[0], r'telemetry \{.*"upstreamConnected":true', timeout=c.DISCOVERY)
    desks.wait_all(r"command hello teacher$", timeout=c.DISCOVERY)
    greeted([student], teacher, 4)
    teacher.send("select all")
    teacher.wait_status("a relay, 4 selected", lambda st: st["relays"] == 1 and st["selected"] == 4)
    c.wait_dealt([relay], {relay.names[0]: 3})  # the desks and the student to be shown
    show_and_stop(teacher, student, [relay, desks], "unicast")
    s.finish([student])
    teacher.quit()


def pointer(desktop):
    """Where the pointer is on a private X server."""
    done = subprocess.run(["xdotool", "getmouselocation", "--shell"], env={**os.environ, "DISPLAY": desktop.display},
                          capture_output=True, text=True, timeout=c.scaled(c.ANSWER), check=True)
    fields = dict(line.split("=", 1) for line in done.stdout.split())
    return int(fields["X"]), int(fields["Y"])


def move_to(teacher, x, y):
    teacher.send('input {"e":[["m",%d,%d]]}' % (x, y))


@scenario
def monitor_remote(run):
    """Remote help: the teacher's pointer moves the pointer on the student's own screen while the
    screen is in full view, and nothing of it gets through while the student is locked."""
    desktop = run.desktop(width=1280, height=720, animate=False)
    student = watching_student(run, "helped", desktop)
    teacher = run.teacher()
    greeted([student], teacher, 1)
    teacher.send("select all")
    teacher.wait_status("1 selected", lambda st: st["selected"] == 1)
    mark = student.mark()
    teacher.send('view helped')
    student.wait_for(r"screen watch: view 1280x720$", since=mark, what="the full view")
    move_to(teacher, 32767, 32767)
    c.eventually("the pointer in the middle of the student's screen",
                 lambda: abs(pointer(desktop)[0] - 640) <= 1 and abs(pointer(desktop)[1] - 360) <= 1)
    student.wait_for(r"remote input from ", since=mark, what="the student noting the teacher's input")
    move_to(teacher, 65535, 0)
    c.eventually("the pointer in the top right corner", lambda: pointer(desktop) == (1279, 0))

    # Locked: the lock window holds the screen, and the teacher hears why nothing happens.
    teacher.command("lock", re.escape("已下發鎖定指令（1 台學生端）"))
    student.wait_for(r"^screen lock", what="the student locked")
    time.sleep(c.scaled(5.5))  # a new stretch of input
    mark = student.mark()
    move_to(teacher, 0, 65535)
    student.wait_for(r"refused remoteInput \(locked\)$", since=mark, what="the refusal while locked")
    teacher.wait_for(re.escape("未接受「remoteInput」指令"), what="the teacher told of the refusal")
    time.sleep(c.scaled(0.5))
    c.check(pointer(desktop) == (1279, 0), f"the pointer moved while locked: {pointer(desktop)}")

    # Unlocked, the teacher's pointer works again.
    teacher.command("unlock", re.escape("已下發解鎖指令（1 台學生端）"))
    student.wait_for(r"^screen unlock", since=mark, what="the student unlocked")
    move_to(teacher, 0, 65535)
    c.eventually("the pointer in the bottom left corner", lambda: pointer(desktop) == (0, 719))
    s.finish([student])
    teacher.quit()


def main(argv):
    return s.run_scenarios(argv, SCENARIOS, "monitor.py")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
