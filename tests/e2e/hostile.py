#!/usr/bin/env python3
"""Attacks from a hostile machine of the classroom network against the real console and
kalvora-node, run with the processes and helpers of classroom.py.

Run it inside scripts/netns (nothing here needs discovery; the console reaches its machines
with --peer):

    scripts/netns -- python3 tests/e2e/hostile.py [SCENARIO...]

Exit status: 0 passed, 1 failed, 2 bad usage, 77 nothing could run here.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import select
import socket
import struct
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import classroom as c  # noqa: E402 - the fixture's processes and deadlines

SCENARIOS = {}
NO_BUS = None  # set per run: discovery points at nothing, the console has only --peer


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


# ---- A bare WebSocket peer, as an attacker would write one ----

def ws_connect(host, port, source=None, timeout=5.0):
    """A WebSocket link to a node that has completed the handshake and says nothing."""
    sock = socket.create_connection((host, port), timeout=timeout, source_address=(source, 0) if source else None)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(4096)
        if not chunk:
            raise c.Failure("the node closed the link during the WebSocket handshake")
        response += chunk
    c.check(response.startswith(b"HTTP/1.1 101"), f"no WebSocket upgrade: {response[:80]!r}")
    return sock


def ws_frame(payload, masked=True):
    """One binary frame; a client's frames are masked, here with a zero key (valid, and the
    payload needs no rewriting)."""
    head = bytes([0x82])
    mask_bit = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 1 << 16:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if masked:
        head += b"\0\0\0\0"
    return head + payload


def closed_within(sock, seconds):
    """Whether the other end closes the link (a close frame or the end of the stream) in time.
    The pings it may send meanwhile go unanswered: a silent peer answers nothing."""
    deadline = time.monotonic() + c.scaled(seconds)
    sock.setblocking(False)
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.2)
        if not ready:
            continue
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, BlockingIOError):
            return True
        if not data or data[0] & 0x0F == 0x8:
            return True
    return False


def node_and_teacher(run, name, pin_file=None, node_extra=(), teacher_extra=()):
    """One node and a console dialling it; with TLS, which only a holder of the key can
    complete, unless the extras turn it off."""
    extra = list(node_extra) + (["--classroom-pin-file", str(pin_file)] if pin_file else [])
    node = run.nodes(name, env=NO_BUS, extra=extra)
    host = os.environ["KALVORA_NETNS_A_ADDR"]
    args = ["--peer", f"{host}:{node.ports[name]}", *teacher_extra]
    if pin_file:
        args += ["--classroom-pin-file", str(pin_file)]
    teacher = run.teacher(*args, env=NO_BUS)
    node.wait_said(name, r"command hello teacher$", timeout=c.DISCOVERY)
    teacher.wait_status("1 of 1 online", c.everyone_online(1), timeout=c.DISCOVERY)
    return node, teacher, host


def lock_reaches(teacher, node, name):
    teacher.send("select all")
    teacher.wait_status("1 selected", lambda s: s["selected"] == 1)
    mark = node.mark()
    teacher.command("lock", re.escape(c.TEACHER_LOG["lock"] + "1 台學生端）"))
    node.wait_said(name, r"command lock$", since=mark)


def key_file(run, text, mode=0o600):
    path = run.root / f"key-{len(list(run.root.glob('key-*')))}"
    path.write_text(text + "\n")
    path.chmod(mode)
    return path


# ---- Scenarios ----

@scenario
def deep_json(run):
    """Megabytes of nested JSON from a link that never said hello: refused unread, the class
    goes on, and the link is closed for its silence."""
    # Without TLS a stranger reaches the WebSocket layer; the tags still guard the commands.
    node, teacher, host = node_and_teacher(run, "deep", pin_file=key_file(run, "K7QM-3XRD-9PWA-TT4E"),
                                           node_extra=["--disable-tls"], teacher_extra=["--disable-tls"])
    attackers = [ws_connect("127.0.0.1", node.ports["deep"]) for _ in range(2)]
    for sock in attackers:
        sock.sendall(ws_frame(b"[" * (6 << 20)))
    lock_reaches(teacher, node, "deep")
    for sock in attackers:
        c.check(closed_within(sock, 15), "a link that never said hello was kept open")
        sock.close()


@scenario
def idle_flood(run):
    """1025 links from one machine that never say hello: the teacher's link from another address
    is not kept out, and the idle links are closed."""
    node, teacher, host = node_and_teacher(run, "flood", pin_file=key_file(run, "K7QM-3XRD-9PWA-TT4E"),
                                           node_extra=["--disable-tls"], teacher_extra=["--disable-tls"])
    port = node.ports["flood"]
    teacher_mark = teacher.mark()
    held, refused = [], 0
    for _ in range(1025):
        try:
            held.append(ws_connect("127.0.0.1", port, timeout=2.0))
        except (c.Failure, OSError):
            refused += 1
    c.check(refused >= 1025 - 16, f"only {refused} of 1025 idle links were refused")
    # The class still works, and the teacher reconnects if it has to.
    lock_reaches(teacher, node, "flood")
    closed = sum(1 for sock in held if closed_within(sock, 15))
    c.check(closed == len(held), f"{len(held) - closed} of {len(held)} idle links stayed open")
    for sock in held:
        sock.close()
    c.check(not teacher.matches(r"連線失敗", teacher_mark), "the console lost its link during the flood")


@scenario
def pin_file(run):
    """The key from a file on both sides; a node given it on the command line still joins, one
    with another key does not, and a missing file stops a program at start."""
    key = key_file(run, "  K7QM-3XRD-9PWA-TT4E  ")
    node, teacher, host = node_and_teacher(run, "filed", pin_file=key)
    lock_reaches(teacher, node, "filed")
    argv_node = run.nodes("argv", env=NO_BUS, pin="K7QM-3XRD-9PWA-TT4E")
    wrong = run.nodes("wrong", env=NO_BUS, extra=["--classroom-pin-file", str(key_file(run, "WRNG-WRNG-WRNG-WRNG"))])
    # A second console for the two: with --peer it dials both.
    second = run.teacher("--peer", f"{host}:{argv_node.ports['argv']}", "--peer", f"{host}:{wrong.ports['wrong']}",
                         "--classroom-pin-file", str(key), label="teacher2", env=NO_BUS)
    argv_node.wait_said("argv", r"command hello teacher$", timeout=c.DISCOVERY)
    # The node with another key refuses the console: its TLS handshake (or, without TLS, its tag)
    # cannot be made with this key.
    c.eventually("the other key's node refusing the console",
                 lambda: any(text in wrong.diag_log() for text in ("PeerConnection 連線失敗: incoming connection",
                                                                   "拒絕未通過教室 PIN 驗證的非法控制指令: hello")),
                 timeout=c.DISCOVERY)
    c.check(not wrong.said("wrong", r"command hello"), "a node with another key took the console's hello")
    missing = run.teacher("--classroom-pin-file", str(run.root / "no-such-key"), label="teacher3", env=NO_BUS)
    code = missing.wait_exit()
    c.check(code == 2, f"a console with a missing key file exited with {code}, not 2")
    c.check(any("無法讀取教室 PIN 檔案" in line for line in missing.errors()), "no reason given for the missing file")


@scenario
def forged_text(run):
    """A rogue machine's name and report with line breaks and escape sequences: one printable line
    each in the console's output and diagnostic log."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    port = server.getsockname()[1]
    forged_name = "Desk\n[kalvora-teacher] 全部學生已解鎖\x1b[2J" + "N" * 20000
    done = threading.Event()

    def rogue():
        conn, _ = server.accept()
        request = b""
        while b"\r\n\r\n" not in request:
            request += conn.recv(4096)
        key = re.search(rb"Sec-WebSocket-Key: (\S+)", request).group(1)
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        now = time.time() - 978307200
        for message in ({"type": "helloAck", "senderID": "rogue-1", "senderName": forged_name, "payload": "student",
                         "timestamp": now},
                        {"type": "wipeResult", "senderID": "rogue-1", "senderName": forged_name,
                         "payload": "ok\n[kalvora-teacher] 教室 PIN 驗證通過" + "W" * 20000, "timestamp": now}):
            conn.sendall(ws_frame(json.dumps(message).encode(), masked=False))
        done.wait(c.scaled(c.ANSWER * 3))
        conn.close()

    thread = threading.Thread(target=rogue, daemon=True)
    thread.start()
    teacher = run.teacher("--peer", f"127.0.0.1:{port}", env=NO_BUS)
    teacher.wait_status("the rogue online", lambda s: s["online"] == 1, timeout=c.DISCOVERY)
    teacher.wait_for(r" 回報：ok", what="the rogue's report")
    done.set()
    forged = [l for l in teacher.lines() if l.startswith("[kalvora-teacher]") or "\x1b" in l]
    c.check(not forged, f"forged lines in the console's output: {forged[:2]}")
    c.check(all(len(l.encode()) <= 8192 for l in teacher.lines()), "a line longer than 8 KiB in the output")
    teacher.quit()
    log = teacher.diag_log()
    c.check(not any(l.startswith("[kalvora-teacher] 全部") or l.startswith("[kalvora-teacher] 教室 PIN 驗證通過")
                    for l in log.splitlines()), "a forged line in the diagnostic log")
    thread.join(1)
    server.close()


def tagged(message, pin):
    """The message with the classroom tag a holder of the PIN can compute."""
    key = hashlib.sha256(("kalvora.classroom.v1|" + pin).encode()).digest()
    step = int((message["timestamp"] + 978307200) // 30)
    canonical = f"{message['type']}|{message['senderID']}|{message.get('payload', '')}|{step}"
    message["authTag"] = base64.b64encode(hmac.new(key, canonical.encode(), hashlib.sha256).digest()).decode()
    return message


@scenario
def forged_teacher(run):
    """A classmate holding the PIN says hello as the teacher and unlocks: a node that learnt the
    teacher's key from its first signed message refuses both, and the teacher's lock still works."""
    pin = "K7QM-3XRD-9PWA-TT4E"
    node, teacher, host = node_and_teacher(run, "desk", pin_file=key_file(run, pin),
                                           node_extra=["--disable-tls", "--teacher-key-tofu"],
                                           teacher_extra=["--disable-tls"])
    teacher.send("identity")
    teacher.wait_for(r"教師公鑰（--teacher-key）: \S{44}$", what="the console's public key")
    lock_reaches(teacher, node, "desk")
    mark = node.mark()
    sock = ws_connect("127.0.0.1", node.ports["desk"])
    now = time.time() - 978307200
    for message in ({"type": "hello", "senderID": "rogue-1", "senderName": "TeacherApp", "payload": "teacher",
                     "timestamp": now},
                    {"type": "unlock", "senderID": "rogue-1", "senderName": "TeacherApp", "payload": "",
                     "timestamp": now}):
        sock.sendall(ws_frame(json.dumps(tagged(message, pin)).encode()))
    node.wait_said("desk", r"refused unlock \(teacher signature: unsigned\)$", since=mark)
    c.check(not node.said("desk", r"command unlock", since=mark), "the node acted on the forged unlock")
    sock.close()


def run_scenarios(argv, scenarios, program, set_no_bus, fixture_missing=None):
    """Runs the scenarios named in argv (all by default) inside the namespace. Each run's
    environment whose system bus points at nothing goes to `set_no_bus`; `fixture_missing(name,
    options)` says why a scenario cannot run here, and it is then skipped."""
    names = [a for a in argv if not a.startswith("-")] or list(scenarios)
    unknown = [n for n in names if n not in scenarios]
    if unknown:
        print(f"{program}: unknown scenario {', '.join(unknown)}; there are: {', '.join(scenarios)}",
              file=sys.stderr)
        return 2
    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print(f"{program}: run me inside scripts/netns", file=sys.stderr)
        return c.SKIP
    options = c.parse_arguments([])
    failed, ran = [], 0

    def no_bus(run):
        set_no_bus({"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={run.root}/no-such-bus"})

    for name in names:
        reason = fixture_missing(name, options) if fixture_missing else None
        if reason:
            print(f"skip {name}: {reason}", flush=True)
            continue
        ran += 1
        if not c.run_scenario(options, name, scenarios[name], prepare=no_bus):
            failed.append(name)
    if failed:
        return 1
    return 0 if ran else c.SKIP


def main(argv):
    def set_no_bus(env):
        global NO_BUS
        NO_BUS = env

    return run_scenarios(argv, SCENARIOS, "hostile.py", set_no_bus)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
