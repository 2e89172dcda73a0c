#!/usr/bin/env python3
"""End-to-end runs of the real teacher console against kalvora-node stand-in machines.

Each scenario starts its own processes, every one with private XDG config and state folders,
reads their output on background threads, waits for the lines it expects (with a deadline, never
for a fixed time) and kills and reaps whatever it started, whatever happens.

Run it inside scripts/netns, which keeps discovery traffic off this machine's network; the test
registrations give every scenario a fixture of its own, for example

    scripts/netns --avahi --pair -- python3 tests/e2e/classroom.py basics

Without a scenario name all of them run in the one fixture (those whose fixture is missing are
skipped).  Exit status: 0 passed, 1 failed, 2 bad usage, 77 nothing could run here.

Environment: KALVORA_TEACHER and KALVORA_NODE (instead of --teacher/--node),
KALVORA_E2E_TIME_SCALE (multiplies every deadline, for slow machines), KALVORA_E2E_VERBOSE=1
(echo every line the programs print), KALVORA_E2E_KEEP=1 (keep the temporary folders).
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

SKIP = 77
REPO = Path(__file__).resolve().parents[2]
TIME_SCALE = float(os.environ.get("KALVORA_E2E_TIME_SCALE", "1") or "1")

# Deadlines in seconds, before TIME_SCALE.  Generous for an ASan build on a busy machine; a
# passing run meets each of them in a fraction of the time.
DISCOVERY = 20.0   # from start to every machine connected and online
ANSWER = 10.0      # a command's arrival, a log line, a status change
EXIT = 10.0        # an orderly exit after quit or SIGTERM

TEACHER_LOG = {
    "unknown": "⚠️ 無法理解的指令：",
    "lock": "已下發鎖定指令（",
    "brightness": "已下發亮度指令：",
    "wipe": "已下發清空文件指令",
    "password_sent": "已下發管理員密碼（",
    "password_saved": "已成功更新並廣播管理員密碼",
    "no_tls": " 台未使用 TLS 加密連線，管理員密碼未傳送",
    "reconnect": "排程重連 ",
    "reconnected": " 重連成功",
    "limit": "⚠️ 已達裝置上限（50 台），忽略 ",
}
WIPE_REPLY = "測試節點：未刪除任何檔案（kalvora-node 不執行清空指令）"
SANITIZER_REPORT = re.compile(r"(ERROR|WARNING): (Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error: ")


class Failure(Exception):
    """A scenario's expectation was not met."""


# LoginStartManager::approvedQuitExitStatus.
APPROVED_QUIT_STATUS = 10


def scaled(seconds):
    return seconds * TIME_SCALE


def check(condition, message):
    if not condition:
        raise Failure(message)


class Process:
    """A child program with its own XDG folders whose stdout and stderr are collected as lines."""

    def __init__(self, run, label, argv, namespace_b=False, env=None, echo=None):
        self.run = run
        self.label = label
        self.echo = echo  # called with every stdout line, on the reading thread
        self.home = run.folder(label)
        self.config_home = self.home / "config"
        self.state_home = self.home / "state"
        self.runtime_dir = self.home / "run"
        self.config_home.mkdir(parents=True)
        self.state_home.mkdir(parents=True)
        self.runtime_dir.mkdir(mode=0o700, parents=True)
        environment = dict(os.environ)
        # The runtime folder too: a console is one per user there, and every process here plays
        # a user of its own.
        environment.update(XDG_CONFIG_HOME=str(self.config_home), XDG_STATE_HOME=str(self.state_home),
                           XDG_RUNTIME_DIR=str(self.runtime_dir))
        environment.update(env or {})
        # The fixture documents KALVORA_NETNS_B_EXEC as a prefix used unquoted, so split it the
        # way a shell would split an unquoted word list.
        prefix = os.environ["KALVORA_NETNS_B_EXEC"].split() if namespace_b else []
        self.argv = prefix + [str(a) for a in argv]
        self._lines = []
        self._arrivals = []  # time.monotonic() at which each stdout line was read
        self._errors = []
        self._changed = threading.Condition()
        self._stdout_ended = False
        self.popen = subprocess.Popen(
            self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=environment, cwd=self.home, start_new_session=True)
        self._readers = [
            threading.Thread(target=self._read, args=(self.popen.stdout, self._lines, True), daemon=True),
            threading.Thread(target=self._read, args=(self.popen.stderr, self._errors, False), daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        run.processes.append(self)

    def _read(self, stream, sink, is_stdout):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._changed:
                sink.append(line)
                if is_stdout:
                    self._arrivals.append(time.monotonic())
                self._changed.notify_all()
            if is_stdout and self.echo:
                self.echo(line)
            if self.run.verbose:
                print(f"  [{self.label}{'' if is_stdout else ' stderr'}] {line}", file=sys.stderr, flush=True)
        with self._changed:
            if is_stdout:
                self._stdout_ended = True
            self._changed.notify_all()

    # ---- output

    def lines(self, since=0):
        with self._changed:
            return self._lines[since:]

    def errors(self):
        with self._changed:
            return list(self._errors)

    def mark(self):
        """A position in the output: later waits and searches can start there."""
        with self._changed:
            return len(self._lines)

    def arrival(self, match, since=0):
        """When the line of a match returned by wait_for(since=...) was read (time.monotonic())."""
        with self._changed:
            return self._arrivals[self._lines.index(match.string, since)]

    def matches(self, pattern, since=0):
        regex = re.compile(pattern)
        return [m for m in (regex.search(line) for line in self.lines(since)) if m]

    def wait_until(self, what, test, timeout=ANSWER):
        """Waits until test(lines) returns something true and returns it."""
        deadline = time.monotonic() + scaled(timeout)
        with self._changed:
            while True:
                result = test(self._lines)
                if result:
                    return result
                if self._stdout_ended:
                    raise Failure(f"{self.label} ended (exit {self.popen.poll()}) before {what}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"{self.label}: no {what} within {scaled(timeout):.0f} s")
                self._changed.wait(left)

    def wait_for(self, pattern, since=0, timeout=ANSWER, what=None):
        regex = re.compile(pattern)
        scanned = [since]

        def found(lines):
            # Lines only grow: each wake-up scans what arrived since the last one.
            for i in range(scanned[0], len(lines)):
                m = regex.search(lines[i])
                if m:
                    return m
            scanned[0] = max(scanned[0], len(lines))
            return None

        return self.wait_until(what or f"line matching {pattern!r}", found, timeout)

    def wait_for_output(self, timeout):
        """Returns when a new line arrives or after `timeout` seconds, whichever is first."""
        with self._changed:
            count = len(self._lines)
            self._changed.wait_for(lambda: len(self._lines) != count or self._stdout_ended, timeout)

    def diag_log(self):
        path = self.state_home / "kalvora" / "Kalvora-diag.log"
        try:
            return path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    # ---- input and life

    def send(self, line):
        try:
            self.popen.stdin.write((line + "\n").encode("utf-8"))
            self.popen.stdin.flush()
        except BrokenPipeError:
            raise Failure(f"{self.label} no longer reads its input (exit {self.popen.poll()})") from None

    def alive(self):
        return self.popen.poll() is None

    def signal(self, sig):
        if self.alive():
            self.popen.send_signal(sig)

    def wait_exit(self, timeout=EXIT):
        try:
            return self.popen.wait(scaled(timeout))
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.label} did not exit within {scaled(timeout):.0f} s") from None

    def reap(self):
        """Kills the process if it still runs and waits for it and its readers."""
        if self.popen.poll() is None:
            self.popen.kill()
        self.popen.wait()
        for reader in self._readers:
            reader.join(5)
        for stream in (self.popen.stdin, self.popen.stdout, self.popen.stderr):
            try:
                stream.close()
            except OSError:
                pass


class Teacher(Process):
    STATUS = re.compile(r"^status (.*?) topology=(.*)$")

    def status(self):
        mark = self.mark()
        self.send("status")
        m = self.wait_for(self.STATUS.pattern, since=mark, what="status line")
        fields = dict(part.split("=", 1) for part in m.group(1).split())
        status = {k: int(v) if v.isdigit() else v for k, v in fields.items()}
        status["topology"] = m.group(2)
        status["line"] = m.group(0)
        return status

    def wait_status(self, what, test, timeout=ANSWER):
        """Asks for the status until test(status) holds; asks again whenever the console logs
        something, and at least four times a second."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            status = self.status()
            if test(status):
                return status
            if time.monotonic() >= deadline:
                raise Failure(f"status never showed {what} within {scaled(timeout):.0f} s; last: {status['line']}")
            self.wait_for_output(0.25)

    def command(self, line, expect, timeout=ANSWER):
        """Sends a command line and waits for the log line it must produce."""
        mark = self.mark()
        self.send(line)
        found = self.wait_for(expect, since=mark, timeout=timeout, what=f"answer to {line!r}")
        if line.startswith("admin-password "):
            # Stored on the console as well: from now on quitting asks for it.
            self.admin_password = line.split()[1]
        return found

    def quit(self):
        if self.alive():
            password = getattr(self, "admin_password", None)
            self.send(f"quit {password}" if password else "quit")
        code = self.wait_exit()
        # A quit the password allowed ends with the status the login unit does not restart on.
        expected = APPROVED_QUIT_STATUS if password else 0
        check(code == expected, f"{self.label} exited with {code} after quit (expected {expected})")


def relay_machines(*groups):
    """The console's word that these relay nodes may relay (it elects no other)."""
    return [arg for nodes in groups for name in nodes.names for arg in ("--relay-machine", name)]


class Nodes(Process):
    """One kalvora-node process playing one or more machines."""

    def __init__(self, run, name, count=1, role="student", port=0, pin=None, namespace_b=False,
                 env=None, label=None, echo=None, decode=None, extra=()):
        argv = [run.node_binary, "--role", role, "--name", name, "--port", str(port), "--count", str(count)]
        if pin is not None:
            argv += ["--pin", pin]
        if decode is not None:
            argv += ["--decode", "on" if decode else "off"]
        argv += list(extra)
        super().__init__(run, label or name, argv, namespace_b=namespace_b, env=env, echo=echo)
        self.names = [name] if count == 1 else [f"{name}-{i:02d}" for i in range(1, count + 1)]
        self.ports = {}
        listening = re.compile(r"^\[(.+?)\] listening port=(\d+) role=(\w+) id=(\S+)$")

        def all_listening(lines):
            for line in lines:
                m = listening.search(line)
                if m:
                    self.ports[m.group(1)] = int(m.group(2))
            return len(self.ports) == len(self.names)

        self.wait_until(f"{len(self.names)} listening lines", all_listening)

    def said(self, name, pattern, since=0):
        return self.matches(rf"^\[{re.escape(name)}\] " + pattern, since)

    def wait_said(self, name, pattern, since=0, timeout=ANSWER):
        return self.wait_for(rf"^\[{re.escape(name)}\] " + pattern, since=since, timeout=timeout,
                             what=f"{name}: {pattern!r}")

    def wait_all(self, pattern, since=0, names=None, timeout=ANSWER):
        for name in names or self.names:
            self.wait_said(name, pattern, since, timeout)

    def commands(self, name, since=0):
        """The commands `name` printed, as (type, payload or None)."""
        return [(m.group(1), m.group(3)) for m in self.said(name, r"command (\w+)( (.*))?$", since)]

    def command_types(self, name, since=0):
        return [kind for kind, _ in self.commands(name, since)]

    def stop(self):
        self.signal(signal.SIGTERM)
        code = self.wait_exit()
        check(code == 0, f"{self.label} exited with {code} after SIGTERM")

    VIDEO = re.compile(r"^\[(.+?)\] video (.*)$")

    def video(self, name, since=0):
        """The per-second video lines of `name`, as dicts of their fields (numbers as numbers)."""
        out = []
        for m in self.said(name, r"video (.*)$", since):
            fields = dict(part.split("=", 1) for part in m.group(1).split() if "=" in part)
            out.append({k: (float(v) if re.fullmatch(r"-?\d+(\.\d+)?", v) else v) for k, v in fields.items()})
        return out

    def wait_video(self, name, what, test, since=0, timeout=ANSWER):
        """Waits for a video line of `name` for which test(fields) holds; returns its fields."""
        def found(_lines):
            return next((v for v in self.video(name, since) if test(v)), None)
        return self.wait_until(f"{name}: video line with {what}", found, timeout)


class Desktop:
    """A private X server (Xvfb) for the console to capture, with a window moving across it, so
    that the broadcast has a changing screen to send.  No TCP listener: only a local socket."""

    def __init__(self, run, width=1920, height=1080, busy=False, changes_ms=None, animate=True, lesson=None):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
             "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        self.animator = None
        number = b""
        deadline = time.monotonic() + scaled(ANSWER)
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            self.close()
            raise Failure("Xvfb did not report its display number")
        self.display = ":" + number.decode().strip()
        self.env = {"DISPLAY": self.display}
        # With changes_ms the animator paints a new full screen that often and writes a line
        # per change (see its --changes) into animator_log; with lesson (photo, text, scroll,
        # video) it paints that content and notes each change the same way.
        arguments = ["--busy"] if busy else []
        self.animator_log = None
        output = subprocess.DEVNULL
        if changes_ms or lesson:
            arguments += ["--changes", str(changes_ms)] if changes_ms else ["--lesson", lesson]
            self.animator_log = run.folder("animator").with_suffix(".log")
            output = open(self.animator_log, "wb")
        # A screen of its own for a student program, which paints it: no animator.
        if animate:
            self.animator = subprocess.Popen([run.animator_binary] + arguments, env={**os.environ, **self.env},
                                             stdout=output, stderr=subprocess.DEVNULL, start_new_session=True)
        if output is not subprocess.DEVNULL:
            output.close()
        run.desktops.append(self)

    def close(self):
        for p in (self.animator, self.server):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Run:
    """The processes and folders of one scenario."""

    def __init__(self, options, name):
        self.teacher_binary = options.teacher
        self.node_binary = options.node
        self.animator_binary = options.animator
        self.desktops = []
        self.verbose = options.verbose
        self.root = Path(tempfile.mkdtemp(prefix=f"kalvora-e2e-{name}."))
        self.processes = []
        self._labels = set()

    def folder(self, label):
        base, n = label, 1
        while label in self._labels:
            n += 1
            label = f"{base}.{n}"
        self._labels.add(label)
        return self.root / label

    def teacher(self, *args, label="teacher", env=None, echo=None):
        return Teacher(self, label, [self.teacher_binary, "--headless", *args], env=env, echo=echo)

    def nodes(self, name, **kwargs):
        return Nodes(self, name, **kwargs)

    def desktop(self, **kwargs):
        return Desktop(self, **kwargs)

    def finish(self):
        """Orderly end: every program still running must exit cleanly, without sanitizer reports."""
        # The console first, so that it does not see the machines go.
        for p in sorted(self.processes, key=lambda p: not isinstance(p, Teacher)):
            if not p.alive():
                continue
            if isinstance(p, Teacher):
                p.quit()
            elif isinstance(p, Nodes):
                p.stop()
        for p in self.processes:
            p.reap()
            report = next((line for line in p.errors() if SANITIZER_REPORT.search(line)), None)
            check(report is None, f"{p.label}: {report}")

    def close(self):
        # The console first, so that it does not see the machines go.
        for p in sorted(self.processes, key=lambda p: not isinstance(p, Teacher)):
            p.reap()
        for desktop in self.desktops:
            desktop.close()

    def dump(self, out):
        for p in self.processes:
            print(f"---- {p.label}: {' '.join(p.argv)} (exit {p.popen.poll()})", file=out)
            for line in p.lines()[-40:]:
                print(f"  {line}", file=out)
            errors = p.errors()
            if errors:
                print("  stderr:", file=out)
                for line in errors[-40:]:
                    print(f"    {line}", file=out)
            log = p.diag_log().splitlines()
            if log:
                print("  diagnostic log:", file=out)
                for line in log[-15:]:
                    print(f"    {line}", file=out)

    def remove(self):
        if os.environ.get("KALVORA_E2E_KEEP") == "1":
            print(f"kept {self.root}", file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def eventually(what, test, timeout=ANSWER):
    """For state that announces nothing (a file another process writes): looks every 0.1 s."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        result = test()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise Failure(f"no {what} within {scaled(timeout):.0f} s")
        time.sleep(0.1)


# ---------------------------------------------------------------------------------------------
# Scenarios

SCENARIOS = {}


def scenario(avahi, pair=False, desktop=False):
    def register(function):
        SCENARIOS[function.__name__] = (function, avahi, pair, desktop)
        return function
    return register


def everyone_online(count):
    return lambda s: s["online"] == count and s["peers"] == count


@scenario(avahi=True, pair=True)
def basics(run):
    """Discovery across two machines, the everyday commands, and input the console must refuse."""
    nodes = run.nodes("basic", count=3, namespace_b=True)
    teacher = run.teacher()
    nodes.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("3 of 3 online", everyone_online(3), timeout=DISCOVERY)

    teacher.send("select all")
    teacher.wait_status("3 selected", lambda s: s["selected"] == 3)

    mark = nodes.mark()
    teacher.command("lock", re.escape(TEACHER_LOG["lock"] + "3 台學生端）"))
    nodes.wait_all(r"command lock$", mark)
    check(teacher.status()["locked"] == "yes", "status does not say locked after lock")
    teacher.send("unlock")
    nodes.wait_all(r"command unlock$", mark)
    check(teacher.status()["locked"] == "no", "status still says locked after unlock")
    teacher.command("brightness 0.5", re.escape(TEACHER_LOG["brightness"] + "50%"))
    nodes.wait_all(r"command setBrightness 0\.50$", mark)
    teacher.send("launch com.example.Notes")
    nodes.wait_all(r"command launchApp com\.example\.Notes$", mark)
    for name in nodes.names:
        got = nodes.command_types(name, mark)
        check(got == ["lock", "unlock", "setBrightness", "launchApp"], f"{name} got {got}")

    # Without a classroom PIN the machines refuse a wipe.  The lock after it travels the same
    # connection, so once it has arrived the wipe has been dealt with.
    mark = nodes.mark()
    teacher.command("wipe", re.escape(TEACHER_LOG["wipe"]))
    teacher.send("lock")
    nodes.wait_all(r"command lock$", mark)
    wiped = [m.string for m in nodes.matches(r"command deleteAllFiles")]
    check(not wiped, f"machines accepted a wipe without a classroom PIN: {wiped}")
    eventually("refused wipe in the node's diagnostic log",
               lambda: "已拒絕高風險指令: deleteAllFiles" in nodes.diag_log())

    # The administrator password needs an encrypted link; without a PIN there is none.
    mark = nodes.mark()
    teacher.command("admin-password Sesame-42", re.escape("⚠️ 3" + TEACHER_LOG["no_tls"]))
    teacher.send("unlock")
    nodes.wait_all(r"command unlock$", mark)
    check(not nodes.matches(r"command setAdminPassword", mark), "the password went over a plain link")

    # A machine deselected by name is left out.
    mark = nodes.mark()
    teacher.send("deselect basic-02")
    teacher.wait_status("2 selected", lambda s: s["selected"] == 2)
    teacher.command("lock", re.escape(TEACHER_LOG["lock"] + "2 台學生端）"))
    nodes.wait_all(r"command lock$", mark, names=["basic-01", "basic-03"])
    teacher.send("select basic-02")
    teacher.send("unlock")
    nodes.wait_all(r"command unlock$", mark)
    check(nodes.command_types("basic-02", mark) == ["unlock"],
          f"basic-02 got {nodes.command_types('basic-02', mark)} while deselected")

    # Lines the console cannot take are reported and change nothing, here or on the machines.
    before = teacher.status()
    mark = nodes.mark()
    for line in ["frobnicate", "lock now", "brightness 1.5", "brightness -0.1", "brightness half",
                 "brightness nan", "select nobody", "deselect", "launch two words", "status please"]:
        teacher.command(line, "^" + re.escape(TEACHER_LOG["unknown"] + line) + "$")
    after = teacher.status()
    for key in ("online", "peers", "selected", "relays", "locked", "broadcast"):
        check(before[key] == after[key], f"{key} changed from {before[key]} to {after[key]} after bad input")
    teacher.send("brightness 0.25")
    nodes.wait_all(r"command setBrightness 0\.25$", mark)
    for name in nodes.names:
        got = nodes.command_types(name, mark)
        check(got == ["setBrightness"], f"{name} got {got} for lines the console refused")


@scenario(avahi=True)
def pin(run):
    """With the classroom PIN: high-risk commands reach the machines; a wrong PIN keeps one out."""
    secret_pin, password = "731946", "NEWPASS1"
    nodes = run.nodes("pin", count=2, pin=secret_pin)
    intruder = run.nodes("intruder", pin="555000")
    teacher = run.teacher("--classroom-pin", secret_pin)
    nodes.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_for(re.escape(TEACHER_LOG["reconnect"] + "intruder（第 2 次"), timeout=DISCOVERY,
                     what="second reconnect attempt to the machine with the wrong PIN")
    teacher.wait_status("2 of 3 online", lambda s: s["online"] == 2 and s["peers"] == 3)
    retries = [(int(m.group(1)), m.group(2)) for m in
               teacher.matches(re.escape(TEACHER_LOG["reconnect"] + "intruder（第 ") + r"(\d+) 次，([\d.]+) 秒後）")]
    check(retries[:3] == [(1, "1.0"), (2, "1.8"), (3, "3.2")][:len(retries[:3])],
          f"retries of the machine with the wrong PIN: {retries}")
    eventually("handshake or PIN failure in a diagnostic log",
               lambda: re.search(r"PeerConnection 連線失敗|拒絕未通過教室 PIN 驗證",
                                 teacher.diag_log() + intruder.diag_log()))

    mark = nodes.mark()
    teacher.send("select pin-01")
    teacher.command("wipe", re.escape(TEACHER_LOG["wipe"]))
    nodes.wait_said("pin-01", r"command deleteAllFiles$", mark)
    teacher.wait_for("^" + re.escape(f"pin-01 回報：{WIPE_REPLY}") + "$", what="wipe result of pin-01")

    # The password goes to every machine on an encrypted link, selected or not.
    teacher.command(f"admin-password {password}", re.escape(TEACHER_LOG["password_sent"] + "2 台學生端）"))
    teacher.wait_for("^" + re.escape(TEACHER_LOG["password_saved"]) + "$")
    nodes.wait_all(r"command setAdminPassword <hidden>$", mark)
    check(nodes.command_types("pin-02", mark) == ["setAdminPassword"],
          f"unselected pin-02 got {nodes.command_types('pin-02', mark)}")

    check(not intruder.matches(r"\] command "), f"intruder took commands: {intruder.lines()}")
    check(teacher.status()["online"] == 2, "the machine with the wrong PIN came online")
    # Neither secret may be written out in the clear by anyone.
    for p in run.processes:
        files = [f for f in p.home.rglob("*") if f.is_file()]
        texts = p.lines() + p.errors() + [f.read_text("utf-8", "replace") for f in files]
        for secret in (password, secret_pin):
            check(not any(secret in text for text in texts), f"{p.label} wrote {secret} out in the clear")


@scenario(avahi=True)
def reconnect(run):
    """A locked class: a machine that dies and returns is locked again, once."""
    port = 47311
    first = run.nodes("rec-a", port=port)
    other = run.nodes("rec-b", port=port + 1)
    teacher = run.teacher()
    for nodes in (first, other):
        nodes.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("2 of 2 online", everyone_online(2), timeout=DISCOVERY)
    teacher.send("select all")
    teacher.command("lock", re.escape(TEACHER_LOG["lock"] + "2 台學生端）"))
    for nodes in (first, other):
        nodes.wait_all(r"command lock$")

    first.signal(signal.SIGKILL)
    first.wait_exit()
    teacher.wait_for(re.escape(TEACHER_LOG["reconnect"] + "rec-a（第 1 次，1.0 秒後）"))
    teacher.wait_status("rec-a offline", lambda s: s["online"] == 1 and s["peers"] == 2)

    again = run.nodes("rec-a", port=port, label="rec-a again")
    check(again.ports["rec-a"] == port, f"rec-a came back on port {again.ports['rec-a']}")
    again.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    again.wait_all(r"command lock$")
    # Back through discovery or through the retry timer, whichever came first.
    teacher.wait_for("^(" + re.escape("重新連線節點: rec-a") + "|" + re.escape("rec-a" + TEACHER_LOG["reconnected"]) + ")$")
    teacher.wait_status("2 of 2 online, locked", lambda s: everyone_online(2)(s) and s["locked"] == "yes")
    # Whatever follows on the same link orders after any second lock.
    other_mark = other.mark()
    teacher.send("brightness 0.3")
    for nodes in (again, other):
        nodes.wait_all(r"command setBrightness 0\.30$")
    check(again.command_types("rec-a").count("lock") == 1, f"rec-a got {again.command_types('rec-a')}")
    check(other.command_types("rec-b", other_mark) == ["setBrightness"],
          f"rec-b, which stayed, got {other.command_types('rec-b', other_mark)}")


@scenario(avahi=False)
def direct(run):
    """No discovery at all: the console reaches machines given with --peer."""
    # A daemon reachable from here would also announce these nodes; with none the console has
    # only its --peer list to go on.  The bus address points at nothing on purpose.
    no_bus = {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={run.root}/no-such-bus"}
    nodes = [run.nodes(f"direct-{i}", env=no_bus) for i in (1, 2)]
    peers = []
    for n in nodes:
        peers += ["--peer", f"127.0.0.1:{n.ports[n.names[0]]}"]
    teacher = run.teacher(*peers, env=no_bus)
    for n in nodes:
        n.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("2 of 2 online", everyone_online(2), timeout=DISCOVERY)
    teacher.send("select all")
    teacher.wait_status("2 selected", lambda s: s["selected"] == 2)
    teacher.command("lock", re.escape(TEACHER_LOG["lock"] + "2 台學生端）"))
    for n in nodes:
        n.wait_all(r"command lock$")
        check(n.command_types(n.names[0]) == ["hello", "lock"], f"{n.label} got {n.command_types(n.names[0])}")


@scenario(avahi=True, pair=True)
def relays(run):
    """Relays are elected, share the students, and carry the class's commands."""
    # The desks sit on the other machine, so a relay must be given an address it can reach
    # them at, not one that only works from the console's machine.  With a PIN the links are
    # encrypted and the administrator password goes to every machine directly (and once more
    # through its relay, which passes every class command down).
    pin_text = "246810"
    relay_nodes = run.nodes("relay", role="relay", count=2, pin=pin_text)
    students = run.nodes("desk", count=4, pin=pin_text, namespace_b=True)
    teacher = run.teacher("--classroom-pin", pin_text, *relay_machines(relay_nodes))
    for nodes in (relay_nodes, students):
        nodes.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("6 of 6 online", everyone_online(6), timeout=DISCOVERY)
    teacher.send("select all")
    teacher.wait_status("2 relays, 6 selected", lambda s: s["relays"] == 2 and s["selected"] == 6)

    def latest_assignments(_lines):
        latest = {}
        for name in relay_nodes.names:
            found = relay_nodes.commands(name)
            payloads = [p for kind, p in found if kind == "relayAssign"]
            if not payloads:
                return None
            latest[name] = json.loads(payloads[-1])
        served = sorted(t["peerName"] for a in latest.values() for t in a["targets"])
        # A desk whose address the console has not resolved yet is named without one and sent
        # again once it resolves: wait for the assignment that names every desk's address.
        addressed = all(t.get("host") and t.get("port") for a in latest.values() for t in a["targets"])
        if served == students.names and addressed and all(len(a["targets"]) == 2 for a in latest.values()):
            return latest
        return None

    assignments = relay_nodes.wait_until("relay assignments splitting the desks 2/2", latest_assignments)
    check(sorted(a["relaySlot"] for a in assignments.values()) == [1, 2], f"relay slots: {assignments}")
    for relay, assignment in assignments.items():
        for target in assignment["targets"]:
            name = target["peerName"]
            where = (os.environ["KALVORA_NETNS_B_ADDR"], students.ports[name])
            check((target.get("host"), target.get("port")) == where,
                  f"{relay} was told to reach {name} at {target.get('host')}:{target.get('port')}, "
                  f"it listens on {where[0]}:{where[1]}")

    # A relay passes commands only to the desks whose links it has finished: wait for them.
    for name in relay_nodes.names:
        relay_nodes.wait_said(name, r'telemetry \{.*"downstreamCount":2[,}]', timeout=DISCOVERY)

    relay_mark, student_mark = relay_nodes.mark(), students.mark()
    teacher.command("lock", re.escape(TEACHER_LOG["lock"] + "6 台學生端）"))
    relay_nodes.wait_all(r"command lock$", relay_mark)
    students.wait_all(r"command lock$", student_mark)
    teacher.command("admin-password Relay-Pass-9", re.escape(TEACHER_LOG["password_sent"] + "6 台學生端）"))
    for nodes, mark in ((relay_nodes, relay_mark), (students, student_mark)):
        nodes.wait_all(r"command setAdminPassword <hidden>$", mark)
    # The lock reached each desk once, from its relay: had the console also sent it on the desk's
    # own link, the desk would have it twice.
    for name in students.names:
        got = students.command_types(name, student_mark)
        check(got.count("lock") == 1, f"{name}, served by a relay, got {got}")


@scenario(avahi=True)
def limit(run):
    """The 51st machine is refused; the 50 others form the class."""
    seats = run.nodes("seat", count=51)
    teacher = run.teacher()
    refusal = "^" + re.escape(TEACHER_LOG["limit"]) + r"(\S+)$"
    teacher.wait_for(refusal, timeout=DISCOVERY, what="refusal of the 51st machine")
    teacher.wait_status("50 of 50 online", everyone_online(50), timeout=DISCOVERY)
    refused = sorted({m.group(1) for m in teacher.matches(refusal)})
    check(len(refused) == 1 and refused[0] in seats.names, f"refused: {refused}")
    admitted = [n for n in seats.names if n != refused[0]]
    seats.wait_all(r"command hello teacher$", names=admitted, timeout=DISCOVERY)

    teacher.send("select all")
    teacher.wait_status("50 selected", lambda s: s["selected"] == 50)
    teacher.command("lock", re.escape(TEACHER_LOG["lock"] + "50 台學生端）"))
    seats.wait_all(r"command lock$", names=admitted)
    contacted = [m.string for m in seats.said(refused[0], r"(connected|command) ")]
    check(not contacted, f"{refused[0]} was refused yet contacted: {contacted}")
    check(teacher.status()["peers"] == 50, "more than 50 machines in the class")


BROADCAST_LOG = {
    "started": "開始廣播教師屏幕（",
    "stopped": "已停止廣播",
    "quality_low": "廣播畫質切換為「低」",
    "probe_start": "組播探測開始：",
    "probe_end": "組播探測結束（教師端已發送 ",
    "probe_report": "組播探測報告 ",
}


# Slower than the 1080p screen comes (it only just carries the 720p tier's keyframes), so the
# relay's link to such a desk backs up and drops frames.
CONGESTED_KBPS = 50


def flowing(min_frames=1):
    """A video line that shows frames arriving and nothing failing."""
    return lambda v: v.get("frames", 0) >= min_frames and v.get("errors", 1) == 0


def broadcasting_class(run, name, count, decode_first=True, transport=None):
    """A desktop, a console capturing it, and `count` machines (the first decoding, the others
    only checking the stream's structure), all online and selected."""
    desktop = run.desktop()
    decoding = run.nodes(f"{name}-dec", decode=True) if decode_first else None
    checking = run.nodes(name, count=count - (1 if decode_first else 0), decode=False)
    teacher = run.teacher(env=desktop.env)
    groups = [g for g in (decoding, checking) if g]
    for nodes in groups:
        nodes.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status(f"{count} online", everyone_online(count), timeout=DISCOVERY)
    if transport:
        teacher.command(f"transport {transport}", re.escape("傳輸方式切換為"))
    teacher.send("select all")
    teacher.wait_status(f"{count} selected", lambda st: st["selected"] == count)
    return teacher, groups


@scenario(avahi=True, desktop=True)
def broadcast_unicast(run):
    """The screen reaches every selected machine over its own link and decodes; a late joiner starts
    from a keyframe, a deselected machine is told to stop, a quality change restarts the stream."""
    teacher, (decoding, checking) = broadcasting_class(run, "uni", 3)
    marks = [g.mark() for g in (decoding, checking)]
    teacher.command("broadcast start", re.escape(BROADCAST_LOG["started"]), timeout=DISCOVERY)
    for nodes, mark in zip((decoding, checking), marks):
        nodes.wait_all(r"stream start unicast$", mark)
    decoded = decoding.wait_video(decoding.names[0], "decoded 1080p frames",
                                  lambda v: flowing()(v) and v.get("width") == 1920 and v.get("height") == 1080,
                                  since=marks[0], timeout=DISCOVERY)
    check(decoded.get("source") == "unicast", f"decoding machine: {decoded}")
    for name in checking.names:
        checking.wait_video(name, "frames", flowing(), since=marks[1], timeout=DISCOVERY)
    status = teacher.status()
    check(status["broadcast"] == "on" and status["streaming"] == 3, f"status while broadcasting: {status['line']}")

    # A machine that joins the class during the broadcast and is selected gets the stream too,
    # beginning with a keyframe.
    late = run.nodes("uni-late", decode=True)
    late.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("4 online", everyone_online(4), timeout=DISCOVERY)
    teacher.send("select uni-late")
    late.wait_all(r"stream start unicast$")
    late.wait_video("uni-late", "a keyframe and clean decoding",
                    lambda v: flowing()(v) and v.get("keyframes", 0) >= 1, timeout=DISCOVERY)

    # Deselected: told to stop, and no more frames arrive.
    mark = checking.mark()
    gone = checking.names[0]
    teacher.send(f"deselect {gone}")
    checking.wait_said(gone, r"stream stop$", mark)
    teacher.wait_status("3 streaming", lambda st: st.get("streaming") == 3)

    # A quality change stops and starts the stream for the same machines.
    mark = decoding.mark()
    teacher.command("quality low", re.escape(BROADCAST_LOG["quality_low"]))
    decoding.wait_said(decoding.names[0], r"stream stop$", mark)
    decoding.wait_said(decoding.names[0], r"stream start unicast$", mark)
    decoding.wait_video(decoding.names[0], "frames after the restart", flowing(), since=mark, timeout=DISCOVERY)

    mark = [g.mark() for g in (decoding, late)]
    teacher.command("broadcast stop", "^" + re.escape(BROADCAST_LOG["stopped"]) + "$")
    decoding.wait_said(decoding.names[0], r"stream stop$", mark[0])
    late.wait_said("uni-late", r"stream stop$", mark[1])
    check(teacher.status()["broadcast"] == "off", "status still says broadcasting after stop")


@scenario(avahi=True, desktop=True)
def broadcast_multicast(run):
    """With UDP chosen the stream goes out once, by multicast with parity, and every machine
    receives and decodes it from the group."""
    teacher, (decoding, checking) = broadcasting_class(run, "mc", 3, transport="udp")
    marks = [g.mark() for g in (decoding, checking)]
    teacher.command("broadcast start", re.escape(BROADCAST_LOG["started"]), timeout=DISCOVERY)
    for nodes, mark in zip((decoding, checking), marks):
        nodes.wait_all(r"stream start multicast$", mark)
    decoding.wait_video(decoding.names[0], "decoded 1080p frames from the group",
                        lambda v: flowing()(v) and v.get("source") == "multicast" and v.get("width") == 1920,
                        since=marks[0], timeout=DISCOVERY)
    for name in checking.names:
        checking.wait_video(name, "frames from the group", lambda v: flowing()(v) and v.get("source") == "multicast",
                            since=marks[1], timeout=DISCOVERY)
    mark = checking.mark()
    teacher.command("broadcast stop", "^" + re.escape(BROADCAST_LOG["stopped"]) + "$")
    checking.wait_all(r"stream stop$", mark)


@scenario(avahi=True)
def probe(run):
    """The multicast probe climbs from 2 to 6 Mbit/s in 1-second stages and every machine reports."""
    nodes = run.nodes("probe", count=2)
    teacher = run.teacher()
    nodes.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("2 online", everyone_online(2), timeout=DISCOVERY)
    teacher.send("select all")
    teacher.wait_status("2 selected", lambda st: st["selected"] == 2)
    mark = nodes.mark()
    teacher.command("probe 2 6 2 1", re.escape(BROADCAST_LOG["probe_start"] + "2.0 → 6.0 Mbps（每檔 1.0s）"))
    nodes.wait_all(r"command multicastProbeStart 2\.0,6\.0,2\.0,1\.0$", mark)
    ended = teacher.wait_for(re.escape(BROADCAST_LOG["probe_end"]) + r"(\d+) 包）", timeout=DISCOVERY)
    check(int(ended.group(1)) > 500, f"the probe sent only {ended.group(1)} datagrams in three stages")
    for name in nodes.names:
        teacher.wait_for("^" + re.escape(BROADCAST_LOG["probe_report"] + name + "："), timeout=DISCOVERY)


@scenario(avahi=True, desktop=True)
def stress(run):
    """Two minutes of stress test: a machine killed and started again counts as one disconnect and
    one reconnect, gets the broadcast back, and the others never stop receiving; stopping the test
    stops the broadcast it started."""
    duration = 120.0
    desktop = run.desktop()
    port = 47411
    steady = run.nodes("soak", count=2, decode=False)
    victim = run.nodes("soak-x", port=port, decode=False)
    teacher = run.teacher(env=desktop.env)
    for nodes in (steady, victim):
        nodes.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("3 online", everyone_online(3), timeout=DISCOVERY)
    teacher.send("select all")
    teacher.wait_status("3 selected", lambda st: st["selected"] == 3)
    started = time.monotonic()
    teacher.command("stress 10m", re.escape(BROADCAST_LOG["started"]), timeout=DISCOVERY)
    victim.wait_video("soak-x", "frames", flowing(), timeout=DISCOVERY)

    victim.signal(signal.SIGKILL)
    victim.wait_exit()
    teacher.wait_for(re.escape(TEACHER_LOG["reconnect"] + "soak-x"))
    again = run.nodes("soak-x", port=port, decode=False, label="soak-x again")
    again.wait_all(r"stream start unicast$", timeout=DISCOVERY)
    again.wait_video("soak-x", "frames after coming back", flowing(), timeout=DISCOVERY)
    teacher.wait_for("^" + re.escape("soak-x" + TEACHER_LOG["reconnected"]) + "$", timeout=DISCOVERY)

    # The test's own length: the broadcast must simply keep going until then.
    time.sleep(max(0.0, duration - (time.monotonic() - started)))
    mark = steady.mark()
    for name in steady.names:
        steady.wait_video(name, "frames at the end of the test", flowing(), since=mark)
    mark = teacher.mark()
    teacher.send("stress report")
    disconnects = teacher.wait_for(r"^- 學生機斷線次數：(\d+) 次$", since=mark)
    reconnects = teacher.wait_for(r"^- 自動重連成功數：(\d+) 次$", since=mark)
    check(int(disconnects.group(1)) >= 1, f"report: {disconnects.group(0)}")
    check(int(reconnects.group(1)) >= 1, f"report: {reconnects.group(0)}")
    check(teacher.status()["broadcast"] == "on", "the broadcast did not last the stress test")
    # Stopped, the test puts the class back as it found it: the broadcast it started ends.
    teacher.send("stress stop")
    teacher.wait_status("the test's broadcast stopped", lambda st: st["broadcast"] == "off")


RELAY_LOG = {
    "degraded": "⚠️ 次通道 {name} 觸發 Tier-2 降規至 720p（",
    "recovered": "✅ 次通道 {name} 頻寬恢復，回升至 Primary ≥1080p（",
}


def latest_assignment(relay, name, since=0):
    """The last relayAssign `name` printed, as its JSON object, or None."""
    payloads = [p for kind, p in relay.commands(name, since) if kind == "relayAssign"]
    return json.loads(payloads[-1]) if payloads else None


def wait_dealt(relays, expected, timeout=ANSWER):
    """Waits until the relays' latest assignments deal out exactly the students of `expected`
    (relay name → number of students); returns relay name → (slot, sorted student names)."""
    def dealt():
        out = {}
        for relay in relays:
            if not relay.alive():
                continue
            a = latest_assignment(relay, relay.names[0])
            if a is None:
                return None
            out[relay.names[0]] = (a["relaySlot"], sorted(t["peerName"] for t in a["targets"]))
        counts = {name: len(students) for name, (_, students) in out.items()}
        return out if counts == expected else None
    return eventually(f"relay assignments dealing {expected}", dealt, timeout)


def telemetry(relay, name, since=0):
    """The relay engine's telemetry lines of `name`, as dicts."""
    return [json.loads(m.group(1)) for m in relay.said(name, r"telemetry (\{.*\})$", since)]


def wait_telemetry(relay, what, test, since=0, timeout=ANSWER):
    name = relay.names[0]
    return relay.wait_until(f"{name}: telemetry with {what}",
                            lambda _lines: next((t for t in telemetry(relay, name, since) if test(t)), None), timeout)


def full_hd(v):
    return flowing()(v) and v.get("width") == 1920 and v.get("height") == 1080 and v.get("tier") == "primary"


def hd_ready(v):
    return flowing()(v) and v.get("width") == 1280 and v.get("height") == 720 and v.get("tier") == "secondary"


def students_by_relay(relays, dealt):
    """relay slot → (relay Nodes, its student names)."""
    by_name = {r.names[0]: r for r in relays}
    return {slot: (by_name[name], students) for name, (slot, students) in dealt.items()}


@scenario(avahi=True, desktop=True)
def relay_tree(run):
    """Two relays carry the broadcast to six desks dealt 3/3, which decode it at 1080p; a desk that
    joins late starts from its relay's cached keyframe; when relay 1 dies the other relay takes
    slot 1 and all the desks, and they keep receiving."""
    desktop = run.desktop()
    relays = [run.nodes(f"tree-relay{i}", role="relay", decode=True) for i in (1, 2)]
    desks = run.nodes("tree", count=6, decode=True)
    teacher = run.teacher(*relay_machines(*relays), env=desktop.env)
    # A relay's "command hello teacher" line can be lost to a race in the stand-in's output (the
    # engine may take the hello before the node's printing wrapper is in place): the relay's own
    # telemetry says when the console became its upstream.
    for relay in relays:
        relay.wait_said(relay.names[0], r'telemetry \{.*"upstreamConnected":true', timeout=DISCOVERY)
    desks.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("8 online", everyone_online(8), timeout=DISCOVERY)
    teacher.send("select all")
    teacher.wait_status("2 relays, 8 selected", lambda st: st["relays"] == 2 and st["selected"] == 8)
    dealt = wait_dealt(relays, {r.names[0]: 3 for r in relays})
    tree = students_by_relay(relays, dealt)
    check(sorted(tree) == [1, 2], f"relay slots: {dealt}")
    check(sorted(n for _, names in tree.values() for n in names) == desks.names, f"desks dealt: {dealt}")

    marks = [n.mark() for n in relays + [desks]]
    teacher.command("broadcast start", re.escape(BROADCAST_LOG["started"]), timeout=DISCOVERY)
    for relay, mark in zip(relays, marks):
        relay.wait_all(r"stream start unicast$", mark)
        relay.wait_video(relay.names[0], "the primary tier played on the relay", full_hd, since=mark, timeout=DISCOVERY)
    desks.wait_all(r"stream start unicast$", marks[-1], timeout=DISCOVERY)
    for name in desks.names:
        desks.wait_video(name, "decoded 1080p frames through its relay", full_hd, since=marks[-1], timeout=DISCOVERY)
    status = teacher.status()
    check(status["broadcast"] == "on" and status["streaming"] == 2,
          f"the console itself should stream to the two relays only: {status['line']}")
    for relay in relays:
        check(not relay.matches(r'command relayDegrade .*"targetTier":1[,}]'),
              f"{relay.label} was moved to the 720p tier without congestion")

    # A desk that joins during the broadcast is dealt to relay 1 (the seventh desk) and starts from
    # the keyframe relay 1 keeps, not from one the console makes for it.
    first, _ = tree[1]
    served_before = telemetry(first, first.names[0])[-1]["cachedIDRsServed"] if telemetry(first, first.names[0]) else 0
    relay_mark = first.mark()
    late = run.nodes("tree-late", decode=True)
    late.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("9 online", everyone_online(9), timeout=DISCOVERY)
    teacher.send("select tree-late")
    dealt = wait_dealt(relays, {first.names[0]: 4, tree[2][0].names[0]: 3})
    check("tree-late" in dealt[first.names[0]][1], f"the late desk was not dealt to relay 1: {dealt}")
    late.wait_all(r"stream start unicast$", timeout=DISCOVERY)
    opening = late.wait_video("tree-late", "frames", lambda v: v.get("frames", 0) >= 1, timeout=DISCOVERY)
    check(opening.get("keyframes", 0) >= 1 and opening.get("errors") == 0 and opening.get("width") == 1920,
          f"the late desk's first second: {opening}")
    wait_telemetry(first, "a cached keyframe served", lambda t: t["cachedIDRsServed"] > served_before,
                   since=relay_mark)

    # Relay 1 dies: the other relay becomes relay 1 and serves every desk.
    second, _ = tree[2]
    everyone = desks.names + ["tree-late"]
    assign_mark, desk_marks = second.mark(), (desks.mark(), late.mark())
    first.signal(signal.SIGKILL)
    first.wait_exit()
    teacher.wait_status("1 relay", lambda st: st["relays"] == 1, timeout=DISCOVERY)
    moved = second.wait_until("relay 2 taking slot 1 and every desk", lambda _lines: (
        (a := latest_assignment(second, second.names[0], assign_mark)) and a["relaySlot"] == 1 and
        sorted(t["peerName"] for t in a["targets"]) == sorted(everyone)), timeout=DISCOVERY)
    check(moved, "no new assignment")
    for nodes, mark in ((desks, desk_marks[0]), (late, desk_marks[1])):
        for name in nodes.names:
            nodes.wait_video(name, "frames after relay 1 died", full_hd, since=mark, timeout=DISCOVERY)
    wait_telemetry(second, "all seven desks", lambda t: t["downstreamCount"] == 7, since=assign_mark,
                   timeout=DISCOVERY)

    mark = desks.mark()
    teacher.command("broadcast stop", "^" + re.escape(BROADCAST_LOG["stopped"]) + "$")
    desks.wait_all(r"stream stop$", mark)


@scenario(avahi=True, desktop=True)
def relay_congestion(run):
    """Desks behind relay 2 that read too slowly make relay 2 report congestion: the console moves
    relay 2 to the 720p tier and its other desk decodes 1280×720, while relay 1, as congested,
    keeps 1080p; once the desks read at full speed again relay 2 returns to the primary tier, no
    sooner than 8 s after the move."""
    desktop = run.desktop(busy=True)  # heavy video, so a slow link falls behind quickly
    relays = run.nodes("cong-relay", role="relay", count=2, decode=False)
    teacher = run.teacher(*relay_machines(relays), env=desktop.env)
    relays.wait_all(r"command hello teacher$", timeout=DISCOVERY)
    teacher.wait_status("2 online", everyone_online(2), timeout=DISCOVERY)
    teacher.send("select all")
    teacher.wait_status("2 relays", lambda st: st["relays"] == 2)
    # Desks are dealt round-robin in the order the console found them: started one at a time,
    # the odd ones go to relay 1 and the even ones to relay 2.  A single slow desk reports at most
    # one congestion event per report (its link asks for a keyframe at most every 2 s), which
    # alone is not congestion; two are.
    order = ["cong-a", "cong-b", "cong-c", "cong-d", "cong-e", "cong-f"]
    slow = {"cong-b", "cong-c", "cong-d"}
    desks = {}
    for i, name in enumerate(order):
        desks[name] = run.nodes(name, decode=name in ("cong-a", "cong-f"))
        desks[name].wait_all(r"command hello teacher$", timeout=DISCOVERY)
        teacher.wait_status(f"{i + 3} online", everyone_online(i + 3), timeout=DISCOVERY)
        teacher.send(f"select {name}")

    def dealt_by_slot(_lines=None):
        out = {}
        for name in relays.names:
            assignment = latest_assignment(relays, name)
            if assignment is None:
                return None
            out[assignment["relaySlot"]] = (name, sorted(t["peerName"] for t in assignment["targets"]))
        return out if sorted(len(v[1]) for v in out.values()) == [3, 3] else None

    dealt = relays.wait_until("the six desks dealt 3/3", dealt_by_slot)
    (relay1, r1_desks), (relay2, r2_desks) = dealt[1], dealt[2]
    check(r1_desks == ["cong-a", "cong-c", "cong-e"] and r2_desks == ["cong-b", "cong-d", "cong-f"], f"deal: {dealt}")
    for name in relays.names:
        relays.wait_said(name, r'telemetry \{.*"downstreamCount":3[,}]', timeout=DISCOVERY)

    a, f = desks["cong-a"], desks["cong-f"]
    marks = {name: nodes.mark() for name, nodes in desks.items()}
    relay_mark = relays.mark()
    teacher.command("broadcast start", re.escape(BROADCAST_LOG["started"]), timeout=DISCOVERY)
    for nodes in (a, f):
        nodes.wait_video(nodes.names[0], "1080p through its relay", full_hd, since=marks[nodes.label],
                         timeout=DISCOVERY)

    limit_mark = teacher.mark()
    for name in sorted(slow):
        desks[name].send(f"max-rate {CONGESTED_KBPS}")
        desks[name].wait_said(name, rf"max-rate {CONGESTED_KBPS}$")
    degraded = teacher.wait_for("^" + re.escape(RELAY_LOG["degraded"].format(name=relay2)) +
                                r"relay-congestion\+(\d+)）", since=limit_mark, timeout=DISCOVERY * 2,
                                what="relay 2 moved to the 720p tier for congestion")
    degraded_at = teacher.arrival(degraded, limit_mark)
    relays.wait_said(relay2, r'command relayDegrade .*"targetTier":1[,}]', relay_mark)
    f.wait_video("cong-f", "1280×720 on the secondary tier", hd_ready, since=f.mark(), timeout=DISCOVERY)

    # The limits go; relay 2 comes back once its reports are clean, and not before 8 s.
    recover_mark = teacher.mark()
    for name in sorted(slow):
        desks[name].send("max-rate off")
        desks[name].wait_said(name, r"max-rate off$")
    recovered = teacher.wait_for("^" + re.escape(RELAY_LOG["recovered"].format(name=relay2)), since=recover_mark,
                                 timeout=DISCOVERY * 2, what="relay 2 back on the primary tier")
    held = teacher.arrival(recovered, recover_mark) - degraded_at
    check(held >= 8.0, f"relay 2 returned to the primary tier {held:.1f} s after the degrade")
    f.wait_video("cong-f", "1080p again", full_hd, since=f.mark(), timeout=DISCOVERY)

    # Relay 1 was congested too (cong-c) and was never moved, nor were its desks.
    moved = [m.string for m in teacher.matches(re.escape(RELAY_LOG["degraded"].format(name=relay1)))]
    check(not moved, f"relay 1 was degraded: {moved}")
    orders = [p for kind, p in relays.commands(relay1) if kind == "relayDegrade"]
    check(all('"targetTier":1' not in o for o in orders), f"relay 1 was told to forward 720p: {orders}")
    off_tier = [v for v in a.video("cong-a", marks["cong-a"]) if v.get("frames", 0) and v.get("tier") != "primary"]
    check(not off_tier, f"relay 1's desk left the primary tier: {off_tier[:3]}")


# ---------------------------------------------------------------------------------------------


def default_binary(variable, relative):
    return os.environ.get(variable) or str(REPO / "build" / "asan" / relative)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenarios", nargs="*", metavar="SCENARIO",
                        help=f"one or more of: {', '.join(SCENARIOS)} (default: all)")
    parser.add_argument("--teacher", default=default_binary("KALVORA_TEACHER", "bin/kalvora-teacher"))
    parser.add_argument("--node", default=default_binary("KALVORA_NODE", "bin/kalvora-node"))
    parser.add_argument("--animator", default=default_binary("KALVORA_ANIMATOR", "tools/kalvora_screen_animator"))
    parser.add_argument("-v", "--verbose", action="store_true",
                        default=os.environ.get("KALVORA_E2E_VERBOSE") == "1",
                        help="echo every line the programs print")
    options = parser.parse_args(argv)
    unknown = [s for s in options.scenarios if s not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario {', '.join(unknown)}; there are: {', '.join(SCENARIOS)}")
    # The programs run in folders of their own.
    options.teacher, options.node, options.animator = (
        os.path.abspath(p) for p in (options.teacher, options.node, options.animator))
    for path in (options.teacher, options.node):
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not an executable; build it or pass its path")
    return options


def desks_lines(teacher):
    """The console's answer to `desks`: its lines, up to and with its summary line."""
    mark = teacher.mark()
    teacher.send("desks")
    teacher.wait_for(r"^delivery ", since=mark, what="the desks' summary line")
    return teacher.lines()[mark:]


def forget_machines():
    """Between scenarios sharing a fixture: waits until the avahi-daemon has dropped the machines
    of the last one.  Their goodbye leaves them in its cache for a second, and a console starting
    then would take them into its class."""
    browse = ["avahi-browse", "--terminate", "--cache", "--parsable", "_classroom-ctrl._tcp"]
    if not shutil.which(browse[0]):
        time.sleep(2)  # without avahi-utils nothing can be asked; a goodbye lasts one second
        return
    deadline = time.monotonic() + scaled(ANSWER)
    while time.monotonic() < deadline:
        listed = subprocess.run(browse, capture_output=True, text=True, timeout=scaled(ANSWER), check=False)
        if not any(line.startswith("+") for line in listed.stdout.splitlines()):
            return
        time.sleep(0.2)
    print("warning: the avahi-daemon still lists machines of the last scenario", file=sys.stderr)


def missing_fixture(avahi, pair, desktop=False, options=None):
    if desktop and not shutil.which("Xvfb"):
        return "needs Xvfb (scripts/bootstrap installs it)"
    if desktop and not (options and os.access(options.animator, os.X_OK)):
        return "needs kalvora_screen_animator (--animator)"
    if pair and not os.environ.get("KALVORA_NETNS_B_EXEC"):
        return "needs scripts/netns --pair"
    if avahi and not Path("/run/avahi-daemon/socket").exists():
        return "needs scripts/netns --avahi"
    return None


def run_scenario(options, name, function, prepare=None):
    """Runs one scenario in a Run of its own and ends it orderly; prints ok, or FAIL with what the
    programs said.  `prepare(run)` may add to the Run first.  True when it passed."""
    run = Run(options, name)
    if prepare:
        prepare(run)
    started = time.monotonic()
    try:
        function(run)
        run.finish()
        print(f"ok   {name} ({time.monotonic() - started:.1f} s)", flush=True)
        return True
    except Exception as failure:  # noqa: BLE001 - any fault fails this scenario, not the rest
        detail = failure if isinstance(failure, Failure) else traceback.format_exc()
        print(f"FAIL {name} ({time.monotonic() - started:.1f} s): {detail}", flush=True)
        run.dump(sys.stdout)
        return False
    finally:
        run.close()
        run.remove()


def main(argv):
    options = parse_arguments(argv)
    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print("classroom.py: run me inside scripts/netns (see scripts/netns --help), which keeps "
              "discovery off this machine's network", file=sys.stderr)
        return SKIP
    # A fixture ending the run (timeout, Ctrl-C) must still reach the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    names = options.scenarios or list(SCENARIOS)
    failed, ran = [], 0
    for name in names:
        function, avahi, pair, desktop = SCENARIOS[name]
        reason = missing_fixture(avahi, pair, desktop, options)
        if reason:
            print(f"skip {name}: {reason}", flush=True)
            continue
        if ran and avahi:
            forget_machines()
        ran += 1
        if not run_scenario(options, name, function):
            failed.append(name)
    if failed:
        return 1
    return 0 if ran else SKIP


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
