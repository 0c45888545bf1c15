#!/usr/bin/env python3
"""A received file list pasted across two Wine processes.

Run inside one Wine session (tests/harness/wine_xvfb.sh with ZELKO_WINE_SESSION_COMMAND):

    remote_files_paste_test.py PLACER.exe PASTER.exe [CASE...]

For each case the placer puts a list on the OLE clipboard (bodies served from a deterministic
pattern in its own process), the paster pastes it into a fresh folder as the file manager does,
and the result is compared byte for byte with what the list declares. Hostile names must be left
out, a peer that fails or falls silent must make the paste fail (never hang), and the placer's
UI thread must never wait for a read.
"""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_SH = os.path.join(HERE, "..", "..", "harness", "wine.sh")
PREFIX = os.environ["WINEPREFIX"]
PLACER, PASTER = sys.argv[1], sys.argv[2]
CHOSEN = sys.argv[3:]
# A paste that fails must end within the paster's bound (the silent case's read timeout is 3 s).
PASTE_TIMEOUT_S = 180
BIG = 5 * 1024 * 1024 + 123  # three chunks of 2 MiB


def pattern(size, seed):
    """The bytes tests/clipboard/fake_remote_reader.h's PatternBytes makes."""
    out = bytearray(size)
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    for i in range(size):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Placer:
    def __init__(self, folder, lines, options):
        list_path = os.path.join(folder, "list.txt")
        with open(list_path, "w", encoding="utf-8", newline="\n") as out:
            out.write("\n".join(lines) + "\n")
        self.process = subprocess.Popen(
            ["bash", WINE_SH, PREFIX, PLACER, windows_path(list_path)] + options,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.process.stdout:
            self.lines.put(line.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def first_line(self, timeout=120):
        """The placer's first word, past its log lines (which begin with "[")."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None or not line.startswith("["):
                return line
            print(f"  placer log: {line}", flush=True)

    def stop(self):
        """Tells the placer to stop; returns its last line ("reads N on-ui-thread M")."""
        try:
            self.process.stdin.write(b"stop\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        last = None
        while True:
            try:
                line = self.lines.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                break
            if not line.startswith("["):
                last = line
        return last


def paste(target):
    os.makedirs(target)
    started = time.monotonic()
    try:
        result = subprocess.run(["bash", WINE_SH, PREFIX, PASTER, windows_path(target)],
                                capture_output=True, timeout=PASTE_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return None, [], "paster hung", 0.0
    out = result.stdout.decode("utf-8", "replace").splitlines()
    return result.returncode, out, result.stderr.decode("utf-8", "replace"), \
        time.monotonic() - started


def tree_of(folder):
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


class Case:
    def __init__(self, name, lines, options=(), expect="paste", expected_tree=None,
                 expected_output=None, expected_count=None):
        self.name, self.lines, self.options = name, lines, list(options)
        self.expect, self.expected_tree = expect, expected_tree
        self.expected_output, self.expected_count = expected_output, expected_count


def cases():
    long_component = "n" * 300  # beyond what any file system here holds in one name
    folder_200 = "L" * 200  # fits; a name of 100 more below it does not fit a descriptor
    return [
        Case("tree", [
            "dir\tdocs",
            "dir\tdocs\\sub",
            "file\t0\t1\tdocs\\sub\\empty.txt",
            "file\t1234\t2\tdocs\\notes.txt",
            f"file\t{BIG}\t3\tbig.bin",
            "file\t10\t4\tcafé ✓.txt",
            "file\t100\t5\timplied\\deeper\\x.dat",
        ], options=["--delay-ms", "20"], expected_tree={
            "docs": None, "docs/sub": None,
            "docs/sub/empty.txt": pattern(0, 1),
            "docs/notes.txt": pattern(1234, 2),
            "big.bin": pattern(BIG, 3),
            "café ✓.txt": pattern(10, 4),
            "implied": None, "implied/deeper": None,
            "implied/deeper/x.dat": pattern(100, 5),
        }, expected_output=[
            "folder docs", "folder docs\\sub", "file docs\\sub\\empty.txt 0",
            "file docs\\notes.txt 1234", f"file big.bin {BIG}", "file café ✓.txt 10",
            "folder implied", "folder implied\\deeper", "file implied\\deeper\\x.dat 100",
        ]),
        Case("hostile names", [
            "file\t10\t1\tok.txt",
            "file\t10\t1\t..\\up.txt",
            "file\t10\t1\ta\\..\\..\\up2.txt",
            "file\t10\t1\tC:\\abs.txt",
            "file\t10\t1\t\\rooted.txt",
            "file\t10\t1\tx:stream",
            "file\t10\t1\tNUL",
            "file\t10\t1\ttrailing.",
            f"file\t10\t1\t{long_component}",
            f"file\t10\t1\t{folder_200}\\{'n' * 100}",
            "file\t10\t1\tOK.TXT",
        ], expected_tree={"ok.txt": pattern(10, 1), folder_200: None},
            expected_output=["file ok.txt 10", f"folder {folder_200}"]),
        Case("long list cut", ["dirs\t10000"], expected_count=4096),
        Case("list too long", ["dirs\t70000"], expect="refused"),
        Case("failing peer", [f"file\t{BIG}\t3\tbig.bin"], options=["--mode", "fail"],
             expect="fail"),
        Case("short body", ["file\t100000\t3\tshort.bin"], options=["--mode", "short"],
             expect="fail"),
        Case("silent peer", ["file\t100000\t3\tsilent.bin"],
             options=["--mode", "stall", "--timeout-ms", "3000"], expect="fail"),
    ]


def run_case(case, folder):
    problems = []
    placer = Placer(folder, case.lines, case.options)
    first = placer.first_line()
    if case.expect == "refused":
        if first != "refused":
            problems.append(f"placer said {first!r}, expected 'refused'")
        placer.stop()
        return problems
    if first != "placed":
        placer.stop()
        return [f"placer said {first!r}, expected 'placed'"]
    target = os.path.join(folder, "target")
    status, output, errors, seconds = paste(target)
    last = placer.stop()
    print(f"  paster exit {status} in {seconds:.1f} s; placer: {last}", flush=True)
    if status is None:
        return ["the paster did not end"]
    if case.expect == "fail":
        if status == 0:
            problems.append("the paste succeeded")
        if not errors.strip():
            problems.append("the paster said nothing about its failure")
    else:
        if status != 0:
            problems.append(f"paster exit {status}: {errors.strip()}")
        if case.expected_output is not None and output != case.expected_output:
            problems.append(f"paster printed {output}")
        if case.expected_count is not None and len(output) != case.expected_count:
            problems.append(f"paster made {len(output)} items, expected {case.expected_count}")
        if case.expected_tree is not None:
            tree = tree_of(target)
            if tree.keys() != case.expected_tree.keys():
                problems.append(f"pasted {sorted(tree)}, expected {sorted(case.expected_tree)}")
            for name, body in case.expected_tree.items():
                if name in tree and tree[name] != body:
                    problems.append(f"{name}: bytes differ")
    # Nothing may land beside the target folder, nor at the top of the Windows drive.
    beside = sorted(set(os.listdir(folder)) - {"target", "list.txt"})
    if beside:
        problems.append(f"written beside the target: {beside}")
    for name in ("abs.txt", "up.txt", "up2.txt", "rooted.txt"):
        if os.path.exists(os.path.join(PREFIX, "drive_c", name)):
            problems.append(f"written to C:\\{name}")
    if last is None or not last.startswith("reads "):
        problems.append(f"placer ended with {last!r}")
    elif not last.endswith(" on-ui-thread 0"):
        problems.append("reads waited on the placer's UI thread")
    return problems


def main():
    failed = []
    for case in cases():
        if CHOSEN and case.name not in CHOSEN:
            continue
        print(f"case {case.name}", flush=True)
        folder = tempfile.mkdtemp(prefix="zelko-paste-")
        try:
            problems = run_case(case, folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        for problem in problems:
            print(f"  FAIL: {problem}", flush=True)
        if problems:
            failed.append(case.name)
    print("summary: " + ("all passed" if not failed else "failed: " + ", ".join(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
