#!/usr/bin/env python3
"""The Windows installer under Wine, driven from outside.

Run by tests/harness/wine_xvfb.sh (ZELKO_WINE_SESSION_COMMAND), so WINEPREFIX is a private copy
of the build's prefix, removed afterwards:

  installer_test.py SETUP_EXE STAGE_DIR UPDATE_LAUNCHER_EXE VERSION

STAGE_DIR holds what the installer packed (the install() rules' output): every file there must
arrive unchanged. Checks, in order: a silent first install (files, start-menu entry,
start-at-login value, uninstall entry, the installed program runs and tells its version); an
update started as the update flow starts it (the package saved as zelko.<version>.updater and
started with LaunchInstaller and the feed's argument template by a program that closes a moment
later), which keeps the user's choice to not start at sign-in; an update whose template names
another folder with /D= (a Windows path, backslashes and a blank in it, passed as written);
the silent uninstaller, which removes all of it.
"""

import filecmp
import os
import re
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_SH = os.path.join(HERE, "..", "..", "harness", "wine.sh")
PREFIX = os.environ["WINEPREFIX"]
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Zelko"

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def wine(*args, timeout=180):
    return subprocess.run([WINE_SH, PREFIX, *args], capture_output=True, text=True,
                          errors="replace", timeout=timeout)


def wait_for_prefix():
    """Waits until every program of the prefix has ended (an uninstaller runs on as a copy of
    itself; a detached installer outlives its starter)."""
    subprocess.run(["wineserver", "-w"], timeout=300, check=False)


def user_folder():
    users = os.path.join(PREFIX, "drive_c", "users")
    for name in sorted(os.listdir(users)):
        if name != "Public" and os.path.isdir(os.path.join(users, name, "AppData", "Local")):
            return os.path.join(users, name)
    raise SystemExit("no user folder in the Wine prefix")


def windows_path(unix_path):
    relative = os.path.relpath(unix_path, os.path.join(PREFIX, "drive_c"))
    return "C:\\" + relative.replace("/", "\\")


def reg_value(key, name):
    """The value's data as `reg query` shows it, or None when it does not exist."""
    result = wine("reg", "query", key, "/v", name)
    if result.returncode != 0:
        return None
    for line in result.stdout.splitlines():
        match = re.match(r"\s+(\S+)\s+(REG_\w+)\s+(.*)$", line)
        if match and match.group(1).lower() == name.lower():
            return match.group(3)
    return None


def same_tree(stage, installed):
    """Names of staged files that are missing or differ in the installed folder."""
    wrong = []
    for root, _, files in os.walk(stage):
        for name in files:
            source = os.path.join(root, name)
            target = os.path.join(installed, os.path.relpath(source, stage))
            if not os.path.isfile(target) or not filecmp.cmp(source, target, shallow=False):
                wrong.append(os.path.relpath(source, stage))
    return wrong


def version_resource(path):
    """The file version from the executable's version resource (VS_FIXEDFILEINFO), or None."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0 or at + 16 > len(data):
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def program_answers(exe, version):
    """The installed program runs and tells its version: by --version while the program has
    that switch; a program without it (the tray program, which takes no options) must start
    (Wine loads it; it is ended after a few seconds, in this private prefix only) and carry the
    version in its version resource."""
    try:
        result = wine(exe, "--version", timeout=30)
        if re.search(r"\b%s\b" % re.escape(version), result.stdout):
            return check(result.returncode == 0, "the installed program answers --version with "
                         + version)
        loaded = "Bad EXE format" not in result.stderr and "could not load" not in result.stderr
    except subprocess.TimeoutExpired:
        loaded = True  # still running: a tray program
        subprocess.run(["wineserver", "-k"], timeout=60, check=False)
    resource = version_resource(exe)
    check(loaded, "the installed program starts")
    return check(resource is not None and resource.startswith(version),
                 "the installed program's version resource names %s (found %s)"
                 % (version, resource))


def program_starts(exe):
    """The installed program starts as the tray program it is (no PIN yet: it waits in its
    Configure dialog) and writes its log beside itself; then it is ended."""
    log = os.path.join(os.path.dirname(exe), "log.txt")
    program = subprocess.Popen([WINE_SH, PREFIX, exe], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    text = ""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and "self peer id" not in text:
        time.sleep(0.5)
        if os.path.isfile(log):
            with open(log, errors="replace") as f:
                text = f.read()
    running = program.poll() is None
    program.terminate()
    try:
        program.wait(timeout=20)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()
    wait_for_prefix()
    if os.path.isfile(log):
        os.remove(log)
    return check(running and "self peer id" in text,
                 "the installed program starts and logs beside itself (%s)"
                 % (text.splitlines()[:2] if text else "no log"))


def main():
    setup, stage, launcher, version = sys.argv[1:5]
    user = user_folder()
    instdir = os.path.join(user, "AppData", "Local", "Programs", "Zelko")
    exe = os.path.join(instdir, "zelko.exe")
    shortcut = os.path.join(user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                            "Programs", "Zelko.lnk")
    quoted_exe = '"%s"' % windows_path(exe)

    # ---- A silent first install.
    result = wine(setup, "/S")
    wait_for_prefix()
    check(result.returncode == 0, "the silent install exits with 0 (%d)" % result.returncode)
    wrong = same_tree(stage, instdir)
    check(not wrong, "every packed file is installed unchanged (wrong: %s)" % wrong)
    check(os.path.isfile(os.path.join(instdir, "uninstall.exe")), "the uninstaller is installed")
    check(os.path.isfile(shortcut), "the start-menu entry exists")
    if os.path.isfile(shortcut):
        with open(shortcut, "rb") as f:
            link = f.read()
        check(b"zelko.exe" in link or "zelko.exe".encode("utf-16-le") in link,
              "the start-menu entry points at zelko.exe")
    run_value = reg_value(RUN_KEY, "Zelko")
    check(run_value is not None and run_value.lower() == quoted_exe.lower(),
          "start at login is set to the quoted program path (%s)" % run_value)
    check(reg_value(UNINSTALL_KEY, "DisplayVersion") == version,
          "the uninstall entry names version " + version)
    check((reg_value(UNINSTALL_KEY, "QuietUninstallString") or "").endswith("/S"),
          "the uninstall entry offers a silent uninstall")
    program_answers(exe, version)
    program_starts(exe)

    # ---- An update as the update flow runs it, the user having turned start at login off.
    wine("reg", "delete", RUN_KEY, "/v", "Zelko", "/f")
    temp = os.path.join(user, "AppData", "Local", "Temp")
    os.makedirs(temp, exist_ok=True)
    package = os.path.join(temp, "zelko.%s.updater" % version)
    shutil.copyfile(setup, package)
    # The running "program" is the launcher in zelko.exe's place: it starts the package and
    # closes 3 s later, so the installer meets a program file that is still in use.
    shutil.copyfile(launcher, exe)
    started = time.monotonic()
    result = wine(exe, "3000", windows_path(package), "/S")
    wait_for_prefix()
    took = time.monotonic() - started
    check(result.returncode == 0, "the update installer was started (%d)" % result.returncode)
    wrong = same_tree(stage, instdir)
    check(not wrong, "the update replaced the program once it had closed (wrong: %s, %.1f s)"
          % (wrong, took))
    check(not os.path.exists(exe + ".old"), "no old program file is left beside it")
    check(reg_value(RUN_KEY, "Zelko") is None, "the update keeps start at login off")
    check(os.path.isfile(shortcut), "the start-menu entry is still there")

    # ---- An update into the folder the feed's template names: the path reaches the installer
    # with its backslashes (it takes /D= as written, unquoted, last).
    moved = os.path.join(user, "AppData", "Local", "Programs", "Zelko Moved")
    launcher_copy = os.path.join(temp, "update_launcher.exe")
    shutil.copyfile(launcher, launcher_copy)
    result = wine(launcher_copy, "0", windows_path(package), "/S /D=" + windows_path(moved))
    wait_for_prefix()
    check(result.returncode == 0, "the update into another folder was started (%d)"
          % result.returncode)
    wrong = same_tree(stage, moved)
    check(not wrong, "the update went to the folder /D= names (wrong: %s)" % wrong)

    # ---- The silent uninstaller, with the program's log beside it.
    with open(os.path.join(instdir, "log.txt"), "w") as f:
        f.write("[info] MAIN: a log line\n")
    wine("reg", "add", RUN_KEY, "/v", "Zelko", "/t", "REG_SZ", "/d", quoted_exe, "/f")
    result = wine(os.path.join(instdir, "uninstall.exe"), "/S")
    wait_for_prefix()
    check(result.returncode == 0, "the silent uninstall exits with 0 (%d)" % result.returncode)
    check(not os.path.exists(instdir), "the program's folder is gone")
    check(not os.path.exists(shortcut), "the start-menu entry is gone")
    check(reg_value(RUN_KEY, "Zelko") is None, "the start-at-login value is gone")
    check(reg_value(UNINSTALL_KEY, "DisplayName") is None, "the uninstall entry is gone")

    if failures:
        print("%d checks failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
