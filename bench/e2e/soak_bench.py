#!/usr/bin/env python3
"""Zelko soak: three linked simulated hosts copying at random for a while, with trouble.

For --minutes (default 10): every few seconds one running host copies a text, a PNG or a file
(uri-list of a fresh small file) and every other running, linked host is watched until its
clipboard shows the copy (the file is also compared through the mount). Once a minute h3's
program is killed with SIGKILL and started again (the copies pause until it has linked again);
avahi-daemon of one host is restarted twice during the run.

Prints: copies sent (by kind), copies lost (a linked host that never showed a copy within
DELIVERY_S while both ends were up), delivery times, relink times, RSS and open descriptors of
each host's program at the start and the end, and any program that ended by itself (a crash).

usage: soak_bench.py [--build DIR] [--minutes 10] [--seed N]
Needs root (network namespaces), Xvfb, xdotool, avahi-daemon, /dev/fuse; builds nothing:
  cmake --build build --target zelko
"""

import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import zelko_e2e as e2e  # noqa: E402

PIN = "soak-pin"
DELIVERY_S = 10.0
RELINK_S = 60.0
COPY_GAP_S = (0.5, 2.0)


def proc_figures(host):
    pid = host.proc.pid
    rss = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) // 1024
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


class Soak:
    def __init__(self, args, work, lan):
        self.args = args
        self.work = work
        self.lan = lan
        self.hosts = [e2e.Host(lan, f"h{i}", work, args.zelko) for i in (1, 2, 3)]
        self.sent = {"text": 0, "image": 0, "file": 0}
        self.lost = []  # (kind, source, target, seconds into the run)
        self.delivered = []  # seconds
        self.relinks = []  # seconds
        self.crashes = []
        self.kills = 0
        self.start_figures = {}
        self.serial = 0
        self.began = time.monotonic()

    def now(self):
        return time.monotonic() - self.began

    def linked_pairs(self, host, since):
        return [(a, b) for a in self.hosts for b in self.hosts
                if a is not b and host in (a, b)]  # fmt: skip

    def relink(self, host, since):
        started = time.monotonic()
        try:
            e2e.wait_linked(self.linked_pairs(host, since), RELINK_S, since=since)
            self.relinks.append(time.monotonic() - started)
        except e2e.Failure as failure:
            print(f"   {host.name}: not linked again: {failure}", flush=True)

    def restart(self, host, why):
        since = {h.name: h.log_size() for h in self.hosts if h is not host}
        if host.proc.poll() is None:
            host.stop(signal.SIGKILL)
        print(f"[{self.now():6.0f} s] {host.name}: {why}; starting it again", flush=True)
        host.start()
        host.wait_log("MAIN: Sync manager and LDS have been started!", 15)
        self.relink(host, since)

    def check_crashes(self):
        for host in self.hosts:
            if host.proc.poll() is not None:
                self.crashes.append((host.name, host.proc.returncode, round(self.now())))
                (self.work / f"{host.name}-crash-{len(self.crashes)}.log").write_text(host.log())
                self.restart(host, f"ended by itself with {host.proc.returncode}")

    def one_copy(self):
        source = random.choice(self.hosts)
        kind = random.choice(list(self.sent))
        self.serial += 1
        tag = f"{source.name}-{self.serial}-{time.time()}"
        if kind == "text":
            body = f"soak {tag} Grüße ✓".encode()
            source.copy(body)

            def shown(host):
                return host.paste() == body

        elif kind == "image":
            body = e2e.make_png(random.randint(16, 200), random.randint(16, 200), self.serial)
            source.copy(body, "image/png")

            def shown(host):
                return host.paste("image/png") == body

        else:
            path = self.work / "src" / f"soak-{self.serial}.bin"
            path.parent.mkdir(exist_ok=True)
            path.write_bytes(os.urandom(random.randint(1, 256 * 1024)))
            source.copy(e2e.uri_list([path]), "text/uri-list")

            def shown(host):
                paths = e2e.paths_of_uri_list(host.paste("text/uri-list") or b"")
                if not paths or [p.name for p in paths] != [path.name]:
                    return False
                return host.x("cmp", path, paths[0], timeout=30, check_ok=False).returncode == 0

        self.sent[kind] += 1
        copied = time.monotonic()
        for target in self.hosts:
            if target is source:
                continue

            def probe():
                if source.proc.poll() is not None or target.proc.poll() is not None:
                    return "down"
                return "shown" if shown(target) else None

            try:
                outcome = e2e.wait_until("delivery", probe, DELIVERY_S - (time.monotonic() - copied),
                                         interval=0.1)  # fmt: skip
            except e2e.Failure:
                outcome = "lost"
            if outcome == "shown":
                self.delivered.append(time.monotonic() - copied)
            elif outcome == "lost":
                self.lost.append((kind, source.name, target.name, round(self.now())))
                print(f"[{self.now():6.0f} s] lost: {kind} {source.name} -> {target.name}",
                      flush=True)  # fmt: skip

    def run(self):
        self.lan.up(3)
        with e2e.running(self.hosts):
            for host in self.hosts:
                host.start()
            for host in self.hosts:
                host.enter_pin(PIN)
            e2e.wait_linked([(a, b) for a in self.hosts for b in self.hosts if a is not b])
            for host in self.hosts:
                self.start_figures[host.name] = proc_figures(host)
            self.began = time.monotonic()
            duration = self.args.minutes * 60
            avahi_at = [duration / 3, 2 * duration / 3]
            next_kill = 60
            # Always the same one, so that the other two run the whole time and their figures
            # at the end compare with those at the start.
            victim = self.hosts[-1]
            while self.now() < duration:
                self.check_crashes()
                self.one_copy()
                if self.now() >= next_kill:
                    next_kill += 60
                    self.kills += 1
                    self.restart(victim, "killed with SIGKILL")
                if avahi_at and self.now() >= avahi_at[0]:
                    avahi_at.pop(0)
                    host = random.choice(self.hosts)
                    print(f"[{self.now():6.0f} s] {host.name}: restarting avahi-daemon", flush=True)
                    subprocess.run([self.lan.lan_sh, "-d", self.lan.dir, "restart-avahi", host.name],
                                   check=True)  # fmt: skip
                time.sleep(random.uniform(*COPY_GAP_S))
            self.check_crashes()
            end_figures = {host.name: proc_figures(host) for host in self.hosts}
            for host in self.hosts:
                host.stop()
        self.report(end_figures)

    def report(self, end_figures):
        total = sum(self.sent.values())
        print(f"\n== soak: {self.args.minutes:g} min, seed {self.args.seed}", flush=True)
        print(f"copies sent      {total} ({', '.join(f'{k} {v}' for k, v in self.sent.items())})")
        print(f"deliveries       {len(self.delivered)} shown, {len(self.lost)} lost")
        for kind, source, target, at in self.lost:
            print(f"   lost {kind} {source} -> {target} at {at} s")
        if self.delivered:
            values = sorted(self.delivered)
            print(f"delivery time    median {statistics.median(values) * 1000:.0f} ms, "
                  f"p95 {values[int(len(values) * 0.95)] * 1000:.0f} ms, "
                  f"max {values[-1] * 1000:.0f} ms")  # fmt: skip
        if self.relinks:
            print(f"relink after kill  {self.kills} kills, median "
                  f"{statistics.median(self.relinks):.1f} s, max {max(self.relinks):.1f} s")  # fmt: skip
        print("program          RSS start -> end (MiB)   open fds start -> end   (h3: restarted)")
        for name, (rss, fds) in self.start_figures.items():
            rss_end, fds_end = end_figures[name]
            print(f"   {name}            {rss:4d} -> {rss_end:4d}              {fds:4d} -> {fds_end:4d}")
        print(f"crashes          {len(self.crashes)} {self.crashes if self.crashes else ''}",
              flush=True)  # fmt: skip


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = parser.parse_args()
    args.zelko = str(Path(args.build) / "zelko")
    random.seed(args.seed)
    work = Path(tempfile.mkdtemp(prefix="zelko-soak-"))
    lan = e2e.Lan(str(ROOT / "tests" / "harness" / "lan.sh"), work)
    try:
        Soak(args, work, lan).run()
    except e2e.Skip as skip:
        print(f"SKIP: {skip}")
        return e2e.SKIP
    except (e2e.Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        lan.down()
        if not args.keep:
            subprocess.run(["rm", "-rf", str(work)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
