#!/usr/bin/env python3
"""The Windows program under Wine on one simulated LAN host and the Linux program on another.

h1 runs the Windows build's zelko.exe under Wine (a private copy of the build's Wine prefix; its
clipboard is bridged to the X clipboard of h1's own Xvfb), h2 runs the native build's program.
Discovery does not run under Wine, so each side names the other in its peer address setting:
h1's PIN and peers are written into its registry by zelko_test_configure.exe on h1 (the stored
PIN is enciphered with the computer name), h2's are typed into its Configure dialog.

Before the Windows program starts, a Windows gRPC client under Wine on h1 (sync_link_peer.exe)
links with the Linux program on h2 by address and receives a text: a failure there is the
harness's (Wine in a network namespace), not the Windows program's.

Then, each way: text with its HTML and RTF forms ("café ✓" intact), a PNG byte for byte, and a
folder tree, pasted on the Wine side through the OLE streams by zelko_test_paste_files.exe and
on the Linux side through the program's mount, compared byte for byte. After each copy the
receiver has taken exactly one event and the sender none (no echo), and the sender's clipboard
still holds what was copied there.

usage: wine_linux_e2e.py --lan LAN_SH --wine WINE_SH --prefix TEMPLATE --zelko-exe EXE
                         --configure-exe EXE --paste-exe EXE --link-peer-exe EXE
                         --native-build DIR [--keep]
Exit status: 0 passed, 1 failed, 77 skipped (not root, or no native build).
"""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
import zelko_e2e as e2e  # noqa: E402  (the Linux end-to-end test's hosts and helpers)
from zelko_e2e import Failure, Skip, check, say, wait_until  # noqa: E402

PIN = "wine-e2e-4711"
# Wine adds its X bridge (about 0.25 s each way) and a slower start to every change; these are
# functional deadlines, not measurements.
CLIPBOARD_DEADLINE_S = 10.0
LINK_TIMEOUT_S = 60.0
START_TIMEOUT_S = 60.0
# Long enough for an echo to be read back (a 200 ms settle on each side) and logged (the log
# is flushed once a second).
ECHO_WAIT_S = 4.0
RECEIVED = "CbEventStreamReader: get "


def windows_path(path):
    """The path of a Linux file as Wine's programs see it (drive Z: is the root)."""
    return "Z:" + str(path).replace("/", "\\")


class WineHost(e2e.Host):
    """A simulated computer running the Windows program under Wine.

    The program keeps its log beside its executable, so it runs from a folder of its own; Wine
    runs from a private copy of the template prefix (its own wineserver, registry and
    clipboard, all inside this host's namespaces).
    """

    def __init__(self, lan, name, work, args):
        super().__init__(lan, name, work, args.zelko_exe)
        root = work / name
        self.wine = args.wine
        self.configure_exe = args.configure_exe
        self.link_peer_exe = args.link_peer_exe
        self.prefix = root / "prefix"
        self.app = root / "app"
        self.app.mkdir(parents=True)
        shutil.copytree(args.prefix, self.prefix, symlinks=True)
        self.exe = self.app / "zelko.exe"
        shutil.copy2(args.zelko_exe, self.exe)
        self.log_path = self.app / "log.txt"

    def wine_command(self, exe, *argv):
        return [self.wine, self.prefix, exe, *argv]

    def run_wine(self, exe, *argv, timeout=120):
        return self.lan.run(self.name, *self.wine_command(exe, *argv), timeout=timeout)

    def spawn(self):
        out = open(self.out_path, "ab")
        try:
            return self.lan.popen(
                self.name, *self.wine_command(self.exe), stdin=subprocess.DEVNULL, stdout=out,
                stderr=out,
            )  # fmt: skip
        finally:
            out.close()

    def start(self):
        check(self.proc is None or self.proc.poll() is not None, f"{self.name} already runs")
        self.proc = self.spawn()
        line = self.wait_log("ClipboardSyncManager: self peer id: ", START_TIMEOUT_S)
        self.peer_id = line.rsplit(" ", 1)[1]

    def end_wine(self):
        """Ends every Wine process of the private prefix (inside this host)."""
        self.lan.run(self.name, "env", f"WINEPREFIX={self.prefix}", "wineserver", "-k",
                     timeout=30)  # fmt: skip


class LineReader:
    """The lines a process prints, read on a thread, for waiting on one with a time-out."""

    def __init__(self, proc, label):
        self.proc = proc
        self.label = label
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefixes, timeout, fail_on_timeout=True):
        """The next line starting with one of prefixes (None after the time-out if asked)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                if not fail_on_timeout:
                    return None
                raise Failure(f"{self.label}: no line starting {prefixes!r} in {timeout:g} s")
            if line is None:
                raise Failure(f"{self.label}: ended before {prefixes!r}")
            if line.startswith(prefixes):
                return line


# ---------------------------------------------------------------------------------------------
# Steps


def configure_wine(wine, peers):
    result = wine.run_wine(wine.configure_exe, PIN, peers)
    out = result.stdout.decode(errors="replace")
    check(
        result.returncode == 0 and out.startswith("configured "),
        f"{wine.name}: zelko_test_configure failed ({result.returncode}): "
        f"{out}{result.stderr.decode(errors='replace')[-1500:]}",
    )
    say(f"   {wine.name}: {out.strip()}")


def probe_wine_client(wine, linux, linux_ip):
    """A Windows gRPC client under Wine on the Wine host links with the Linux program."""
    proc = wine.helper(
        *wine.wine_command(wine.link_peer_exe, PIN, "probe", linux_ip, "59966"),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
    )  # fmt: skip
    reader = LineReader(proc, f"{wine.name}: sync_link_peer.exe")
    reader.expect("PORT ", START_TIMEOUT_S)
    attempts = iter(range(1, 1000))

    def delivered():
        # The probe subscribes a moment after it was told the address: copy (a new text each
        # time) until it hears one.
        linux.copy(f"to the probe caf\u00e9 \u2713 {next(attempts)}".encode())
        line = reader.expect(("GOT ", "UNANSWERED"), 3, fail_on_timeout=False)
        check(line != "UNANSWERED", f"{wine.name}: the probe got no answer from {linux_ip}")
        return line

    line = wait_until(f"{wine.name}: the probe receives a text from {linux.name}", delivered,
                      LINK_TIMEOUT_S, interval=0)  # fmt: skip
    check(line.startswith("GOT to the probe caf\u00e9 \u2713 "), f"the probe got {line!r}")
    proc.stdin.close()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        raise Failure(f"{wine.name}: sync_link_peer.exe did not stop")
    say(f"   a Windows client under Wine on {wine.name} reached {linux.name} by address")


class EchoWatch:
    """Counts the events each host receives from a copy: the other one exactly, itself none."""

    def __init__(self, hosts):
        self.hosts = hosts
        self.before = {host.name: host.count(RECEIVED) for host in hosts}

    def check_once(self, source):
        time.sleep(ECHO_WAIT_S)
        for host in self.hosts:
            got = host.count(RECEIVED) - self.before[host.name]
            want = 0 if host is source else 1
            check(got == want, f"{host.name}: received {got} events, expected {want}")


def strip_fragment_markers(html):
    # The wire's HTML form marks the fragment with comments; the markup is otherwise intact.
    for marker in (b"<!--StartFragment-->", b"<!--EndFragment-->"):
        html = html.replace(marker, b"")
    return html


def paste_wine_side(host, mime):
    """The Wine host's X clipboard. Wine's bridge hands over a text format's whole memory
    block, terminating zero included ("Rich Text Format" is written with one): dropped here."""
    data = host.paste(mime)
    if data is not None and mime == "text/rtf" and data.endswith(b"\0"):
        data = data[:-1]
    return data


def paste_linux_side(host, mime):
    return host.paste(mime)


def text_both_ways(args, work, wine, linux):
    fragment = b"<p>rich <b>bold</b> <i>caf\xc3\xa9 \xe2\x9c\x93</i></p>"
    html = b"<html><body>" + fragment + b"</body></html>"
    # Wine's X bridge: it hands X only the fragment of "HTML Format" (StartFragment to
    # EndFragment), and makes "HTML Format" from X's text/html with a line end before
    # "<!--EndFragment-->".
    expected_html = {linux.name: html + b"\n", wine.name: fragment}
    rtf = b"{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard rich {\\b caf\xe9}\\par}"
    for source, target in ((linux, wine), (wine, linux)):
        plain = f"caf\u00e9 \u2713 from {source.name} {time.time()}".encode()
        watch = EchoWatch([wine, linux])
        started = time.monotonic()
        owner = source.own_clipboard(
            args.clipboard_owner, work, {"text/plain": plain, "text/html": html, "text/rtf": rtf}
        )
        took = target.wait_clipboard(plain, deadline=CLIPBOARD_DEADLINE_S, since=started)
        read = paste_wine_side if target is wine else paste_linux_side
        got_html = strip_fragment_markers(read(target, "text/html") or b"")
        want_html = expected_html[target.name]
        check(got_html == want_html, f"{target.name}: HTML arrived as {got_html!r}")
        got_rtf = read(target, "text/rtf")
        check(got_rtf == rtf, f"{target.name}: RTF arrived as {got_rtf!r}")
        watch.check_once(source)
        check(source.paste() == plain, f"{source.name}: its own copy was replaced")
        owner.kill()
        owner.wait()
        say(f"   {source.name} -> {target.name}: text, HTML and RTF in {took * 1000:.0f} ms")


def png_both_ways(wine, linux):
    for source, target, seed in ((linux, wine, 5), (wine, linux, 9)):
        png = e2e.make_png(83, 47, seed=seed)
        watch = EchoWatch([wine, linux])
        started = time.monotonic()
        source.copy(png, "image/png")
        took = target.wait_clipboard(png, "image/png", CLIPBOARD_DEADLINE_S, since=started)
        watch.check_once(source)
        check(source.paste("image/png") == png, f"{source.name}: its own PNG was replaced")
        say(f"   {source.name} -> {target.name}: PNG byte for byte in {took * 1000:.0f} ms")


def local_listing(folder):
    entries = []
    for path in sorted(folder.rglob("*")):
        entries.append(f"{path.relative_to(folder)}\t{'d' if path.is_dir() else 'f'}")
    return sorted(entries)


def files_linux_to_wine(args, work, wine, linux):
    tree = e2e.make_tree(work / "from-linux" / "tree L ünï ✓")
    target = work / "pasted-on-wine"
    target.mkdir()
    watch = EchoWatch([wine, linux])
    linux.copy(e2e.uri_list([tree]), "text/uri-list")

    def pasted():
        # The list reaches the Wine side's OLE clipboard once; until then the paste tool finds
        # no descriptors (or the previous content) and fails or pastes nothing of the tree.
        result = wine.run_wine(args.paste_exe, windows_path(target), timeout=120)
        if result.returncode == 0 and (target / tree.name).is_dir():
            return result
        shutil.rmtree(target)
        target.mkdir()
        return None

    started = time.monotonic()
    result = wait_until(f"{wine.name}: the pasted folder", pasted, 60, interval=1)
    took = time.monotonic() - started
    out = result.stdout.decode("utf-8", "replace").splitlines()
    files = [line for line in out if line.startswith("file ")]
    check(files, f"{wine.name}: the paste tool listed no files: {out}")
    check(
        local_listing(target / tree.name) == local_listing(tree),
        f"{wine.name}: the pasted tree differs in its names: "
        f"{local_listing(target / tree.name)} vs {local_listing(tree)}",
    )
    for path in tree.rglob("*"):
        if path.is_file():
            pasted_file = target / tree.name / path.relative_to(tree)
            check(
                pasted_file.read_bytes() == path.read_bytes(),
                f"{wine.name}: {pasted_file} differs from {path}",
            )
    watch.check_once(linux)
    say(f"   {linux.name} -> {wine.name}: folder pasted through the OLE streams in {took:.1f} s")


def files_wine_to_linux(work, wine, linux):
    tree = e2e.make_tree(work / "from-wine" / "tree W ünï ✓")
    watch = EchoWatch([wine, linux])
    # On the Wine host an X file list becomes Wine's CF_HDROP, which the program reads.
    wine.copy(e2e.uri_list([tree]), "text/uri-list")

    def pasted_list():
        data = linux.paste("text/uri-list")
        paths = e2e.paths_of_uri_list(data) if data else None
        return paths if paths and [p.name for p in paths] == [tree.name] else None

    started = time.monotonic()
    pasted = wait_until(f"{linux.name}: the file list on the clipboard", pasted_list, 30)[0]
    check(
        str(pasted).startswith(str(linux.mount) + "/"),
        f"{linux.name}: pasted path {pasted} is not inside the mount {linux.mount}",
    )
    check(
        e2e.listing(linux, pasted) == e2e.listing(linux, tree),
        f"{linux.name}: the pasted tree differs in its names",
    )
    for entry in e2e.listing(linux, tree):
        rel, kind = entry.split("\t")
        if kind == "f":
            e2e.cmp_in(linux, tree / rel, pasted / rel)
    took = time.monotonic() - started
    watch.check_once(wine)
    say(f"   {wine.name} -> {linux.name}: folder pasted through the mount in {took:.1f} s")


# ---------------------------------------------------------------------------------------------


def run(args, work, lan):
    wine = None
    try:
        lan.up(2)
        wine = WineHost(lan, "h1", work, args)
        linux = e2e.Host(lan, "h2", work, args.zelko)
        ip = {h.name: (Path(lan.dir) / h.name / "ip").read_text().strip() for h in (wine, linux)}
        with e2e.running([wine, linux]):
            say(f"== {linux.name}: the Linux program, PIN and {wine.name}'s address in its dialog")
            linux.start()
            linux.enter_pin(PIN, peers=ip[wine.name])
            check(
                e2e.read_settings(linux).get("peers") == {"string": ip[wine.name]},
                f"{linux.name}: peers stored as {e2e.read_settings(linux).get('peers')}",
            )

            say(f"== {wine.name}: a Windows gRPC client under Wine reaches {linux.name}")
            probe_wine_client(wine, linux, ip[linux.name])

            say(f"== {wine.name}: the Windows program, PIN and {linux.name}'s address stored")
            configure_wine(wine, ip[linux.name])
            wine.start()
            e2e.wait_linked([(wine, linux), (linux, wine)], LINK_TIMEOUT_S)
            check(
                wine.find_lines(rf"found a peer {linux.peer_id}\(.* from Manual$"),
                f"{wine.name} did not link {linux.name} through its peer address",
            )
            check(linux.mounted(), f"{linux.name}: remote files are not mounted")

            say("== text with HTML and RTF, both ways")
            text_both_ways(args, work, wine, linux)
            say("== a PNG, both ways")
            png_both_ways(wine, linux)
            say("== a folder, both ways")
            files_linux_to_wine(args, work, wine, linux)
            files_wine_to_linux(work, wine, linux)
    finally:
        if wine and lan.is_up:
            wine.end_wine()
        lan.down()


def run_on_hosts(args, run, work_prefix):
    """Makes the template prefix, runs run(args, work, lan) in a fresh folder and tells how it
    went: the exit status (0 passed, 1 failed, 77 skipped)."""
    # The template prefix is made once (wine.sh does it under a lock), outside the hosts.
    subprocess.run([args.wine, args.prefix, "cmd", "/c", "exit"], env={**os.environ, "DISPLAY": ""},
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)  # fmt: skip
    if not (Path(args.prefix) / "system.reg").is_file():
        print(f"FAIL: no Wine prefix at {args.prefix}", file=sys.stderr)
        return 1

    work = Path(tempfile.mkdtemp(prefix=work_prefix))
    began = time.monotonic()
    try:
        run(args, work, e2e.Lan(args.lan, work))
    except Skip as skip:
        say(f"SKIP: {skip}")
        return e2e.SKIP
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    say(f"PASS ({time.monotonic() - began:.0f} s)")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for name in ("lan", "wine", "prefix", "zelko-exe", "configure-exe", "paste-exe",
                 "link-peer-exe", "native-build"):  # fmt: skip
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = parser.parse_args()
    native = Path(args.native_build)
    args.zelko = native / "zelko"
    owner = native / "tests" / "linux" / "clipboard_qt" / "zelko_test_clipboard_owner"
    args.clipboard_owner = owner
    for program in (args.zelko, args.clipboard_owner):
        if not os.access(program, os.X_OK):
            say(f"SKIP: the native build has no {program}")
            return e2e.SKIP
    for program in (args.zelko_exe, args.configure_exe, args.paste_exe, args.link_peer_exe):
        if not Path(program).is_file():
            print(f"FAIL: {program} is missing", file=sys.stderr)
            return 1

    return run_on_hosts(args, run, "zelko-e2e-wine-")


if __name__ == "__main__":
    sys.exit(main())
