#!/usr/bin/python3
"""The Windows program driven from outside as a user would drive it: under Wine on a private
display, with xdotool for keys and clicks, `wine reg` for the registry and the log file for
what the program did.

    program_test.py PROGRAM.exe CASE      (inside a wine_xvfb.sh session)

Each case starts from the session's clean prefix. The program is copied into the prefix so its
log ("log.txt" beside the executable) is the session's own.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

HARNESS = Path(__file__).resolve().parent.parent.parent / "harness"
PREFIX = Path(os.environ["WINEPREFIX"])
PROGRAM_DIR = PREFIX / "drive_c" / "zelko"
PROGRAM = "C:\\zelko\\zelko.exe"
LOG = PROGRAM_DIR / "log.txt"
SETTINGS_KEY = "HKCU\\Software\\Zelko"


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    if LOG.exists():
        print("--- log.txt ---\n" + LOG.read_text(errors="replace"), file=sys.stderr)
    sys.exit(1)


def wait_for(what, predicate, timeout=30.0, interval=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(interval)
    fail(f"timed out waiting for {what}")


def start_program():
    return subprocess.Popen(["bash", str(HARNESS / "wine.sh"), str(PREFIX), PROGRAM])


def xdotool(*args):
    run = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return run.stdout.strip() if run.returncode == 0 else ""


def window_by_title(title):
    found = xdotool("search", "--name", f"^{re.escape(title)}$")
    return found.split()[0] if found else ""


def geometry(window):
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values


def registry_value(name):
    """(type, data) of a value of the settings key, or None when it is missing."""
    run = subprocess.run(["bash", str(HARNESS / "wine.sh"), str(PREFIX), "reg", "query",
                          SETTINGS_KEY, "/v", name], capture_output=True, text=True)
    for line in run.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == name:
            return parts[1], parts[2].strip()
    return None


def log_text():
    return LOG.read_text(errors="replace") if LOG.exists() else ""


def start_to_configure_dialog():
    program = start_program()
    dialog = wait_for("the Configure dialog", lambda: window_by_title("Configure"), timeout=60)
    return program, dialog


def exit_code(program, timeout):
    try:
        return program.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        fail("the program did not end")


# --- cases ------------------------------------------------------------------------------------


def first_start_stores_pin():
    program, dialog = start_to_configure_dialog()
    if registry_value("link") != ("REG_DWORD", "0xffff"):
        fail(f"link before the dialog's OK: {registry_value('link')}")
    if registry_value("code") is not None:
        fail("a code is stored before OK")
    pin = "tulip-4711"
    xdotool("type", "--window", dialog, "--delay", "40", pin)
    xdotool("key", "--window", dialog, "Return")
    stored = wait_for("the stored code", lambda: registry_value("code"), timeout=20)
    kind, text = stored
    match = re.fullmatch(r"([A-Za-z0-9+/]+={0,2})\.([0-9a-f]{40})", text)
    if kind != "REG_SZ" or not match:
        fail(f"code not in the stored form: {stored}")
    if match.group(2) != hashlib.sha1(pin.encode()).hexdigest():
        fail("the digest part is not SHA-1 of the PIN")
    if pin in text:
        fail("the PIN is stored in the clear")
    # OK stores the three clipboard kinds that were checked; audio and the rest are cleared.
    if registry_value("link") != ("REG_DWORD", "0x7"):
        fail(f"link after OK: {registry_value('link')}")
    wait_for("linking to start", lambda: "MAIN: Got the PIN code" in log_text(), timeout=10)
    program.kill()


def second_instance_exits_at_once():
    first, _ = start_to_configure_dialog()
    wait_for("the first instance's log", lambda: "self peer id" in log_text())
    before = log_text()
    started = time.monotonic()
    second = start_program()
    code = exit_code(second, timeout=30)
    if code != 0:
        fail(f"the second instance exited with {code}")
    if first.poll() is not None:
        fail("the first instance ended")
    time.sleep(1.5)  # the log is flushed once a second
    after = log_text()
    if not after.startswith(before) or after.count("self peer id") != 1:
        fail(f"the second instance touched the log:\n{after}")
    if len(xdotool("search", "--name", "^ZelkoWin32HWND$").split()) != 1:
        fail("the second instance made a window")
    print(f"second instance ended in {time.monotonic() - started:.1f} s")
    first.kill()


def tray_exit_stops_program():
    program, dialog = start_to_configure_dialog()
    xdotool("key", "--window", dialog, "Escape")
    wait_for("the dialog to close", lambda: not window_by_title("Configure"))
    # Without an X notification area, Wine shows the icons in a window of its own.
    tray = wait_for("Wine's tray window", lambda: window_by_title("Wine System Tray"))
    area = geometry(tray)
    before = set(xdotool("search", "--onlyvisible", "--name", "").split())
    xdotool("mousemove", str(area["X"] + 8), str(area["Y"] + area["HEIGHT"] // 2), "click", "3")
    menu = wait_for("the tray menu",
                    lambda: set(xdotool("search", "--onlyvisible", "--name", "").split()) - before)
    box = geometry(menu.pop())
    # Exit is the last item.
    xdotool("mousemove", str(box["X"] + 30), str(box["Y"] + box["HEIGHT"] - 10), "click", "1")
    code = exit_code(program, timeout=30)
    if code != 0:
        fail(f"exit code {code}")
    text = log_text()
    for line in ("[W] MAIN: about to stop and exit...", "[W] MAIN: Bye bye."):
        if line not in text:
            fail(f"{line!r} is not in the log")


CASES = {
    "first_start_stores_pin": first_start_stores_pin,
    "second_instance_exits_at_once": second_instance_exits_at_once,
    "tray_exit_stops_program": tray_exit_stops_program,
}


def main():
    program, case = sys.argv[1], sys.argv[2]
    PROGRAM_DIR.mkdir(parents=True, exist_ok=True)
    shutil.copy(program, PROGRAM_DIR / "zelko.exe")
    CASES[case]()
    print(f"PASS: {case}")


if __name__ == "__main__":
    main()
