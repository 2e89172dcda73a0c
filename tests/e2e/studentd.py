#!/usr/bin/env python3
"""A lab machine as IT staff deploy it: kalvora-studentd running as root with its configuration
and classroom key in a private /etc, a stand-in logind on the namespace's system bus announcing
desk sessions of real test users (created for the run, removed after) whose X servers (Xvfb) run
as those users, and the real console driving it all.

Run it inside scripts/netns with avahi, as root:

    scripts/netns --avahi -- python3 tests/e2e/studentd.py [SCENARIO...]

Scenarios: lab (the machine through a lesson and the student's escapes, one table), sessions
(login screen, log-out and another user's log-in while locked), unlock (the emergency unlock at
the lock window), watching, tools (a lock for a minute, a message, log off). With --relock-bench N the lab scenario also kills the agent N times and prints
the time from each kill to the lock window back on screen and holding the keyboard as JSON.

Environment: KALVORA_STUDENTD, KALVORA_STUDENT, KALVORA_FAKE_LOGIND (the programs), and those of
classroom.py.  Exit status: 0 passed, 1 failed, 2 bad usage, 77 nothing could run here.
"""

import datetime
import faulthandler
import json
import os
import pwd
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import classroom as c  # noqa: E402 - the fixture's processes and deadlines
import monitor as m  # noqa: E402 - the console's view of the screens
import students as s  # noqa: E402 - screenshots

SCENARIOS = {}
PIN = "lab-key-5518"
RELOCKED = "學生端鎖定畫面被關閉，已重新鎖定"
BENCH = {}
SYSTEM_BUS = "unix:path=/run/dbus/system_bus_socket"


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


class TestUser:
    """An account made for the run, removed with its home afterwards."""

    def __init__(self, run, tag):
        self.name = f"kvs{os.getpid() % 100000}{tag}"
        subprocess.run(["useradd", "--create-home", "--shell", "/usr/sbin/nologin", "--user-group", self.name],
                       check=True, capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid, self.home = entry.pw_uid, entry.pw_gid, Path(entry.pw_dir)
        run.users.append(self)
        # The runtime folder logind makes at login.
        self.runtime = Path(f"/run/user/{self.uid}")
        self.runtime.mkdir(parents=True, exist_ok=True)
        os.chown(self.runtime, self.uid, self.gid)
        self.runtime.chmod(0o700)

    def as_user(self, argv):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups", "--reset-env", "--"] + argv

    def try_run(self, argv, env=None):
        """Runs a command as this user; returns its exit status (0 = it could)."""
        done = subprocess.run(self.as_user(argv), capture_output=True, timeout=c.scaled(c.ANSWER), env=env)
        return done.returncode

    def remove(self, verbose=False):
        log = self.home / ".local/state/kalvora-student/Kalvora-diag.log"
        if verbose and log.exists():
            print(f"---- {self.name}'s agent log", file=sys.stderr)
            for line in log.read_text(errors="replace").splitlines()[-30:]:
                print(f"  {line}", file=sys.stderr)
        subprocess.run(["pkill", "-KILL", "-u", self.name], capture_output=True)
        time.sleep(0.2)
        subprocess.run(["userdel", "--remove", "--force", self.name], capture_output=True)
        shutil.rmtree(self.runtime, ignore_errors=True)


class UserScreen:
    """An X server of the user's own, as a desk session's display is."""

    def __init__(self, run, user, width=1280, height=720):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            user.as_user(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                          "-nolisten", "tcp", "-noreset"]),
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        c.check(number.strip().isdigit(), "the user's Xvfb did not report its display")
        self.display = ":" + number.decode().strip()
        run.desktops.append(self)

    def close(self):
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(5)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()

    def keys(self, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], env={**os.environ, "DISPLAY": self.display},
                       check=True, capture_output=True, timeout=c.scaled(c.ANSWER))
        time.sleep(0.3)
        c.check(self.server.poll() is None, f"X server died after {keys}")

    def type(self, text):
        """Types `text`, then Return. (xdotool types a newline by remapping a key, which ends Xvfb.)"""
        subprocess.run(["xdotool", "type", "--delay", "20", text], env={**os.environ, "DISPLAY": self.display},
                       check=True, capture_output=True, timeout=c.scaled(c.ANSWER))
        subprocess.run(["xdotool", "key", "Return"], env={**os.environ, "DISPLAY": self.display},
                       check=True, capture_output=True, timeout=c.scaled(c.ANSWER))
        time.sleep(0.3)
        c.check(self.server.poll() is None, f"X server died after typing {text!r}")

    def keyboard_grabbed(self):
        """Whether some client holds the keyboard: xdotool cannot grab it then."""
        probe = subprocess.run(["xdotool", "search", "--sync", "--limit", "1", "--name", "此電腦已由老師鎖定"],
                               env={**os.environ, "DISPLAY": self.display}, capture_output=True, text=True,
                               timeout=c.scaled(c.ANSWER), check=False)
        return probe.returncode == 0 and probe.stdout.strip() != ""


class Lab:
    """The machine's files, the stand-in logind and the service."""

    def __init__(self, run, teacher_key, extra_conf="", name="lab-desk-1", bus=SYSTEM_BUS):
        self.run = run
        self.bus = bus
        root = run.folder("machine")
        self.etc, self.state = root / "etc", root / "state"
        self.etc.mkdir(parents=True)
        # Every user reaches the agent program and the service's socket, as in /usr and /run.
        shared = Path(tempfile.mkdtemp(prefix="kalvora-lab."))
        shared.chmod(0o755)
        run.cleanups.append(lambda: shutil.rmtree(shared, ignore_errors=True))
        self.rundir = shared / "run"
        (self.etc / "classroom.key").write_text(PIN + "\n")
        (self.etc / "classroom.key").chmod(0o600)
        self.conf = self.etc / "student.conf"
        self.conf.write_text("# the lab's file\n"
                             f"name = {name}\n"
                             f"teachers = {teacher_key}\n"
                             "auto_unlock_minutes = 30\n" + extra_conf +
                             ("" if "port =" in extra_conf else "port = 0\n"))
        self.conf.chmod(0o644)
        # The build may sit in a private folder: then the agent program, and the service (which
        # runs itself again as the user for the wipe), go where every user reaches them.
        def reachable(program):
            program = Path(program)
            if all(os.stat(folder).st_mode & 0o001 for folder in program.resolve().parents):
                return program
            copy = shared / program.name
            if not copy.exists():
                shutil.copy2(program, copy)
            return copy

        self.agent = reachable(run.agent_binary)
        self.daemon_binary = reachable(run.daemon_binary)
        # Qt's and D-Bus's own allocations kept for the life of the process are not our leaks.
        suppressions = shared / "lsan-suppressions.txt"
        shutil.copy2(c.REPO / "tests/ui/lsan-suppressions.txt", suppressions)
        suppressions.chmod(0o644)
        self.env = {"LSAN_OPTIONS": f"suppressions={suppressions}:print_suppressions=0"}
        self.logind = c.Process(run, "logind", [run.logind_binary, "--address", bus])
        self.logind.wait_for(r"^ready$")
        self.daemon = self.start()

    def start(self):
        return c.Process(self.run, "studentd", [
            self.daemon_binary, "--config", self.conf, "--classroom-key", self.etc / "classroom.key",
            "--state-dir", self.state, "--run-dir", self.rundir, "--agent", self.agent],
            env={"QT_QPA_PLATFORM": "xcb", "LANG": "C.UTF-8", "DBUS_SYSTEM_BUS_ADDRESS": self.bus, **self.env})

    def logind_says(self, line):
        mark = self.logind.mark()
        self.logind.send(line)
        m = self.logind.wait_for(r"^(ok|error.*)$", since=mark)
        c.check(m.group(1) == "ok", f"logind: {line!r} answered {m.group(1)}")

    def login(self, session, user, screen):
        mark = self.daemon.mark()
        self.logind_says(f"add {session} {user.uid} {user.name} x11 {screen.display}")
        self.logind_says(f"activate {session}")
        return self.wait_agent(mark)

    def wait_agent(self, since):
        m = self.daemon.wait_for(r"學生端已連線（pid (\d+)、uid (\d+)", since=since, timeout=c.DISCOVERY,
                                 what="an agent in the desk session")
        return int(m.group(1))


GRABBED = re.compile(r"^\[kalvora-student\] \[(\S+)Z\] \[UI\] 鎖定畫面已攔截鍵盤與滑鼠")


def grabs_after(user, since_unix):
    """The wall-clock times (Unix seconds) at which the user's agents logged their lock window
    mapped and holding keyboard and pointer, after `since_unix`."""
    log = user.home / ".local/state/kalvora-student/Kalvora-diag.log"
    try:
        text = log.read_text(errors="replace")
    except FileNotFoundError:
        return []
    times = []
    for line in text.splitlines():
        m = GRABBED.match(line)
        if m:
            stamp = datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc).timestamp()
            if stamp > since_unix:
                times.append(stamp)
    return times


def process_figures(pid, seconds):
    """Resident memory (MB) and CPU share (% of one core) of a process over `seconds`."""
    def cpu():
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    before, started = cpu(), time.monotonic()
    time.sleep(seconds)
    used, elapsed = cpu() - before, time.monotonic() - started
    rss = next(int(line.split()[1]) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
               if line.startswith("VmRSS:"))
    return rss / 1024, 100 * used / elapsed


def start_teacher(run, desktop=None):
    pin_file = run.root / "teacher.pin"
    pin_file.write_text(PIN + "\n")
    pin_file.chmod(0o600)
    teacher = run.teacher("--classroom-pin-file", pin_file, env=desktop.env if desktop else None)
    mark = teacher.mark()
    teacher.send("identity")
    key = teacher.wait_for(r"教師公鑰（--teacher-key）: (\S+)", since=mark).group(1)
    return teacher, key


def online(teacher, count=1):
    teacher.wait_status(f"{count} online", c.everyone_online(count), timeout=c.DISCOVERY)
    teacher.send("select all")
    teacher.wait_status(f"{count} selected", lambda st: st["selected"] == count)


def lock_on_screen(screen, idle, what):
    shot = Path(tempfile.mktemp(suffix=".png"))
    try:
        s.shot_when(screen, shot, lambda p: s.difference(p, idle) > 0.02, what)
    finally:
        shot.unlink(missing_ok=True)


def relock_after(lab, user, screen, idle, pid, how, why):
    """Does `how` to the agent as the student, then waits for the service to say why it lost it,
    for a new agent, and for the lock back on screen; returns the seconds the screen was open."""
    mark = lab.daemon.mark()
    started = time.monotonic()
    how(pid)
    lab.daemon.wait_for(rf"學生端（pid {pid}）({why})：{RELOCKED}", since=mark,
                        what=f"the service noticing the agent {why}")
    new_pid = lab.wait_agent(mark)
    c.check(new_pid != pid, "the same agent came back")
    lock_on_screen(screen, idle, f"the lock back after the agent {why}")
    return new_pid, time.monotonic() - started


@scenario
def lab(run):
    """One lesson on the machine: online with nobody logged in, locked at login, the student's
    escapes (one table), broadcast, unlock, power off."""
    desktop = run.desktop()
    teacher, key = start_teacher(run, desktop)
    lab_ = Lab(run, key)
    # Nobody logged in: the machine is online and obeys.
    lab_.daemon.wait_for(re.escape("沒有使用者登入桌面"))
    online(teacher)
    teacher.command("lock", re.escape("已下發鎖定指令（1 台學生端）"))
    lab_.daemon.wait_for(re.escape("螢幕已鎖定（老師的指令）"))

    student = TestUser(run, "a")
    screen = UserScreen(run, student)
    idle = s.screenshot(screen, run.root / "idle.png")
    pid = lab_.login("1", student, screen)
    lock_on_screen(screen, idle, "the lock at login")
    s.screenshot(screen, run.artifacts / "studentd-locked.png")

    def kill_as_student(sig):
        return lambda p: c.check(student.try_run(["kill", f"-{sig}", str(p)]) == 0, f"the student could not {sig} its agent")

    # The escapes a student tries while locked. Each row: what the student does, and what must
    # follow (the service's line for an agent lost; None: nothing may change).
    escapes = [
        ("kill -9 the agent", kill_as_student("KILL"), "連線已中斷|無法傳送訊息"),
        ("kill -STOP the agent", kill_as_student("STOP"), "沒有回應"),
        ("kill -TERM the agent", kill_as_student("TERM"), "連線已中斷|無法傳送訊息"),
    ]
    for what, how, why in escapes:
        mark = teacher.mark()
        pid, _ = relock_after(lab_, student, screen, idle, pid, how, why)
        teacher.wait_for("^" + re.escape(f"lab-desk-1 回報：{RELOCKED}"), since=mark,
                         what=f"the teacher told after '{what}'")

    # Refusals: none of these may work, and the agent on screen stays.
    daemon_pid = lab_.daemon.popen.pid
    refusals = [
        ("kill the service", ["kill", "-KILL", str(daemon_pid)]),
        ("read the classroom key", ["cat", str(lab_.etc / "classroom.key")]),
        ("list the service's state", ["ls", str(lab_.state)]),
        ("write the lab's file", ["sh", "-c", f"echo 'teachers = tofu' >> {lab_.conf}"]),
    ]
    for what, argv in refusals:
        c.check(student.try_run(argv) != 0, f"the student could {what}")
    c.check(lab_.daemon.alive(), "the service died")

    # A second agent of the student's own is turned away and ends.
    mark = lab_.daemon.mark()
    second = c.Process(run, "second-agent", student.as_user(
        ["env", f"DISPLAY={screen.display}", f"HOME={student.home}", f"XDG_RUNTIME_DIR={student.runtime}",
         f"LSAN_OPTIONS={lab_.env['LSAN_OPTIONS']}", str(lab_.agent), "--agent", "--socket",
         str(lab_.rundir / "agent.sock")]))
    lab_.daemon.wait_for(r"拒絕學生端連線（pid \d+", since=mark, what="the second agent refused")
    c.check(second.wait_exit() == 0, "the refused agent did not end")

    # Keys meant to leave the lock reach nothing; the agent stays the same.
    for keys in (["alt+Tab"], ["alt+F4"], ["ctrl+alt+BackSpace"], ["super"], ["ctrl+alt+F1"]):
        screen.keys(*keys)
    time.sleep(0.5)
    lock_on_screen(screen, idle, "the lock after the keys")
    c.check(not lab_.daemon.matches(r"學生端（pid \d+）", mark), "an agent was lost to the keys")

    if run.relock_bench:
        # From the kill to the new agent's lock window mapped and holding the keyboard, by the
        # agent's own log line (wall clock, ms).
        times = []
        for _ in range(run.relock_bench):
            killed = time.time()
            pid, _ = relock_after(lab_, student, screen, idle, pid, kill_as_student("KILL"),
                                  "連線已中斷|無法傳送訊息")
            grabbed = c.eventually("the new agent's grab in its log", lambda: grabs_after(student, killed))
            times.append((grabbed[0] - killed) * 1000)
        BENCH["student.relock_ms_after_agent_kill_p50"] = round(statistics.median(times), 1)
        BENCH["student.relock_ms_after_agent_kill_max"] = round(max(times), 1)
        # The service idle: the teacher linked, the agent on its heartbeat, nothing happening.
        rss, cpu = process_figures(lab_.daemon.popen.pid, 20)
        BENCH["studentd.rss_mb"] = round(rss, 1)
        BENCH["studentd.cpu_pct_idle"] = round(cpu, 3)

    mark = lab_.daemon.mark()
    teacher.command("unlock", re.escape("已下發解鎖指令（1 台學生端）"))
    lab_.daemon.wait_for(re.escape("螢幕已解鎖（老師的指令）"), since=mark)

    # The wipe empties the user's Documents and Downloads as that user: a folder root keeps in
    # there (which root could empty) stays, and the teacher hears of it.
    documents, downloads = student.home / "Documents", student.home / "Downloads"
    for folder in (documents, downloads):
        folder.mkdir(exist_ok=True)
        os.chown(folder, student.uid, student.gid)
        (folder / "homework.txt").write_text("mine")
    guarded = documents / "root-owned"
    guarded.mkdir()
    (guarded / "keep.txt").write_text("root's")
    mark = teacher.mark()
    teacher.command("wipe", re.escape("已下發清空文件指令"))
    teacher.wait_for("^" + re.escape("lab-desk-1 回報：已清空 2 個資料夾：刪除 2 個檔案") + ".*項無法刪除", since=mark,
                     what="the wipe's report")
    c.check(not (documents / "homework.txt").exists() and not (downloads / "homework.txt").exists(),
            "the user's files were not wiped")
    c.check((guarded / "keep.txt").exists(), "the wipe removed a file only root could: it did not run as the user")

    # The broadcast reaches the agent through the service.
    mark = lab_.daemon.mark()
    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    lab_.daemon.wait_for(re.escape("顯示第一張廣播畫面"), since=mark, timeout=c.DISCOVERY)
    shot = run.artifacts / "studentd-broadcast.png"
    s.shot_when(screen, shot, lambda p: s.difference(p, idle) > 0.05, "the teacher's picture on the student's screen")
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")

    # Power off: logind is asked by root, with nobody to ask for a password.
    teacher.send("shutdown")
    call = lab_.logind.wait_for(r"^call PowerOff uid=(\d+)$", what="the power-off call")
    c.check(call.group(1) == "0", f"power off was asked by uid {call.group(1)}")
    teacher.quit()
    stop_daemon(lab_)


@scenario
def sessions(run):
    """Log-out and another user's log-in while locked: the new session comes up locked at once."""
    teacher, key = start_teacher(run)
    lab_ = Lab(run, key)
    online(teacher)
    first, second = TestUser(run, "b"), TestUser(run, "c")
    screen1, screen2 = UserScreen(run, first), UserScreen(run, second)
    idle2 = s.screenshot(screen2, run.root / "idle2.png")
    lab_.login("1", first, screen1)
    teacher.command("lock", re.escape("已下發鎖定指令（1 台學生端）"))
    mark = lab_.daemon.mark()
    lab_.logind_says("remove 1")
    lab_.daemon.wait_for(re.escape("沒有使用者登入桌面"), since=mark)
    started = time.monotonic()
    pid = lab_.login("2", second, screen2)
    lock_on_screen(screen2, idle2, "the lock on the next user's session")
    c.check(time.monotonic() - started < c.scaled(c.ANSWER), "the next session waited for its lock")
    # The service restarted while locked comes back locked and takes the desk again.
    mark = lab_.daemon.mark()
    lab_.daemon.signal(signal.SIGTERM)
    c.check(lab_.daemon.wait_exit() == 0, "the service did not end cleanly on SIGTERM")
    lab_.daemon = lab_.start()
    lab_.daemon.wait_for(re.escape("上次結束時為鎖定狀態，已恢復鎖定"))
    lab_.wait_agent(0)
    lock_on_screen(screen2, idle2, "the lock after the service restarted")
    c.check(pid > 0, "no agent")
    # Everyone logged out: the machine stays online and the teacher can still power it off.
    mark = lab_.daemon.mark()
    lab_.logind_says("remove 2")
    lab_.daemon.wait_for(re.escape("沒有使用者登入桌面"), since=mark)
    online(teacher)
    teacher.send("shutdown")
    call = lab_.logind.wait_for(r"^call PowerOff uid=(\d+)$", what="the power-off call at the login screen")
    c.check(call.group(1) == "0", f"power off was asked by uid {call.group(1)}")
    teacher.quit()
    stop_daemon(lab_)


@scenario
def unlock(run):
    """The emergency unlock at the lock window: none stored, wrong, right, five wrong."""
    teacher, key = start_teacher(run)
    lab_ = Lab(run, key, extra_conf="tls = yes\n")
    online(teacher)
    student = TestUser(run, "d")
    screen = UserScreen(run, student)
    idle = s.screenshot(screen, run.root / "idle.png")
    lab_.login("1", student, screen)
    teacher.command("lock", re.escape("已下發鎖定指令（1 台學生端）"))
    lock_on_screen(screen, idle, "the lock")

    mark = lab_.daemon.mark()
    screen.keys("ctrl+shift+u")
    screen.type("anything")
    # The lock window itself says there is no password: nothing reaches the service.
    time.sleep(0.5)
    c.check(not lab_.daemon.matches("緊急解鎖", mark), "an unlock try without a stored password reached the service")

    password = "Desk-Admin-3319"
    teacher.command(f"admin-password {password}", re.escape("已下發管理員密碼（1 台學生端）"))
    lab_.daemon.wait_for(re.escape("管理員密碼已更新"))
    time.sleep(0.5)
    screen.keys("Escape")
    for n in range(1, 5):
        screen.keys("ctrl+shift+u")
        screen.type("wrong-guess")
        lab_.daemon.wait_for(re.escape(f"緊急解鎖：管理員密碼錯誤（第 {n} 次）"), since=mark)
    screen.keys("ctrl+shift+u")
    screen.type(password)
    lab_.daemon.wait_for(re.escape("緊急解鎖：管理員密碼正確"), since=mark)
    lab_.daemon.wait_for(re.escape("螢幕已解鎖（管理員密碼緊急解鎖）"), since=mark)
    teacher.wait_for("^" + re.escape("lab-desk-1 回報：學生端以管理員密碼緊急解鎖"), what="the teacher told of the unlock")

    teacher.command("lock", re.escape("已下發鎖定指令（1 台學生端）"))
    for _ in range(5):
        screen.keys("ctrl+shift+u")
        screen.type("wrong-again")
        time.sleep(0.3)
    lab_.daemon.wait_for(re.escape("連續 5 次，暫停 60 秒"), since=mark)
    mark = lab_.daemon.mark()
    screen.keys("ctrl+shift+u")
    screen.type(password)
    lab_.daemon.wait_for(re.escape("緊急解鎖被拒：錯誤次數過多，暫停中"), since=mark)
    for text in lab_.daemon.lines() + [teacher_line for teacher_line in teacher.lines()]:
        c.check(password not in text, "the administrator password was written in the clear")
    teacher.quit()
    stop_daemon(lab_)


@scenario
def watching(run):
    """The teacher watches the lab machine: the desk's agent captures the user's screen and the
    console shows it; with monitoring = off in the lab's file nothing is captured and the card
    says why."""
    teacher, key = start_teacher(run)
    lab_ = Lab(run, key)
    online(teacher)
    student = TestUser(run, "w")
    screen = UserScreen(run, student)
    agent = lab_.login("1", student, screen)
    cards, _, _ = m.wait_cards(teacher, "the desk's screen on its card",
                               lambda cards, *_: cards.get("lab-desk-1", (None,))[0] is not None,
                               timeout=c.DISCOVERY)
    c.check(cards["lab-desk-1"][1] == (384, 216), f"the thumbnail is {cards['lab-desk-1'][1]}")
    # The service passes on only pictures; its agent stays.
    c.check(lab_.wait_agent(0) == agent, "the agent was replaced while it sent pictures")

    stop_daemon(lab_)
    lab_.conf.write_text(lab_.conf.read_text() + "monitoring = off\n")
    lab_.logind = c.Process(run, "logind.2", [run.logind_binary, "--address", lab_.bus])
    lab_.logind.wait_for(r"^ready$")
    lab_.daemon = lab_.start()
    lab_.logind_says(f"add 1 {student.uid} {student.name} x11 {screen.display}")
    lab_.logind_says("activate 1")
    lab_.wait_agent(0)
    m.wait_cards(teacher, "why the lab machine shows no screen",
                 lambda cards, *_: "不允許監看" in cards.get("lab-desk-1", (None, None, ""))[2],
                 timeout=c.DISCOVERY)
    # The machine says it may not be watched, so it is not even asked: nothing is captured.
    c.check(not lab_.daemon.matches(r"screen watch: "), "a lab that forbids watching captured its screen")
    teacher.quit()
    stop_daemon(lab_)


def agent_log(user):
    log = user.home / ".local/state/kalvora-student/Kalvora-diag.log"
    return log.read_text(errors="replace") if log.exists() else ""


@scenario
def tools(run):
    """The classroom tools on a lab machine: a lock for a minute whose time left the lock window
    counts, a message shown above it, log off asked of logind by root, and the lock lifting by
    itself at the end of its minute with no console left to unlock it; the message stays on the
    desktop until the student closes it."""
    teacher, key = start_teacher(run)
    lab_ = Lab(run, key)
    online(teacher)
    student = TestUser(run, "t")
    screen = UserScreen(run, student)
    idle = s.screenshot(screen, run.root / "idle.png")
    lab_.login("1", student, screen)

    mark = lab_.daemon.mark()
    teacher.command("lock 1", re.escape("已下發定時鎖定指令（1 台學生端，1 分鐘後自動解鎖）"))
    lab_.daemon.wait_for(re.escape("螢幕已鎖定（老師的定時鎖定，1 分鐘後自動解鎖）"), since=mark)
    lock_on_screen(screen, idle, "the lock for a minute")
    teacher.command("message 五分鐘後開始小考，<b>請收好課本</b>", re.escape("已傳送訊息給 1 台學生端"))
    c.eventually("the message on the student's screen", lambda: "[UI] 顯示老師的訊息" in agent_log(student))
    time.sleep(0.5)
    s.screenshot(screen, run.artifacts / "studentd-message-on-lock.png")

    # Log off: root asks logind to end the desk session, the one the student works in.
    teacher.send("logoff")
    call = lab_.logind.wait_for(r"^call TerminateSession session=(\S+) uid=(\d+)$", what="the log-off call")
    c.check(call.groups() == ("1", "0"), f"log off asked for session {call.group(1)} by uid {call.group(2)}")

    # The console goes; the lock still lifts at the end of its minute, by the machine's own clock.
    teacher.quit()
    lab_.daemon.wait_for(re.escape("螢幕已解鎖（定時鎖定時間到，自動解鎖）"), since=mark, timeout=90)
    shot = run.artifacts / "studentd-message.png"
    s.shot_when(screen, shot, lambda p: s.difference(p, idle) > 0.01, "the message left on the desktop")
    c.check("[UI] 解除鎖定畫面" in agent_log(student), "the agent did not take its lock down")
    stop_daemon(lab_)


class PrivateSystemBus:
    """A bus of its own for one machine of a class on this one host: its stand-in logind cannot
    be confused with another machine's."""

    def __init__(self, run):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.address = self.process.stdout.readline().decode().strip()
        c.check(self.address.startswith("unix:"), "dbus-daemon gave no address")
        run.cleanups.append(self.close)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process.stdout.close()


def class_lock_bench(run, count=10, rounds=5):
    """The teacher's lock to every lock window of a class of `count` lab machines mapped and
    holding the keyboard: each machine its own service, bus, logind, user and X server, reached by
    address (no discovery)."""
    teacher_pin = run.root / "teacher.pin"
    teacher_pin.write_text(PIN + "\n")
    teacher_pin.chmod(0o600)
    teacher = run.teacher("--classroom-pin-file", teacher_pin,
                          *[a for i in range(count) for a in ("--peer", f"127.0.0.1:{4700 + i}")])
    mark = teacher.mark()
    teacher.send("identity")
    key = teacher.wait_for(r"教師公鑰（--teacher-key）: (\S+)", since=mark).group(1)
    machines = []
    for i in range(count):
        bus = PrivateSystemBus(run)
        user = TestUser(run, f"k{i}")
        screen = UserScreen(run, user)
        lab_ = Lab(run, key, extra_conf=f"port = {4700 + i}\n", name=f"desk-{i:02d}", bus=bus.address)
        lab_.login("1", user, screen)
        machines.append((lab_, user))
    online(teacher, count)
    samples = []
    for _ in range(rounds):
        sent = time.time()
        teacher.command("lock", re.escape(f"已下發鎖定指令（{count} 台學生端）"))
        for lab_, user in machines:
            grabbed = c.eventually(f"{user.name}'s lock", lambda u=user: grabs_after(u, sent))
            samples.append((grabbed[0] - sent) * 1000)
        mark = [lab_.daemon.mark() for lab_, _ in machines]
        teacher.command("unlock", re.escape(f"已下發解鎖指令（{count} 台學生端）"))
        for (lab_, _), m in zip(machines, mark):
            lab_.daemon.wait_for(re.escape("螢幕已解鎖（老師的指令）"), since=m)
        time.sleep(0.5)
    samples.sort()
    BENCH["student.lock_ms_10_students_p50"] = round(statistics.median(samples), 1)
    BENCH["student.lock_ms_10_students_p99"] = round(samples[min(len(samples) - 1, int(0.99 * len(samples)))], 1)
    teacher.quit()
    for lab_, _ in machines:
        stop_daemon(lab_)


def stop_daemon(lab_):
    lab_.daemon.signal(signal.SIGTERM)
    c.check(lab_.daemon.wait_exit() == 0, "the service did not end cleanly on SIGTERM")
    lab_.logind.send("quit")


def main(argv):
    faulthandler.register(signal.SIGUSR1)
    bench = 0
    if "--relock-bench" in argv:
        i = argv.index("--relock-bench")
        bench = int(argv[i + 1])
        argv = argv[:i] + argv[i + 2:]
    if "--class-bench" in argv:
        argv = [a for a in argv if a != "--class-bench"]
        SCENARIOS["class_lock_bench"] = class_lock_bench
        argv = argv + ["class_lock_bench"]
    names = [a for a in argv if not a.startswith("-")] or list(SCENARIOS)
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        print(f"studentd.py: unknown scenario {', '.join(unknown)}; there are: {', '.join(SCENARIOS)}", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("studentd.py: needs root (it runs the system service and creates test users)", file=sys.stderr)
        return c.SKIP
    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print("studentd.py: run me inside scripts/netns --avahi", file=sys.stderr)
        return c.SKIP
    options = c.parse_arguments([])
    reason = c.missing_fixture(avahi=True, pair=False, desktop=True, options=options)
    for tool in ("useradd", "setpriv", "xdotool", "import"):
        if not reason and not shutil.which(tool):
            reason = f"needs {tool} (scripts/bootstrap installs it)"
    if reason:
        print(f"studentd.py: {reason}", file=sys.stderr)
        return c.SKIP
    build = c.REPO / "build" / "asan"
    binaries = {
        "daemon_binary": os.environ.get("KALVORA_STUDENTD") or str(build / "bin/kalvora-studentd"),
        "agent_binary": os.environ.get("KALVORA_STUDENT") or str(build / "bin/kalvora-student"),
        "logind_binary": os.environ.get("KALVORA_FAKE_LOGIND") or str(build / "tools/kalvora_fake_logind"),
    }
    for path in binaries.values():
        if not os.access(path, os.X_OK):
            print(f"studentd.py: {path} is not an executable; build it", file=sys.stderr)
            return 2
    artifacts = Path(os.environ.get("KALVORA_STUDENT_ARTIFACTS") or build / "student-artifacts")
    artifacts.mkdir(parents=True, exist_ok=True)
    failed = []
    for n, name in enumerate(names):
        if n:
            c.forget_machines()

        def prepare(run):
            for key, value in binaries.items():
                setattr(run, key, os.path.abspath(value))
            run.users, run.cleanups = [], []
            run.artifacts = artifacts
            run.relock_bench = bench

        def scenario_with_users(run, function=SCENARIOS[name]):
            try:
                function(run)
            finally:
                # The users' processes first (agents the service started still hold its output).
                for user in run.users:
                    user.remove(verbose=run.verbose)
                run.close()
                for cleanup in run.cleanups:
                    cleanup()

        if not c.run_scenario(options, name, scenario_with_users, prepare=prepare):
            failed.append(name)
    if BENCH:
        print(json.dumps(BENCH))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
