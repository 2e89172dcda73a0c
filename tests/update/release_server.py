#!/usr/bin/env python3
"""A release service for the updater's tests and benchmark: HTTPS on 127.0.0.1 only, with a
certificate the test made. What each path answers is read from ROOT/routes.json at every request,
so a test can change it while the server runs:

  {"/path": {"file": "name"}}                   the file from ROOT (application/gzip)
  {"/path": {"json": VALUE}}                    VALUE as JSON
  {"/path": {"html": "text"}}                   a text/html page
  {"/path": {"status": 404}}                    that status, a short body
  {"/path": {"redirect": "/other"}}             302 to another path of this server
  {"/path": {"file": "name", "truncate": N}}    the full Content-Length, then N bytes and a close
  {"/path": {"file": "name", "slow": true}}     the file in 64 KiB pieces 50 ms apart
  {"/path": {"file": "name", "stall_after": N}} the full Content-Length, N bytes, then nothing (the
                                                connection is held open for at most 60 s)
  {"/path": {"file": "name", "rate": B}}        the file at B bytes a second (for at most 60 s)
  {"/path": {"stream": N}}                      N zero bytes (application/gzip), in 64 KiB pieces
  ... "length": L                               with any of the above: announce Content-Length L
                                                instead of the true one ("length": null: none, the
                                                body ends when the connection closes)

Every answered request adds one line to ROOT/requests.log: {"path": ..., "sent": body bytes the
server managed to send before the client hung up or the body ended}. Unknown paths answer 404.
The chosen port is printed as one line on stdout. Nothing it does runs longer than 60 s."""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def record(self, sent):
            with log_lock, open(os.path.join(root, "requests.log"), "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path, "sent": sent}) + "\n")

        def send_body(self, route, body_length, pieces):
            """Headers, then the body from `pieces` (an iterator of (bytes, pause)), counting what
            actually left; a client that hangs up ends it."""
            self.send_response(200)
            self.send_header("Content-Type", route.get("type", "application/gzip"))
            length = route.get("length", body_length)
            if length is not None:
                self.send_header("Content-Length", str(length))
            self.end_headers()
            sent = 0
            deadline = time.monotonic() + 60
            try:
                self.wfile.flush()
                for piece, pause in pieces:
                    if time.monotonic() > deadline:
                        break
                    if piece:
                        self.wfile.write(piece)
                        self.wfile.flush()
                        sent += len(piece)
                    if pause:
                        time.sleep(pause)
            except (OSError, ValueError):
                pass
            self.record(sent)
            self.close_connection = True

        def answer(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            try:
                with open(os.path.join(root, "routes.json"), encoding="utf-8") as f:
                    routes = json.load(f)
            except OSError:
                routes = {}
            # The exact path with its query first, then the path alone.
            route = routes.get(self.path, routes.get(self.path.split("?")[0]))
            if route is None:
                return self.answer(404, b'{"message": "Not Found"}', "application/json")
            if "status" in route:
                return self.answer(route["status"], b"error", "text/plain")
            if "redirect" in route:
                self.send_response(302)
                self.send_header("Location", route["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "json" in route:
                return self.answer(200, json.dumps(route["json"]).encode(), "application/json; charset=utf-8")
            if "html" in route:
                return self.answer(200, route["html"].encode(), "text/html; charset=utf-8")
            if "stream" in route:
                total = route["stream"]
                chunk = bytes(65536)
                return self.send_body(route, total, ((chunk[: min(65536, total - start)], 0)
                                                     for start in range(0, total, 65536)))
            with open(os.path.join(root, route["file"]), "rb") as f:
                body = f.read()
            if "stall_after" in route:
                held = int(route["stall_after"])
                # The first bytes, then silence: one long pause, in steps so a closed client is
                # noticed by the deadline at the latest.
                return self.send_body(route, len(body), [(body[:held], 0)] + [(b"", 0.5)] * 120)
            if "rate" in route:
                step = 1.0 / float(route["rate"])
                return self.send_body(route, len(body), ((body[i : i + 1], step) for i in range(len(body))))
            if "length" in route:
                return self.send_body(route, len(body), iter([(body, 0)]))
            self.send_response(200)
            self.send_header("Content-Type", route.get("type", "application/gzip"))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if "truncate" in route:
                self.wfile.write(body[: route["truncate"]])
                self.wfile.flush()
                self.close_connection = True
                self.record(route["truncate"])
                return
            if route.get("slow"):
                for start in range(0, len(body), 65536):
                    self.wfile.write(body[start : start + 65536])
                    self.wfile.flush()
                    time.sleep(0.05)
                self.record(len(body))
                return
            self.wfile.write(body)
            self.record(len(body))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    # Standard input is a pipe from the test: when it ends, the test has ended, however it ended.
    def exit_with_parent():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=exit_with_parent, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
