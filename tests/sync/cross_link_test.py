#!/usr/bin/env python3
"""Links a peer built for one system with a peer built for another, over TLS with the PIN, both
ways round: each side serves once while the other links to it by address, and a text copied on
either side (non-ASCII included) reaches the other. A peer with another PIN is not let in.

usage: cross_link_test.py --a WORD... --b WORD...
Each side is the command that starts sync_link_peer (for example wine.sh PREFIX link_peer.exe).
"""
import queue
import subprocess
import sys
import threading

PIN = "4711"
WAIT = 60  # seconds; generous for a Wine process on a busy machine


class Peer:
    def __init__(self, label, command, pin, name, target=None):
        self.label = label
        args = command + [pin, name] + ([target[0], str(target[1])] if target else [])
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.expect("PORT ").split()[1])

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix, timeout=WAIT):
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"{self.label}: no line starting {prefix!r} in {timeout} s")
            if line is None:
                raise AssertionError(f"{self.label}: ended before {prefix!r}")
            if line.startswith(prefix):
                return line

    def quiet_for(self, prefix, seconds):
        try:
            while True:
                line = self.lines.get(timeout=seconds)
                if line is not None and line.startswith(prefix):
                    raise AssertionError(f"{self.label}: unexpected {line!r}")
                if line is None:
                    return
        except queue.Empty:
            return

    def copy(self, text):
        self.process.stdin.write(f"copy {text}\n".encode())
        self.process.stdin.flush()

    def close(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError(f"{self.label}: did not stop")
        assert code == 0, f"{self.label}: exit code {code}"


def link(server_label, server_cmd, client_label, client_cmd):
    server = Peer(server_label, server_cmd, PIN, server_label)
    client = Peer(client_label, client_cmd, PIN, client_label, ("127.0.0.1", server.port))
    try:
        # Each follows the other: the client by the address, the server by the subscription.
        server.expect("SUBSCRIBED")
        client.expect("SUBSCRIBED")
        for source, target in ((server, client), (client, server)):
            text = f"caf\u00e9 \u2713 from {source.label}"
            source.copy(text)
            got = target.expect("GOT ")
            assert got == f"GOT {text}", f"{target.label}: {got!r}, wanted {text!r}"
        print(f"{client_label} -> {server_label}: linked, texts both ways")
    finally:
        client.close()
        server.close()


def wrong_pin(server_label, server_cmd, client_label, client_cmd):
    server = Peer(server_label, server_cmd, PIN, server_label)
    client = Peer(client_label, client_cmd, "9999", client_label, ("127.0.0.1", server.port))
    try:
        client.expect("UNANSWERED")
        server.quiet_for("SUBSCRIBED", 3)
        print(f"{client_label} with another PIN -> {server_label}: refused")
    finally:
        client.close()
        server.close()


def main():
    args = sys.argv[1:]
    split = args.index("--b")
    a, b = args[1:split], args[split + 1:]
    assert args[0] == "--a" and a and b, __doc__
    link("a", a, "b", b)
    link("b", b, "a", a)
    wrong_pin("a", a, "b", b)
    print("PASS")


if __name__ == "__main__":
    main()
