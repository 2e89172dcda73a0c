"""The updater's figures: the Ed25519 check of a 50 MB release archive, and a 50 MB download over
HTTPS on 127.0.0.1 through our HttpClient side by side with the curl command line, both against
the tests' release server (tests/update/release_server.py) with a CA made for this run.

  update.verify_ms_50mb           median signature check, in milliseconds
  update.download_mbps_loopback   our download, median, in megabits per second
  update.download_vs_curl_ratio   curl's median time / ours (above 1: we are faster)
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import BenchError, merge_results  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "tests", "update", "release_server.py")


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise BenchError(f"{' '.join(args[:2])} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def make_certificates(folder):
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "1", "-subj", "/CN=Kalvora Bench CA"])
    run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
         "-days", "1", "-extfile", ext])
    return ca, cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="kalvora_update_bench")
    parser.add_argument("--results", required=True)
    parser.add_argument("--smoke", action="store_true", help="a small file, one run each: the figures mean nothing")
    args = parser.parse_args()
    size = (2 if args.smoke else 50) * 1_000_000
    runs = 1 if args.smoke else 5

    with tempfile.TemporaryDirectory(prefix="kalvora-bench-update-") as folder:
        archive = os.path.join(folder, "Kalvora-Teacher.tar.gz")
        with open(archive, "wb") as f:
            f.write(os.urandom(size))
        private, public = os.path.join(folder, "bench-signing-key.pem"), os.path.join(folder, "bench-signing-key.pub")
        run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", private])
        run(["openssl", "pkey", "-in", private, "-pubout", "-out", public])
        run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", private, "-in", archive, "-out", archive + ".sig"])
        verify_ms = float(run([args.tool, "verify", archive, archive + ".sig", public, str(runs)]))

        ca, cert, key = make_certificates(folder)
        with open(os.path.join(folder, "routes.json"), "w", encoding="ascii") as f:
            f.write('{"/Kalvora-Teacher.tar.gz": {"file": "Kalvora-Teacher.tar.gz"}}')
        # Standard input stays open while we run; the server exits when it closes.
        server = subprocess.Popen([sys.executable, SERVER, "--root", folder, "--cert", cert, "--key", key],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline())
            url = f"https://127.0.0.1:{port}/Kalvora-Teacher.tar.gz"
            out = os.path.join(folder, "downloaded")
            ours, theirs = [], []
            env = dict(os.environ, KALVORA_UPDATE_CA_FILE=ca)
            # Alternated, so that anything else on the machine weighs on both alike.
            for _ in range(runs):
                start = time.monotonic()
                got = int(run([args.tool, "download", url, out], env=env))
                ours.append(time.monotonic() - start)
                if got != size or os.path.getsize(out) != size:
                    raise BenchError(f"our download got {got} bytes of {size}")
                os.remove(out)
                start = time.monotonic()
                run(["curl", "--silent", "--show-error", "--fail", "--cacert", ca, "-o", out, url])
                theirs.append(time.monotonic() - start)
                if os.path.getsize(out) != size:
                    raise BenchError("curl's download is incomplete")
                os.remove(out)
        finally:
            server.stdin.close()
            server.wait(timeout=10)

    ours_s, curl_s = statistics.median(ours), statistics.median(theirs)
    figures = {
        "update.verify_ms_50mb": round(verify_ms, 2),
        "update.download_mbps_loopback": round(size * 8 / 1e6 / ours_s, 1),
        "update.download_vs_curl_ratio": round(curl_s / ours_s, 3),
    }
    print(f"{'figure':34} {'value':>10}")
    for name, value in figures.items():
        print(f"{name:34} {value:>10}")
    print(f"(download medians over {runs}: ours {ours_s:.3f} s, curl {curl_s:.3f} s, {size / 1e6:.0f} MB)")
    merge_results(args.results, figures)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as error:
        print(f"bench-update: {error}", file=sys.stderr)
        sys.exit(1)
