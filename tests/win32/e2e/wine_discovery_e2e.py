#!/usr/bin/env python3
"""The Windows program under Wine finds Linux programs by DNS-SD, and they find it.

Four simulated LAN hosts, each with its own avahi-daemon: h1 runs the Windows build's zelko.exe
under Wine, whose dnsapi.dll is the test double (it answers as a Windows desktop does, browse
answers naming the instance alone first, backed by h1's avahi-daemon through the bridge); h2 and
h3 run the Linux program with the same PIN, h4 with another. No address is typed anywhere.

Shown: all three on one PIN find and link with each other within LINK_DEADLINE_S of the last
start; a text copied on each reaches the other two, once; h4 links with none of them and keeps
its clipboard; the Windows program's announcement, as avahi-browse on a Linux host resolves it,
names h1's host name, the program's port and a "group" token.

usage: wine_discovery_e2e.py --lan LAN_SH --wine WINE_SH --prefix TEMPLATE --zelko-exe EXE
                             --configure-exe EXE --dns-double DLL
                             --native-build DIR [--keep]
Exit status: 0 passed, 1 failed, 77 skipped (not root, or no native build).
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "dns_double"))
import dns_double  # noqa: E402  (the dnsapi.dll double and its Avahi bridge)
import wine_linux_e2e as wine_e2e  # noqa: E402  (the Wine host of the address-linked test)
import zelko_e2e as e2e  # noqa: E402
from zelko_e2e import check, say, wait_until  # noqa: E402

PIN = "wine-dnssd-4711"  # at most 16 characters, as the dialog takes
OTHER_PIN = "another-pin-0815"
# From the start of the last program to every link: announcements, a resolve, a host lookup
# and a pairing on each side.
LINK_DEADLINE_S = 10.0
CLIPBOARD_DEADLINE_S = 10.0
SERVER_PORT = 59966
RECEIVED_TEXT = "CbEventStreamReader: get text from peer"


class DiscoveringWineHost(wine_e2e.WineHost):
    """The Wine host, with the DNS service double in its prefix and its bridge running."""

    def __init__(self, lan, name, work, args):
        super().__init__(lan, name, work, args)
        dns_double.install(self.prefix, args.dns_double)
        self.double_log = work / f"{name}-double.log"
        self.bridge = None

    def start_bridge(self, work):
        self.bridge = dns_double.Bridge(self.lan, self.name, log=work / f"{self.name}-bridge.log")

    def wine_command(self, exe, *argv):
        if self.bridge is None:
            return super().wine_command(exe, *argv)
        # Browse answers name the instance alone first, as on a Windows desktop that has
        # nothing cached yet.
        env = dns_double.wine_env(self.bridge.port, order="ptr-first", log=self.double_log)
        return dns_double.with_env(env, *super().wine_command(exe, *argv))


def configure_wine(wine, pin):
    """Stores the PIN, and no peer address, in the Windows program's settings on its host."""
    result = wine.run_wine(wine.configure_exe, pin, "")
    out = result.stdout.decode(errors="replace")
    check(
        result.returncode == 0 and out.startswith("configured "),
        f"{wine.name}: zelko_test_configure failed ({result.returncode}): {out}",
    )


def announcement_of(lan, host, peer_id):
    """The Windows program's announcement as host resolves it: (host name, port, TXT) or None."""
    out = lan.run(host.name, "avahi-browse", "--terminate", "--resolve", "--parsable",
                  "--no-db-lookup", "_grpc._tcp").stdout.decode(errors="replace")  # fmt: skip
    want = f"zelko-{peer_id}"  # the log names the peer id in hex, as the instance name does
    for line in out.splitlines():
        # =;interface;protocol;name;type;domain;host name;address;port;"key=value" ...
        fields = line.split(";", 9)
        if len(fields) == 10 and fields[0] == "=" and fields[3].lower() == want.lower():
            return fields[6], int(fields[8]), fields[9]
    return None


def run(args, work, lan):
    wine = None
    try:
        lan.up(4)
        wine = DiscoveringWineHost(lan, "h1", work, args)
        h2, h3, h4 = (e2e.Host(lan, f"h{i}", work, args.zelko) for i in (2, 3, 4))
        linked = [wine, h2, h3]
        hosts = [wine, h2, h3, h4]
        with e2e.running(hosts):
            say("== h4 on another PIN, then the Windows program and two Linux programs on one PIN")
            h4.start()
            h4.enter_pin(OTHER_PIN)
            configure_wine(wine, PIN)
            wine.start_bridge(work)
            for host in (h2, h3):
                host.start()
                host.enter_pin(PIN)
            # Started once it has logged its peer id: Wine's own start-up is not the program's.
            wine.start()
            last_start = time.monotonic()
            since_log = {host.name: 0 for host in hosts}
            e2e.wait_linked(
                [(a, b) for a in linked for b in linked if a is not b], LINK_DEADLINE_S, since_log
            )
            took = time.monotonic() - last_start
            check(took <= LINK_DEADLINE_S, f"linking took {took:.1f} s after the last start")
            say(f"   all three linked {took:.1f} s after the last start")
            for peer in (h2, h3):
                check(
                    wine.find_lines(rf"found a peer {peer.peer_id}\(.* from (?!Manual)"),
                    f"{wine.name} did not find {peer.name} by discovery",
                )

            say("== the Windows program's announcement, as the Linux hosts resolve it")
            for host in (h2, h3):
                found = wait_until(
                    f"{host.name}: h1's announcement resolved",
                    lambda host=host: announcement_of(lan, host, wine.peer_id),
                    10,
                    interval=0.5,
                )
                name, port, txt = found
                check(name.lower() == "h1.local", f"{host.name}: h1 announced host {name!r}")
                check(port == SERVER_PORT, f"{host.name}: h1 announced port {port}")
                check('"group=' in txt, f"{host.name}: h1's announcement has no group: {txt}")

            marker = f"h4 keeps this {time.time()}".encode()
            h4.copy(marker)
            for source in linked:
                text = f"caf\u00e9 \u2713 from {source.name} {time.time()}"
                say(f"== a text copied on {source.name} reaches the other two once")
                before = {host.name: host.count(RECEIVED_TEXT) for host in hosts}
                started = time.monotonic()
                source.copy(text.encode())
                for host in linked:
                    if host is not source:
                        host.wait_clipboard(text.encode(), deadline=CLIPBOARD_DEADLINE_S,
                                            since=started)  # fmt: skip
                time.sleep(wine_e2e.ECHO_WAIT_S)
                for host in hosts:
                    got = host.count(RECEIVED_TEXT) - before[host.name]
                    want = 1 if host in linked and host is not source else 0
                    check(got == want, f"{host.name}: received {got} texts, expected {want}")
                check(source.paste() == text.encode(), f"{source.name}: its own copy was replaced")
            check(h4.paste() == marker, "h4 (another PIN) has a new clipboard")
            for host in linked:
                check(
                    not host.find_lines(
                        f"ClipboardSyncManager: created a client for peer {h4.peer_id}"
                    ),
                    f"{host.name} linked with h4",
                )
            broken = dns_double.violations(wine.double_log)
            check(not broken, f"{wine.name}: the program broke the DNS API's rules: {broken[:5]}")
    finally:
        if wine and lan.is_up:
            wine.end_wine()
        if wine and wine.bridge:
            wine.bridge.stop()
        lan.down()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for name in ("lan", "wine", "prefix", "zelko-exe", "configure-exe", "dns-double",
                 "native-build"):  # fmt: skip
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = parser.parse_args()
    native = Path(args.native_build)
    args.zelko = native / "zelko"
    # WineHost wants these; this test pastes nothing and probes nothing.
    args.paste_exe = args.link_peer_exe = None
    if not os.access(args.zelko, os.X_OK):
        say(f"SKIP: the native build has no {args.zelko}")
        return e2e.SKIP
    for program in (args.zelko_exe, args.configure_exe, args.dns_double):
        if not Path(program).is_file():
            print(f"FAIL: {program} is missing", file=sys.stderr)
            return 1

    return wine_e2e.run_on_hosts(args, run, "zelko-e2e-wine-dnssd-")


if __name__ == "__main__":
    sys.exit(main())
