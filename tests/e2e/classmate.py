#!/usr/bin/env python3
"""A classmate against the class: every student holds the classroom PIN, so one of them can tag
messages, run a machine of its own that the console talks to, and reuse what the console signed
for it. Real console and kalvora-node programs, with the helpers of hostile.py and classroom.py.

Run it inside scripts/netns (the console reaches its machines with --peer):

    scripts/netns -- python3 tests/e2e/classmate.py [SCENARIO...]

Exit status: 0 passed, 1 failed, 2 bad usage, 77 nothing could run here.
"""

import base64
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import classroom as c  # noqa: E402 - the fixture's processes and deadlines
import hostile as h  # noqa: E402 - the bare WebSocket peer and the classroom tag

PIN = "K7QM-3XRD-9PWA-TT4E"
EPOCH = 978307200  # the messages' timestamps count from 2001-01-01
SCENARIOS = {}
NO_BUS = None  # set per run: discovery points at nothing, the console has only --peer


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def now():
    return time.time() - EPOCH


def say(sender_id, name, kind, payload=None, **extra):
    message = {"type": kind, "senderID": sender_id, "senderName": name, "timestamp": now()}
    if payload is not None:
        message["payload"] = payload
    message = h.tagged(message, PIN)
    message.update(extra)  # keys outside the tag, as the programs add them
    return json.dumps(message).encode()


def fresh_nonce():
    return base64.b64encode(os.urandom(16)).decode()


# ---- WebSocket frames both ways ----

def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_message(sock):
    """The next data message of a link (fragments joined), answering pings; EOFError at its end.
    Masked (a client's) and unmasked frames alike."""
    parts = b""
    while True:
        b0, b1 = read_exact(sock, 2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(read_exact(sock, 2), "big")
        elif n == 127:
            n = int.from_bytes(read_exact(sock, 8), "big")
        mask = read_exact(sock, 4) if b1 & 0x80 else None
        payload = read_exact(sock, n)
        if mask:
            payload = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
        opcode = b0 & 0x0F
        if opcode == 0x8:
            raise EOFError
        if opcode == 0x9:
            # Our own pongs are masked exactly when the other side's frames are not.
            sock.sendall(bytes([0x8A, (0x80 if mask is None else 0) | len(payload)]) +
                         (b"\0\0\0\0" if mask is None else b"") + payload)
            continue
        if opcode == 0xA:
            continue
        parts += payload
        if b0 & 0x80:
            return parts


def decoded(raw):
    try:
        return json.loads(raw)
    except ValueError:
        return None  # a media message


class Link:
    """The attacker's own link to a machine, as a client."""

    def __init__(self, port, host=None, source=None):
        self.sock = h.ws_connect(host or os.environ["KALVORA_NETNS_A_ADDR"], port, source=source)
        self.id = str(uuid.uuid4()).upper()

    def send(self, raw):
        self.sock.sendall(h.ws_frame(raw))

    def hello(self, role="teacher"):
        """An unsigned hello; returns the machine's helloAck (its ID and this link's challenge)."""
        self.send(say(self.id, "TeacherApp", "hello", role))
        deadline = time.monotonic() + c.scaled(c.ANSWER)
        self.sock.settimeout(c.scaled(c.ANSWER))
        while time.monotonic() < deadline:
            message = decoded(read_message(self.sock))
            if message and message.get("type") == "helloAck":
                return message
        raise c.Failure("no helloAck on the attacker's link")

    def close(self):
        self.sock.close()


class FakeMachine:
    """A classmate's machine as its owner could write it: a WebSocket server the console dials
    (--peer) that answers as a student (or as whatever it likes) and keeps all it is sent."""

    def __init__(self, name, role="student", machine_id=None, nonce=None, answer_after=0.0):
        self.name, self.role, self.answer_after = name, role, answer_after
        self.id = machine_id or str(uuid.uuid4()).upper()
        self.nonce = nonce or fresh_nonce()
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.received = []  # (the sender's hello payload, raw message)
        self.changed = threading.Condition()
        self.links = []
        threading.Thread(target=self._accept, daemon=True).start()

    def peer_args(self):
        return ["--peer", f"127.0.0.1:{self.port}"]

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.links.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        request = b""
        try:
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            key = re.search(rb"Sec-WebSocket-Key: *(\S+)", request, re.I).group(1)
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            sender = None
            while True:
                raw = read_message(conn)
                message = decoded(raw)
                if message and message.get("type") == "hello" and sender is None:
                    sender = message.get("payload")
                with self.changed:
                    self.received.append((sender, raw))
                    self.changed.notify_all()
                if not message:
                    continue
                if message.get("type") == "hello":
                    time.sleep(self.answer_after)  # a slow machine
                    reply = say(self.id, self.name, "helloAck", self.role, linkNonce=self.nonce)
                elif message.get("type") == "ping":
                    reply = say(self.id, self.name, "pong", message.get("payload"))
                else:
                    continue
                conn.sendall(h.ws_frame(reply, masked=False))
        except (EOFError, OSError, AttributeError):
            pass
        finally:
            conn.close()

    def from_console(self, kind=None):
        """What the console sent (raw, message) on its own links, in order; of one type."""
        with self.changed:
            got = [(raw, decoded(raw)) for sender, raw in self.received if sender == "teacher"]
        return [(raw, m) for raw, m in got if kind is None or (m and m.get("type") == kind)]

    def wait(self, what, test, timeout=c.ANSWER):
        deadline = time.monotonic() + c.scaled(timeout)
        with self.changed:
            while True:
                self.changed.release()
                try:
                    found = test()
                finally:
                    self.changed.acquire()
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise c.Failure(f"{self.name}: no {what} within {c.scaled(timeout):.0f} s")
                self.changed.wait(min(left, 0.5))

    def signed(self, kind, timeout=c.ANSWER):
        """The latest copy of `kind` the console signed for this machine's challenge."""
        def found():
            copies = [raw for raw, m in self.from_console(kind)
                      if m and (m.get("teacherSig") or {}).get("to") == self.id]
            return copies[-1] if copies else None
        return self.wait(f"{kind} signed for it", found, timeout)

    def close(self):
        self.server.close()
        for conn in self.links:
            conn.close()


# ---- The class ----

def pin_args(run):
    path = run.root / "classroom.pin"
    if not path.exists():
        path.write_text(PIN + "\n")
        path.chmod(0o600)
    # Plain WebSocket: the classmate speaks it from Python; the tag is what the PIN gives.
    return ["--classroom-pin-file", str(path), "--disable-tls"]


def console_identity(run):
    """The console's public key and fingerprint, and the environment that gives a console that
    identity (it is created on a console's first start, in its settings folder)."""
    probe = run.teacher(*pin_args(run), label="identity", env=NO_BUS)
    probe.send("identity")
    fingerprint = probe.wait_for(r"^教師身分指紋: (.+)$", what="the console's fingerprint").group(1)
    key = probe.wait_for(r"教師公鑰（--teacher-key）: (\S{44})$", what="the console's public key").group(1)
    probe.quit()
    # The identity only: each console keeps a state folder of its own, so that one does not start
    # with the machines another met (it would show them as offline members of its class).
    env = dict(NO_BUS, XDG_CONFIG_HOME=str(probe.config_home))
    return key, fingerprint, env


def node(run, name, key=None, tofu=False, **kwargs):
    extra = pin_args(run) + (["--teacher-key", key] if key else []) + (["--teacher-key-tofu"] if tofu else [])
    return run.nodes(name, env=NO_BUS, extra=extra + list(kwargs.pop("extra", ())), **kwargs)


def node_id(nodes, name):
    return nodes.wait_said(name, r"listening port=\d+ role=\w+ id=(\S+)$").group(1)


def peer(nodes):
    return [arg for name in nodes.names
            for arg in ("--peer", f"{os.environ['KALVORA_NETNS_A_ADDR']}:{nodes.ports[name]}")]


def console(run, env, *args, online, label="teacher"):
    teacher = run.teacher(*pin_args(run), *args, env=env, label=label)
    teacher.wait_status(f"{online} online", c.everyone_online(online), timeout=c.DISCOVERY)
    return teacher


def select_all(teacher, count, *groups):
    """Selects the class and waits until the console has every machine's challenge, which the
    console does not wait for: it counts a machine online from the moment it dials it, and what it
    sends before the challenge arrives is signed for nobody, which a keyed machine refuses. A
    harmless command until each machine (Nodes, or FakeMachine) has one signed for it tells."""
    teacher.send("select all")
    teacher.wait_status(f"{count} selected", lambda s: s["selected"] == count)
    deadline = time.monotonic() + c.scaled(c.DISCOVERY)
    while True:
        marks = [g.mark() for g in groups if isinstance(g, c.Nodes)]
        teacher.send("brightness 0.50")
        try:
            for g in groups:
                if isinstance(g, FakeMachine):
                    g.signed("setBrightness", timeout=2)
            for g, mark in zip([g for g in groups if isinstance(g, c.Nodes)], marks):
                g.wait_all(r"command setBrightness 0\.50$", mark, timeout=2)
            return
        except c.Failure:
            if time.monotonic() > deadline:
                raise


def send_replayed(nodes, name, copies):
    """Sends the console's copies to the machine on the attacker's own link (after a hello, so the
    link has a challenge); none may be acted on. A copy addressed to another machine is dropped
    without a word; one for this machine's ID over another challenge is refused aloud."""
    link = Link(nodes.ports[name])
    link.hello()
    mark = nodes.mark()
    for raw in copies:
        link.send(raw)
    link.hello()  # answered only after every copy before it was dealt with
    acted = nodes.matches(rf"^\[{re.escape(name)}\] (command (?!hello)|trusted teacher)", mark)
    c.check(not acted, f"{name} acted on a classmate's replay: {[m.string for m in acted]}")
    link.close()
    return nodes.matches(rf"^\[{re.escape(name)}\] refused (\w+) \(teacher signature: ([\w-]+)\)$", mark)


# ---- Scenarios ----

@scenario
def replay(run):
    """What the console signed for a classmate's machine (lock, wipe, unlock) sent on to another
    machine: refused as addressed to another recipient, also by the victim started anew; the
    teacher's own commands still reach it."""
    key, _, env = console_identity(run)
    fake = FakeMachine("fake-desk")
    victim = node(run, "victim", key=key)
    teacher = console(run, env, *fake.peer_args(), *peer(victim), online=2)
    select_all(teacher, 2, fake, victim)
    mark = victim.mark()
    for line, expect in (("lock", "已下發鎖定指令（2 台"), ("wipe", c.TEACHER_LOG["wipe"]),
                         ("unlock", "已下發解鎖指令（2 台")):
        teacher.command(line, re.escape(expect))
    for kind in ("lock", "deleteAllFiles", "unlock"):
        victim.wait_said("victim", rf"command {kind}$", since=mark)
    copies = [fake.signed(kind) for kind in ("lock", "deleteAllFiles", "unlock")]
    send_replayed(victim, "victim", copies)

    # The victim's program starts again (its key and listener the same): a new ID, new challenges.
    port = victim.ports["victim"]
    victim.stop()
    again = node(run, "victim", key=key, port=port, label="victim again")
    send_replayed(again, "victim", copies)
    teacher.wait_status("2 online", c.everyone_online(2), timeout=c.DISCOVERY)
    select_all(teacher, 2, fake, again)
    mark = again.mark()
    teacher.command("lock", re.escape("已下發鎖定指令（2 台"))
    again.wait_said("victim", r"command lock$", since=mark)
    fake.close()



@scenario
def relay_hello(run):
    """The console's bound hello to a classmate's machine, sent to a keyed relay (as it is, and as
    signed for the relay's own ID over another link's challenge): refused and the link closed,
    the console stays the relay's upstream; a plain unsigned hello is only answered."""
    key, _, env = console_identity(run)
    relay = node(run, "hall-relay", key=key, role="relay")
    desk = node(run, "hall-desk", key=key)
    fake = FakeMachine("fake-desk")
    # Another classmate's machine gives the console the relay's ID (and a challenge of its own).
    impostor = FakeMachine("impostor", machine_id=node_id(relay, "hall-relay"))
    teacher = console(run, env, *fake.peer_args(), *impostor.peer_args(), *peer(relay), *peer(desk),
                      "--relay-machine", "hall-relay", online=4)
    select_all(teacher, 4, fake, impostor, relay)
    teacher.wait_status("1 relay", lambda s: s["relays"] == 1)
    c.wait_telemetry(relay, "the console as upstream and its desks", lambda t: t["upstreamConnected"] and
                     t["downstreamCount"] >= 1, timeout=c.DISCOVERY)

    def unmoved(mark):
        c.wait_telemetry(relay, "the console still upstream", lambda t: t["upstreamConnected"], since=mark)
        c.check(teacher.status()["relays"] == 1, "the console lost its relay")
        desk_mark = desk.mark()
        teacher.command("lock", re.escape("已下發鎖定指令（4 台"))
        desk.wait_said("hall-desk", r"command lock$", since=desk_mark)

    for machine, verdict in ((fake, "other-recipient"), (impostor, "bad-signature")):
        bound = machine.signed("hello")
        mark = relay.mark()
        link = Link(relay.ports["hall-relay"])
        link.send(bound)
        c.check(h.closed_within(link.sock, c.ANSWER), f"the relay kept a link that replayed a hello ({verdict})")
        link.close()
        c.eventually(f"the relay's refusal ({verdict})",
                     lambda: f"拒絕未通過教師簽章驗證的教師握手（{verdict}）" in relay.diag_log())
        unmoved(mark)

    mark = relay.mark()
    link = Link(relay.ports["hall-relay"])
    ack = link.hello()
    c.check(ack.get("payload") == "relay" and ack.get("linkNonce"), f"the relay's answer: {ack}")
    unmoved(mark)
    c.check(not h.closed_within(link.sock, 1), "the relay closed a link that only said an unsigned hello")
    link.close()
    for machine in (fake, impostor):
        machine.close()


@scenario
def self_declared_relay(run):
    """A classmate's machine that answers as a relay is not made one: the console sends the class
    its commands itself and deals that machine no classmates."""
    fake = FakeMachine("fake-relay", role="relay")
    desks = run.nodes("desk", count=2, env=NO_BUS, extra=pin_args(run))
    teacher = console(run, NO_BUS, *fake.peer_args(), *peer(desks), online=3)
    select_all(teacher, 3, fake, desks)
    mark = desks.mark()
    teacher.command("lock", re.escape("已下發鎖定指令（3 台"))
    desks.wait_all(r"command lock$", mark)
    fake.signed("lock")
    status = teacher.status()
    c.check(status["relays"] == 0, f"a machine that called itself a relay was elected: {status['line']}")
    c.check(not fake.from_console("relayAssign"), "the self-declared relay was dealt classmates")
    fake.close()


def media(machine):
    return [raw for raw, m in machine.from_console() if m is None and raw[:4] in (b"KVFR", b"KVT2", b"KVMA")]


def shown(nodes, name, since):
    return [m.string for m in nodes.said(name, r"video frames=[1-9]", since)]


@scenario
def foreign_picture(run):
    """The broadcast a classmate's machine was sent (frames and their tags), played by that
    classmate to a keyed machine that is in no broadcast: it shows none of it. The same frames do
    show on a machine without a key, which takes pictures from any link that said hello."""
    desktop = run.desktop()
    key, _, env = console_identity(run)
    fake = FakeMachine("fake-viewer")
    viewer = node(run, "viewer", key=key, decode=True)
    open_node = run.nodes("open", env=NO_BUS, extra=pin_args(run), decode=True)
    teacher = console(run, {**env, **desktop.env}, *fake.peer_args(), *peer(viewer), online=2)
    viewer.wait_said("viewer", r"command hello teacher$", timeout=c.DISCOVERY)
    fake.signed("hello")  # its challenge is known: the stream start will carry the media key
    teacher.send("select fake-viewer")
    teacher.wait_status("1 selected", lambda s: s["selected"] == 1)
    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    fake.wait("forty media messages", lambda: len(media(fake)) >= 40, timeout=c.DISCOVERY)
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")
    recorded = media(fake)
    c.check(any(raw[:4] == b"KVMA" for raw in recorded), "the keyed broadcast carried no tags")
    c.check(any(raw[:4] in (b"KVFR", b"KVT2") for raw in recorded), "no frames recorded")

    for nodes, name in ((viewer, "viewer"), (open_node, "open")):
        mark = nodes.mark()
        link = Link(nodes.ports[name])
        link.hello()
        for raw in recorded:
            link.send(raw)
        link.hello()  # answered after every frame before it was read
        if nodes is open_node:
            nodes.wait_video(name, "the recorded frames decoded", lambda v: v.get("frames", 0) >= 1, since=mark)
        else:
            # Two of its per-second reports: a frame taken would show in one.
            time.sleep(c.scaled(2.5))
            c.check(not shown(nodes, name, mark), f"the keyed machine showed a classmate's frames: "
                                                  f"{shown(nodes, name, mark)}")
        link.close()
    fake.close()


@scenario
def link_flood(run):
    """Idle links that said an unsigned hello, 16 from each of 18 addresses, fill a keyed machine's
    listener and its probation places: the console still gets in on its first link and is obeyed."""
    key, _, env = console_identity(run)
    target = node(run, "crowded", key=key)
    port = target.ports["crowded"]
    third = (int(os.environ["KALVORA_NETNS_A_ADDR"].split(".")[2]) + 128) % 256
    addresses = [f"10.254.{third}.{i}" for i in range(1, 19)]
    for address in addresses:
        subprocess.run(["ip", "addr", "replace", f"{address}/32", "dev", "lo"], check=True)
    links, answered = [], 0
    for address in addresses:
        for _ in range(16):
            try:
                link = Link(port, source=address)
                links.append(link)
                link.hello()
                answered += 1
            except (c.Failure, OSError, EOFError):
                pass
    c.check(answered >= 256, f"only {answered} flooding links were answered: the listener was never full")
    # A place on probation is given up to a newcomer only once its holder has proved nothing for
    # 2 s: the console comes after the last flooding link has had that long.
    time.sleep(c.scaled(2.5))
    mark, teacher_host = target.mark(), os.environ["KALVORA_NETNS_A_ADDR"]
    teacher = console(run, env, *peer(target), online=1)
    target.wait_said("crowded", rf"connected {re.escape(teacher_host)}:\d+$", since=mark, timeout=c.DISCOVERY)
    select_all(teacher, 1, target)
    teacher.command("lock", re.escape("已下發鎖定指令（1 台"))
    target.wait_said("crowded", r"command lock$", since=mark)
    lost = teacher.matches(r"連線失敗|" + re.escape(c.TEACHER_LOG["reconnect"]))
    c.check(not lost, f"the console's link was reset: {[m.string for m in lost]}")
    for link in links:
        link.close()


@scenario
def tofu_replay(run):
    """A machine that trusts the first teacher it hears, sent a hello and a lock the console
    signed for a classmate's machine: trusts nothing and does nothing; then the console reaches
    it and it trusts the console's key."""
    key, fingerprint, env = console_identity(run)
    trusting = node(run, "trusting", tofu=True)
    fake = FakeMachine("fake-desk")
    capture = console(run, env, *fake.peer_args(), online=1, label="capture")
    select_all(capture, 1, fake)
    capture.command("lock", re.escape("已下發鎖定指令（1 台"))
    copies = [fake.signed("hello"), fake.signed("lock")]
    capture.quit()
    send_replayed(trusting, "trusting", copies)

    teacher = console(run, env, *peer(trusting), online=1)
    trusted = trusting.wait_said("trusting", r"trusted teacher on first use: (.+)$", timeout=c.DISCOVERY)
    c.check(trusted.group(1) == fingerprint, f"trusted {trusted.group(1)}, the console is {fingerprint}")
    mark = trusting.mark()
    select_all(teacher, 1, trusting)
    teacher.command("lock", re.escape("已下發鎖定指令（1 台"))
    trusting.wait_said("trusting", r"command lock$", since=mark)
    fake.close()


@scenario
def mirrored_challenge(run):
    """A classmate's machine that gives the console the ID of a keyed machine and the challenge
    that machine gave the classmate's own link to it: the wipe the teacher sends the classmate's
    machine alone must not empty the other machine."""
    key, _, env = console_identity(run)
    victim = node(run, "victim", key=key)
    link = Link(victim.ports["victim"])
    ack = link.hello()
    mirror = FakeMachine("mirror", machine_id=ack["senderID"], nonce=ack["linkNonce"])
    teacher = console(run, env, *mirror.peer_args(), online=1)
    select_all(teacher, 1, mirror)
    teacher.command("wipe", re.escape(c.TEACHER_LOG["wipe"]))
    mark = victim.mark()
    link.send(mirror.signed("deleteAllFiles"))
    # Refused for what it is, a copy signed for another link's ends, not lost on the way. The
    # machine's answer on the link can overtake its own output line, so wait for the line.
    victim.wait_said("victim", r"refused deleteAllFiles \(teacher signature: bad-signature\)$", since=mark)
    wiped = victim.matches(r"^\[victim\] command deleteAllFiles$", mark)
    c.check(not wiped, "a keyed machine obeyed a wipe the teacher signed for a classmate's machine")
    link.close()
    mirror.close()


@scenario
def early_command(run):
    """A lock given while a slow keyed machine has not yet answered the console's hello (the
    console counts it online from the moment it dials it) still reaches it signed for it."""
    key, _, env = console_identity(run)
    slow = FakeMachine("slow-desk", answer_after=3.0)
    teacher = console(run, env, *slow.peer_args(), online=1)
    teacher.send("select all")
    teacher.wait_status("1 selected", lambda s: s["selected"] == 1)
    teacher.command("lock", re.escape("已下發鎖定指令（1 台"))
    slow.signed("hello")
    slow.signed("lock")
    slow.close()


def main(argv):
    def set_no_bus(env):
        global NO_BUS
        NO_BUS = env
        h.NO_BUS = env

    def fixture_missing(name, options):
        if name == "foreign_picture":
            return c.missing_fixture(False, False, desktop=True, options=options)
        return None

    return h.run_scenarios(argv, SCENARIOS, "classmate.py", set_no_bus, fixture_missing)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
