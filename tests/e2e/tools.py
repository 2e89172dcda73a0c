#!/usr/bin/env python3
"""The classroom tools beyond the formats across real programs: Wake-on-LAN from the console to a
listener on the other machine of the namespace pair, for a machine the console remembers from an
earlier lesson; and the console's refusals of what it must never send.

The machine also refuses, by itself, what the console would never send.

Run it inside scripts/netns --pair (the console reaches its machine with --peer; the machine and
the listener run in the second namespace):

    scripts/netns --pair -- python3 tests/e2e/tools.py [SCENARIO...]

Exit status: 0 passed, 1 failed, 2 bad usage, 77 nothing could run here.
"""

import json
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import classroom as c  # noqa: E402 - the fixture's processes and deadlines
import hostile as h  # noqa: E402 - the scenario runner

SCENARIOS = {}
NO_BUS = None
UNKNOWN = "⚠️ 無法理解的指令："
WAKE = re.compile(r"^desk-wake (\S+) cards=(\d+)( known=earlier)?$")
# Prints each datagram that reaches UDP port 9 as "from ADDRESS HEX", flushed.
LISTENER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 9))
print("listening", flush=True)
while True:
    data, sender = s.recvfrom(2048)
    print("from", sender[0], data.hex(), flush=True)
"""


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def wake_lines(teacher):
    """Each machine that is not online: (cards it told of, whether it is known from before)."""
    return {m.group(1): (int(m.group(2)), bool(m.group(3)))
            for m in (WAKE.match(line) for line in c.desks_lines(teacher)) if m}


@scenario
def wake(run):
    """A machine met in one lesson is off in the next: the restarted console keeps it in the class
    as offline with its card, and `wake` puts its magic packet on the subnet's broadcast address,
    where the other machine of the pair receives it."""
    host, iface = os.environ["KALVORA_NETNS_B_ADDR"], os.environ["KALVORA_NETNS_B_IFACE"]
    shown = subprocess.run(os.environ["KALVORA_NETNS_B_EXEC"].split() + ["ip", "-o", "link", "show", "dev", iface],
                           capture_output=True, text=True, check=True).stdout
    mac = re.search(r"link/ether ([0-9a-f:]{17})", shown).group(1)

    # The first lesson: the machine says hello with its card.
    node = run.nodes("wake-desk", namespace_b=True, env=NO_BUS)
    peer = f"{host}:{node.ports['wake-desk']}"
    first = run.teacher("--peer", peer, env=NO_BUS)
    first.wait_status("the machine online", c.everyone_online(1), timeout=c.DISCOVERY)
    c.eventually("the machine's card remembered", lambda: (first.state_home / "kalvora/machines.json").exists())
    state = first.state_home
    first.quit()
    node.stop()

    # The next lesson: the machine is off. The console (the same account: the same state folder)
    # keeps it in the class, offline, with its card.
    listener = c.Process(run, "listener", ["python3", "-c", LISTENER], namespace_b=True)
    listener.wait_for(r"^listening$")
    teacher = run.teacher("--peer", peer, env={**NO_BUS, "XDG_STATE_HOME": str(state)})
    wake = c.eventually("the remembered machine in the class", lambda: wake_lines(teacher).get("wake-desk"))
    c.check(wake == (1, True), f"the machine's desks line says {wake}")
    # Beside it, the address the console was told to dial, which does not answer.
    teacher.wait_status("nobody online, two entries", lambda st: st["online"] == 0 and st["peers"] == 2,
                        timeout=c.DISCOVERY)

    teacher.send("select wake-desk")
    teacher.command("wake", re.escape("已傳送遠端開機封包給 1 台學生端"))
    packet = "ff" * 6 + mac.replace(":", "") * 16
    got = listener.wait_for(r"^from (\S+) ([0-9a-f]+)$", what="a magic packet at the other machine")
    c.check(got.group(2) == packet, f"the datagram was {got.group(2)}, not the magic packet for {mac}")
    c.check(got.group(1) == os.environ["KALVORA_NETNS_A_ADDR"], f"it came from {got.group(1)}")
    # Three rounds a tenth of a second apart.
    c.eventually("three magic packets", lambda: len(listener.matches(r"^from \S+ " + packet + "$")) >= 3)
    c.check(not teacher.matches("未送出"), "the console said a wake-up did not leave")

    # The machine boots: it answers at the address the console dials, says its name, and the
    # remembered entry of that name is the same machine.
    run.nodes("wake-desk", namespace_b=True, env=NO_BUS, label="wake-desk again",
                      port=node.ports["wake-desk"])
    teacher.wait_status("the woken machine online", c.everyone_online(1), timeout=c.DISCOVERY)
    status = teacher.status()
    c.check(status["peers"] == 1, f"the woken machine is in the class twice: {status['line']}")
    listener.signal(9)


@scenario
def refusals(run):
    """What the console must not send is refused with a line the teacher reads, and nothing
    reaches the machine; what it may send arrives as sent."""
    node = run.nodes("tools-desk", namespace_b=True, env=NO_BUS)
    teacher = run.teacher("--peer", f"{os.environ['KALVORA_NETNS_B_ADDR']}:{node.ports['tools-desk']}", env=NO_BUS)
    teacher.wait_status("the machine online", c.everyone_online(1), timeout=c.DISCOVERY)
    teacher.send("select all")
    mark = node.mark()
    for line, expect in (
            ("open javascript:alert(1)", "⚠️ 未開啟網頁：只能開啟 http 或 https 網址（javascript:alert(1)）"),
            ("open file:///etc/passwd", "⚠️ 未開啟網頁：只能開啟 http 或 https 網址（file:///etc/passwd）"),
            ("open https://school.example@evil.example/", "⚠️ 未開啟網頁：網址不可在主機名稱前帶帳號或密碼"),
            ("message " + "字" * 501, "⚠️ 訊息未傳送：訊息超過 500 個字"),
            ("lock 0", None),
            ("lock 181", None)):
        teacher.command(line, re.escape(expect) if expect else "^" + re.escape(UNKNOWN))
    teacher.command("open https://example.org/lesson?a=1", re.escape("已下發開啟網頁指令（1 台學生端）"))
    teacher.command("message 請打開課本第 12 頁 <b>", re.escape("已傳送訊息給 1 台學生端：請打開課本第 12 頁 <b>"))
    teacher.command("logoff", re.escape("已下發登出學生帳號指令（1 台學生端）"))
    teacher.command("lock 10", re.escape("已下發定時鎖定指令（1 台學生端，10 分鐘後自動解鎖）"))
    node.wait_said("tools-desk", r"command lock \{\"seconds\":600\}$")
    kinds = [k for k in node.command_types("tools-desk", mark) if k != "hello"]
    c.check(kinds == ["openUrl", "showMessage", "logOff", "lock"], f"the machine got {kinds}")


@scenario
def hostile(run):
    """Whoever speaks to a machine as its teacher (here a machine that trusts any, reached without
    the console) cannot make it open more than a web page or show more than plain text: each
    payload the console would refuse is refused by the machine too, with a line for the sender."""
    node = run.nodes("guarded-desk", env=NO_BUS)
    sock = h.ws_connect("127.0.0.1", node.ports["guarded-desk"])
    now = time.time() - 978307200
    mark = node.mark()
    hostile_payloads = [
        ("openUrl", "javascript:alert(1)"),
        ("openUrl", "file:///etc/shadow"),
        ("openUrl", "https://example.org/ --new-window file:///etc/shadow"),
        ("openUrl", "https://example.org/" + "a" * 4096),
        ("showMessage", json.dumps({"from": "老師", "text": "\x1b]0;pwned\x07 bell"})),
        ("showMessage", json.dumps({"from": "老師", "text": "x" * 10240})),
        ("showMessage", "not json"),
    ]
    for kind, payload in [("hello", "teacher")] + hostile_payloads:
        sock.sendall(h.ws_frame(json.dumps({"type": kind, "senderID": "rogue", "senderName": "TeacherApp",
                                             "payload": payload, "timestamp": now}).encode()))
    c.eventually(f"{len(hostile_payloads)} refusals",
                 lambda: len(node.said("guarded-desk", r"refused (openUrl|showMessage) ", since=mark))
                 == len(hostile_payloads))
    # The sender hears each refusal: the machine's report, as a wipe's is.
    reports = 0
    deadline = time.monotonic() + c.scaled(c.ANSWER)
    sock.settimeout(0.5)
    data = b""
    while reports < len(hostile_payloads) and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
        reports = data.count(b'"wipeResult"')
    c.check(reports == len(hostile_payloads), f"the sender got {reports} refusal reports")
    sock.close()


def main(argv):
    def set_no_bus(env):
        global NO_BUS
        NO_BUS = env

    def fixture_missing(_name, options):
        return c.missing_fixture(False, True, desktop=False, options=options)

    return h.run_scenarios(argv, SCENARIOS, "tools.py", set_no_bus, fixture_missing)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
