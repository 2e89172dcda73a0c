#!/usr/bin/env python3
"""Relay tree figures with the real programs: the headless console capturing a private X server,
two relay nodes and the desks dealt to them.

Runs inside `scripts/netns --avahi` (scripts/bench-relay does that): discovery goes through
avahi, and started anywhere else the machines would announce themselves on the real network,
so the script refuses unless KALVORA_NETNS_A_ADDR is set.

Figures (merged into bench-results.json at the repository root, other keys kept):
  relay.added_latency_p50_ms   a frame's arrival at a desk behind a relay minus its arrival at
  relay.added_latency_p99_ms   the relay machine itself, which the console serves directly (the
                               same frames, matched by the identity of the access unit; both
                               machines on this host read the same monotonic clock)
  relay.cpu_per_student_pct    relay process CPU (user + system, % of one core) divided by the
                               desks it forwards to, during the same window, at 1080p; relays
                               run with --decode off so that their own player is not counted
  relay.degrade_reaction_s     desks behind relay 2 start reading slower than the stream comes
                               -> the first 720p frame at a desk of relay 2 that reads at full
                               speed (median of the rounds)
"""

import os
import re
import statistics
import sys
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
import classroom  # noqa: E402  (the process helpers the end-to-end tests use)
from figures import BenchError, class_bench_arguments, cpu_seconds, percentile, print_and_merge  # noqa: E402

DESKS_PER_RELAY = 4
MEASURE_S = 20.0
DEGRADE_ROUNDS = 3
# The desks behind relay 2 that are slowed; the others show when the 720p tier arrives.
SLOWED_PER_ROUND = 2
MATCHED_AT_LEAST = 100


def smoke_run():
    """A short run: it shows that the benchmark works, not the figures."""
    global DESKS_PER_RELAY, MEASURE_S, DEGRADE_ROUNDS, MATCHED_AT_LEAST
    DESKS_PER_RELAY, MEASURE_S, DEGRADE_ROUNDS, MATCHED_AT_LEAST = 3, 2.0, 1, 1
    # The smoke runs the sanitizer build, several times slower: a slow start is not a broken
    # benchmark.
    classroom.DISCOVERY = max(classroom.DISCOVERY, 60.0)


FRAME = re.compile(r"^\[(.+?)\] frame id=([0-9a-f]+) seq=(\S+) tier=(\w+) arrival_us=(\d+)$")


def frames(nodes, since=0):
    """(machine name, frame id, tier, arrival in monotonic seconds) of every frame line."""
    out = []
    for line in nodes.lines(since):
        m = FRAME.match(line)
        if m:
            out.append((m.group(1), m.group(2), m.group(4), int(m.group(5)) / 1e6))
    return out


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def measure(options):
    run = classroom.Run(options, "relay-bench")
    try:
        desktop = run.desktop(busy=True)  # a full bit rate, as a lesson with moving content has
        relays = [run.nodes(f"bench-relay{i}", role="relay", decode=False, extra=["--frame-log"]) for i in (1, 2)]
        teacher = run.teacher(*classroom.relay_machines(*relays), env=desktop.env)
        for relay in relays:
            relay.wait_all(r"command hello teacher$", timeout=classroom.DISCOVERY)
        teacher.wait_status("2 online", classroom.everyone_online(2), timeout=classroom.DISCOVERY)
        teacher.send("select all")
        teacher.wait_status("2 relays", lambda st: st["relays"] == 2)
        # The console deals desks round-robin in the order it found them: one machine each,
        # started one at a time, so that each can be slowed on its own.
        desks = {}
        for i in range(1, 2 * DESKS_PER_RELAY + 1):
            name = f"bench-desk{i}"
            desks[name] = run.nodes(name, decode=False, extra=["--frame-log"])
            desks[name].wait_all(r"command hello teacher$", timeout=classroom.DISCOVERY)
            teacher.wait_status(f"{i + 2} online", classroom.everyone_online(i + 2), timeout=classroom.DISCOVERY)
            teacher.send(f"select {name}")
        dealt = classroom.wait_dealt(relays, {r.names[0]: DESKS_PER_RELAY for r in relays})
        tree = classroom.students_by_relay(relays, dealt)
        for relay in relays:
            classroom.wait_telemetry(relay, "its desks connected",
                                     lambda t: t["downstreamCount"] == DESKS_PER_RELAY, timeout=classroom.DISCOVERY)
        say(f"relay tree: {', '.join(f'slot {s}: {r.names[0]} -> {n}' for s, (r, n) in sorted(tree.items()))}")

        teacher.command("broadcast start", re.escape(classroom.BROADCAST_LOG["started"]), timeout=classroom.DISCOVERY)
        for name, nodes in desks.items():
            nodes.wait_video(name, "1080p through its relay", classroom.full_hd, timeout=classroom.DISCOVERY)

        # Latency and CPU over the same window.
        marks = [r.mark() for r in relays]
        desk_marks = {name: nodes.mark() for name, nodes in desks.items()}
        cpu_before = [cpu_seconds(r.popen.pid) for r in relays]
        started = time.monotonic()
        time.sleep(MEASURE_S)  # the measuring window itself, not a wait for an event
        elapsed = time.monotonic() - started
        cpu_after = [cpu_seconds(r.popen.pid) for r in relays]
        desk_frames = [f for name, nodes in desks.items() for f in frames(nodes, desk_marks[name])]
        added, per_student, fps = [], [], []
        for i, relay in enumerate(relays):
            slot = next(s for s, (r, _) in tree.items() if r is relay)
            own = {fid: at for _, fid, tier, at in frames(relay, marks[i]) if tier == "primary"}
            served = set(tree[slot][1])
            for name, fid, _, at in desk_frames:
                if name in served and fid in own:
                    added.append((at - own[fid]) * 1000.0)
            per_student.append(100.0 * (cpu_after[i] - cpu_before[i]) / elapsed / len(served))
            fps.append(len(own) / elapsed)
        if len(added) < MATCHED_AT_LEAST:
            raise BenchError(f"only {len(added)} frames could be matched between the relays and their desks")

        # Degrade reaction: relay 2's slowed desks against the first 720p frame at its others.
        relay2, r2_desks = tree[2]
        slowed, watching = r2_desks[:SLOWED_PER_ROUND], r2_desks[SLOWED_PER_ROUND:]
        reactions = []
        # A relay that never sees its slow desks as congested leaves this figure out, with the
        # reason, rather than losing the others.
        try:
            for round_number in range(1, DEGRADE_ROUNDS + 1):
                marks = {name: desks[name].mark() for name in watching}
                teacher_mark = teacher.mark()
                t0 = time.monotonic()
                for name in slowed:
                    desks[name].send(f"max-rate {classroom.CONGESTED_KBPS}")

                def first_secondary():
                    hits = [at for name in watching for _, _, tier, at in frames(desks[name], marks[name])
                            if tier == "secondary"]
                    return min(hits) if hits else None

                first = classroom.eventually("a 720p frame behind relay 2", first_secondary,
                                             timeout=classroom.DISCOVERY * 3)
                reactions.append(first - t0)
                for name in slowed:
                    desks[name].send("max-rate off")
                teacher.wait_for("^" + re.escape(classroom.RELAY_LOG["recovered"].format(name=relay2.names[0])),
                                 since=teacher_mark, timeout=classroom.DISCOVERY * 2, what="relay 2 back on 1080p")
                say(f"degrade round {round_number}: first 720p frame {reactions[-1]:.2f} s after the limit")
        except classroom.Failure as failure:
            say(f"relay.degrade_reaction_s not measured: {failure}")
        teacher.command("broadcast stop", "^" + re.escape(classroom.BROADCAST_LOG["stopped"]) + "$")
        run.finish()
    finally:
        run.close()
        run.remove()

    say(f"frames a second at the relays: {', '.join(f'{f:.1f}' for f in fps)}; matched frames: {len(added)}")
    return {
        "relay.added_latency_p50_ms": round(statistics.median(added), 2),
        "relay.added_latency_p99_ms": round(percentile(added, 0.99), 2),
        "relay.cpu_per_student_pct": round(statistics.mean(per_student), 2),
    } | ({"relay.degrade_reaction_s": round(statistics.median(reactions), 2)} if reactions else {})


def main(argv):
    args = class_bench_arguments(
        argv, __doc__, "seconds instead of tens and one degrade round: shows the benchmark works (CI)")
    if args.smoke:
        smoke_run()
    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print("relay_bench.py: run me inside scripts/netns --avahi (scripts/bench-relay does)", file=sys.stderr)
        return 77
    reason = classroom.missing_fixture(True, False, True, types.SimpleNamespace(animator=args.animator))
    if reason:
        print(f"relay_bench.py: {reason}", file=sys.stderr)
        return 77
    options = types.SimpleNamespace(teacher=os.path.abspath(args.teacher), node=os.path.abspath(args.node),
                                    animator=os.path.abspath(args.animator), verbose=False)
    try:
        figures = measure(options)
    except (BenchError, classroom.Failure) as failure:
        print(f"relay_bench.py: {failure}", file=sys.stderr)
        return 1
    return print_and_merge("relay_bench.py", figures, args.results)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
