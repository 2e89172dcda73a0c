#!/usr/bin/env python3
"""A class of real kalvora-student machines (headless: their screens log what they show) run by
the real console, with the processes and helpers of classroom.py.

Run it inside scripts/netns with avahi (the machines are found by discovery):

    scripts/netns --avahi -- python3 tests/e2e/students.py [SCENARIO...]

Every student has a private home: the folders it wipes, a folder outside them that links point
to, and a desktop entry of its own (XDG_DATA_HOME; XDG_DATA_DIRS points at nothing) that touches
a file when launched. The system bus is the fixture's private one, which has no logind: power
and backlight calls are refused, and no test sends them.

Environment: KALVORA_STUDENT (the program), and those of classroom.py.
Exit status: 0 passed, 1 failed, 2 bad usage, 77 nothing could run here.
"""

import base64
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import classroom as c  # noqa: E402 - the fixture's processes and deadlines

SCENARIOS = {}
TOUCH_ENTRY = "kalvora-e2e-touch"


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


class Student(c.Process):
    """One kalvora-student machine with a desk of its own."""

    def __init__(self, run, name, pin_file=None, extra=(), screen=None, reuse=None, extra_env=None):
        """`screen`: a private X server on which the student shows its real windows. `reuse`: an
        earlier (stopped) Student whose desk, settings and log this one takes over, as the same
        machine starting again. `extra_env`: variables over the fixture's own."""
        self.name = name
        self.screen = screen
        self.desk = desk = reuse.desk if reuse else run.folder(f"{name}-desk")
        self.documents = desk / "Documents"
        self.downloads = desk / "Downloads"
        self.outside = desk / "outside"
        self.marker = desk / "launched"
        if not reuse:
            self._furnish()
        argv = [run.student_binary] + ([] if screen else ["--headless"]) + [
            "--name", name, "--port", "0", "--wipe-folder", self.documents, "--wipe-folder", self.downloads]
        if pin_file:
            argv += ["--classroom-pin-file", pin_file]
        argv += list(extra)
        env = {"HOME": str(desk), "XDG_DATA_HOME": str(desk / "data"),
               "XDG_DATA_DIRS": str(desk / "no-system-data"),
               "DISPLAY": screen.display if screen else "",
               # No user service manager of this host: launched entries still start, outside a
               # scope of their own.
               "DBUS_SESSION_BUS_ADDRESS": f"unix:path={run.root}/no-session-bus",
               # Qt and fontconfig keep caches for the life of the process (tests/ui).
               "LSAN_OPTIONS": f"suppressions={c.REPO / 'tests/ui/lsan-suppressions.txt'}:print_suppressions=0",
               # The viewer's raster path: Mesa's software GL compiles shaders to machine code
               # whose allocations LeakSanitizer cannot trace to a library at exit. The GL path
               # has tests of its own (tests/ui/student).
               "KALVORA_STUDENT_VIEWER": "software"}
        if reuse:
            env.update(XDG_CONFIG_HOME=str(reuse.config_home), XDG_STATE_HOME=str(reuse.state_home))
        super().__init__(run, name, argv, env={**env, **(extra_env or {})})
        if reuse:
            self.config_home, self.state_home = reuse.config_home, reuse.state_home
        self.wait_for(rf"^\[{re.escape(name)}\] listening port=\d+ role=\w+ ", what=f"{name} listening")

    def _furnish(self):
        applications = self.desk / "data" / "applications"
        for folder in (self.documents / "project", self.downloads, self.outside, applications):
            folder.mkdir(parents=True)
        (self.documents / "essay.txt").write_text("essay")
        (self.documents / "project" / "notes.txt").write_text("notes")
        (self.downloads / "setup.bin").write_bytes(b"\0" * 4096)
        (self.outside / "keep.txt").write_text("keep")
        # Links inside the wiped folders that point out of them: removed as links, never followed.
        (self.documents / "to-outside").symlink_to(self.outside, target_is_directory=True)
        (self.downloads / "keep-link").symlink_to(self.outside / "keep.txt")
        (applications / f"{TOUCH_ENTRY}.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=E2E Touch\n"
            f"Exec={shutil.which('touch')} {self.marker}\n")

    def diag_log(self):
        path = self.state_home / "kalvora-student" / "Kalvora-diag.log"
        try:
            return path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        """SIGTERM, as the user unit's stop sends it: an orderly exit with status 0."""
        if self.alive():
            self.signal(signal.SIGTERM)
            code = self.wait_exit()
            c.check(code == 0, f"{self.label} exited with {code} after SIGTERM")


def start_class(run, names, teacher_args=(), student_pin=None, student_extra=None, env=None, screens=None,
                student_env=None, distrusting=()):
    """`distrusting`: students that hold another teacher's key; the console reaches them, but
    they never count it as their teacher."""
    students = [Student(run, n, pin_file=student_pin, extra=(student_extra or {}).get(n, ()),
                        screen=(screens or {}).get(n), extra_env=student_env) for n in names]
    teacher = run.teacher(*teacher_args, env=env)
    for s in students:
        if s.name in distrusting:
            s.wait_for(rf"^\[{re.escape(s.name)}\] command hello teacher$", timeout=c.DISCOVERY,
                       what=f"{s.name} reached by the console")
        else:
            s.wait_for(r"^老師已連線：", timeout=c.DISCOVERY, what=f"{s.name} greeted by the teacher")
    teacher.wait_status(f"{len(names)} online", c.everyone_online(len(names)), timeout=c.DISCOVERY)
    teacher.send("select all")
    teacher.wait_status(f"{len(names)} selected", lambda st: st["selected"] == len(names))
    return teacher, students


def decoded(student, since):
    """Pictures the student decoded since `since`, by its per-second lines; none may fail."""
    total = 0
    for m in student.matches(rf"^\[{re.escape(student.name)}\] video frames=(\d+) keyframes=\d+ errors=(\d+) ", since):
        c.check(m.group(2) == "0", f"{student.name} failed to decode: {m.group(0)}")
        total += int(m.group(1))
    return total


def finish(students):
    """Students first: the console must not be told to quit by a class that is still going."""
    for s in students:
        s.stop()


@scenario
def students_class(run):
    """Two students and the console: lock (kept by a student restarted meanwhile), unlock, launch,
    wipe, the administrator password and a broadcast each student shows."""
    pin_file = run.root / "classroom.pin"
    pin_file.write_text("802514\n")
    pin_file.chmod(0o600)
    desktop = run.desktop()
    teacher, students = start_class(run, ["desk-1", "desk-2"], ("--classroom-pin-file", pin_file),
                                    student_pin=pin_file, env=desktop.env)

    marks = [s.mark() for s in students]
    teacher.command("lock", re.escape("已下發鎖定指令（2 台學生端）"))
    for s, mark in zip(students, marks):
        s.wait_for(r"^screen lock \S", since=mark)
    # A student restarted during the locked lesson (its program killed, the machine rebooted)
    # comes back locked before any teacher reaches it.
    students[1].stop()
    students[1] = Student(run, "desk-2", pin_file=pin_file, reuse=students[1])
    students[1].wait_for(r"^screen lock \S")
    students[1].wait_for(re.escape("已恢復鎖定"))
    students[1].wait_for(r"^老師已連線：", timeout=c.DISCOVERY, what="desk-2 greeted again")
    teacher.wait_status("2 online", lambda st: st["online"] == 2, timeout=c.DISCOVERY)
    teacher.send("select all")
    teacher.wait_status("2 selected", lambda st: st["selected"] == 2)
    marks[1] = 0
    teacher.command("unlock", re.escape("已下發解鎖指令（2 台學生端）"))
    for s, mark in zip(students, marks):
        s.wait_for(r"^screen unlock$", since=mark)

    # Launching names a desktop entry; the entry's own command runs in each student's session.
    teacher.send(f"launch {TOUCH_ENTRY}")
    for s in students:
        c.eventually(f"{s.name}'s launched entry", s.marker.exists)
    teacher.send("launch no-such-application")
    for s in students:
        teacher.wait_for("^" + re.escape(f"{s.name} 回報：找不到符合的應用程式"), what=f"{s.name}'s launch report")

    # The wipe empties the folders, removes the links in them as links, keeps what they point to
    # and tells the teacher what went.
    teacher.command("wipe", re.escape("已下發清空文件指令"))
    for s in students:
        teacher.wait_for("^" + re.escape(f"{s.name} 回報：已清空 2 個資料夾："), what=f"{s.name}'s wipe report")
        c.check(not any(s.documents.iterdir()) and not any(s.downloads.iterdir()),
                f"{s.name} kept files: {list(s.documents.iterdir()) + list(s.downloads.iterdir())}")
        c.check((s.outside / "keep.txt").read_text() == "keep", f"{s.name} lost a file outside its folders")

    password = "Lab-Admin-7788"
    teacher.command(f"admin-password {password}", re.escape("已下發管理員密碼（2 台學生端）"))
    for s in students:
        s.wait_for(re.escape("管理員密碼已更新"), what=f"{s.name} keeping the password's hash")
        settings = (s.config_home / "kalvora-student" / "settings.json").read_text()
        c.check("pbkdf2-sha256$" in settings and password not in settings,
                f"{s.name} stored the password other than as a hash")

    # The broadcast by each student's own link, then once for all by multicast with parity.
    for transport in ("unicast", "multicast"):
        if transport == "multicast":
            teacher.command("transport udp", re.escape("傳輸方式切換為"))
        marks = [s.mark() for s in students]
        teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
        for s, mark in zip(students, marks):
            s.wait_for(rf"^\[{re.escape(s.name)}\] stream start {transport}$", since=mark)
            s.wait_for(r"^screen viewer open$", since=mark)
            s.wait_for(r"^screen picture \d+x\d+ shown=1$", since=mark, timeout=c.DISCOVERY)
            s.wait_until(f"{s.name} decoding ten pictures of the {transport} broadcast",
                         lambda lines, s=s, mark=mark: decoded(s, mark) >= 10, timeout=c.DISCOVERY)
        teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")
        for s, mark in zip(students, marks):
            closed = s.wait_for(r"^screen viewer closed shown=(\d+)$", since=mark)
            c.check(int(closed.group(1)) >= 10, f"{s.name} showed only {closed.group(1)} {transport} pictures")

    for s in students:
        for text in s.lines() + [s.diag_log()]:
            c.check(password not in text and "802514" not in text, f"{s.name} wrote a secret in the clear")
    finish(students)


@scenario
def students_relay(run):
    """A student machine set to the relay role serves the other two: the lock and the broadcast
    reach them through it, and it shows both itself."""
    pin_file = run.root / "classroom.pin"
    pin_file.write_text("463317\n")
    pin_file.chmod(0o600)
    desktop = run.desktop()
    teacher, students = start_class(run, ["relay-1", "desk-1", "desk-2"],
                                    ("--classroom-pin-file", pin_file, "--relay-machine", "relay-1"),
                                    student_pin=pin_file, student_extra={"relay-1": ["--role", "relay"]},
                                    env=desktop.env)
    relay, desks = students[0], students[1:]
    teacher.wait_status("1 relay", lambda st: st["relays"] == 1)
    # The relay passes commands only to the desks whose links it has finished.
    relay.wait_for(r'^\[relay-1\] telemetry \{.*"downstreamCount":2[,}]', timeout=c.DISCOVERY)

    marks = [s.mark() for s in students]
    teacher.command("lock", re.escape("已下發鎖定指令（3 台學生端）"))
    for s, mark in zip(students, marks):
        s.wait_for(r"^screen lock \S", since=mark)
    for desk, mark in zip(desks, marks[1:]):
        locks = desk.matches(r"\] command lock$", mark)
        c.check(len(locks) == 1, f"{desk.name}, served by the relay, got the lock {len(locks)} times")

    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    for s, mark in zip(students, marks):
        s.wait_for(r"^screen viewer open$", since=mark)
        s.wait_until(f"{s.name} decoding ten pictures through the relay",
                     lambda lines, s=s, mark=mark: decoded(s, mark) >= 10, timeout=c.DISCOVERY)
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")
    for s, mark in zip(students, marks):
        s.wait_for(r"^screen viewer closed shown=[1-9]\d*$", since=mark)
    finish(students)


@scenario
def students_refusals(run):
    """Without a classroom PIN a wipe is refused and nothing is removed; a student that knows
    another teacher's key acts on none of this console's commands; one that trusts the first
    teacher keeps its key."""
    other_teacher = base64.b64encode(os.urandom(32)).decode()
    teacher, (plain, pinned, trusting) = start_class(
        run, ["plain", "pinned", "trusting"],
        student_extra={"pinned": ["--teacher-key", other_teacher], "trusting": ["--teacher-key-tofu"]},
        distrusting=("pinned",))

    marks = [plain.mark(), pinned.mark()]
    teacher.command("lock", re.escape("已下發鎖定指令（3 台學生端）"))
    plain.wait_for(r"^screen lock \S", since=marks[0])
    trusting.wait_for(r"^screen lock \S")
    trusting.wait_for(r"^trusting the teacher key first seen, fingerprint [0-9A-F ]+$")
    c.check("kalvora.student.teacherKey" in (trusting.config_home / "kalvora-student/settings.json").read_text(),
            "the trusted teacher key was not kept")
    pinned.wait_for(r"^\[pinned\] refused lock \(teacher signature: [\w-]+\)$", since=marks[1])

    teacher.command("wipe", re.escape("已下發清空文件指令"))
    c.eventually("the refusal in plain's log",
                 lambda: "未設定教室 PIN，已拒絕高風險指令: deleteAllFiles" in plain.diag_log())
    for s in (plain, pinned):
        c.check((s.documents / "essay.txt").exists() and (s.downloads / "setup.bin").exists(),
                f"{s.name} removed files without a classroom PIN")
    c.check(not pinned.matches(r"^screen lock", marks[1]), "the student with another teacher's key locked")
    # Its hellos and pings are answered, but a console it does not trust is not its teacher: the
    # lock the set minutes lift stays unheld by it.
    c.check(not pinned.matches(r"^老師已連線："), "another teacher's console counted as the teacher")
    c.check(not teacher.matches(r"回報："), f"a student reported: {teacher.matches(r'回報：')}")

    # The teacher goes: the locked student says so (its lock lifts only after the set minutes).
    mark = plain.mark()
    teacher.quit()
    plain.wait_for(r"^screen teacher absent ", since=mark)
    c.check(not plain.matches(r"^screen unlock$", mark), "the lock lifted as soon as the teacher went")
    finish([plain, pinned, trusting])


def screenshot(desktop, path):
    subprocess.run(["import", "-display", desktop.display, "-window", "root", str(path)], check=True,
                   capture_output=True, timeout=c.scaled(c.ANSWER))
    return path


def difference(a, b):
    """Root-mean-square difference of two screenshots, 0 (same) to 1."""
    done = subprocess.run(["compare", "-metric", "RMSE", str(a), str(b), "null:"], capture_output=True,
                          text=True, timeout=c.scaled(c.ANSWER), check=False)
    m = re.search(r"\(([\d.e-]+)\)", done.stderr)
    c.check(m, f"compare gave no figure: {done.stderr!r}")
    return float(m.group(1))


def shot_when(desktop, path, test, what):
    """Takes screenshots until test(path) holds: windows are mapped and painted a moment after
    the program logs that it asked for them."""
    return c.eventually(what, lambda: test(screenshot(desktop, path)) and path)


@scenario
def students_windows(run):
    """The same class with the students' real windows, each on a private X server: the lock window
    covers the screen and goes, the viewer shows the teacher's screen. The screenshots stay in
    student-artifacts/ for a reader."""
    artifacts = Path(os.environ.get("KALVORA_STUDENT_ARTIFACTS") or c.REPO / "build/asan/student-artifacts")
    artifacts.mkdir(parents=True, exist_ok=True)
    names = ["desk-1", "desk-2"]
    teacher_screen = run.desktop()
    screens = {n: run.desktop(width=1280, height=720, animate=False) for n in names}
    teacher, students = start_class(run, names, env=teacher_screen.env, screens=screens)
    idle = {s.name: screenshot(s.screen, artifacts / f"{s.name}-idle.png") for s in students}

    marks = [s.mark() for s in students]
    teacher.command("lock", re.escape("已下發鎖定指令（2 台學生端）"))
    for s, mark in zip(students, marks):
        s.wait_for(re.escape("螢幕已鎖定（老師的指令）"), since=mark)
        shot_when(s.screen, artifacts / f"{s.name}-locked.png",
                  lambda shot, s=s: difference(shot, idle[s.name]) > 0.02, f"{s.name}'s lock window on screen")
    teacher.command("unlock", re.escape("已下發解鎖指令（2 台學生端）"))
    for s, mark in zip(students, marks):
        s.wait_for(re.escape("螢幕已解鎖（老師的指令）"), since=mark)
        shot_when(s.screen, artifacts / f"{s.name}-unlocked.png",
                  lambda shot, s=s: difference(shot, idle[s.name]) < 0.01, f"{s.name}'s lock window gone")

    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    for s, mark in zip(students, marks):
        s.wait_for(re.escape("顯示第一張廣播畫面"), since=mark, timeout=c.DISCOVERY)
        shot_when(s.screen, artifacts / f"{s.name}-broadcast.png",
                  lambda shot, s=s: difference(shot, idle[s.name]) > 0.05, f"{s.name}'s viewer showing the picture")
    screenshot(teacher_screen, artifacts / "teacher.png")
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")
    for s, mark in zip(students, marks):
        s.wait_for(re.escape("廣播畫面已關閉（老師停止廣播）"), since=mark)
    finish(students)


def run_scenarios(argv, scenarios, program):
    """Runs the named scenarios (all when none is named) with real student programs, inside
    scripts/netns --avahi; the exit status."""
    names = [a for a in argv if not a.startswith("-")] or list(scenarios)
    unknown = [n for n in names if n not in scenarios]
    if unknown:
        print(f"{program}: unknown scenario {', '.join(unknown)}; there are: {', '.join(scenarios)}",
              file=sys.stderr)
        return 2
    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print(f"{program}: run me inside scripts/netns --avahi", file=sys.stderr)
        return c.SKIP
    options = c.parse_arguments([])
    reason = c.missing_fixture(avahi=True, pair=False, desktop=True, options=options)
    if reason:
        print(f"{program}: {reason}", file=sys.stderr)
        return c.SKIP
    student = os.environ.get("KALVORA_STUDENT") or str(c.REPO / "build" / "asan" / "bin/kalvora-student")
    if not os.access(student, os.X_OK):
        print(f"{program}: {student} is not an executable; build kalvora-student", file=sys.stderr)
        return 2
    failed = []
    for n, name in enumerate(names):
        if n:
            c.forget_machines()
        prepare = lambda run: setattr(run, "student_binary", os.path.abspath(student))  # noqa: E731
        if not c.run_scenario(options, name, scenarios[name], prepare=prepare):
            failed.append(name)
    return 1 if failed else 0


def main(argv):
    return run_scenarios(argv, SCENARIOS, "students.py")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
