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
    mark = teacher.mark()
    teacher.send("desks")
    teacher.wait_for(r"^delivery ", since=mark, what="the desks' summary line")
    out = {}
    for line in teacher.lines()[mark:]:
        m = DESK.match(line)
        if m:
            out[m.group(1)] = {"presence": m.group(2), "lock": m.group(3), "confirmed": m.group(4) == "yes",
                               "lock_detail": m.group(5) or "", "delivery": m.group(6) or "",
                               "detail": m.group(7) or ""}
    summary = next(line for line in teacher.lines()[mark:] if line.startswith("delivery "))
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
    stopped.signal(signal.SIGSTOP)
    started = time.monotonic()
    try:
        teacher.wait_status("the frozen machine unresponsive",
                            lambda s: s["unresponsive"] == 1 and s["online"] == 2, timeout=12)
        took = time.monotonic() - started
        print(f"frozen machine shown unresponsive after {took:.1f} s", flush=True)
        view = desks(teacher)
        c.check(view["frozen"]["presence"] == "unresponsive", f"desks: {view}")
        teacher.wait_for(r"^⚠️ frozen 超過 6 秒無回應$", what="the log line")
    finally:
        stopped.signal(signal.SIGCONT)
    teacher.wait_status("everyone answering again", lambda s: s["unresponsive"] == 0 and s["online"] == 3,
                        timeout=12)
    stopped.stop()
    teacher.wait_status("the stopped machine offline", lambda s: s["online"] == 2, timeout=c.ANSWER)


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


FIXTURES = {}

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
