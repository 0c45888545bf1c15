#!/usr/bin/env python3
"""The Linux side of the dnsapi.dll test double: DNS-SD through the host's own avahi-daemon.

The double (tests/win32/dns_double, loaded by a Windows program under Wine in place of Wine's
dnsapi.dll) connects to this helper over loopback TCP, one connection per request, and the
helper browses, resolves, publishes and looks up host names with avahi-utils in the same
network namespace. A registration lives as long as its connection: when the Windows process
ends, its sockets close and avahi-publish is stopped, the way Windows withdraws a process's
services when it exits.

Protocol (one request per connection; lines end with "\\n" and are at most 16,384 bytes; fields
are separated by one space and percent-encoded: bytes other than A-Z a-z 0-9 - . _ ~ are
written %XX, and an empty field is a lone "%"):

  double -> bridge                          bridge -> double
  BROWSE <type> <domain>                    ADD <instance> <type> <domain>
                                            RESOLVED <instance> <type> <domain> <host> <ipv4>
                                                     <port> [<txt>...]
                                            REMOVE <instance> <type> <domain>
  RESOLVE <instance> <type> <domain>        RESOLVED ... then END (or nothing: the double
                                            gives up after its own time-out)
  REGISTER <instance> <type> <domain>       REGISTERED <instance as established>
           <host> <port> [<txt>...]         or FAILED <status>
  WITHDRAW (later, same connection)         WITHDRAWN
  QUERY_A <name>                            A <ipv4> ... END, or FAILED <status>

<instance> is the instance label alone (zelko-1f3a9c), <type> the service type (_grpc._tcp),
<domain> "local", <txt> one TXT string each ("group=..."), <status> a Windows status code in
decimal. A BROWSE reports every instance once while it is present (ADD), and each resolution
(RESOLVED); the double decides what reaches the program when.

usage: dns_bridge.py [--port N]    (0, the default, picks a free port; "PORT <n>" is printed
                                    on stdout once the bridge listens on 127.0.0.1)
"""

import argparse
import os
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading

MAX_LINE_BYTES = 16384
MAX_TXT_STRINGS = 64
RESOLVE_HOST_TIMEOUT_S = 8.0
# Windows status codes the double hands on.
DNS_ERROR_RCODE_NAME_ERROR = 9003
DNS_ERROR_RECORD_ALREADY_EXISTS = 9711
DNS_ERROR_RCODE_SERVER_FAILURE = 9002
ERROR_INVALID_PARAMETER = 87

_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
_IPV4 = re.compile(r"^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$")


def log(text):
    print(f"dns_bridge[{os.getpid()}]: {text}", file=sys.stderr, flush=True)


def encode_field(value):
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if not data:
        return "%"
    return "".join(chr(b) if b in _UNRESERVED else f"%{b:02X}" for b in data)


def decode_field(field):
    """The bytes of one field; ValueError when it is not percent-encoding."""
    if field == "%":
        return b""
    out = bytearray()
    i = 0
    raw = field.encode("ascii")
    while i < len(raw):
        if raw[i] == ord("%"):
            digits = raw[i + 1 : i + 3]
            if len(digits) != 2 or not all(chr(d) in "0123456789abcdefABCDEF" for d in digits):
                raise ValueError("not an escape")
            out.append(int(digits, 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def make_line(*fields):
    return (" ".join(encode_field(f) if not isinstance(f, Verb) else str(f) for f in fields)
            + "\n").encode("ascii")  # fmt: skip


class Verb(str):
    """A protocol word, written as it is."""


def unescape_avahi_label(text):
    """avahi-browse -p writes names with \\. \\\\ and \\DDD (decimal) escapes: the raw bytes."""
    out = bytearray()
    raw = text.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i] == ord("\\") and len(raw[i + 1 : i + 4]) == 3 and raw[i + 1 : i + 4].isdigit():
            out.append(int(raw[i + 1 : i + 4]) & 0xFF)
            i += 4
        elif raw[i] == ord("\\") and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def parse_avahi_txt(text):
    """The TXT field of a resolved line: "a=b" "c" ..., with \\" \\\\ and \\DDD escapes."""
    strings = []
    raw = text.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i] == ord(" "):
            i += 1
            continue
        if raw[i] != ord('"'):
            raise ValueError("TXT string without quotes")
        i += 1
        value = bytearray()
        while i < len(raw) and raw[i] != ord('"'):
            if raw[i] == ord("\\") and raw[i + 1 : i + 4].isdigit() and len(raw[i + 1 : i + 4]) == 3:
                value.append(int(raw[i + 1 : i + 4]) & 0xFF)
                i += 4
            elif raw[i] == ord("\\") and i + 1 < len(raw):
                value.append(raw[i + 1])
                i += 2
            else:
                value.append(raw[i])
                i += 1
        if i >= len(raw):
            raise ValueError("unterminated TXT string")
        i += 1
        strings.append(bytes(value))
    return strings


class BrowseLine:
    """One line of avahi-browse -p -r: kind "+", "=" or "-"."""

    def __init__(self, line):
        fields = line.rstrip("\n").split(";", 9)
        if len(fields) < 6 or fields[0] not in ("+", "=", "-"):
            raise ValueError("not a browse line")
        self.kind = fields[0]
        self.protocol = fields[2]
        self.instance = unescape_avahi_label(fields[3])
        self.type = fields[4]
        self.domain = fields[5]
        if self.kind == "=":
            if len(fields) < 9:
                raise ValueError("short resolved line")
            self.host = unescape_avahi_label(fields[6])
            self.address = fields[7]
            self.port = int(fields[8])
            self.txt = parse_avahi_txt(fields[9]) if len(fields) > 9 else []

    def key(self):
        return (self.instance.lower(), self.type.lower(), self.domain.lower())


class Children:
    """The avahi-utils processes started for the double's requests, ended with the bridge."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()

    def start(self, argv, **kwargs):
        with self.lock:
            proc = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, text=True, encoding="utf-8",
                errors="surrogateescape", **kwargs,
            )  # fmt: skip
            self.running.add(proc)
            return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        with self.lock:
            self.running.discard(proc)

    def stop_all(self):
        with self.lock:
            running = list(self.running)
        for proc in running:
            self.stop(proc)


CHILDREN = Children()


def avahi_browse(service_type, domain):
    # -k: raw service types (no database lookup), -p: parsable, -r: resolve every instance.
    return CHILDREN.start(["avahi-browse", "-p", "-r", "-k", "-d", domain, service_type],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)  # fmt: skip


class Connection(socketserver.StreamRequestHandler):
    """One request of the double."""

    def send(self, *fields):
        line = make_line(*fields)
        if len(line) > MAX_LINE_BYTES:
            log(f"an answer of {len(line)} bytes is too long for the double; left out")
            return
        try:
            with self.send_lock:
                self.wfile.write(line)
                self.wfile.flush()
        except OSError:
            pass  # the double has gone: the request ends with its reading side

    def handle(self):
        self.send_lock = threading.Lock()
        first = self.rfile.readline(MAX_LINE_BYTES + 1)
        if not first.endswith(b"\n"):
            log("a request without an end of line; closed")
            return
        try:
            words = first.decode("ascii").rstrip("\n").split(" ")
            verb, fields = words[0], [decode_field(f) for f in words[1:]]
        except (UnicodeDecodeError, ValueError):
            log("a request that is not percent-encoded; closed")
            return
        handler = {
            "BROWSE": self.browse,
            "RESOLVE": self.resolve,
            "REGISTER": self.register,
            "QUERY_A": self.query_a,
        }.get(verb)
        if handler is None:
            log(f"unknown request {verb!r}; closed")
            return
        try:
            handler([f.decode("utf-8") for f in fields])
        except (BrokenPipeError, ConnectionResetError):
            pass  # the double went away: its request with it
        except (UnicodeDecodeError, ValueError, IndexError) as error:
            log(f"{verb}: malformed request ({error}); closed")

    def watch_close(self, on_close):
        """Calls on_close with the line the double sends next ("" once it has closed)."""

        def watch():
            try:
                line = self.rfile.readline(MAX_LINE_BYTES + 1)
            except OSError:
                line = b""
            on_close(line)

        threading.Thread(target=watch, daemon=True).start()

    # -----------------------------------------------------------------------------------------

    def browse(self, fields):
        service_type, domain = fields[0], fields[1]
        log(f"browse {service_type}.{domain}")
        closed = threading.Event()
        current = []
        lock = threading.Lock()

        def on_close(_line):
            closed.set()
            with lock:
                for proc in current:
                    CHILDREN.stop(proc)

        self.watch_close(on_close)
        # avahi-browse ends when the daemon restarts; the browse goes on with a new one, as a
        # Windows browse outlives a restart of the DNS client service.
        while not closed.is_set():
            with lock:
                proc = avahi_browse(service_type, domain)
                current[:] = [proc]
            if closed.is_set():
                CHILDREN.stop(proc)
            present = set()
            for raw in proc.stdout:
                try:
                    entry = BrowseLine(raw)
                except ValueError:
                    continue
                if entry.protocol != "IPv4":
                    continue
                if entry.kind == "+" and entry.key() not in present:
                    present.add(entry.key())
                    self.send(Verb("ADD"), entry.instance, entry.type, entry.domain)
                elif entry.kind == "=":
                    self.send_resolved(entry)
                elif entry.kind == "-" and entry.key() in present:
                    present.discard(entry.key())
                    self.send(Verb("REMOVE"), entry.instance, entry.type, entry.domain)
            CHILDREN.stop(proc)
            closed.wait(1)

    def send_resolved(self, entry):
        self.send(Verb("RESOLVED"), entry.instance, entry.type, entry.domain, entry.host,
                  entry.address, str(entry.port), *entry.txt[:MAX_TXT_STRINGS])  # fmt: skip

    def resolve(self, fields):
        instance, service_type, domain = fields[0].encode("utf-8"), fields[1], fields[2]
        log(f"resolve an instance of {service_type}.{domain}")
        proc = avahi_browse(service_type, domain)
        self.watch_close(lambda _line: CHILDREN.stop(proc))
        for raw in proc.stdout:
            try:
                entry = BrowseLine(raw)
            except ValueError:
                continue
            if (entry.kind == "=" and entry.protocol == "IPv4"
                    and entry.instance.lower() == instance.lower()
                    and entry.type.lower() == service_type.lower()):  # fmt: skip
                self.send_resolved(entry)
                self.send(Verb("END"))
                break
        CHILDREN.stop(proc)

    def register(self, fields):
        instance, service_type, domain, host, port = fields[:5]
        txt = fields[5:]
        if len(txt) > MAX_TXT_STRINGS or not port.isdigit() or not 0 < int(port) < 65536:
            self.send(Verb("FAILED"), str(ERROR_INVALID_PARAMETER))
            return
        log(f"register an instance of {service_type}.{domain} on {host!r} port {port}")
        # "--" ends the options: an instance name may begin with "-".
        proc = CHILDREN.start(
            ["avahi-publish", "-s", "-d", domain, "-H", host, "--", instance, service_type, port,
             *txt],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        )  # fmt: skip
        established = threading.Event()

        def watch():
            for line in proc.stdout:
                match = re.match(r"^Established under name '(.*)'$", line.rstrip("\n"))
                if match and not established.is_set():
                    established.set()
                    self.send(Verb("REGISTERED"), match.group(1))
            if not established.is_set():
                log(f"avahi-publish ended without publishing (status {proc.wait()})")
                self.send(Verb("FAILED"), str(DNS_ERROR_RECORD_ALREADY_EXISTS))

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        # Published until the double withdraws it or goes away.
        try:
            line = self.rfile.readline(MAX_LINE_BYTES + 1)
        except OSError:
            line = b""
        CHILDREN.stop(proc)
        watcher.join(10)
        if line.startswith(b"WITHDRAW"):
            log(f"withdrew an instance of {service_type}.{domain}")
            self.send(Verb("WITHDRAWN"))

    def query_a(self, fields):
        name = fields[0]
        log(f"host query {name!r}")
        try:
            result = subprocess.run(
                ["avahi-resolve", "-4", "-n", "--", name], stdin=subprocess.DEVNULL,
                capture_output=True, text=True, timeout=RESOLVE_HOST_TIMEOUT_S,
            )  # fmt: skip
            lines = result.stdout.splitlines()
        except subprocess.TimeoutExpired:
            lines = []
        addresses = []
        for line in lines:
            parts = line.split("\t")
            if len(parts) == 2 and _IPV4.match(parts[1]):
                addresses.append(parts[1])
        if not addresses:
            self.send(Verb("FAILED"), str(DNS_ERROR_RCODE_NAME_ERROR))
            return
        for address in addresses:
            self.send(Verb("A"), address)
        self.send(Verb("END"))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Connection)
    def end(*_):
        CHILDREN.stop_all()
        os._exit(0)

    signal.signal(signal.SIGTERM, end)
    print(f"PORT {server.server_address[1]}", flush=True)
    log(f"listening on 127.0.0.1:{server.server_address[1]}")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        CHILDREN.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
