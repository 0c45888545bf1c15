#!/usr/bin/env python3
"""The whole program on simulated LAN hosts.

Each host (a network namespace of tests/harness/lan.sh with its own hostname, /run, D-Bus,
avahi-daemon and Xvfb) runs build/zelko with its own HOME and XDG folders, the way a user
would: the PIN is typed into the Configure dialog with xdotool, text is copied with xclip, and
pasted files are read through the program's mount with cmp.

Groups (one simulated LAN each, so the set-up is paid once per group):
  two_hosts   PIN through the dialog, text / HTML+RTF / PNG / 200 MB file and a folder tree
              from one host to the other, a text marked secret that stays on its host, a
              second start, a peer killed with SIGKILL and restarted, Exit from the tray menu.
  pin_groups  three hosts on one PIN and a fourth on another: each copy reaches each other
              host of its PIN once, nothing comes back, the fourth host receives nothing.
  manual_peers three hosts, multicast dropped between h1 and h2: h1 names h2 in the dialog's
              peer address field and they link and exchange texts both ways; h3 links with
              both by discovery; a wrong address and a name that does not resolve are logged
              once per back-off step and hold up nothing.
  trust       h1 and h2 on one PIN, older peers not allowed: they pair and text, an image and a
              file cross; h3 hears their announcements and none proves the PIN; h3 on another
              PIN is refused both ways, and guesses from its address (the program's, then
              --pair-tool's) lock it out of h1 after five, the right PIN included.

usage: zelko_e2e.py --zelko BIN --clipboard-owner BIN --lan LAN_SH [--pair-tool BIN] GROUP...
Exit status: 0 passed, 1 failed, 77 simulated hosts cannot be made here (skipped).
"""

import argparse
import contextlib
import hashlib
import hmac
import json
import os
import re
import select
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zlib
from pathlib import Path

SKIP = 77
# Content copied on one host must be the other host's clipboard within this time (a
# functional deadline: the program settles a change for 200 ms, the rest is the link).
CLIPBOARD_DEADLINE_S = 2.0
LINK_TIMEOUT_S = 20.0
RELINK_TIMEOUT_S = 40.0


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def say(message):
    print(message, flush=True)


def wait_until(what, probe, timeout, interval=0.1):
    """Polls probe until it returns something true; returns that or fails naming what."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"{what}: not within {timeout:g} s")
        time.sleep(interval)


class Lan:
    """The simulated hosts of one run; every process of them goes with down()."""

    def __init__(self, lan_sh, work):
        self.lan_sh = lan_sh
        self.dir = str(work / "lan")
        self.is_up = False

    def up(self, count):
        # A host that misses lan.sh's start-up deadline on a busy machine is the harness's
        # trouble, not the program's: one more try (lan.sh has torn the failed run down).
        for attempt in (1, 2):
            result = subprocess.run(
                [self.lan_sh, "-d", self.dir, "up", str(count), "--xvfb",
                 "--owner", str(os.getpid())],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            )  # fmt: skip
            if result.returncode == SKIP:
                raise Skip("simulated LAN hosts need network namespaces (root)")
            self.is_up = result.returncode == 0
            if self.is_up:
                return
            say(f"lan.sh up failed (attempt {attempt}):\n{result.stdout.decode()[-3000:]}")
        raise Failure("simulated hosts did not start")

    def down(self):
        if self.is_up:
            subprocess.run([self.lan_sh, "-d", self.dir, "down"])
            self.is_up = False

    def command(self, host, *argv):
        return [self.lan_sh, "-d", self.dir, "exec", host, "--", *map(str, argv)]

    def run(self, host, *argv, timeout=30, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(self.command(host, *argv), timeout=timeout, **kwargs)

    def popen(self, host, *argv, **kwargs):
        # lan.sh, nsenter and env all exec: the child's pid is the program itself.
        return subprocess.Popen(self.command(host, *argv), **kwargs)


class Host:
    """One simulated computer with its own user folders and (at most) one running program."""

    def __init__(self, lan, name, work, zelko):
        self.lan = lan
        self.name = name
        self.zelko = zelko
        root = work / name
        self.home = root / "home"
        self.config = root / "config"
        self.state = root / "state"
        self.cache = root / "cache"
        self.runtime = root / "run"
        for folder in (self.home, self.config, self.state, self.cache):
            folder.mkdir(parents=True, exist_ok=True)
        self.runtime.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.log_path = self.state / "zelko" / "log.txt"
        self.settings_path = self.config / "zelko" / "settings.json"
        self.mount = self.runtime / "zelko" / "remote"
        self.out_path = root / "zelko.out"
        self.proc = None
        self.peer_id = None
        self.helpers = []

    def env(self):
        return [
            "env", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS",
            "QT_QPA_PLATFORM=xcb",
            f"HOME={self.home}",
            f"XDG_CONFIG_HOME={self.config}",
            f"XDG_STATE_HOME={self.state}",
            f"XDG_CACHE_HOME={self.cache}",
            f"XDG_RUNTIME_DIR={self.runtime}",
        ]  # fmt: skip

    def spawn(self):
        """Starts a program (first or second instance) and returns its process."""
        out = open(self.out_path, "ab")
        try:
            return self.lan.popen(
                self.name, *self.env(), self.zelko, stdin=subprocess.DEVNULL, stdout=out, stderr=out
            )
        finally:
            out.close()

    def start(self):
        check(self.proc is None or self.proc.poll() is not None, f"{self.name} already runs")
        self.proc = self.spawn()
        line = self.wait_log("ClipboardSyncManager: self peer id: ", 15)
        self.peer_id = line.rsplit(" ", 1)[1]

    def allow_unverified(self):
        """Turns on "Link with computers that cannot verify the PIN" in the settings file, as
        the Configure dialog stores it, before the program starts."""
        self.settings_path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        settings = read_settings(self) if self.settings_path.exists() else {}
        settings["unverified"] = {"bool": True}
        fd = os.open(self.settings_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(settings, f)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise Failure(f"{self.name}: the program did not stop within {timeout} s")
        return self.proc.returncode if self.proc else None

    def helper(self, *argv, **kwargs):
        """A background process in this host, killed at the end of the test."""
        proc = self.lan.popen(self.name, *argv, **kwargs)
        self.helpers.append(proc)
        return proc

    def kill_everything(self):
        for proc in [self.proc, *self.helpers]:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()

    # --- the log -------------------------------------------------------------------------
    def log(self):
        try:
            return self.log_path.read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_size(self):
        return len(self.log())

    def find_lines(self, pattern, since=0):
        """Log lines (after character offset since) matching the regular expression."""
        return [line for line in self.log()[since:].splitlines() if re.search(pattern, line)]

    def wait_log(self, text, timeout, since=0):
        """Waits for a log line containing text; the log is flushed once a second."""

        def probe():
            if self.proc and self.proc.poll() is not None:
                raise Failure(
                    f"{self.name}: the program exited with {self.proc.returncode} "
                    f"while waiting for '{text}'"
                )
            return next((ln for ln in self.log()[since:].splitlines() if text in ln), None)

        return wait_until(f"{self.name}: log line '{text}'", probe, timeout)

    def count(self, text):
        return sum(1 for line in self.log().splitlines() if text in line)

    # --- X: dialogs, the clipboard -----------------------------------------------------
    def x(self, *argv, timeout=15, check_ok=True):
        result = self.lan.run(self.name, *argv, timeout=timeout)
        if check_ok:
            check(
                result.returncode == 0,
                f"{self.name}: {' '.join(map(str, argv))} failed: {result.stderr.decode()[-500:]}",
            )
        return result

    def visible_windows(self, name_regex):
        result = self.x("xdotool", "search", "--onlyvisible", "--name", name_regex, check_ok=False)
        return result.stdout.decode().split()

    def enter_pin(self, pin, peers=None):
        """Types the PIN (and, after Tab, the peer addresses) into the Configure dialog that
        opens at first start, as a user would."""
        window = wait_until(
            f"{self.name}: the Configure dialog", lambda: self.visible_windows("^Configure$"), 15
        )[0]
        self.x("xdotool", "windowfocus", "--sync", window)
        self.x("xdotool", "type", "--delay", "25", pin)
        if peers:
            self.x("xdotool", "key", "Tab")
            self.x("xdotool", "type", "--delay", "10", peers)
        self.x("xdotool", "key", "Return")
        self.wait_log("MAIN: Sync manager and LDS have been started!", 15)
        wait_until(
            f"{self.name}: the Configure dialog closes",
            lambda: not self.visible_windows("^Configure$"),
            10,
        )

    def program_windows(self):
        """The program's mapped X windows (Qt names their class after the application)."""
        result = self.x("xdotool", "search", "--onlyvisible", "--class", "^Zelko$", check_ok=False)
        return result.stdout.decode().split()

    def window_geometry(self, window):
        result = self.x("xdotool", "getwindowgeometry", "--shell", window, check_ok=False)
        values = dict(
            line.split("=", 1) for line in result.stdout.decode().splitlines() if "=" in line
        )
        try:
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            return None

    def tray_icon_centre(self):
        """Where to click the icon: the program's only small mapped window, docked in trayer."""
        for window in self.program_windows():
            geometry = self.window_geometry(window)
            if geometry and geometry[2] <= 64 and geometry[3] <= 64:
                x, y, w, h = geometry
                return window, x + w // 2, y + h // 2
        return None

    def copy(self, data, mime=None):
        """Puts data on the clipboard with xclip (which then serves it in the background)."""
        argv = ["xclip", "-selection", "clipboard", "-i"]
        if mime:
            argv += ["-t", mime]
        # xclip stays behind to serve the selection, holding its output open: no pipes.
        result = self.lan.run(
            self.name, *argv, input=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )
        check(result.returncode == 0, f"{self.name}: xclip -i failed")

    def own_clipboard(self, owner_program, work, formats):
        """Puts several formats on the clipboard at once (xclip serves one); returns the owner."""
        args = []
        for mime, body in formats.items():
            path = work / f"{self.name}-owner-{len(self.helpers)}-{len(args)}"
            path.write_bytes(body)
            args.append(f"{mime}={path}")
        owner = self.helper(
            owner_program, *args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
        ready, _, _ = select.select([owner.stdout], [], [], 15)
        check(bool(ready) and owner.stdout.readline().strip() == b"ready",
              "the clipboard owner did not start")  # fmt: skip
        return owner

    def paste(self, mime=None, timeout=10):
        argv = ["xclip", "-selection", "clipboard", "-o"]
        if mime:
            argv += ["-t", mime]
        try:
            result = self.lan.run(self.name, *argv, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return result.stdout if result.returncode == 0 else None

    def wait_clipboard(self, expected, mime=None, deadline=CLIPBOARD_DEADLINE_S, since=None):
        """Polls until the clipboard holds expected; returns the seconds since `since`."""
        start = since if since is not None else time.monotonic()
        remaining = max(0.1, deadline - (time.monotonic() - start))
        wait_until(
            f"{self.name}: clipboard ({mime or 'text'}) holds the copied {len(expected)} bytes",
            lambda: self.paste(mime) == expected,
            remaining,
            interval=0.05,
        )
        return time.monotonic() - start

    def mounted(self):
        mounts = self.x("cat", "/proc/self/mountinfo").stdout.decode()
        return any(line.split()[4] == str(self.mount) for line in mounts.splitlines())


def wait_linked(pairs, timeout=LINK_TIMEOUT_S, since=None):
    """Waits until, for each (a, b), b follows a: a's server holds b's event stream.

    a's sync server reports each subscriber it has accepted (and now writes to) as a peer found
    from "Sync Server"; only then does a copy on a reach b.
    """
    since = since or {}
    for a, b in pairs:
        wait_until(
            f"{b.name} subscribed to {a.name}",
            lambda: a.find_lines(
                rf"ClipboardSyncManager: found a peer {b.peer_id}\(.* from Sync Server$",
                since.get(a.name, 0),
            ),
            timeout,
        )


def make_png(width, height, seed):
    """A small RGBA PNG made with the standard library only."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((x * 7 + seed) % 256, (y * 5) % 256, (x ^ y) % 256, 200 + (x % 56)))

    return png_from_rows(width, height, rows, 6)


def png_from_rows(width, height, rows, level):
    """An 8-bit RGBA PNG from filtered rows (a 0 filter byte before each row)."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(bytes(rows), level))
        + chunk(b"IEND", b"")
    )


def read_settings(host):
    return json.loads(host.settings_path.read_text())


def uri_list(paths):
    return "".join("file://" + urllib.parse.quote(str(p)) + "\r\n" for p in paths).encode()


def paths_of_uri_list(data):
    """The local paths of a uri-list, or None when data is not one (an older clipboard)."""
    try:
        lines = [ln.strip() for ln in data.decode().splitlines()]
    except UnicodeDecodeError:
        return None
    lines = [ln for ln in lines if ln and not ln.startswith("#")]
    if not lines or not all(ln.startswith("file://") for ln in lines):
        return None
    return [Path(urllib.parse.unquote(ln[len("file://") :])) for ln in lines]


# ---------------------------------------------------------------------------------------------
# Group: two hosts


def copy_text_between(a, b, text):
    data = text.encode()
    started = time.monotonic()
    a.copy(data)
    took = b.wait_clipboard(data, since=started)
    say(f"   {a.name} -> {b.name}: text in {took * 1000:.0f} ms")


def make_tree(tree):
    """A folder tree with an empty file, an empty folder, odd names and a file of 3 MB (more
    than one chunk of a remote read)."""
    (tree / "deep" / "deeper").mkdir(parents=True)
    (tree / "empty folder").mkdir()
    (tree / "deep" / "deeper" / "notes.txt").write_bytes(b"line one\nline two\n" * 1000)
    (tree / "deep" / "mid.bin").write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    (tree / "empty").write_bytes(b"")
    (tree / "top file #1.txt").write_text("top\n")
    return tree


def make_source_files(work):
    """A 200 MB file and a folder tree with an empty file, an empty folder and odd names."""
    src = work / "src"
    tree = make_tree(src / "tree ünï")
    big = src / "big.bin"
    with open(big, "wb") as out:
        for _ in range(200):
            out.write(os.urandom(1024 * 1024))
    return big, tree


def listing(host, folder):
    """Names and kinds of everything under folder, as host sees it."""
    result = host.x("find", folder, "-mindepth", "1", "-printf", "%P\t%y\n", timeout=60)
    return sorted(result.stdout.decode().splitlines())


def cmp_in(host, source, pasted, timeout=180):
    result = host.x("cmp", source, pasted, timeout=timeout, check_ok=False)
    check(
        result.returncode == 0,
        f"{host.name}: {pasted} differs from {source}: "
        f"{(result.stdout + result.stderr).decode()[-300:]}",
    )


def tray_exit(host):
    """Opens the tray menu with a click on the icon inside trayer and chooses Exit."""
    icon, x, y = wait_until(f"{host.name}: the tray icon", host.tray_icon_centre, 15, 0.2)
    host.x("xdotool", "mousemove", "--sync", x, y)
    host.x("xdotool", "click", "1")
    wait_until(
        f"{host.name}: the tray menu",
        lambda: [w for w in host.program_windows() if w != icon],
        10,
    )
    time.sleep(0.3)
    # The open menu has the keyboard: Up from no selection lands on the last item, Exit.
    host.x("xdotool", "key", "Up")
    host.x("xdotool", "key", "Return")


def run_two_hosts(args, work, lan):
    lan.up(2)
    h1, h2 = (Host(lan, name, work, args.zelko) for name in ("h1", "h2"))
    hosts = [h1, h2]
    with running(hosts):
        # A system tray on h1 for the Exit at the end; the program docks its icon there.
        h1.helper(
            "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
            "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false",
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )  # fmt: skip

        say("== first start: the Configure dialog takes the PIN on both hosts")
        for host in hosts:
            host.start()
        for host in hosts:
            host.enter_pin("4711-e2e")
        for host in hosts:
            settings = read_settings(host)
            # OK after a first start stores the three clipboard kinds only.
            check(settings.get("link") == {"u64": 7}, f"{host.name}: link is {settings.get('link')}")
            stored = settings.get("code", {}).get("string", "")
            check(stored and "4711-e2e" not in stored, f"{host.name}: PIN stored as {stored!r}")
            check(
                (host.settings_path.stat().st_mode & 0o777) == 0o600,
                f"{host.name}: settings file mode {oct(host.settings_path.stat().st_mode)}",
            )
        wait_linked([(h1, h2), (h2, h1)])
        check(h1.mounted() and h2.mounted(), "remote files are not mounted")

        say("== text, both ways")
        copy_text_between(h1, h2, f"zelko e2e {time.time()} Grüße ✓ 日本")
        copy_text_between(h2, h1, f"back from h2 {time.time()}\nsecond line\ttab")

        say("== text with HTML and RTF")
        plain = f"rich {time.time()}".encode()
        # UTF-8 markup with a character inside code page 1252 and one outside it, and RTF with a
        # raw 8-bit byte: both cross as 1252 text and must come back byte for byte.
        html = b'<html><body><p>rich <b>bold</b> <i>caf\xc3\xa9 \xe2\x9c\x93</i></p></body></html>'
        rtf = b"{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard rich {\\b caf\xe9}\\par}"
        owner = h1.own_clipboard(
            args.clipboard_owner, work, {"text/plain": plain, "text/html": html, "text/rtf": rtf}
        )
        started = time.monotonic()
        h2.wait_clipboard(plain, since=started)
        got_html = h2.paste("text/html") or b""
        # The wire's HTML form marks the fragment with comments; the markup is otherwise intact.
        for marker in (b"<!--StartFragment-->", b"<!--EndFragment-->"):
            got_html = got_html.replace(marker, b"")
        check(got_html == html, f"h2: HTML arrived as {got_html!r}")
        check(h2.paste("text/rtf") == rtf, f"h2: RTF arrived as {h2.paste('text/rtf')!r}")
        owner.kill()
        owner.wait()

        say("== a text its owner marks secret stays on h1; an unmarked one crosses")
        secret = f"hunter2 {time.time()}".encode()
        since = h1.log_size()
        owner = h1.own_clipboard(
            args.clipboard_owner,
            work,
            {"text/plain": secret, "x-kde-passwordManagerHint": b"secret"},
        )
        h1.wait_log("the clipboard content is marked secret; not shared", 10, since)
        time.sleep(CLIPBOARD_DEADLINE_S)  # time enough for anything sent to arrive
        check(h2.paste() == plain, f"h2: the clipboard changed to {h2.paste()!r}")
        check(secret.decode() not in h1.log() + h2.log(), "the secret text is in a log")
        owner.kill()
        owner.wait()
        copy_text_between(h1, h2, f"not secret {time.time()}")

        say("== a PNG arrives byte-exact")
        png = make_png(97, 61, seed=3)
        started = time.monotonic()
        h2.copy(png, "image/png")
        h1.wait_clipboard(png, "image/png", since=started)

        say("== a 200 MB file and a folder tree paste through the mount")
        big, tree = make_source_files(work)
        h1.copy(uri_list([big, tree]), "text/uri-list")

        def pasted_list():
            data = h2.paste("text/uri-list")
            if not data:
                return None
            paths = paths_of_uri_list(data)
            return paths if paths and [p.name for p in paths] == [big.name, tree.name] else None

        pasted = wait_until("h2: the file list on the clipboard", pasted_list, 10)
        for path in pasted:
            check(
                str(path).startswith(str(h2.mount) + "/"),
                f"h2: pasted path {path} is not inside the mount {h2.mount}",
            )
        t0 = time.monotonic()
        cmp_in(h2, big, pasted[0])
        say(f"   200 MB compared equal in {time.monotonic() - t0:.1f} s")
        check(listing(h2, pasted[1]) == listing(h1, tree), "the pasted tree differs in its names")
        for entry in listing(h1, tree):
            rel, kind = entry.split("\t")
            if kind == "f":
                cmp_in(h2, tree / rel, pasted[1] / rel)

        say("== a second start exits 0 at once and leaves the first log intact")
        before = h2.log_path.read_bytes()
        second = h2.spawn()
        try:
            status = second.wait(10)
        except subprocess.TimeoutExpired:
            second.kill()
            second.wait()
            raise Failure("h2: the second instance still runs after 10 s")
        check(status == 0, f"h2: the second instance exited with {status}")
        check(
            h2.log_path.read_bytes().startswith(before), "h2: the second start touched the log"
        )
        check(h2.proc.poll() is None, "h2: the first instance ended")

        say("== a peer killed with SIGKILL and restarted links again")
        h1_since = h1.log_size()
        h2.stop(signal.SIGKILL)
        h2.start()  # the stored PIN: no dialog this time
        h2.wait_log("MAIN: Sync manager and LDS have been started!", 15)
        check(not h2.visible_windows("^Configure$"), "h2: the dialog opened despite a stored PIN")
        wait_linked([(h1, h2), (h2, h1)], RELINK_TIMEOUT_S, since={"h1": h1_since})
        copy_text_between(h1, h2, f"after restart {time.time()}")
        copy_text_between(h2, h1, f"after restart, back {time.time()}")
        check(h2.mounted(), "h2: remote files are not mounted after the restart")

        say("== Exit from the tray menu")
        check(h1.mounted(), "h1: remote files are not mounted")
        browse = lan.run(h2.name, "avahi-browse", "--terminate", "--parsable", "--no-db-lookup",
                         "_grpc._tcp").stdout.decode()  # fmt: skip
        check(f";zelko-{h1.peer_id};" in browse, f"h2 does not see h1's announcement: {browse}")
        tray_exit(h1)
        try:
            status = h1.proc.wait(20)
        except subprocess.TimeoutExpired:
            raise Failure("h1: the program did not end after Exit")
        check(status == 0, f"h1: exit status {status} after Exit")
        log = h1.log()
        # Stopped in order: the announcement, then the server, and only then the last line.
        order = [
            "MAIN: about to stop and exit...",
            f"mDNS: deregister service zelko-{h1.peer_id}.",
            "gRPC server exit",
            "MAIN: Bye bye.",
        ]
        positions = [log.find(line) for line in order]
        check(-1 not in positions and positions == sorted(positions),
              f"h1: stop lines missing or out of order: {dict(zip(order, positions))}")  # fmt: skip
        check(not h1.mounted(), "h1: the mount is still there after Exit")

        def withdrawn():
            out = lan.run(h2.name, "avahi-browse", "--terminate", "--parsable", "--no-db-lookup",
                          "_grpc._tcp").stdout.decode()  # fmt: skip
            return f";zelko-{h1.peer_id};" not in out

        wait_until("h1's announcement withdrawn (avahi-browse on h2)", withdrawn, 10, 0.5)
        status = h2.stop()
        check(status == 0, f"h2: exit status {status} after SIGTERM")
        check("MAIN: Bye bye." in h2.log(), "h2: no 'MAIN: Bye bye.' after SIGTERM")


# ---------------------------------------------------------------------------------------------
# Group: PIN groups and echo


def run_pin_groups(args, work, lan):
    lan.up(4)
    hosts = [Host(lan, f"h{i}", work, args.zelko) for i in range(1, 5)]
    h1, h2, h3, h4 = hosts
    linked = [h1, h2, h3]
    with running(hosts):
        say("== three hosts on one PIN, a fourth on another")
        for host in hosts:
            host.start()
        for host in hosts:
            host.enter_pin("shared-pin" if host is not h4 else "other-pin")
        wait_linked([(a, b) for a in linked for b in linked if a is not b])
        # h4 sees the others and tries to pair: each attempt fails on the PIN.
        h4.wait_log("failed: refused", LINK_TIMEOUT_S)
        marker = f"h4 keeps this {time.time()}".encode()
        h4.copy(marker)

        for source, text in ((h1, f"from h1 {time.time()}"), (h3, f"from h3 {time.time()}")):
            say(f"== one copy on {source.name} reaches each other host once, nothing comes back")
            before = {host.name: host.count("CbEventStreamReader: get text from peer") for host in hosts}
            started = time.monotonic()
            source.copy(text.encode())
            for host in linked:
                if host is not source:
                    host.wait_clipboard(text.encode(), since=started)
            # Long enough for an echo to be read back (200 ms settle) and logged (1 s flush).
            time.sleep(3)
            for host in hosts:
                got = host.count("CbEventStreamReader: get text from peer") - before[host.name]
                want = 1 if host in linked and host is not source else 0
                check(got == want, f"{host.name}: received {got} texts, expected {want}")
            check(source.paste() == text.encode(), f"{source.name}: its own copy was replaced")
            check(h4.paste() == marker, "h4 (another PIN) has a new clipboard")
        check(not h4.find_lines("ClipboardSyncManager: created a client"), "h4 linked with a peer")
        for host in linked:
            check(not host.find_lines("ClipboardSyncManager: created a client for peer "
                                      f"{h4.peer_id}"), f"{host.name} linked with h4")
        for host in hosts:
            status = host.stop()
            check(status == 0, f"{host.name}: exit status {status} after SIGTERM")


# ---------------------------------------------------------------------------------------------
# Group: peers by address


def run_manual_peers(args, work, lan):
    lan.up(3)
    subprocess.run([lan.lan_sh, "-d", lan.dir, "drop-multicast", "h1", "h2"], check=True)
    hosts = [Host(lan, f"h{i}", work, args.zelko) for i in range(1, 4)]
    h1, h2, h3 = hosts
    ip = {h.name: (Path(lan.dir) / h.name / "ip").read_text().strip() for h in hosts}
    unused = "10.213.55.99"  # in the subnet, no host
    bad_name = "no-such-peer.invalid"
    with running(hosts):
        say("== h1 names h2 (and two wrong entries); mDNS between them is dropped")
        for host in hosts:
            host.start()
        h1.enter_pin("manual-pin", peers=f"{unused}, {ip['h2']}, {bad_name}")
        h2.enter_pin("manual-pin")
        h3.enter_pin("manual-pin")
        check(
            read_settings(h1).get("peers") == {"string": f"{unused}, {ip['h2']}, {bad_name}"},
            f"h1: peers stored as {read_settings(h1).get('peers')}",
        )
        wait_linked([(a, b) for a in hosts for b in hosts if a is not b])
        check(
            h1.find_lines(rf"found a peer {h2.peer_id}\(.* from Manual$"),
            "h1 did not link h2 through the address field",
        )
        for a, b in ((h1, h2), (h2, h1)):
            check(
                not a.find_lines(rf"found a peer {b.peer_id}\(.* from LDS$"),
                f"{a.name} discovered {b.name} although mDNS between them is dropped",
            )
        for b in (h1, h2):
            check(
                h3.find_lines(rf"found a peer {b.peer_id}\(.* from LDS$"),
                f"h3 did not discover {b.name}",
            )

        say("== texts both ways between h1 and h2, and from h3")
        copy_text_between(h1, h2, f"h1 to h2 {time.time()}")
        copy_text_between(h2, h1, f"h2 to h1 {time.time()}")
        copy_text_between(h3, h1, f"h3 to h1 {time.time()}")
        copy_text_between(h3, h2, f"h3 to h2 {time.time()}")

        say("== the wrong entries: once per back-off step")
        wrong = {
            unused: f'"{unused}" ({unused}:59966) unreachable, next try in',
            bad_name: f'"{bad_name}" cannot be resolved, next try in',
        }
        for line in wrong.values():
            h1.wait_log(f"{line} 10 s", 30)
        for entry, line in wrong.items():
            for step in (5, 10):
                got = h1.count(f"{line} {step} s")
                check(got == 1, f"h1: {entry!r} logged {got} times for the {step} s step")
        check(not h2.find_lines("ManualPeers: "), "h2 (no entries) logged a manual entry")
        for host in hosts:
            status = host.stop()
            check(status == 0, f"{host.name}: exit status {status} after SIGTERM")


# ---------------------------------------------------------------------------------------------
# Group: trust

TRUST_PIN = "trust-e2e-4711"
WRONG_PIN = "trust-e2e-4712"
# Failed pairings from one address within ten minutes after which the answering computer
# refuses that address for an hour.
GUESSES_PER_ADDRESS = 5


def pin_token(pin, salt):
    return salt + "." + hashlib.sha1(f"{salt}.{pin}".encode()).hexdigest()


def pin_token_verifies(pin, token):
    """The program's check of a PIN token: salt "." hex(sha1(salt "." PIN))."""
    salt, dot, digest = token.partition(".")
    if not salt or not dot or "." in digest or len(digest) != 40:
        return False
    return hmac.compare_digest(pin_token(pin, salt), f"{salt}.{digest.lower()}")


def is_token_shaped(token):
    salt, _, digest = token.partition(".")
    return bool(re.fullmatch(r"[A-Za-z0-9_-]+", salt) and re.fullmatch(r"[0-9a-f]{40}", digest))


def resolved_announcements(lan, host):
    """Every announcement of the program's service type that host hears, resolved:
    {instance name: (address, port, [(TXT key, value), ...])}."""
    out = lan.run(host.name, "avahi-browse", "--terminate", "--resolve", "--parsable",
                  "--no-db-lookup", "_grpc._tcp").stdout.decode(errors="replace")  # fmt: skip
    found = {}
    for line in out.splitlines():
        # =;interface;protocol;name;type;domain;host name;address;port;"key=value" ...
        fields = line.split(";", 9)
        if len(fields) < 10 or fields[0] != "=":
            continue
        try:
            txt = [tuple(item.partition("=")[::2]) for item in shlex.split(fields[9])]
            found[fields[3]] = (fields[7], int(fields[8]), txt)
        except ValueError:
            found[fields[3]] = (fields[7], 0, [])
    return found


def pair_tool(lan, host, tool, target, pin, count):
    """Pairing attempts from host's address, one after the other: [(peer id, outcome)]."""
    result = lan.run(host.name, tool, target, pin, count, timeout=30 + 20 * count)
    check(result.returncode == 0, f"the pairing tool failed: {result.stderr.decode()[-500:]}")
    return [tuple(line.split(" ", 1)) for line in result.stdout.decode().splitlines()]


def run_trust(args, work, lan):
    if not args.pair_tool:
        raise Failure("the trust group needs --pair-tool")
    lan.up(3)
    hosts = [Host(lan, f"h{i}", work, args.zelko) for i in range(1, 4)]
    h1, h2, h3 = hosts
    h3_address = (Path(lan.dir) / "h3" / "ip").read_text().strip()
    with running(hosts):
        say("== h1 and h2 on one PIN, older peers not allowed: they pair and link")
        for host in (h1, h2):
            host.start()
        for host in (h1, h2):
            host.enter_pin(TRUST_PIN)
            check(
                not read_settings(host).get("unverified", {}).get("bool", False),
                f"{host.name}: older peers are allowed after a first start",
            )
        wait_linked([(h1, h2), (h2, h1)])
        for a, b in ((h1, h2), (h2, h1)):
            check(a.find_lines(rf"Pairing: paired with {b.peer_id} at "),
                  f"{a.name} did not log its pairing with {b.name}")  # fmt: skip
            check(a.find_lines(rf"created a client for peer {b.peer_id}\(.*\), try to sync"),
                  f"{a.name} has no verified client for {b.name}")  # fmt: skip
            check(not a.find_lines(r"created a client for peer .* not verified"),
                  f"{a.name} linked a peer that did not verify the PIN")  # fmt: skip

        say("== text, an image and a file cross")
        copy_text_between(h1, h2, f"paired h1 -> h2 {time.time()} ✓")
        copy_text_between(h2, h1, f"paired h2 -> h1 {time.time()}")
        png = make_png(53, 41, seed=11)
        started = time.monotonic()
        h2.copy(png, "image/png")
        h1.wait_clipboard(png, "image/png", since=started)
        source = work / "src" / "paired file.bin"
        source.parent.mkdir(parents=True, exist_ok=True)
        source.write_bytes(os.urandom(3 * 1024 * 1024 + 17))  # more than one chunk of a read
        h1.copy(uri_list([source]), "text/uri-list")

        def pasted_file():
            paths = paths_of_uri_list(h2.paste("text/uri-list") or b"")
            return paths if paths and [p.name for p in paths] == [source.name] else None

        pasted = wait_until("h2: the file on the clipboard", pasted_file, 10)[0]
        check(str(pasted).startswith(str(h2.mount) + "/"),
              f"h2: pasted path {pasted} is not inside the mount {h2.mount}")  # fmt: skip
        cmp_in(h2, source, pasted)

        say("== h3 hears both announcements; none proves the PIN, each offers pairing")
        names = {f"zelko-{h.peer_id}": h for h in (h1, h2)}

        def both_heard():
            heard = resolved_announcements(lan, h3)
            return heard if names.keys() <= heard.keys() else None

        heard = wait_until("h3: h1's and h2's announcements resolved", both_heard, 15, 0.5)
        for name, (_, _, txt) in heard.items():
            groups = [value for key, value in txt if key == "group"]
            for group in groups:
                check(not pin_token_verifies(TRUST_PIN, group),
                      f"{name}'s group {group!r} proves the PIN")  # fmt: skip
            if name in names:
                check(len(groups) == 1 and is_token_shaped(groups[0]),
                      f"{name}'s groups {groups} are not one token")  # fmt: skip
                check(("pair", "1") in txt, f"{name} does not offer pairing: {txt}")
        # The check itself tells a token made with the PIN from one made with another.
        proof = pin_token(TRUST_PIN, "Zq3-_x9")
        check(pin_token_verifies(TRUST_PIN, proof) and not pin_token_verifies(WRONG_PIN, proof),
              "the token check is wrong")  # fmt: skip
        h1_address, h1_port, _ = heard[f"zelko-{h1.peer_id}"]
        h2_address, h2_port, _ = heard[f"zelko-{h2.peer_id}"]

        say("== h3 on another PIN: every pairing is refused, both ways")
        h3.start()
        h3.enter_pin(WRONG_PIN)
        refusals = [(h3, h1), (h3, h2), (h1, h3), (h2, h3)]
        for a, b in refusals:
            wait_until(
                f"{a.name}: its pairing with {b.name} refused",
                lambda: a.find_lines(rf"Pairing: with {b.peer_id}\(.*\) failed: refused$"),
                LINK_TIMEOUT_S,
            )

        say(f"== guesses from h3's address: h1 refuses it after {GUESSES_PER_ADDRESS}")
        # The program on h3 has spent one guess at h1 and waits ten minutes before the next.
        outcomes = pair_tool(lan, h3, args.pair_tool, f"{h1_address}:{h1_port}", WRONG_PIN,
                             GUESSES_PER_ADDRESS)  # fmt: skip
        expected = [(h1.peer_id, "refused")] * (GUESSES_PER_ADDRESS - 1) + [("0", "locked out")]
        check(outcomes == expected, f"h1 answered the guesses with {outcomes}, expected {expected}")
        lockout = (f"Pairing: {h3_address} refused for 60 min after {GUESSES_PER_ADDRESS} "
                   "failed attempts")  # fmt: skip
        h1.wait_log(lockout, 5)
        # Locked out is locked out: the right PIN from that address is turned away as well.
        outcomes = pair_tool(lan, h3, args.pair_tool, f"{h1_address}:{h1_port}", TRUST_PIN, 1)
        check(outcomes == [("0", "locked out")], f"h1 answered the right PIN with {outcomes}")
        # Each computer counts for itself: h2 has had two guesses from h3 now.
        outcomes = pair_tool(lan, h3, args.pair_tool, f"{h2_address}:{h2_port}", WRONG_PIN, 1)
        check(outcomes == [(h2.peer_id, "refused")], f"h2 answered a guess with {outcomes}")

        say("== h3 started again: h1 refuses it at once, h2 still only its PIN")
        h3.stop()
        h3.start()
        h3.wait_log("MAIN: Sync manager and LDS have been started!", 15)
        for line in (rf"Pairing: {h1.peer_id}\(.*\) refuses this computer after failed attempts$",
                     rf"Pairing: with {h2.peer_id}\(.*\) failed: refused$"):  # fmt: skip
            wait_until(f"h3: log line {line!r}", lambda: h3.find_lines(line), LINK_TIMEOUT_S)
        check(h1.count(lockout) == 1, f"h1 logged the lockout {h1.count(lockout)} times")

        say("== h1 and h2 still linked; h3 linked with nobody")
        copy_text_between(h1, h2, f"after the guesses {time.time()}")
        for a, b in ((h1, h3), (h2, h3), (h3, h1), (h3, h2)):
            check(not a.find_lines(rf"created a client for peer {b.peer_id}\("),
                  f"{a.name} linked with {b.name}")  # fmt: skip
        for host in hosts:
            check(TRUST_PIN not in host.log() and WRONG_PIN not in host.log(),
                  f"{host.name}: a PIN is in the log")  # fmt: skip
            status = host.stop()
            check(status == 0, f"{host.name}: exit status {status} after SIGTERM")


@contextlib.contextmanager
def running(hosts):
    """Dumps the hosts' logs when a check fails, and ends every host process in any case."""
    try:
        yield
    except (Failure, subprocess.TimeoutExpired):
        for host in hosts:
            dump(host)
        raise
    finally:
        for host in hosts:
            host.kill_everything()


def dump(host):
    print(f"----- {host.name}: log", file=sys.stderr)
    print(host.log()[-6000:], file=sys.stderr)
    if host.out_path.exists():
        print(f"----- {host.name}: output", file=sys.stderr)
        print(host.out_path.read_text(errors="replace")[-2000:], file=sys.stderr)


GROUPS = {
    "two_hosts": run_two_hosts,
    "pin_groups": run_pin_groups,
    "manual_peers": run_manual_peers,
    "trust": run_trust,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--zelko", required=True)
    parser.add_argument("--clipboard-owner", required=True)
    parser.add_argument("--lan", required=True)
    parser.add_argument("--pair-tool", help="zelko_e2e_pair_tool (the trust group)")
    parser.add_argument("--keep", action="store_true", help="keep the temp folder")
    parser.add_argument("groups", nargs="+", choices=sorted(GROUPS))
    args = parser.parse_args()

    status = 0
    for group in args.groups:
        work = Path(tempfile.mkdtemp(prefix=f"zelko-e2e-{group}-"))
        lan = Lan(args.lan, work)
        began = time.monotonic()
        try:
            say(f"#### {group}")
            GROUPS[group](args, work, lan)
            say(f"#### {group}: PASS ({time.monotonic() - began:.0f} s)")
        except Skip as skip:
            say(f"SKIP: {skip}")
            return SKIP
        except (Failure, subprocess.TimeoutExpired) as failure:
            print(f"FAIL: {group}: {failure}", file=sys.stderr)
            status = 1
        finally:
            lan.down()
            if not args.keep:
                subprocess.run(["rm", "-rf", str(work)])
    return status


if __name__ == "__main__":
    sys.exit(main())
