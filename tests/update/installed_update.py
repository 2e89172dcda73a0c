#!/usr/bin/env python3
"""The self-update of a real installed console, end to end, from two signed release archives
(scripts/release-archive, the same key):

    scripts/netns -- python3 tests/update/installed_update.py \\
        --old dist/Kalvora-Teacher-0.1.0.tar.gz --new dist/Kalvora-Teacher-0.2.0.tar.gz

The old archive is unpacked as an installation in a temporary prefix; the headless console runs
from it with its own home, pointed at a local release service (127.0.0.1, a CA made here) that
offers the new archive. The console must find the release at start, download and stage it on
`update download`, and on `update install` quit, be replaced and start again; the installed
folder then holds the new version and nothing else is left behind. Run it inside scripts/netns:
the console also looks for machines on the network."""

import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def version_of(archive):
    with tarfile.open(archive) as tar:
        return tar.extractfile("kalvora-teacher/VERSION").read().decode().strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    args = parser.parse_args()
    old_version, new_version = version_of(args.old), version_of(args.new)
    tag = "v" + new_version

    with tempfile.TemporaryDirectory(prefix="kalvora-installed-update-") as root:
        prefix = os.path.join(root, "prefix")
        os.makedirs(os.path.join(prefix, "lib"))
        os.makedirs(os.path.join(prefix, "bin"))
        subprocess.run(["tar", "-xzf", args.old, "-C", os.path.join(prefix, "lib")], check=True)
        os.symlink("../lib/kalvora-teacher/bin/kalvora-teacher", os.path.join(prefix, "bin", "kalvora-teacher"))
        served = os.path.join(root, "server")
        os.makedirs(served)
        name = os.path.basename(args.new)
        shutil.copy(args.new, os.path.join(served, name))
        shutil.copy(args.new + ".sig", os.path.join(served, name + ".sig"))

        def openssl(*arguments):
            subprocess.run(["openssl", *arguments], check=True, capture_output=True)

        p = lambda n: os.path.join(root, n)  # noqa: E731
        with open(p("ext"), "w", encoding="ascii") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "1", "-subj", "/CN=ca")
        openssl("req", *ec, "-keyout", p("s.key"), "-out", p("s.csr"), "-subj", "/CN=127.0.0.1")
        openssl("x509", "-req", "-in", p("s.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
                "-out", p("s.pem"), "-days", "1", "-extfile", p("ext"))
        server = subprocess.Popen([sys.executable, os.path.join(HERE, "release_server.py"), "--root", served,
                                   "--cert", p("s.pem"), "--key", p("s.key")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        base = f"https://127.0.0.1:{int(server.stdout.readline())}"
        asset = f"/kalvora/kalvora/releases/download/{tag}/{name}"
        with open(os.path.join(served, "routes.json"), "w", encoding="utf-8") as f:
            json.dump({
                "/api/repos/kalvora/kalvora/releases/latest": {"json": {
                    "tag_name": tag, "html_url": f"{base}/kalvora/kalvora/releases/tag/{tag}",
                    "assets": [{"name": name, "browser_download_url": base + asset}]}},
                asset: {"file": name},
                asset + ".sig": {"file": name + ".sig"},
            }, f)
        home = p("home")
        os.makedirs(os.path.join(home, ".config", "kalvora"))
        with open(os.path.join(home, ".config", "kalvora", "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"kalvora.update.apiBase": f"{base}/api/repos/kalvora/kalvora/",
                       "kalvora.update.webBase": base}, f)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "KALVORA_UPDATE_CA_FILE": p("ca.pem")}
        console = subprocess.Popen([os.path.join(prefix, "bin", "kalvora-teacher"), "--headless"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, env=env)

        def read_until(predicate, seconds):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                if select.select([console.stdout], [], [], 0.5)[0]:
                    line = console.stdout.readline()
                    if not line:
                        return False
                    print("console:", line.rstrip())
                    if predicate(line):
                        return True
            return False

        failures = []
        try:
            if not read_until(lambda l: f"發現新版本（{tag}）" in l, 30):
                failures.append("the start check did not announce the release")
            console.stdin.write("update download\n")
            console.stdin.flush()
            if not read_until(lambda l: "更新已解壓就緒" in l or "更新準備失敗" in l, 60):
                failures.append("the release was not staged")
            console.stdin.write("update install\n")
            console.stdin.flush()
            # The old console quits; the script swaps the folder and starts the new console on
            # the same output, which ends when its (empty) input does.
            read_until(lambda l: False, 20)
            console.wait(timeout=10)
        finally:
            if console.poll() is None:
                console.kill()
                console.wait()
            server.stdin.close()
            server.wait()
        with open(os.path.join(prefix, "lib", "kalvora-teacher", "VERSION"), encoding="utf-8") as f:
            installed = f.read().strip()
        if installed != new_version:
            failures.append(f"the installed folder holds {installed}, not {new_version} (was {old_version})")
        left = sorted(os.listdir(os.path.join(prefix, "lib")))
        if left != ["kalvora-teacher"]:
            failures.append(f"left beside the installation: {left}")
        staged = os.path.join(home, ".local", "share", "kalvora", "StagedUpdate")
        if os.path.isdir(staged) and os.listdir(staged):
            failures.append(f"left in the staging folder: {os.listdir(staged)}")
    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    if not failures:
        print(f"installed update {old_version} -> {new_version}: passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
