#!/usr/bin/env python3
"""The dnsapi.dll test double with real avahi-daemons on two simulated LAN hosts.

h1 runs dns_bridge.py and, under Wine with the double in its prefix, dns_double_lan_test.exe;
h2 publishes a service with avahi-publish and watches _zddtest._tcp with avahi-browse, whose
lines the Windows program reads from a file. The program's cases: a registration seen by h2
until withdrawn, h2's service browsed in each answer order and resolved, h2's address through
DnsQuery_UTF8. Then a second run registers and exits without withdrawing, and h2 must see the
announcement go with the process. Last, the program's own DNS-SD adapter runs against the double
once per answer order (win32_mdns_adapter_lan.exe): it finds h2's service, or with resolves that
never complete gives up within its bound, and is stopped and destroyed without a breach.

usage: dns_double_lan_test.py --lan LAN_SH --wine WINE_SH --prefix TEMPLATE --dll DNSAPI_DLL
                              --exe DNS_DOUBLE_LAN_TEST_EXE --adapter-exe ADAPTER_EXE [--keep]
Exit status: 0 passed, 1 failed, 77 skipped (not root).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
import zelko_e2e as e2e  # noqa: E402  (the simulated hosts)
from zelko_e2e import Failure, Skip, check, say, wait_until  # noqa: E402

import dns_double  # noqa: E402

SERVICE_TYPE = "_zddtest._tcp"
PEER_INSTANCE = "zdd-peer"
PEER_PORT = 4711
PEER_TXT = ["group=t\u00e9st \u2713", "flag"]
RUN_TIMEOUT_S = 600


class Watch:
    """avahi-browse -p -r on a host, its lines copied into a file as they come."""

    def __init__(self, lan, host, path):
        self.path = path
        Path(path).touch()
        self.proc = lan.popen(host, "avahi-browse", "-p", "-r", "-k", SERVICE_TYPE,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)  # fmt: skip
        self.thread = threading.Thread(target=self._copy, daemon=True)
        self.thread.start()

    def _copy(self):
        with open(self.path, "ab") as out:
            for line in self.proc.stdout:
                out.write(line)
                out.flush()

    def lines_about(self, instance):
        text = Path(self.path).read_text(encoding="utf-8", errors="replace")
        return [line.split(";") for line in text.splitlines() if line.split(";")[3:4] == [instance]]

    def last_event(self, instance):
        """"+", "=" or "-" of the last line about instance; "" before any."""
        lines = self.lines_about(instance)
        return lines[-1][0] if lines else ""

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def run_windows(lan, args, prefix, env, *argv, exe=None):
    exe = exe or args.exe
    result = lan.run("h1", *dns_double.with_env(env, args.wine, prefix, exe, *argv),
                     timeout=RUN_TIMEOUT_S, stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT)  # fmt: skip
    out = result.stdout.decode("utf-8", "replace")
    print(out, flush=True)
    return result.returncode, out


def run(args, work, lan):
    lan.up(2)
    ip = {h: (Path(lan.dir) / h / "ip").read_text().strip() for h in ("h1", "h2")}
    publisher = watch = bridge = None
    prefix = work / "h1" / "prefix"
    try:
        say("== h2: a service published with avahi-publish, and avahi-browse watching")
        publisher = lan.popen("h2", "avahi-publish", "-s", PEER_INSTANCE, SERVICE_TYPE,
                              str(PEER_PORT), *PEER_TXT, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # fmt: skip
        watch = Watch(lan, "h2", work / "seen.txt")
        wait_until("h2 sees its own service resolved",
                   lambda: watch.last_event(PEER_INSTANCE) == "=", 30)  # fmt: skip

        say("== h1: the bridge, and the double in a private Wine prefix")
        bridge = dns_double.Bridge(lan, "h1", log=work / "bridge.log")
        shutil.copytree(args.prefix, prefix, symlinks=True)
        dns_double.install(prefix, args.dll)
        log = work / "double.log"
        env = dns_double.wine_env(bridge.port, log=log)
        env.update({
            "ZELKO_DNS_DOUBLE_TEST_SEEN": dns_double.windows_path(watch.path),
            "ZELKO_DNS_DOUBLE_TEST_SELF_HOST": "h1.local",
            "ZELKO_DNS_DOUBLE_TEST_SELF_IP": ip["h1"],
            "ZELKO_DNS_DOUBLE_TEST_PEER_HOST": "h2.local",
            "ZELKO_DNS_DOUBLE_TEST_PEER_IP": ip["h2"],
            "ZELKO_DNS_DOUBLE_TEST_PEER_INSTANCE": PEER_INSTANCE,
            "ZELKO_DNS_DOUBLE_TEST_PEER_PORT": str(PEER_PORT),
            "ZELKO_DNS_DOUBLE_TEST_REGISTER_AS": "zdd-registered",
        })  # fmt: skip

        say("== h1: registration, browse in each order, resolve and host query")
        status, _ = run_windows(lan, args, prefix, env, "--gtest_filter=-LanExit.*")
        check(status == 0, f"dns_double_lan_test.exe failed ({status})")

        say("== h1: a registration that ends with its process")
        env["ZELKO_DNS_DOUBLE_TEST_REGISTER_AS"] = "zdd-left-behind"
        status, _ = run_windows(lan, args, prefix, env, "--gtest_filter=LanExit.*")
        check(status == 0, f"dns_double_lan_test.exe (LanExit) failed ({status})")
        wait_until("h2 sees the announcement go with the process",
                   lambda: watch.last_event("zdd-left-behind") == "-", 30)  # fmt: skip
        breaches = dns_double.violations(log)
        check(not breaches, "the double saw breaches:\n" + "\n".join(breaches))

        for order in dns_double.ORDERS:
            say(f"== h1: the program's adapter, answers in the order {order}")
            adapter_log = work / f"adapter-{order}.log"
            adapter_env = dns_double.wine_env(bridge.port, order=order, log=adapter_log)
            status, _ = run_windows(lan, args, prefix, adapter_env, order, PEER_INSTANCE,
                                    "h2.local", str(PEER_PORT), exe=args.adapter_exe)  # fmt: skip
            check(status == 0, f"win32_mdns_adapter_lan.exe {order} failed ({status})")
            breaches = dns_double.violations(adapter_log)
            check(not breaches, f"the adapter broke the API's rules ({order}):\n" +
                  "\n".join(breaches))  # fmt: skip
        say("   the double's report: " + (dns_double.read_log(log)[-1:] or ["(none)"])[0])
    finally:
        if publisher is not None:
            publisher.kill()
            publisher.wait()
        if watch is not None:
            watch.stop()
        if bridge is not None:
            bridge.stop()
        if lan.is_up and prefix.exists():
            lan.run("h1", "env", f"WINEPREFIX={prefix}", "wineserver", "-k", timeout=30)
        lan.down()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for name in ("lan", "wine", "prefix", "dll", "exe", "adapter-exe"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = parser.parse_args()
    for path in (args.dll, args.exe, args.adapter_exe):
        if not Path(path).is_file():
            print(f"FAIL: {path} is missing", file=sys.stderr)
            return 1
    # The template prefix is made once (wine.sh does it under a lock), outside the hosts.
    subprocess.run([args.wine, args.prefix, "cmd", "/c", "exit"], env={**os.environ, "DISPLAY": ""},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # fmt: skip
    work = Path(tempfile.mkdtemp(prefix="zelko-dns-double-"))
    lan = e2e.Lan(args.lan, work)
    try:
        run(args, work, lan)
        say("PASS")
        return 0
    except Skip as skip:
        say(f"SKIP: {skip}")
        return e2e.SKIP
    except Failure as failure:
        for name in ("bridge.log", "double.log"):
            path = work / name
            if path.exists():
                say(f"--- {name} (last lines)\n" + "\n".join(dns_double.read_log(path)[-40:]))
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        if args.keep:
            say(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
