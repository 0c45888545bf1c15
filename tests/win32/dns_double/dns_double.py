"""The dnsapi.dll test double in tests that run Windows programs under Wine on simulated hosts.

Wine's dnsapi.dll has no DNS-SD functions. A test puts the double (the zelko_dns_double target,
build-windows/tests/win32/dns_double/double/dnsapi.dll) into the system folder of the host's
private Wine prefix, starts dns_bridge.py inside the same host, and runs the Windows program
with the override dnsapi=n and the bridge's port in its environment:

    sys.path.insert(0, str(SOURCE / "tests" / "win32" / "dns_double"))
    import dns_double

    bridge = dns_double.Bridge(lan, "h1", log=work / "h1-bridge.log")
    dns_double.install(prefix, dll)
    env = dns_double.wine_env(bridge.port, order="ptr-first", log=work / "h1-double.log")
    proc = lan.popen("h1", *dns_double.with_env(env, wine_sh, prefix, "zelko.exe"))
    ...
    print(dns_double.violations(work / "h1-double.log"))   # contract breaches of the program
    bridge.stop()

`lan` is anything with popen(host, *argv, **kwargs) that runs argv inside a simulated host (the
Lan class of tests/e2e/zelko_e2e.py). Everything here uses the Python standard library only.
README.md beside this file lists the settings and what the double models.
"""

import os
import queue
import shutil
import subprocess
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
BRIDGE = HERE / "dns_bridge.py"
ORDERS = ("ptr-first", "all-at-once", "resolve-never", "cancel-race")
BRIDGE_START_TIMEOUT_S = 20.0


def windows_path(path):
    """The path of a Linux file as Wine's programs see it (drive Z: is the root)."""
    return "Z:" + str(path).replace("/", "\\")


def install(prefix, dll):
    """Puts the double into the Wine prefix's system folder in place of Wine's placeholder."""
    target = Path(prefix) / "drive_c" / "windows" / "system32" / "dnsapi.dll"
    # Replaced by a rename: a Wine process of the prefix that has the old one loaded keeps it.
    staged = target.with_name("dnsapi.dll.new")
    shutil.copyfile(dll, staged)
    os.replace(staged, target)
    return target


def wine_env(port, order="ptr-first", race=None, final_browse_callback=None,
             resolve_timeout_ms=None, early=False, concurrent=False, log=None,
             verbose=False):  # fmt: skip
    """The environment of a Wine process that is to use the double (WINEDLLOVERRIDES included:
    tests/harness/wine.sh adds its own overrides to it)."""
    if order not in ORDERS:
        raise ValueError(f"unknown order {order!r}")
    env = {
        "WINEDLLOVERRIDES": "dnsapi=n",
        "ZELKO_DNS_DOUBLE_PORT": str(port),
        "ZELKO_DNS_DOUBLE_ORDER": order,
    }
    if race is not None:
        env["ZELKO_DNS_DOUBLE_RACE"] = race
    if final_browse_callback is not None:
        env["ZELKO_DNS_DOUBLE_CANCEL_CALLBACK"] = "1" if final_browse_callback else "0"
    if resolve_timeout_ms is not None:
        env["ZELKO_DNS_DOUBLE_RESOLVE_TIMEOUT_MS"] = str(resolve_timeout_ms)
    if early:
        env["ZELKO_DNS_DOUBLE_EARLY"] = "1"
    if concurrent:
        env["ZELKO_DNS_DOUBLE_CONCURRENT"] = "1"
    if log is not None:
        env["ZELKO_DNS_DOUBLE_LOG"] = windows_path(log)
    if verbose:
        env["ZELKO_DNS_DOUBLE_VERBOSE"] = "1"
    return env


def with_env(env, *argv):
    """argv run with env added (through env(1), which lan.sh exec keeps)."""
    return ["env", *(f"{key}={value}" for key, value in env.items()), *map(str, argv)]


def read_log(log):
    try:
        return Path(log).read_text(encoding="utf-8", errors="replace").splitlines()
    except FileNotFoundError:
        return []


def violations(log):
    """The double's lines about contract breaches of the program (empty when there were none)."""
    return [line for line in read_log(log) if "VIOLATION:" in line]


class Bridge:
    """dns_bridge.py running inside one simulated host, on a free loopback port."""

    def __init__(self, lan, host, log=None, python="python3"):
        self.host = host
        err = open(log, "ab") if log is not None else subprocess.DEVNULL
        try:
            self.proc = lan.popen(host, python, str(BRIDGE), "--port", "0",
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=err)  # fmt: skip
        finally:
            if log is not None:
                err.close()
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        try:
            first = lines.get(timeout=BRIDGE_START_TIMEOUT_S).decode(errors="replace")
        except queue.Empty:
            first = ""
        if not first.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"dns_bridge.py did not start on {host}: {first!r}")
        self.port = int(first.split()[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


__all__ = ["Bridge", "ORDERS", "install", "read_log", "violations", "windows_path", "wine_env",
           "with_env"]  # fmt: skip
