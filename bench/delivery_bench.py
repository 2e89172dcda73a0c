#!/usr/bin/env python3
"""Delivery figures with the real programs: the headless console capturing a private X server and
kalvora-node machines, some of them behind a firewall rule that drops the multicast group.

Runs inside `scripts/netns --pair` (scripts/bench-delivery does that): the machines in the second
namespace get the rule; the console reaches every machine with --peer, so nothing is advertised.

Figures (merged into bench-results.json at the repository root, other keys kept):
  delivery.fallback_s_p50   a multicast broadcast starts (a blocked machine prints its stream
  delivery.fallback_s_max   start) -> that machine's first picture by unicast arrives (its frame
                            line; both read this host's monotonic clock), over several starts
  delivery.report_kbps_50   what 50 machines' reports cost while they watch a multicast broadcast,
                            in kbit/s of TCP payload arriving at the console (its sockets, ss):
                            a window of watching minus a window before the start (pongs and the
                            rest of the links' traffic)
The console's CPU for the reports and the time a reported state takes to show are measured with
the window (scripts/bench-ui: delivery.console_cpu_pct_reports_50, delivery.state_shown_ms_p50).
"""

import os
import re
import statistics
import subprocess
import sys
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
import classroom  # noqa: E402  (the process helpers the end-to-end tests use)
from figures import BenchError, class_bench_arguments, console_bytes_received, print_and_merge  # noqa: E402

GROUP = "239.255.42.99"
VIDEO_PORT = 7100
PIN = "BNCH-DLVR-7Q4M-XK2P"
HEARD, BLOCKED = 8, 2
STARTS = 5
CLASS = 50
MEASURE_S = 15.0

FRAME = re.compile(r"^\[(.+?)\] frame id=\S+ seq=\S+ tier=\w+ arrival_us=(\d+)$")


def smoke_run():
    """A short run: it shows that the benchmark works, not the figures."""
    global HEARD, STARTS, CLASS, MEASURE_S
    HEARD, STARTS, CLASS, MEASURE_S = 2, 1, 4, 2.0
    classroom.DISCOVERY = max(classroom.DISCOVERY, 60.0)


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def peers(nodes, address):
    return [arg for name in nodes.names for arg in ("--peer", f"{address}:{nodes.ports[name]}")]


def firewall_b(block):
    rule = ["INPUT", "-p", "udp", "-d", GROUP, "--dport", str(VIDEO_PORT), "-j", "DROP"]
    command = os.environ["KALVORA_NETNS_B_EXEC"].split() + ["iptables", "-I" if block else "-D", *rule]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise BenchError(f"iptables in the second namespace: {done.stderr.strip()}")


def console(run, desktop, *peer_args, online):
    teacher = run.teacher("--classroom-pin", PIN, *peer_args, env=desktop.env)
    teacher.wait_status(f"{online} online", lambda s: s["online"] == online, timeout=classroom.DISCOVERY)
    teacher.command("transport udp", re.escape("傳輸方式切換為"))
    teacher.send("select all")
    teacher.wait_status(f"{online} selected", lambda s: s["selected"] == online)
    return teacher


def measure_fallback(options):
    run = classroom.Run(options, "delivery-fallback")
    samples = []
    try:
        desktop = run.desktop()
        heard = run.nodes("near", count=HEARD, decode=False, pin=PIN)
        blocked = run.nodes("far", count=BLOCKED, decode=False, pin=PIN, namespace_b=True, extra=["--frame-log"])
        teacher = console(run, desktop, *peers(heard, os.environ["KALVORA_NETNS_A_ADDR"]),
                          *peers(blocked, os.environ["KALVORA_NETNS_B_ADDR"]), online=HEARD + BLOCKED)
        firewall_b(True)
        total = HEARD + BLOCKED
        for start in range(1, STARTS + 1):
            mark = blocked.mark()
            teacher.command("broadcast start", re.escape(classroom.BROADCAST_LOG["started"]),
                            timeout=classroom.DISCOVERY)
            for name in blocked.names:
                started = blocked.wait_said(name, r"stream start multicast$", mark, timeout=classroom.DISCOVERY)
                started_at = blocked.arrival(started, mark)

                def first_frame():
                    for line in blocked.lines(mark):
                        m = FRAME.match(line)
                        if m and m.group(1) == name:
                            return int(m.group(2)) / 1e6
                    return None

                arrived = classroom.eventually(f"{name}'s first unicast picture", first_frame,
                                               timeout=classroom.DISCOVERY)
                samples.append(arrived - started_at)
            teacher.wait_status(f"{total} watching", lambda s: s.get("watching") == f"{total}/{total}",
                                timeout=classroom.DISCOVERY)
            teacher.command("broadcast stop", "^" + re.escape(classroom.BROADCAST_LOG["stopped"]) + "$")
            say(f"start {start}: first unicast pictures after "
                f"{', '.join(f'{s:.2f}' for s in samples[-BLOCKED:])} s")
        firewall_b(False)
        run.finish()
    finally:
        run.close()
        run.remove()
    return {"delivery.fallback_s_p50": round(statistics.median(samples), 2),
            "delivery.fallback_s_max": round(max(samples), 2)}


def measure_reports(options):
    run = classroom.Run(options, "delivery-reports")
    try:
        desktop = run.desktop()
        nodes = run.nodes("desk", count=CLASS, decode=False, pin=PIN)
        teacher = console(run, desktop, *peers(nodes, os.environ["KALVORA_NETNS_A_ADDR"]), online=CLASS)
        nodes.wait_all(r"command hello teacher$", timeout=classroom.DISCOVERY)  # every link up
        ports = set(nodes.ports.values())
        idle = window(ports)
        teacher.command("broadcast start", re.escape(classroom.BROADCAST_LOG["started"]), timeout=classroom.DISCOVERY)
        teacher.wait_status(f"{CLASS} watching", lambda s: s.get("watching") == f"{CLASS}/{CLASS}",
                            timeout=classroom.DISCOVERY)
        watching = window(ports)
        teacher.command("broadcast stop", "^" + re.escape(classroom.BROADCAST_LOG["stopped"]) + "$")
        run.finish()
    finally:
        run.close()
        run.remove()
    say(f"console received {idle:.1f} kbit/s before the broadcast, {watching:.1f} kbit/s while it ran")
    return {"delivery.report_kbps_50": round(max(0.0, watching - idle), 1)}


def window(ports):
    """kbit/s of TCP payload the console's links received over one measuring window."""
    before, links = console_bytes_received(ports)
    started = time.monotonic()
    time.sleep(MEASURE_S)  # the measuring window itself, not a wait for an event
    after, _ = console_bytes_received(ports)
    if links != len(ports):
        raise BenchError(f"ss showed {links} of the console's {len(ports)} links")
    return (after - before) * 8 / 1000 / (time.monotonic() - started)


def main(argv):
    args = class_bench_arguments(argv, __doc__, "a short run that shows the benchmark works (CI)")
    if args.smoke:
        smoke_run()
    if not os.environ.get("KALVORA_NETNS_B_EXEC"):
        print("delivery_bench.py: run me inside scripts/netns --pair (scripts/bench-delivery does)", file=sys.stderr)
        return 77
    reason = classroom.missing_fixture(False, True, True, types.SimpleNamespace(animator=args.animator))
    if reason:
        print(f"delivery_bench.py: {reason}", file=sys.stderr)
        return 77
    options = types.SimpleNamespace(teacher=os.path.abspath(args.teacher), node=os.path.abspath(args.node),
                                    animator=os.path.abspath(args.animator), verbose=False)
    try:
        figures = measure_fallback(options) | measure_reports(options)
    except (BenchError, classroom.Failure, subprocess.SubprocessError) as failure:
        print(f"delivery_bench.py: {failure}", file=sys.stderr)
        return 1
    return print_and_merge("delivery_bench.py", figures, args.results)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
