#!/usr/bin/env python3
"""What the console shows is what each machine says of itself: its own lock, whether it shows the
broadcast and why not, whether it answers at all; and a student that multicast does not reach gets
its picture by unicast by itself. Real console and kalvora-node programs, with the helpers of
classroom.py and classmate.py.

Run it inside scripts/netns (the console reaches its machines with --peer; the fall-back cases need
--pair, whose second namespace gets the firewall rule):

    scripts/netns --pair -- python3 tests/e2e/delivery.py [SCENARIO...]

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
import classmate as cm  # noqa: E402 - consoles with identities, keyed machines
import classroom as c  # noqa: E402 - the fixture's processes and deadlines
import hostile as h  # noqa: E402 - the scenario runner

SCENARIOS = {}
GROUP = "239.255.42.99"
VIDEO_PORT = 7100
DESK = re.compile(r"^desk (\S+) presence=(\S+) lock=(\S+) confirmed=(yes|no)"
                  r"(?: lock_detail=(.*?))?(?: delivery=(\S+) detail=(.*))?$")


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def desks(teacher):
    """The console's view of each machine, by name: presence, lock, lock detail, delivery, detail."""
    lines = c.desks_lines(teacher)
    out = {}
    for line in lines:
        m = DESK.match(line)
        if m:
            out[m.group(1)] = {"presence": m.group(2), "lock": m.group(3), "confirmed": m.group(4) == "yes",
                               "lock_detail": m.group(5) or "", "delivery": m.group(6) or "",
                               "detail": m.group(7) or ""}
    summary = next(line for line in lines if line.startswith("delivery "))
    out["_summary"] = summary[len("delivery "):]
    return out


def desk(view, name):
    """One machine of a desks view; a machine not yet named (its hello is on its way) shows nothing."""
    return view.get(name, {"presence": "", "lock": "", "confirmed": False, "lock_detail": "", "delivery": "",
                           "detail": ""})


def wait_desks(teacher, what, test, timeout=c.ANSWER):
    """Asks for the desks until test(desks) holds."""
    deadline = time.monotonic() + c.scaled(timeout)
    while True:
        view = desks(teacher)
        if test(view):
            return view
        if time.monotonic() >= deadline:
            raise c.Failure(f"the console never showed {what} within {c.scaled(timeout):.0f} s; last: {view}")
        teacher.wait_for_output(0.25)


def keyed_class(run, count, *keys, name="desk", **kwargs):
    extra = [a for key in keys for a in ("--teacher-key", key)]
    return run.nodes(name, count=count, env=cm.NO_BUS, extra=cm.pin_args(run) + extra + list(kwargs.pop("extra", ())),
                     **kwargs)


def consoles(run, count):
    return [cm.console_identity(run) for _ in range(count)]


# ---- Scenarios ----

@scenario
def own_lock(run):
    """Each card shows its own machine's lock: one of three locked by a second console shows
    LOCKED (by another console) on the first, the other two READY; after the first console
    restarts it still does; a console the machines do not trust sees its lock refused."""
    (key_a, _, env_a), (key_b, _, env_b), (_, _, env_c) = consoles(run, 3)
    nodes = keyed_class(run, 3, key_a, key_b)
    a = cm.console(run, env_a, *cm.peer(nodes), online=3, label="A")
    b = cm.console(run, env_b, *cm.peer(nodes), online=3, label="B")
    cm.select_all(a, 3, nodes)
    cm.select_all(b, 3, nodes)
    b.send("select none")
    b.wait_status("none selected", lambda s: s["selected"] == 0)
    b.send("select desk-02")
    b.wait_status("desk-02 selected", lambda s: s["selected"] == 1)
    b.command("lock", re.escape("已下發鎖定指令（1 台"))

    def only_second_locked(by):
        return lambda v: (desk(v, "desk-02")["lock"] == "LOCKED" and desk(v, "desk-02")["lock_detail"] == by
                          and desk(v, "desk-01")["lock"] == "READY" and desk(v, "desk-03")["lock"] == "READY"
                          and all(desk(v, n)["confirmed"] for n in ("desk-01", "desk-02", "desk-03")))

    wait_desks(a, "desk-02 locked by another console", only_second_locked("由另一台教師機鎖定"))
    wait_desks(b, "desk-02 locked by this console", only_second_locked("由這台教師機鎖定"))
    status = a.status()
    c.check(status["locked"] == "no" and status["reported_locked"] == 1, f"A's status: {status['line']}")

    # The first console restarts: the machines tell it again when it comes back.
    a.quit()
    a = cm.console(run, env_a, *cm.peer(nodes), online=3, label="A again")
    wait_desks(a, "desk-02 still locked after a restart", only_second_locked("由另一台教師機鎖定"))

    # A console the machines do not trust: its lock is refused, and it is told why.
    stranger = cm.console(run, env_c, *cm.peer(nodes), online=3, label="C")
    stranger.send("select all")
    stranger.wait_status("3 selected", lambda s: s["selected"] == 3)
    stranger.command("lock", re.escape("已下發鎖定指令（3 台"))
    wait_desks(stranger, "every lock refused",
               lambda v: all(desk(v, n)["lock"] == "未接受指令" and "不信任" in desk(v, n)["lock_detail"]
                             for n in ("desk-01", "desk-02", "desk-03")))
    stranger.wait_for(r"^⚠️ desk-0\d 未接受「lock」指令：學生端不信任這台教師機", what="the refusal in the log")
    # The others' view is not disturbed by the stranger's refused lock.
    wait_desks(a, "A's view unchanged", only_second_locked("由另一台教師機鎖定"))


@scenario
def unresponsive(run):
    """A machine stopped with SIGSTOP is "無回應" within 6 s and not counted online; it is back when
    it answers again; a machine whose link goes down is counted offline at once."""
    (key, _, env), = consoles(run, 1)
    steady = keyed_class(run, 2, key, name="live")
    stopped = keyed_class(run, 1, key, name="frozen")
    teacher = cm.console(run, env, *cm.peer(steady), *cm.peer(stopped), online=3)
    # Stopped once it has answered, so that the console shows it by its name.
    wait_desks(teacher, "every machine answering",
               lambda v: all(desk(v, n)["confirmed"] for n in ("live-01", "live-02", "frozen")))
    stopped.signal(signal.SIGSTOP)
    started = time.monotonic()
    try:
        teacher.wait_status("the frozen machine unresponsive",
                            lambda s: s["unresponsive"] == 1 and s["online"] == 2, timeout=12)
        took = time.monotonic() - started
        print(f"frozen machine shown unresponsive after {took:.1f} s", flush=True)
        view = desks(teacher)
        c.check(desk(view, "frozen")["presence"] == "unresponsive", f"desks: {view}")
        teacher.wait_for(r"^⚠️ frozen 超過 6 秒無回應$", what="the log line")
    finally:
        stopped.signal(signal.SIGCONT)
    teacher.wait_status("everyone answering again", lambda s: s["unresponsive"] == 0 and s["online"] == 3,
                        timeout=12)
    stopped.stop()
    teacher.wait_status("the stopped machine offline", lambda s: s["online"] == 2, timeout=c.ANSWER)


def peer_b(nodes):
    return [arg for name in nodes.names
            for arg in ("--peer", f"{os.environ['KALVORA_NETNS_B_ADDR']}:{nodes.ports[name]}")]


def firewall_b(block):
    """Drops (or lets through again) the broadcast's multicast datagrams in namespace b: a switch
    or a host firewall that keeps multicast away from those machines."""
    rule = ["INPUT", "-p", "udp", "-d", GROUP, "--dport", str(VIDEO_PORT), "-j", "DROP"]
    command = os.environ["KALVORA_NETNS_B_EXEC"].split() + ["iptables", "-I" if block else "-D", *rule]
    done = subprocess.run(command, capture_output=True, text=True)
    c.check(done.returncode == 0, f"iptables in b: {done.stderr.strip()}")


def broadcast_console(run, desktop, key_env, *peers, online):
    teacher = cm.console(run, dict(key_env, **desktop.env), *peers, online=online)
    teacher.command("transport udp", re.escape("傳輸方式切換為"))
    return teacher


def select_class(teacher, count, *groups):
    """Selects every machine and waits until the given ones act on a signed command."""
    cm.select_all(teacher, count, *groups)


def watching(total, fallback):
    return lambda s: s.get("watching") == f"{total}/{total}" and s.get("fallback") == fallback


def by_unicast(v):
    return v.get("frames", 0) >= 1 and v.get("source") == "unicast"


def by_multicast(v):
    return v.get("frames", 0) >= 1 and v.get("source") == "multicast"


@scenario
def fallback(run):
    """Ten students by multicast, two of them behind a firewall that drops the group: those two ask
    for unicast and show pictures by it, the other eight stay on multicast, the console counts ten
    watching with two on the unicast fall-back. The same firewall rule added during a broadcast:
    they recover. A group changed in the settings is told to the students: nobody goes black."""
    desktop = run.desktop()
    (key, _, env), = consoles(run, 1)
    heard = keyed_class(run, 8, key, name="near", decode=False)
    far = keyed_class(run, 2, key, name="far", decode=False, namespace_b=True)
    teacher = broadcast_console(run, desktop, env, *cm.peer(heard), *peer_b(far), online=10)
    select_class(teacher, 10, heard, far)

    firewall_b(True)
    marks = [g.mark() for g in (heard, far)]
    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    started = time.monotonic()
    for name in far.names:
        far.wait_video(name, "pictures by unicast", by_unicast, since=marks[1], timeout=c.DISCOVERY)
    print(f"blocked students show unicast pictures {time.monotonic() - started:.1f} s after the start", flush=True)
    for name in heard.names:
        heard.wait_video(name, "pictures from the group", by_multicast, since=marks[0], timeout=c.DISCOVERY)
    teacher.wait_status("10 of 10 watching, 2 on the fall-back", watching(10, 2), timeout=c.DISCOVERY)
    view = desks(teacher)
    c.check(all(desk(view, n)["delivery"] == "單播備援" for n in far.names)
            and all(desk(view, n)["delivery"] == "收看中" for n in heard.names), f"desks: {view}")
    c.check(view["_summary"].startswith("10 / 10 台正在收看"), f"summary: {view['_summary']}")
    for name in far.names:
        line = rf"^{re.escape(name)} 收不到多播（UDP {VIDEO_PORT}，群組 {re.escape(GROUP)}），改用單播備援$"
        teacher.wait_for(line, what=f"{name}'s fall-back in the log")
        c.check(len(teacher.matches(line)) == 1, f"{name}'s fall-back logged more than once")
    asked = [m.string for m in heard.matches(r"multicast silent", marks[0])]
    c.check(not asked, f"machines that hear the group asked for unicast: {asked}")
    mark = teacher.mark()
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")
    firewall_b(False)

    # The rule comes while the broadcast runs: the far machines notice the silence and move.
    marks = [g.mark() for g in (heard, far)]
    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    teacher.wait_status("10 of 10 on multicast", watching(10, 0), timeout=c.DISCOVERY)
    for name in far.names:
        far.wait_video(name, "pictures from the group", by_multicast, since=marks[1], timeout=c.DISCOVERY)
    time.sleep(c.scaled(10))  # well into the broadcast
    mark = far.mark()
    firewall_b(True)
    blocked_at = time.monotonic()
    for name in far.names:
        far.wait_video(name, "pictures by unicast again", by_unicast, since=mark, timeout=c.DISCOVERY)
    print(f"recovered by unicast {time.monotonic() - blocked_at:.1f} s after the rule", flush=True)
    teacher.wait_status("10 of 10 watching again", watching(10, 2), timeout=c.DISCOVERY)
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")
    firewall_b(False)

    # Another group in the console's settings: the students are told it with the start.
    teacher.command("multicast-group 239.255.7.7", re.escape("多播群組已設為 239.255.7.7"))
    marks = [g.mark() for g in (heard, far)]
    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    for nodes, mark in zip((heard, far), marks):
        for name in nodes.names:
            nodes.wait_video(name, "pictures from the new group", by_multicast, since=mark, timeout=c.DISCOVERY)
    teacher.wait_status("10 of 10 on the new group", watching(10, 0), timeout=c.DISCOVERY)
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")


@scenario
def reasons(run):
    """Machines that show nothing each say why, and the console shows and logs it: multicast and
    unicast both blocked (the firewall hint names the ports), a picture that does not decode, a
    machine with another classroom PIN."""
    desktop = run.desktop()
    (key, _, env), = consoles(run, 1)
    healthy = keyed_class(run, 1, key, name="fine", decode=False)
    blind = keyed_class(run, 1, key, name="blind", decode=False, namespace_b=True,
                        extra=["--video-fault", "drop-unicast"])
    garbled = keyed_class(run, 1, key, name="garbled", decode=True, namespace_b=True,
                          extra=["--video-fault", "corrupt"])
    other_pin = run.root / "other.pin"
    other_pin.write_text("ZZZZ-ZZZZ-ZZZZ-ZZZZ\n")
    other_pin.chmod(0o600)
    stranger = run.nodes("otherpin", env=cm.NO_BUS, extra=["--classroom-pin-file", str(other_pin),
                                                          "--disable-tls", "--teacher-key", key])
    teacher = broadcast_console(run, desktop, env, *cm.peer(healthy), *peer_b(blind), *peer_b(garbled),
                                *cm.peer(stranger), online=4)
    teacher.send("select all")
    teacher.wait_status("4 selected", lambda s: s["selected"] == 4)
    for nodes in (healthy, blind, garbled):  # the stranger never reads the console's words
        deadline = time.monotonic() + c.scaled(c.DISCOVERY)
        while True:
            mark = nodes.mark()
            teacher.send("brightness 0.50")
            try:
                nodes.wait_all(r"command setBrightness 0\.50$", mark, timeout=2)
                break
            except c.Failure:
                if time.monotonic() > deadline:
                    raise
    firewall_b(True)
    teacher.command("broadcast start", re.escape(c.BROADCAST_LOG["started"]), timeout=c.DISCOVERY)
    blind_port = blind.ports["blind"]
    stranger_entry = f"{os.environ['KALVORA_NETNS_A_ADDR']}:{stranger.ports['otherpin']}"
    view = wait_desks(teacher, "each machine's own reason", lambda v: (
        desk(v, "fine")["delivery"] == "收看中"
        and desk(v, "blind")["delivery"] == "沒有畫面"
        and f"UDP {VIDEO_PORT}" in desk(v, "blind")["detail"] and f"TCP {blind_port}" in desk(v, "blind")["detail"]
        and desk(v, "garbled")["delivery"] == "沒有畫面" and desk(v, "garbled")["detail"] == "畫面無法解碼"
        # Named by its address: nothing it says can be read, its name neither.
        and desk(v, stranger_entry)["lock"] == "未接受指令"
        and desk(v, stranger_entry)["lock_detail"] == "教室 PIN 不符"), timeout=c.DISCOVERY)
    c.check(view["_summary"].startswith("1 / 3 台正在收看") or view["_summary"].startswith("1 / 4 台正在收看"),
            f"summary: {view['_summary']}")
    teacher.wait_for(rf"^⚠️ {re.escape(stranger_entry)} 的教室 PIN 與本機不符", what="the PIN mismatch in the log")
    for name in ("blind", "garbled"):
        teacher.wait_for(rf"^⚠️ {name} 開始廣播 5 秒後仍沒有畫面：", what=f"{name}'s reason in the log")
    teacher.command("broadcast stop", "^" + re.escape(c.BROADCAST_LOG["stopped"]) + "$")
    firewall_b(False)


def main(argv):
    def set_no_bus(env):
        cm.NO_BUS = env
        h.NO_BUS = env

    def fixture_missing(name, options):
        needs = FIXTURES.get(name)
        if needs:
            return c.missing_fixture(False, needs == "pair", desktop=True, options=options)
        return None

    return h.run_scenarios(argv, SCENARIOS, "delivery.py", set_no_bus, fixture_missing)


FIXTURES = {"fallback": "pair", "reasons": "pair"}

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
