#!/usr/bin/env python3
"""Paste throughput between two simulated LAN hosts: a remote file pasted with cat through the
mount against a plain TLS stream of the same file between the same hosts.

h1 runs `paste_bench_peer serve`: the sync server with the program's file provider serving a
file, and a plain TLS sender of that file (same key, chain and server name). h2 runs
`paste_bench_peer paste`: a sync client to h1 and the remote file system with the file in it.
After one plain stream to bring the file into the page cache, each run pastes the file with
cat through the mount and receives the plain stream, in alternating order. Prints each run
and the medians: MB/s of both, their ratio, and CPU seconds per GiB on each side (h1: the
serving process; h2: the pasting process plus cat, which is charged with the kernel's copies
out of the mount).

usage: paste_bench.py [--build DIR] [--size-mib 1024] [--runs 3] [--chunk-kib N]
                      [--read-ahead N]
Needs root (network namespaces, /dev/fuse); builds nothing itself:
  cmake --build build --target paste_bench_peer
The simulated hosts use fixed addresses: run it alone, not beside a simulated LAN test.
"""

import argparse
import os
import select
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LAN = ROOT / "tests" / "harness" / "lan.sh"
GIB = 1 << 30
LINE_TIMEOUT_S = 600


class Peer:
    """paste_bench_peer inside one host, spoken to a line at a time."""

    def __init__(self, host, args):
        self.proc = subprocess.Popen(
            [str(LAN), "exec", host, "--", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def line(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], LINE_TIMEOUT_S)
        line = self.proc.stdout.readline().strip() if ready else ""
        if not line or line.startswith("failed"):
            sys.exit(f"paste_bench: {line or 'no answer'}")
        return line.split()

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.line()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def make_body(path, size):
    """A file of `size` bytes that does not compress: 4 MiB of random bytes over and over."""
    block = os.urandom(4 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[: min(left, len(block))])
            left -= len(block)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--chunk-kib", type=int)
    parser.add_argument("--read-ahead", type=int)
    options = parser.parse_args()
    binary = Path(options.build) / "bench" / "clipboard" / "paste_bench_peer"
    if not binary.exists():
        sys.exit(f"paste_bench: build {binary} first")
    size = options.size_mib << 20

    with tempfile.TemporaryDirectory(prefix="zelko-paste-bench-", dir="/var/tmp") as tmp:
        env_dir = Path(tmp) / "lan"
        os.environ["ZELKO_LAN_DIR"] = str(env_dir)
        body = Path(tmp) / "body.bin"
        make_body(body, size)
        up = subprocess.run([str(LAN), "up", "2", "--owner", str(os.getpid())])
        if up.returncode == 77:
            print("paste_bench: skipped (network namespaces need root)")
            return 0
        if up.returncode != 0:
            sys.exit("paste_bench: the simulated hosts did not start")
        server = paster = None
        try:
            h1 = subprocess.run(
                [str(LAN), "ip", "h1"], capture_output=True, text=True, check=True
            ).stdout.strip()
            server = Peer("h1", [str(binary), "serve", "--file", str(body)])
            key = server.line()[1]
            args = [str(binary), "paste", "--host", h1, "--key", key, "--size", str(size)]
            args += ["--mount", str(Path(tmp) / "mnt" / "remote")]
            if options.chunk_kib:
                args += ["--chunk-kib", str(options.chunk_kib)]
            if options.read_ahead is not None:
                args += ["--read-ahead", str(options.read_ahead)]
            paster = Peer("h2", args)
            paster.line()
            paster.ask("tls")  # warms the page cache and both ends

            results = {"mount": [], "tls": []}
            for run in range(options.runs):
                order = ["mount", "tls"] if run % 2 == 0 else ["tls", "mount"]
                for kind in order:
                    before = float(server.ask("cpu")[1])
                    answer = paster.ask(kind)
                    server_cpu = float(server.ask("cpu")[1]) - before
                    mbps = float(answer[1])
                    paster_cpu = sum(float(x) for x in answer[2:])
                    cat_cpu = float(answer[3]) if kind == "mount" else 0.0
                    per_gib = GIB / size
                    results[kind].append(
                        (mbps, server_cpu * per_gib, paster_cpu * per_gib, cat_cpu * per_gib)
                    )
                    print(
                        f"run {run + 1} {kind:5}: {mbps:6.0f} MB/s; CPU s/GiB: h1 serving "
                        f"{server_cpu * per_gib:.2f}, h2 receiving {paster_cpu * per_gib:.2f}"
                        + (f" (cat {cat_cpu * per_gib:.2f})" if kind == "mount" else ""),
                        flush=True,
                    )
        finally:
            for peer in (paster, server):
                if peer:
                    peer.close()
            subprocess.run([str(LAN), "down"])

    def median(kind, i):
        return statistics.median(r[i] for r in results[kind])

    mount, tls = median("mount", 0), median("tls", 0)
    print(
        f"paste of a {options.size_mib} MiB remote file between two hosts, median of "
        f"{options.runs}: cat through the mount {mount:.0f} MB/s, plain TLS stream {tls:.0f} MB/s, "
        f"mount / plain TLS = {mount / tls:.2f}"
    )
    for kind, name in (("mount", "mount"), ("tls", "plain TLS")):
        extra = f" (cat {median(kind, 3):.2f})" if kind == "mount" else ""
        print(
            f"  CPU s/GiB, {name}: h1 serving {median(kind, 1):.2f}, "
            f"h2 receiving {median(kind, 2):.2f}{extra}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
