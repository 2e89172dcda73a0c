#!/usr/bin/env python3
"""Classroom controller figures with a simulated class of 50 machines.

Runs the real programs: one kalvora-node process holding 50 student nodes and the headless
teacher console. Discovery goes through avahi, so this must run inside `scripts/netns --avahi`
(scripts/bench-controller does that); started anywhere else the nodes would announce
themselves on the real network, so the script refuses unless KALVORA_NETNS_A_ADDR is set.

Figures (merged into bench-results.json at the repository root, other keys kept):
  controller.online50_s               teacher start -> all 50 online
  controller.discovery_to_online_s    teacher idle, one more node started -> that node online
                                      (median of a few late nodes, in a second teacher run)
  controller.ping_p50_ms_50           control-message round trip with 50 peers, see measure_pings
  controller.ping_p99_ms_50
  controller.rss50_mb                 teacher resident memory with 50 online after 10 s of pings

"Online" is read from the console's `status` line, polled every 50 ms: a node the teacher dials
answers with helloAck, which does not write an activity log line, so there is no line to count.
The times therefore carry up to one poll interval of resolution.
"""

import argparse
import base64
import hashlib
import json
import os
import queue
import re
import selectors
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from figures import BenchError, merge_results, percentile  # noqa: E402  (beside this file)

CLASS_SIZE = 50
POLL_INTERVAL_S = 0.05
ONLINE_TIMEOUT_S = 30.0
LATE_NODE_TIMEOUT_S = 10.0
LATE_NODES = 3
PING_ROUNDS = 20
PING_TIMEOUT_S = 5.0
RSS_AFTER_ONLINE_S = 10.0
SERVICE_TYPE = "_classroom-ctrl._tcp"
# The start of the activity log line for a machine the full roster turns away.
LIMIT_LOG = "已達裝置上限"

# Seconds between the Unix epoch and 2001-01-01T00:00:00Z, the epoch of message timestamps.
REFERENCE_DATE_OFFSET = 978307200.0
WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"



def smoke_run():
    """A short run with a few machines: it shows that the benchmark works, not the figures."""
    global CLASS_SIZE, LATE_NODES, PING_ROUNDS, RSS_AFTER_ONLINE_S
    CLASS_SIZE, LATE_NODES, PING_ROUNDS, RSS_AFTER_ONLINE_S = 5, 1, 3, 1.0


REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class LineReader:
    """Drains a child's output on a thread (a full pipe would stall the child) and keeps every
    line with the monotonic time it was read."""

    def __init__(self, stream, label):
        self.label = label
        self.lines = queue.Queue()
        self.history = []
        self.closed = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            stamped = (time.monotonic(), line)
            self.history.append(stamped)
            self.lines.put(stamped)
        self.closed.set()

    def tail(self, count=15):
        return "\n".join(f"    {self.label}: {line}" for _, line in self.history[-count:])


class Process:
    def __init__(self, argv, env, label, stdin=False):
        self.argv = argv
        self.label = label
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout, label)
        self.err = LineReader(self.proc.stderr, label + " (stderr)")

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            raise BenchError(f"{self.label} stopped reading commands (exit status {self.proc.poll()})")

    def check_alive(self):
        status = self.proc.poll()
        if status is not None:
            raise BenchError(f"{self.label} exited with status {status}\n{self.out.tail()}\n{self.err.tail()}")

    def stop(self):
        if self.proc.poll() is None:
            if self.proc.stdin:
                try:
                    self.send("quit")
                    self.proc.stdin.close()
                except BenchError:
                    pass
            else:
                self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.closed.wait(2)
        self.err.closed.wait(2)


def start_nodes(node_binary, env, name, count):
    """Starts one node process with `count` nodes and waits until each prints its port."""
    nodes = Process([node_binary, "--count", str(count), "--name", name, "--port", "0"], env, f"node {name}")
    ports = {}
    deadline = time.monotonic() + 10
    pattern = re.compile(r"^\[(\S+)\] listening port=(\d+) ")
    while len(ports) < count:
        try:
            _, line = nodes.out.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            nodes.check_alive()
            raise BenchError(f"{nodes.label}: only {len(ports)} of {count} nodes listening after 10 s\n"
                             f"{nodes.out.tail()}\n{nodes.err.tail()}")
        match = pattern.match(line)
        if match:
            ports[match.group(1)] = int(match.group(2))
    return nodes, ports


def advertised_names():
    """The service names avahi lists now, or None when avahi-browse is not installed."""
    if shutil.which("avahi-browse") is None:
        return None
    result = subprocess.run(["avahi-browse", "--parsable", "--terminate", "--no-db-lookup", SERVICE_TYPE],
                            capture_output=True, text=True, timeout=10)
    names = set()
    for line in result.stdout.splitlines():
        fields = line.split(";")
        if len(fields) >= 4 and fields[0] == "+":
            names.add(fields[3])
    return names


def wait_for_advertisements(wanted, timeout_s=15.0):
    """Waits until avahi lists exactly the nodes `wanted`: all of them, so the teacher's start is
    timed against a class already on the network rather than against avahi's own probing, and
    no others, since a teacher would also dial the stale entries of nodes that just stopped."""
    wanted = set(wanted)
    deadline = time.monotonic() + timeout_s
    seen = set()
    while time.monotonic() < deadline:
        seen = advertised_names()
        if seen is None:
            time.sleep(3)
            return
        if seen == wanted:
            return
        time.sleep(0.2)
    raise BenchError(f"avahi still lists {len(seen)} services ({len(wanted & seen)} of the {len(wanted)} "
                     f"expected) after {timeout_s:.0f} s: {sorted(seen ^ wanted)[:5]} ...")


class Teacher(Process):
    STATUS = re.compile(r"^status online=(\d+) peers=(\d+) ")

    def __init__(self, binary, env):
        super().__init__([binary, "--headless"], env, "teacher", stdin=True)

    def wait_online(self, count, timeout_s, since):
        """Polls `status` until `count` peers are online; seconds from `since` to the status line
        that first showed them."""
        deadline = time.monotonic() + timeout_s
        last = None
        while time.monotonic() < deadline:
            self.check_alive()
            self.send("status")
            poll_end = time.monotonic() + POLL_INTERVAL_S
            while True:
                try:
                    stamp, line = self.out.lines.get(timeout=max(0.0, poll_end - time.monotonic()))
                except queue.Empty:
                    break
                if LIMIT_LOG in line:
                    raise BenchError(f"teacher refused a node: {line}")
                match = self.STATUS.match(line)
                if match:
                    last = line
                    if int(match.group(1)) >= count:
                        return stamp - since
        raise BenchError(f"teacher: fewer than {count} online after {timeout_s:.0f} s (last: {last})\n"
                         f"{self.out.tail()}\n{self.err.tail()}")

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/statm") as statm:
            resident_pages = int(statm.read().split()[1])
        return resident_pages * os.sysconf("SC_PAGE_SIZE") / (1024 * 1024)


def apply_mask(payload, mask):
    """XORs with the repeated 4-byte mask, as one big integer: a loop per byte would put the
    client's own cost into the round trips it measures."""
    size = len(payload)
    key = (mask * (size // 4 + 1))[:size]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(size, "big")


class WebSocketClient:
    """The client side of one RFC 6455 connection, just enough to exchange binary messages."""

    def __init__(self, host, port, timeout_s=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout_s)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise BenchError(f"port {port}: connection closed during the WebSocket handshake")
            response += chunk
        head, _, self.buffer = response.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101"):
            raise BenchError(f"port {port}: WebSocket handshake refused: {lines[0]}")
        expected = base64.b64encode(hashlib.sha1((key + WEBSOCKET_GUID).encode()).digest()).decode()
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if headers.get("sec-websocket-accept") != expected:
            raise BenchError(f"port {port}: wrong Sec-WebSocket-Accept in the handshake")
        self.sock.setblocking(False)
        self.port = port

    def send_frame(self, payload, opcode=0x2):
        mask = os.urandom(4)
        size = len(payload)
        if size < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | size)
        elif size < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, size)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, size)
        masked = apply_mask(payload, mask)
        self.sock.setblocking(True)
        try:
            self.sock.sendall(header + mask + masked)
        finally:
            self.sock.setblocking(False)

    def read_messages(self):
        """Reads what the socket has and returns the whole data messages it completes."""
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return []
        if not chunk:
            raise BenchError(f"port {self.port}: the node closed the connection")
        self.buffer += chunk
        messages = []
        while True:
            frame = self._take_frame()
            if frame is None:
                return messages
            opcode, payload = frame
            if opcode == 0x8:
                raise BenchError(f"port {self.port}: the node sent a close frame")
            if opcode == 0x9:
                self.send_frame(payload, opcode=0xA)
            elif opcode in (0x1, 0x2):
                messages.append(payload)

    def _take_frame(self):
        # The node sends each message as one unmasked frame, so fragments are not reassembled.
        data = self.buffer
        if len(data) < 2:
            return None
        opcode, length = data[0] & 0x0F, data[1] & 0x7F
        offset = 2
        if length == 126:
            if len(data) < 4:
                return None
            length, offset = struct.unpack("!H", data[2:4])[0], 4
        elif length == 127:
            if len(data) < 10:
                return None
            length, offset = struct.unpack("!Q", data[2:10])[0], 10
        if data[1] & 0x80:
            if len(data) < offset + 4:
                return None
            mask, offset = data[offset:offset + 4], offset + 4
        else:
            mask = None
        if len(data) < offset + length:
            return None
        payload = data[offset:offset + length]
        if mask:
            payload = apply_mask(payload, mask)
        self.buffer = data[offset + length:]
        return opcode, payload

    def close(self):
        try:
            self.send_frame(struct.pack("!H", 1000), opcode=0x8)
        except OSError:
            pass
        self.sock.close()


def measure_pings(host, ports, rounds):
    """Round trips of the control path with 50 peers, in ms.

    The teacher shows only an average latency in whole milliseconds, so this measures the same
    exchange directly: one WebSocket per node, the ping message the teacher sends, sent to all 50
    at once, each timed until that node's pong arrives. It covers the node side of the control
    path (WebSocket framing, JSON decode and admission, reply) on loopback with 50 peers live;
    the teacher's own dispatch is not in it. The teacher keeps its own connections and 3 s pings
    going meanwhile, as in class. All 50 nodes share one process and one event loop, so the tail
    includes their queueing behind each other, which 50 separate machines would not have; the
    times also include this client's own Python overhead."""
    clients = [WebSocketClient(host, port) for port in ports]
    selector = selectors.DefaultSelector()
    for client in clients:
        selector.register(client.sock, selectors.EVENT_READ, client)
    samples = []
    try:
        for _ in range(rounds):
            sent_at = {}
            expected = {}
            for client in clients:
                now = time.time() - REFERENCE_DATE_OFFSET
                text = repr(now)
                message = json.dumps({"type": "ping", "senderID": "", "senderName": "", "timestamp": now,
                                      "payload": text}, separators=(",", ":")).encode()
                expected[client] = text
                sent_at[client] = time.perf_counter()
                client.send_frame(message)
            deadline = time.monotonic() + PING_TIMEOUT_S
            while expected:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    missing = sorted(c.port for c in expected)
                    raise BenchError(f"no pong within {PING_TIMEOUT_S:.0f} s from the nodes on ports {missing}")
                for key, _ in selector.select(timeout=remaining):
                    client = key.data
                    arrived = time.perf_counter()
                    for payload in client.read_messages():
                        try:
                            reply = json.loads(payload)
                        except ValueError:
                            continue
                        if (client in expected and reply.get("type") == "pong"
                                and reply.get("payload") == expected[client]):
                            samples.append((arrived - sent_at[client]) * 1000.0)
                            del expected[client]
            time.sleep(0.02)
    finally:
        selector.close()
        for client in clients:
            client.close()
    return samples


def measure_class(args, env):
    """A class of 50 from the teacher's start: time to online, ping round trips, memory."""
    figures, details = {}, {}
    started = []
    try:
        nodes, ports = start_nodes(args.node, env, "bench", CLASS_SIZE)
        started.append(nodes)
        wait_for_advertisements(ports.keys())

        teacher = Teacher(args.teacher, env)
        started.append(teacher)
        figures["controller.online50_s"] = teacher.wait_online(CLASS_SIZE, ONLINE_TIMEOUT_S, teacher.started)
        online_at = time.monotonic()

        samples = measure_pings("127.0.0.1", [ports[name] for name in sorted(ports)], PING_ROUNDS)
        figures["controller.ping_p50_ms_50"] = percentile(samples, 0.50)
        figures["controller.ping_p99_ms_50"] = percentile(samples, 0.99)
        details["ping samples"] = f"{len(samples)}, max {max(samples):.3f} ms"

        time.sleep(max(0.0, online_at + RSS_AFTER_ONLINE_S - time.monotonic()))
        teacher.check_alive()
        nodes.check_alive()
        figures["controller.rss50_mb"] = teacher.rss_mb()
    finally:
        for process in reversed(started):
            process.stop()
    return figures, details


def measure_late_nodes(args, env):
    """Seconds from starting one more node to that node online, with the teacher running idle.

    The roster holds at most 50 machines and keeps machines that went offline, so a node beyond a
    full class of 50 is never taken in. The late nodes therefore join a running class of
    50 - LATE_NODES, one after the other, and the last one completes the 50."""
    figures, details = {}, {}
    started = []
    try:
        base = CLASS_SIZE - LATE_NODES
        wait_for_advertisements(())
        nodes, ports = start_nodes(args.node, env, "bench", base)
        started.append(nodes)
        wait_for_advertisements(ports.keys())
        teacher = Teacher(args.teacher, env)
        started.append(teacher)
        teacher.wait_online(base, ONLINE_TIMEOUT_S, teacher.started)
        time.sleep(1.0)  # idle: the class's own hellos and first pings are over

        late_times, late_steps = [], []
        for i in range(LATE_NODES):
            late = Process([args.node, "--name", f"late{i + 1}", "--port", "0"], env, f"node late{i + 1}")
            started.append(late)
            late_times.append(teacher.wait_online(base + i + 1, LATE_NODE_TIMEOUT_S, late.started))
            late.check_alive()
            time.sleep(0.5)
            # Where the time goes: the node's own start, then avahi until the teacher dials.
            stamps = {}
            for stamp, line in late.out.history:
                for event in ("listening", "connected"):
                    if event not in stamps and f"] {event} " in line:
                        stamps[event] = stamp - late.started
            late_steps.append("/".join(f"{stamps[e]:.3f}" if e in stamps else "?"
                                       for e in ("listening", "connected")))
        figures["controller.discovery_to_online_s"] = statistics.median(late_times)
        details["late nodes, online"] = ", ".join(f"{t:.3f}" for t in late_times) + " s (target <= 1.0 s)"
        details["late nodes, listening/dialled by teacher"] = ", ".join(late_steps) + " s"
        teacher.check_alive()
        nodes.check_alive()
    finally:
        for process in reversed(started):
            process.stop()
    return figures, details


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--teacher", required=True, help="path of kalvora-teacher")
    parser.add_argument("--node", required=True, help="path of kalvora-node")
    parser.add_argument("--results", default=os.path.join(REPO_ROOT, "bench-results.json"),
                        help="JSON file the figures are merged into (default: %(default)s)")
    parser.add_argument("--smoke", action="store_true",
                        help="a class of a few machines and short waits: shows the benchmark works (CI)")
    args = parser.parse_args()
    if args.smoke:
        smoke_run()

    if not os.environ.get("KALVORA_NETNS_A_ADDR"):
        print("controller_bench: run inside `scripts/netns --avahi` (see scripts/bench-controller); the nodes "
              "advertise themselves and must not do so on this machine's network", file=sys.stderr)
        return 2
    for path in (args.teacher, args.node):
        if not os.access(path, os.X_OK):
            print(f"controller_bench: {path} is not an executable program; build the release configuration first",
                  file=sys.stderr)
            return 2

    figures, details = {}, {}
    for measure in (measure_class, measure_late_nodes):
        with tempfile.TemporaryDirectory(prefix="kalvora-bench-") as home:
            # Own settings and state for each teacher: a classroom PIN or TLS switch in the user's
            # settings would change what is measured, and the bench must leave nothing in them; a
            # console of the user's own (one per user) must not keep the bench's from starting.
            env = dict(os.environ)
            for variable in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR"):
                env[variable] = os.path.join(home, variable.lower())
            try:
                more_figures, more_details = measure(args, env)
            except (BenchError, OSError, subprocess.SubprocessError) as error:
                print(f"controller_bench: {error}", file=sys.stderr)
                print("controller_bench: no figures were written", file=sys.stderr)
                return 1
        figures.update(more_figures)
        details.update(more_details)

    width = max(len(name) for name in figures)
    print(f"{'figure':<{width}}  value")
    for name in sorted(figures):
        print(f"{name:<{width}}  {figures[name]:.3f}")
    for label, text in details.items():
        print(f"  ({label}: {text})")
    try:
        merge_results(args.results, figures)
    except (BenchError, OSError) as error:
        print(f"controller_bench: {error}", file=sys.stderr)
        return 1
    print(f"merged into {args.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
