#!/usr/bin/env python3
"""Watching the class, measured with the real programs: the headless console (--screen-log) and
real kalvora-student machines capturing private X servers, kalvora-node stand-ins for the class of
fifty, inside a private network namespace (scripts/bench-monitor), so nothing leaves this machine.

Figures (merged into bench-results.json at the repository root, other keys kept):
  monitor.kbps_per_student_office     what one student's thumbnails cost while a page is typed and
  monitor.kbps_per_student_slides     scrolled (animator --office), while a detailed full-screen
  monitor.kbps_per_student_video      picture (photo panels, text rows) follows another every
                                      second (--changes 1000), or while a video plays (--busy):
                                      TCP payload the console's link to it received (ss), kbit/s
  monitor.vnc_kbps_per_student_office the same screens polled once a second over VNC (x11vnc and
  monitor.vnc_kbps_per_student_video  a small RFB client asking for ZRLE), side by side: the whole
                                      screen each second (what a thumbnail poller asks for), and
  monitor.vnc_changes_kbps_per_student_* only the regions that changed since the last poll
  monitor.student_cpu_pct_still       the student program's CPU, % of one core, while watched,
  monitor.student_cpu_pct_office      on a still screen and while a page is typed
  monitor.console_cpu_pct_50_students the console's CPU while 50 machines' thumbnails arrive and
                                      are decoded (50 stand-ins watching one typed page)
  monitor.thumbnail_latency_p50_ms    a change on the student's screen (the animator's) -> the
                                      first thumbnail grabbed after it decoded at the console
  monitor.view_glass_p50_ms           the same for the full view (1920x1080)
  monitor.share_glass_p50_ms_10rx     a change on the shown student's screen -> the other
                                      machines' decoded pictures showing it (10 receivers, glass)
"""

import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
import classroom  # noqa: E402  (the process helpers the end-to-end tests use)
from figures import (BenchError, class_bench_arguments, console_bytes_received, cpu_seconds,  # noqa: E402
                     painted_changes, percentile, print_and_merge)

MEASURE_S = 15.0
CLASS = 50
RECEIVERS = 10
THUMB_CHANGE_MS = 2000
VIEW_CHANGE_MS = 300
VNC_PORT = 5977
STUDENT = None  # the kalvora-student program

SCREEN = re.compile(r"^screen \S+ kind=(\w+) seq=(\d+) capture_us=(\d+) arrived_us=(\d+) "
                    r"decoded_us=(\d+) name=(\S+)$")
GLASS = re.compile(r"^\[(.+?)\] glass change=(\d+) decoded_us=(\d+)$")


def smoke_run():
    """A short run: it shows that the benchmark works, not the figures."""
    global MEASURE_S, CLASS, RECEIVERS
    MEASURE_S, CLASS, RECEIVERS = 3.0, 4, 2
    classroom.DISCOVERY = max(classroom.DISCOVERY, 60.0)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Student(classroom.Process):
    """A real kalvora-student, headless, capturing `desktop`."""

    def __init__(self, run, name, desktop):
        home = run.folder(f"{name}-home")
        home.mkdir(parents=True)
        super().__init__(run, name, [STUDENT, "--headless", "--name", name, "--port", "0"],
                         env={"HOME": str(home), "DISPLAY": desktop.display,
                              "DBUS_SESSION_BUS_ADDRESS": f"unix:path={run.root}/no-session-bus"})
        m = self.wait_for(rf"^\[{re.escape(name)}\] listening port=(\d+) ", what=f"{name} listening")
        self.port = int(m.group(1))


def console(run, *peers, env=None, names=()):
    """The console dialling the machines; `names`: machines it must know by name (their hello
    answered) before it is used."""
    args = ["--screen-log"]
    for port in peers:
        args += ["--peer", f"127.0.0.1:{port}"]
    teacher = run.teacher(*args, env=env)
    teacher.wait_status(f"{len(peers)} online", lambda s: s["online"] == len(peers), timeout=classroom.DISCOVERY)
    teacher.send("select all")
    teacher.wait_status(f"{len(peers)} selected", lambda s: s["selected"] == len(peers))

    def named():
        mark = teacher.mark()
        teacher.send("desks")
        teacher.wait_for(r"^delivery ", since=mark)
        known = {line.split()[1] for line in teacher.lines(mark) if line.startswith("desk ")}
        return set(names) <= known
    classroom.eventually("the machines known by name", named, timeout=classroom.DISCOVERY)
    return teacher


def screens(teacher, kind, since=0):
    """The console's screen-log lines of this kind: (seq, capture_us, decoded_us, name)."""
    out = []
    for line in teacher.lines(since):
        m = SCREEN.match(line)
        if m and m.group(1) == kind:
            out.append((int(m.group(2)), int(m.group(3)), int(m.group(5)), m.group(6)))
    return out


def link_bytes(port):
    """TCP payload bytes the console received so far on its link to the machine at `port`."""
    total, links = console_bytes_received({port})
    if not links:
        raise BenchError(f"ss shows no console link to port {port}")
    return total


def kbps_over(read_bytes):
    before, started = read_bytes(), time.monotonic()
    time.sleep(MEASURE_S)  # the measuring window itself
    return (read_bytes() - before) * 8 / 1000 / (time.monotonic() - started)


class VncPoller:
    """A small RFB 3.8 client polling the screen once a second for ZRLE updates, counting bytes."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.received = 0
        self._handshake()

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise BenchError("the VNC server closed the connection")
            data += chunk
        self.received += n
        return data

    def _handshake(self):
        self._read(12)
        self.sock.sendall(b"RFB 003.008\n")
        count = self._read(1)[0]
        types_ = self._read(count)
        if 1 not in types_:
            raise BenchError("the VNC server wants a password")
        self.sock.sendall(b"\x01")
        if struct.unpack(">I", self._read(4))[0] != 0:
            raise BenchError("the VNC server refused the connection")
        self.sock.sendall(b"\x01")  # shared
        self.width, self.height = struct.unpack(">HH", self._read(4))
        self._read(16)  # pixel format
        self._read(struct.unpack(">I", self._read(4))[0])  # name
        # ZRLE (16) only, as the schools' tools ask for a compressed encoding.
        self.sock.sendall(struct.pack(">BxHi", 2, 1, 16))

    def poll(self, incremental):
        self.sock.sendall(struct.pack(">BBHHHH", 3, 1 if incremental else 0, 0, 0, self.width, self.height))
        while True:
            kind = self._read(1)[0]
            if kind == 0:
                break
            if kind == 2:  # bell
                continue
            if kind == 3:  # cut text
                self._read(3)
                self._read(struct.unpack(">I", self._read(4))[0])
                continue
            raise BenchError(f"unexpected VNC message {kind}")
        self._read(1)
        rects = struct.unpack(">H", self._read(2))[0]
        for _ in range(rects):
            _, _, _, _, encoding = struct.unpack(">HHHHi", self._read(12))
            if encoding == 16:
                self._read(struct.unpack(">I", self._read(4))[0])
            elif encoding == -223:  # desktop size
                continue
            else:
                raise BenchError(f"the VNC server sent encoding {encoding}")

    def close(self):
        self.sock.close()


def vnc_kbps(run, desktop, incremental):
    """kbit/s of polling `desktop` once a second over VNC: the whole screen each time (what a
    thumbnail poller asks for) or only what changed since the last answer."""
    port = VNC_PORT + (1 if incremental else 0)
    server = classroom.Process(run, "x11vnc", ["x11vnc", "-display", desktop.display, "-rfbport", str(port),
                                               "-localhost", "-nopw", "-shared", "-forever", "-quiet"])
    deadline = time.monotonic() + 20
    while True:
        try:
            client = VncPoller(port)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise BenchError("x11vnc did not listen")
            time.sleep(0.2)
    client.poll(False)  # the first whole screen is not the steady state
    stop = threading.Event()

    def poller():
        while not stop.is_set():
            client.poll(incremental)
            stop.wait(1.0)

    thread = threading.Thread(target=poller, daemon=True)
    thread.start()
    try:
        return kbps_over(lambda: client.received)
    finally:
        stop.set()
        thread.join(5)
        client.close()
        server.signal(15)


def measure_bandwidth_and_cpu(options):
    figures = {}
    for kind, animator in (("office", ["--office"]), ("slides", ["--changes", "1000"]), ("video", ["--busy"]),
                           ("still", None)):
        run = classroom.Run(options, f"monitor-{kind}")
        try:
            desktop = run.desktop(animate=False)
            if animator:
                desktop.animator = subprocess.Popen([run.animator_binary] + animator,
                                                    env={**os.environ, **desktop.env},
                                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                    start_new_session=True)
            student = Student(run, "desk", desktop)
            teacher = console(run, student.port)
            classroom.eventually("the first thumbnail", lambda: screens(teacher, "thumbnail"), timeout=30)
            time.sleep(2)
            pid = student.popen.pid
            cpu_before, started = cpu_seconds(pid), time.monotonic()
            kbps = kbps_over(lambda: link_bytes(student.port))
            cpu = 100 * (cpu_seconds(pid) - cpu_before) / (time.monotonic() - started)
            say(f"{kind}: {kbps:.1f} kbit/s of thumbnails, student CPU {cpu:.2f} %")
            if kind != "still":
                figures[f"monitor.kbps_per_student_{kind}"] = round(kbps, 1)
                vnc = vnc_kbps(run, desktop, False)
                changed = vnc_kbps(run, desktop, True)
                say(f"{kind}: polling the same screen over VNC once a second: {vnc:.1f} kbit/s for the "
                    f"whole screen, {changed:.1f} kbit/s for what changed")
                figures[f"monitor.vnc_kbps_per_student_{kind}"] = round(vnc, 1)
                figures[f"monitor.vnc_changes_kbps_per_student_{kind}"] = round(changed, 1)
            if kind in ("still", "office"):
                figures[f"monitor.student_cpu_pct_{kind}"] = round(cpu, 2)
            teacher.quit()
            run.finish()
        finally:
            run.close()
            run.remove()
    return figures


def first_after(changes, pictures):
    """For each change, the decode time of the first picture grabbed after it: latencies in ms."""
    latencies = []
    for _, at in sorted(changes.items()):
        later = [decoded for _, captured, decoded, _ in pictures if captured >= at]
        if later:
            latencies.append((min(later) - at) / 1000.0)
    return latencies


def painted(desktop, started, ended):
    out = painted_changes(desktop.animator_log, started, ended)
    if not out:
        raise BenchError("the animator painted no change in the window")
    return out


def measure_latencies(options):
    figures = {}
    for kind, change_ms, figure in (("thumbnail", THUMB_CHANGE_MS, "monitor.thumbnail_latency_p50_ms"),
                                    ("view", VIEW_CHANGE_MS, "monitor.view_glass_p50_ms")):
        run = classroom.Run(options, f"monitor-latency-{kind}")
        try:
            desktop = run.desktop(changes_ms=change_ms)
            student = Student(run, "desk", desktop)
            teacher = console(run, student.port, names=["desk"])
            if kind == "view":
                teacher.send("view desk")
            classroom.eventually(f"a {kind} picture", lambda: screens(teacher, kind), timeout=30)
            time.sleep(2)
            mark = teacher.mark()
            started = time.monotonic()
            time.sleep(MEASURE_S + (10 if kind == "thumbnail" else 0))
            ended = time.monotonic() - 1.0
            time.sleep(1.0)
            latencies = first_after(painted(desktop, started, ended), screens(teacher, kind, mark))
            if not latencies:
                raise BenchError(f"no {kind} picture followed a change")
            say(f"{kind}: {len(latencies)} changes, p50 {statistics.median(latencies):.0f} ms, "
                f"max {max(latencies):.0f} ms")
            figures[figure] = round(statistics.median(latencies), 1)
            teacher.quit()
            run.finish()
        finally:
            run.close()
            run.remove()
    return figures


def measure_share(options):
    run = classroom.Run(options, "monitor-share")
    try:
        teacher_desktop = run.desktop()
        desktop = run.desktop(changes_ms=250)
        student = Student(run, "shown", desktop)
        receivers = run.nodes("share", count=RECEIVERS, decode=True, extra=["--glass"])
        teacher = console(run, student.port, *receivers.ports.values(), env=teacher_desktop.env,
                          names=["shown"])
        teacher.command("show shown", re.escape("向全班展示 shown 的畫面"), timeout=classroom.DISCOVERY)
        for name in receivers.names:
            receivers.wait_said(name, r"glass change=", timeout=classroom.DISCOVERY)
        time.sleep(2)
        started = time.monotonic()
        time.sleep(MEASURE_S)
        ended = time.monotonic() - 1.0
        time.sleep(1.0)
        changes = painted(desktop, started, ended)
        latencies = []
        shown = set()
        for line in receivers.lines():
            m = GLASS.match(line)
            if m and int(m.group(2)) in changes and (m.group(1), m.group(2)) not in shown:
                shown.add((m.group(1), m.group(2)))
                latencies.append((int(m.group(3)) - changes[int(m.group(2))]) / 1000.0)
        if not latencies:
            raise BenchError("no receiver showed a change of the shown screen")
        say(f"share: {len(changes)} changes, {len(latencies)} of {len(changes) * RECEIVERS} shown, "
            f"p50 {statistics.median(latencies):.0f} ms, p99 {percentile(latencies, 0.99):.0f} ms")
        teacher.send("show stop")
        teacher.quit()
        run.finish()
    finally:
        run.close()
        run.remove()
    return {"monitor.share_glass_p50_ms_10rx": round(statistics.median(latencies), 1)}


def measure_class(options):
    run = classroom.Run(options, "monitor-class")
    try:
        desktop = run.desktop(animate=False)
        desktop.animator = subprocess.Popen([run.animator_binary, "--office"], env={**os.environ, **desktop.env},
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            start_new_session=True)
        nodes = run.nodes("desk", count=CLASS, decode=False, extra=["--watch-screen"], env=desktop.env)
        teacher = console(run, *nodes.ports.values())
        names = set(nodes.names)
        classroom.eventually("a thumbnail of every machine",
                             lambda: names <= {n for _, _, _, n in screens(teacher, "thumbnail")},
                             timeout=classroom.DISCOVERY * 2)
        time.sleep(2)
        pid = teacher.popen.pid
        cpu_before, started = cpu_seconds(pid), time.monotonic()
        mark = teacher.mark()
        time.sleep(MEASURE_S)
        cpu = 100 * (cpu_seconds(pid) - cpu_before) / (time.monotonic() - started)
        pictures = len(screens(teacher, "thumbnail", mark))
        say(f"class of {CLASS}: console CPU {cpu:.1f} % while {pictures} thumbnails arrived in {MEASURE_S:.0f} s")
        teacher.quit()
        run.finish()
    finally:
        run.close()
        run.remove()
    return {"monitor.console_cpu_pct_50_students": round(cpu, 1)}


def main(argv):
    args = class_bench_arguments(argv, __doc__, "a short run that shows the benchmark works (CI)",
                                 ("teacher", "student", "node", "animator"))
    if args.smoke:
        smoke_run()
    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print("monitor_bench.py: run me inside scripts/netns (scripts/bench-monitor does)", file=sys.stderr)
        return 77
    options = types.SimpleNamespace(teacher=os.path.abspath(args.teacher), node=os.path.abspath(args.node),
                                    animator=os.path.abspath(args.animator), verbose=False)
    reason = classroom.missing_fixture(False, False, True, options)
    if not reason and not shutil.which("x11vnc"):
        reason = "needs x11vnc (scripts/bootstrap --bench installs it)"
    if reason:
        print(f"monitor_bench.py: {reason}", file=sys.stderr)
        return 77
    global STUDENT
    STUDENT = os.path.abspath(args.student)
    try:
        figures = (measure_bandwidth_and_cpu(options) | measure_latencies(options) | measure_share(options)
                   | measure_class(options))
    except (BenchError, classroom.Failure, subprocess.SubprocessError, OSError) as failure:
        print(f"monitor_bench.py: {failure}", file=sys.stderr)
        return 1
    return print_and_merge("monitor_bench.py", figures, args.results)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
