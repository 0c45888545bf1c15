#!/usr/bin/env python3
"""Zelko end to end on two simulated LAN hosts: copy-to-clipboard latency and idle cost.

Prints
  * the time from a copy on h1 to the clipboard change on h2 (median, min, max of N copies),
    for a short text and for a PNG of about 5 MB. Both moments are taken by an X clipboard
    client on each host (zelko_e2e_clip_tool) with CLOCK_MONOTONIC, which all namespaces
    share: the copy is the moment h1's client owns the clipboard, the change is the moment
    h2's client is told the clipboard changed (before it reads the content, which is then
    checked by its SHA-1);
  * CPU time and resident memory of the linked program on h2 over an idle period (no copies),
    read from /proc.

usage: zelko_e2e_bench.py [--build DIR] [--copies 20] [--png-mb 5] [--idle 60]
Needs root (network namespaces), Xvfb, xdotool, avahi-daemon; builds nothing itself:
  cmake --build build --target zelko zelko_e2e_clip_tool
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import zelko_e2e as e2e  # noqa: E402


class ClipTool:
    """zelko_e2e_clip_tool running inside one host."""

    def __init__(self, host, binary):
        self.proc = host.helper(
            binary, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
        self.expect("READY")

    def line(self, timeout=30):
        # The tool answers promptly; a stuck read is ended by the harness's owner watch.
        line = self.proc.stdout.readline().decode().strip()
        e2e.check(line, "the clipboard tool ended")
        return line

    def expect(self, word):
        while True:
            line = self.line()
            if line.startswith(word):
                return line

    def set(self, mime, path):
        self.proc.stdin.write(f"set {mime}={path}\n".encode())
        self.proc.stdin.flush()
        return int(self.expect("OWNED").split()[1])

    def wait_change(self, sha1):
        while True:
            _, stamp, _, _, digest = self.expect("CHANGE").split()
            if digest == sha1:
                return int(stamp)


def make_noise_png(size_bytes, seed):
    """A PNG of about size_bytes: rows of hash bytes, stored without compression."""
    width = 1024
    height = max(1, size_bytes // (width * 4))
    rng = hashlib.sha256(str(seed).encode()).digest()
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        rng = hashlib.sha256(rng).digest()
        rows += (rng * (width * 4 // len(rng) + 1))[: width * 4]
        rows[-1] = y % 256

    return e2e.png_from_rows(width, height, rows, 0)


def latencies(source, target, mime, bodies, work, watch_pid=None, rss=None):
    results = []
    for index, body in enumerate(bodies):
        path = work / f"copy-{index}"
        path.write_bytes(body)
        copied = source.set(mime, path)
        changed = target.wait_change(hashlib.sha1(body).hexdigest())
        results.append((changed - copied) / 1e6)
        if watch_pid and index + 1 in (1, 2, len(bodies) // 2, len(bodies)):
            rss[index + 1] = proc_rss_kib(watch_pid)
        time.sleep(0.5)  # separate changes: one copy each, as a user makes them
    return results


def report(label, values):
    print(
        f"{label:<28} median {statistics.median(values):7.1f} ms   "
        f"min {min(values):7.1f}   max {max(values):7.1f}   (n={len(values)})",
        flush=True,
    )


def proc_cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks / os.sysconf("SC_CLK_TCK")


def proc_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def idle(hosts, seconds):
    """CPU share and resident memory of each linked program over an idle period."""
    pids = {host.name: host.proc.pid for host in hosts}
    cpu0 = {name: proc_cpu_seconds(pid) for name, pid in pids.items()}
    rss = {name: [] for name in pids}
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        for name, pid in pids.items():
            rss[name].append(proc_rss_kib(pid))
        time.sleep(1)
    elapsed = time.monotonic() - t0
    for host in hosts:
        e2e.check(host.proc.poll() is None, f"{host.name}'s program ended while idle")
        share = 100 * (proc_cpu_seconds(pids[host.name]) - cpu0[host.name]) / elapsed
        print(
            f"idle {elapsed:.0f} s, linked, {host.name}: CPU {share:.2f} % of one core   "
            f"RSS mean {statistics.mean(rss[host.name]) / 1024:.1f} MiB, "
            f"max {max(rss[host.name]) / 1024:.1f} MiB",
            flush=True,
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--copies", type=int, default=20)
    parser.add_argument("--png-mb", type=float, default=5)
    parser.add_argument("--idle", type=float, default=60)
    args = parser.parse_args()
    build = Path(args.build)
    zelko = build / "zelko"
    clip_tool = build / "tests" / "e2e" / "zelko_e2e_clip_tool"
    for binary in (zelko, clip_tool):
        if not binary.exists():
            sys.exit(f"{binary} is missing: build the targets zelko and zelko_e2e_clip_tool")

    work = Path(tempfile.mkdtemp(prefix="zelko-e2e-bench-"))
    lan = e2e.Lan(str(ROOT / "tests" / "harness" / "lan.sh"), work)
    hosts = []
    try:
        lan.up(2)
        hosts = [e2e.Host(lan, name, work, str(zelko)) for name in ("h1", "h2")]
        h1, h2 = hosts
        for host in hosts:
            host.start()
        for host in hosts:
            host.enter_pin("bench-pin")
        e2e.wait_linked([(h1, h2), (h2, h1)])
        # Idle first: linked, nothing copied yet, both programs watched from /proc.
        time.sleep(3)
        idle(hosts, args.idle)

        tool1, tool2 = ClipTool(h1, clip_tool), ClipTool(h2, clip_tool)
        time.sleep(1)
        texts = [f"bench text {i} {time.time()}".encode() for i in range(args.copies)]
        report("text, h1 -> h2", latencies(tool1, tool2, "text/plain", texts, work))

        size = int(args.png_mb * 1024 * 1024)
        pngs = [make_noise_png(size, seed) for seed in range(args.copies)]
        label = f"PNG {len(pngs[0]) / 1e6:.1f} MB, h1 -> h2"
        rss = {}
        report(label, latencies(tool1, tool2, "image/png", pngs, work, h2.proc.pid, rss))
        # Growth from copy to copy would be a leak; a plateau is the allocator keeping freed
        # memory (its trim threshold is raised for large transfers).
        marks = "  ".join(f"after {n}: {kib / 1024:.0f} MiB" for n, kib in sorted(rss.items()))
        print(f"h2 RSS during the PNG copies   {marks}", flush=True)
        for host in hosts:
            print(f"{host.name} RSS after the copies   {proc_rss_kib(host.proc.pid) / 1024:.1f} MiB")
        for host in hosts:
            host.stop()
    except e2e.Skip as skip:
        print(f"SKIP: {skip}")
        return e2e.SKIP
    except e2e.Failure as failure:
        for host in hosts:
            e2e.dump(host)
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        for host in hosts:
            host.kill_everything()
        lan.down()
        subprocess.run(["rm", "-rf", str(work)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
