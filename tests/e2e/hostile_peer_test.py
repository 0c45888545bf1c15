#!/usr/bin/env python3
"""The real program against a hostile peer that holds the PIN.

Two simulated hosts: h1 runs build/zelko (PIN typed into its Configure dialog, its own Xvfb);
h2 runs this script (re-executed inside h2) with Debian's python3-grpcio as the attacker. The
attacker serves ClipboardSyncService on port 59966 itself, so once it has subscribed to h1 the
program links back and applies whatever the attacker streams; it is also a client of h1's
server. Each attack is one named case; after every case the program must still run, its
resident memory must stay within RSS_BOUND_MIB of what it held once linked, and a normal text
from the attacker must reach h1's clipboard (read with xclip) within TEXT_DEADLINE_S.

Cases:
  replayed_token     the same x-auth token on two calls: the second gets 16 "Unmatched peer"
  html_windows_form  HTML crosses in the peer's form (CF_HTML bytes read as code page 1252,
                     sent as UTF-8) both ways, and "café ✓" stays intact on each side
  non_utf8_name      a folder holding caf\\xe9.txt copied on h1 reaches the subscriber as a
                     list (U+FFFD in the name) and the subscription stays open
  deep_name          a file named a\\a\\...\\a with 20,001 components is not placed
  list_70000         a list of 70,000 entries is refused whole
  bad_sizes          entries of size -1 and 2^63-1 are not placed
  list_1000000       a list of 1,000,000 entries (44 MB, below the program's 64 MiB event
                     limit, so all of them are sent) is refused whole
  image_bomb         a 30000x30000 grey PNG (about 854 KiB): image/bmp answers at once (with
                     nothing), image/png still gives the exact bytes
  same_id_flood      150 subscriptions under one peer id: the older ones end CANCELLED, at
                     most one stays open
  distinct_id_flood  300 subscriptions under distinct ids over several connections: at most 64
                     streams open, the rest refused with 8 "Too many peers", no call-back to
                     a refused id, at most 64 peers linked at once, and once the flood ends a
                     new peer subscribes and is linked back within a few seconds

usage: hostile_peer_test.py --zelko BIN --clipboard-owner BIN --clip-tool BIN --lan LAN_SH
                            --protoc BIN --proto FILE --tls DIR [CASE...]
Exit status: 0 passed, 1 failed, 77 simulated hosts cannot be made here (skipped).
"""

import argparse
import collections
import hashlib
import os
import queue
import random
import re
import select
import signal
import string
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib
from concurrent import futures
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import zelko_e2e as e2e  # noqa: E402  (the hosts, the log and the clipboard helpers)
from zelko_e2e import Failure, Skip, check, say, wait_until  # noqa: E402

PIN = "hostile-4711"
PORT = 59966
SERVICE = "clipboardsync.ClipboardSyncService"
# The attacker's own peer id and the id its same-id flood uses.
ATTACKER_ID = 0x4A77AC6E7
FLOOD_ID = 0xF100D
# After each case: VmRSS at most this much above the program's VmRSS once linked. The program
# keeps up to 128 MiB of freed heap untrimmed (malloc tuning for AccessData); the rest is room
# for the transport's buffers and what Qt caches.
RSS_BOUND_MIB = 200
# A normal text from the attacker must be on h1's clipboard within this time after a case. A
# stream the attacker's event ended is reopened after the program's probe back-off (1 s).
TEXT_DEADLINE_S = 15.0
# The program runs under this address-space limit so that a missing fix fails the case
# instead of taking the shared machine's memory.
ADDRESS_SPACE_LIMIT = 8 << 30
MAX_STREAMS = 64
MAX_LINKED_PEERS = 64
# The program takes 32 streams at a time on one connection; a flood puts half that on each.
STREAMS_PER_CONNECTION = 16
# A peer refused during a flood subscribes and is linked back within this time once it ends.
RELINK_DEADLINE_S = 5.0


# ---------------------------------------------------------------------------------------------
# Wire helpers


def token(pin=PIN):
    alphabet = string.ascii_letters + string.digits + "-_"
    salt = "".join(random.choice(alphabet) for _ in range(random.randint(10, 15)))
    return salt + "." + hashlib.sha1(f"{salt}.{pin}".encode()).hexdigest()


def varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_bytes(tag, body):
    return tag + varint(len(body)) + body


def file_list_event(entry_bodies):
    """A ClipboardDataEvent (sequence 1) holding a FileList of pre-encoded FileEntry bodies."""
    file_list = b"".join(field_bytes(b"\x0a", body) for body in entry_bodies)
    return b"\x08\x01" + field_bytes(b"\x72", file_list)


def file_entry(name, size=1, key=None, directory=False):
    body = field_bytes(b"\x0a", name.encode())
    if size:
        body += b"\x10" + varint(size)
    if directory:
        body += b"\x18\x10\x38\x01"
    if key:
        body += field_bytes(b"\x9a\x01", key.encode())
    return body


# Code page 1252 as the peer's system converts it: the five bytes it leaves unassigned map to
# the control characters of the same number (Python's codec refuses them).
CP1252 = [bytes([b]).decode("cp1252", "ignore") or chr(b) for b in range(256)]
CP1252_BACK = {ch: b for b, ch in enumerate(CP1252)}


def cp1252_to_text(data):
    return "".join(CP1252[b] for b in data)


def text_to_cp1252(text):
    """The bytes the peer's system makes of a wire string; None if one is not in the table."""
    try:
        return bytes(CP1252_BACK[ch] for ch in text)
    except KeyError:
        return None


def cf_html(fragment):
    """The peer's clipboard HTML form around a UTF-8 fragment, with byte offsets."""
    header = ("Version:0.9\r\nStartHTML:{:010d}\r\nEndHTML:{:010d}\r\n"
              "StartFragment:{:010d}\r\nEndFragment:{:010d}\r\n")  # fmt: skip
    before = b"<html><body>\r\n<!--StartFragment-->"
    after = b"<!--EndFragment-->\r\n</body>\r\n</html>"
    start_html = len(header.format(0, 0, 0, 0))
    start_fragment = start_html + len(before)
    end_fragment = start_fragment + len(fragment)
    end_html = end_fragment + len(after)
    head = header.format(start_html, end_html, start_fragment, end_fragment).encode()
    return head + before + fragment + after


def cf_html_fragment(data):
    """The fragment a CF_HTML block's offsets point at, or None."""
    fields = {}
    for line in data.split(b"\r\n")[:8]:
        key, _, value = line.partition(b":")
        fields[key] = value
    try:
        start, end = int(fields[b"StartFragment"]), int(fields[b"EndFragment"])
    except (KeyError, ValueError):
        return None
    return data[start:end] if 0 <= start <= end <= len(data) else None


def grey_png(width, height, band_rows=1000):
    """An 8-bit grey PNG of one shade (the image bomb).

    Deflating 900 MB takes most of a minute, so one band of rows is deflated and its output
    repeated: a full flush after each band empties the compressor's history, which makes every
    band's output the same bytes. The checksum still covers every row.
    """

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    assert height % band_rows == 0
    band = (b"\x00" + b"\x80" * width) * band_rows
    squeeze = zlib.compressobj(9)
    first = squeeze.compress(band) + squeeze.flush(zlib.Z_FULL_FLUSH)
    again = squeeze.compress(band) + squeeze.flush(zlib.Z_FULL_FLUSH)
    header, repeated = first[:2], first[2:]
    assert again == repeated
    ending = squeeze.flush(zlib.Z_FINISH)[:-4]  # the last, empty block; the checksum is ours
    adler = 1
    for _ in range(height // band_rows):
        adler = zlib.adler32(band, adler)
    stream = header + repeated * (height // band_rows) + ending + struct.pack(">I", adler)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", stream)
            + chunk(b"IEND", b""))  # fmt: skip


# ---------------------------------------------------------------------------------------------
# The attacker's server: what the program subscribes to after it has linked back


class AttackerServer:
    def __init__(self, grpc, pb, tls):
        self.grpc = grpc
        self.pb = pb
        self.lock = threading.Lock()
        self.streams = []  # the program's open subscriptions, oldest first: [queue, context]
        self.query_ids = collections.Counter()  # peer ids the program asked QueryInfo for
        handlers = {
            "QueryInfo": grpc.unary_unary_rpc_method_handler(self.query_info),
            "SyncClipboard": grpc.unary_stream_rpc_method_handler(self.sync_clipboard),
            "AccessData": grpc.unary_unary_rpc_method_handler(self.access_data),
            "Ping": grpc.unary_unary_rpc_method_handler(lambda raw, context: b""),
        }
        # Every subscription the program opens holds one worker for its whole life.
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=256),
                                  handlers=[grpc.method_handlers_generic_handler(SERVICE, handlers)],
                                  options=[("grpc.so_reuseport", 0)])  # fmt: skip
        key = (Path(tls) / "server-key.pem").read_bytes()
        chain = (Path(tls) / "server-chain.pem").read_bytes()
        credentials = grpc.ssl_server_credentials([(key, chain)])
        check(self.server.add_secure_port(f"0.0.0.0:{PORT}", credentials) == PORT,
              f"the attacker cannot listen on port {PORT}")  # fmt: skip
        self.server.start()

    def query_info(self, raw, context):
        request = self.pb.QueryInfoRequest.FromString(raw)
        with self.lock:
            self.query_ids[request.peer_id] += 1
        if request.peer_id != ATTACKER_ID:
            # The flood's ids: the program's call-backs are counted, then turned away, so that
            # only one subscription carries the attacker's events.
            context.abort(self.grpc.StatusCode.UNAVAILABLE, "not here")
        info = self.pb.PeerInfo(peer_id=ATTACKER_ID, capabilities=15, port=PORT,
                                system_type=self.pb.SYSTEM_TYPE_WINDOWS,
                                device_name="MALLORY-PC", user_name="mallory")  # fmt: skip
        return self.pb.QueryInfoReply(peer_info=info).SerializeToString()

    def access_data(self, raw, context):
        request = self.pb.AccessDataRequest.FromString(raw)
        # Bodies are small and made up; a range beyond them is empty.
        return self.pb.AccessDataReply(data=b"x" * max(0, min(request.length, 5))).SerializeToString()

    def sync_clipboard(self, raw, context):
        entry = [queue.Queue(), context]
        with self.lock:
            self.streams.append(entry)
        try:
            while context.is_active():
                try:
                    item = entry[0].get(timeout=0.2)
                except queue.Empty:
                    continue
                if item is None:
                    return
                yield item
        finally:
            with self.lock:
                if entry in self.streams:
                    self.streams.remove(entry)

    def drop_streams(self):
        """Ends every subscription: those of a killed program look alive until keepalive."""
        with self.lock:
            for entry in self.streams:
                entry[0].put(None)
            self.streams = []

    def called_back(self, ids):
        with self.lock:
            return {i for i in self.query_ids if i in ids}

    def live_streams(self):
        with self.lock:
            return [s for s in self.streams if s[1].is_active()]

    def send(self, event_bytes):
        """Queues one event on the program's newest subscription; False when there is none."""
        streams = self.live_streams()
        if not streams:
            return False
        streams[-1][0].put(event_bytes)
        return True

    def send_waiting(self, event_bytes, timeout=TEXT_DEADLINE_S):
        wait_until("the program subscribed to the attacker", lambda: self.send(event_bytes), timeout)

    def stop(self):
        self.server.stop(0)


# ---------------------------------------------------------------------------------------------
# The attacker as a client of h1's server


class Subscription:
    """One SyncClipboard call to h1; events are parsed strictly, as a real peer would."""

    def __init__(self, attacker, peer_id, collect=True, sync=None):
        self.attacker = attacker
        self.events = queue.Queue()
        self.bad_event = None
        request = attacker.pb.ClipboardSyncRequest(
            peer_info=attacker.pb.PeerInfo(peer_id=peer_id, capabilities=15, port=PORT))
        # Waits for the connection, which may be coming back after the program restarted.
        sync = sync or attacker.sync
        self.call = sync(request, metadata=(("x-auth", token()),), wait_for_ready=True)
        self.ended = threading.Event()
        self.call.add_done_callback(lambda _: self.ended.set())
        if collect:
            threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            for raw in self.call:
                try:
                    self.events.put(self.attacker.pb.ClipboardDataEvent.FromString(raw))
                except Exception as error:  # noqa: BLE001 - protobuf's decode errors vary
                    # A string that is not UTF-8 fails the parse: a real peer's stream ends here.
                    self.bad_event = f"{error}: {raw[:200]!r}"
                    self.call.cancel()
                    return
        except self.attacker.grpc.RpcError:
            pass

    def is_open(self):
        return not self.ended.is_set()

    def status(self):
        """The call's end status; ("open", "") while it runs (the code would wait for the end)."""
        if self.is_open():
            return "open", ""
        return self.call.code(), self.call.details()

    def next_event(self, what, accept, timeout):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Failure(f"{what}: no such event within {timeout:g} s")
            try:
                event = self.events.get(timeout=min(remaining, 0.2))
            except queue.Empty:
                if self.bad_event:
                    raise Failure(f"{what}: the program sent an event that does not parse: "
                                  f"{self.bad_event}")  # fmt: skip
                if not self.is_open():
                    raise Failure(f"{what}: the subscription ended: {self.status()}")
                continue
            if accept(event):
                return event


class Attacker:
    def __init__(self, grpc, pb, tls, target):
        self.grpc = grpc
        self.pb = pb
        self.target = target
        self.root = (Path(tls) / "ca.pem").read_bytes()
        self.name = (Path(tls) / "server-name").read_text().strip()
        self.channel = self.open_channel()
        self.query = self.channel.unary_unary(
            f"/{SERVICE}/QueryInfo", request_serializer=pb.QueryInfoRequest.SerializeToString,
            response_deserializer=pb.QueryInfoReply.FromString)  # fmt: skip
        self.sync = self.channel.unary_stream(
            f"/{SERVICE}/SyncClipboard",
            request_serializer=pb.ClipboardSyncRequest.SerializeToString,
            response_deserializer=lambda raw: raw)  # fmt: skip
        self.main = None

    def open_channel(self, own_connection=False):
        options = [("grpc.ssl_target_name_override", self.name),
                   ("grpc.max_receive_message_length", 64 << 20)]  # fmt: skip
        if own_connection:
            # Channels to one target share a connection unless each keeps its own pool.
            options.append(("grpc.use_local_subchannel_pool", 1))
        return self.grpc.secure_channel(self.target, self.grpc.ssl_channel_credentials(self.root),
                                        options=options)  # fmt: skip

    def sync_on_own_connection(self):
        """SyncClipboard on a new connection; close the returned channel when done."""
        channel = self.open_channel(own_connection=True)
        sync = channel.unary_stream(
            f"/{SERVICE}/SyncClipboard",
            request_serializer=self.pb.ClipboardSyncRequest.SerializeToString,
            response_deserializer=lambda raw: raw)  # fmt: skip
        return channel, sync

    def subscribe_main(self):
        if self.main is None or not self.main.is_open():
            self.main = Subscription(self, ATTACKER_ID)
        return self.main


# ---------------------------------------------------------------------------------------------
# The checks after every case


def memory(host):
    """VmRSS and VmHWM of the program, in MiB."""
    fields = {}
    for line in Path(f"/proc/{host.proc.pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            fields[key] = int(value.split()[0]) / 1024
    return fields["VmRSS"], fields["VmHWM"]


def text_event(pb, text, html="", rtf=""):
    return pb.ClipboardDataEvent(sequence=random.randint(1, 1 << 30), timestamp=int(time.time()),
                                 text_data=pb.TextData(text=text, html=html, rtf=rtf)
                                 ).SerializeToString()  # fmt: skip


def normal_text_arrives(ctx, label):
    """The attacker's text reaches h1's clipboard; sent again if its stream was replaced."""
    text = f"normal text after {label} {time.time()}"
    started = time.monotonic()

    def arrived():
        if ctx.server.send(text_event(ctx.pb, text)) and ctx.h1.paste(timeout=5) == text.encode():
            return True
        time.sleep(0.5)  # no stream yet, or not applied yet: the next try sends again
        return ctx.h1.paste(timeout=5) == text.encode()

    wait_until(f"a normal text after {label} on h1's clipboard", arrived, TEXT_DEADLINE_S, 0.1)
    return time.monotonic() - started


def uri_names(host):
    """The names of the roots on h1's clipboard file list (empty when it holds none)."""
    data = host.paste("text/uri-list", timeout=10) or b""
    paths = e2e.paths_of_uri_list(data) or []
    return [p.name for p in paths]


class ClipWatch:
    """zelko_e2e_clip_tool on h1: every clipboard change the program makes, with its file list.

    Polling the clipboard would miss a list that the next one replaces at once.
    """

    def __init__(self, host, binary):
        self.proc = host.helper(binary, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)  # fmt: skip
        self.lock = threading.Lock()
        self.lists = []
        self.ready = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()
        check(self.ready.wait(15), "the clipboard watcher did not start")

    def read(self):
        for line in self.proc.stdout:
            if line.startswith(b"READY"):
                self.ready.set()
            elif line.startswith(b"URIS "):
                roots = [urllib.parse.unquote(u.rsplit("/", 1)[-1])
                         for u in line[5:].decode(errors="replace").split()]  # fmt: skip
                with self.lock:
                    self.lists.append(roots)

    def placed_lists(self):
        with self.lock:
            return list(self.lists)


def never_placed(ctx, names, count, what, since):
    """Checks that a list of count entries whose roots are names was refused.

    A small list sent after it on the same stream is processed after it: once that list is on
    h1's clipboard, the one before was either placed (the watcher saw it) or refused. The small
    list goes once the program has logged taking the first one, and a second later, so that
    the two changes do not merge into one for the watcher.
    """
    try:
        ctx.h1.wait_log(f"CbEventStreamReader: get {count} file(s) from peer", 10, since=since)
    except Failure:
        pass  # refused before that line, or still parsing: the small list shows which
    time.sleep(1)
    ctx.serial += 1
    sentinel = f"hostile-sentinel-{ctx.serial}"
    ctx.server.send_waiting(file_list_event([file_entry(sentinel, 3, key="S" * 16)]))
    wait_until(f"{what}: the list sent after it on h1's clipboard",
               lambda: any(sentinel in roots for roots in ctx.watch.placed_lists()),
               TEXT_DEADLINE_S, 0.2)  # fmt: skip
    for roots in ctx.watch.placed_lists():
        placed = set(roots) & set(names)
        check(not placed, f"{what}: h1's clipboard listed {sorted(placed)}")


# ---------------------------------------------------------------------------------------------
# The cases


def case_replayed_token(ctx):
    reused = token()
    ctx.attacker.query(ctx.pb.QueryInfoRequest(), metadata=(("x-auth", reused),), timeout=10)
    try:
        ctx.attacker.query(ctx.pb.QueryInfoRequest(), metadata=(("x-auth", reused),), timeout=10)
    except ctx.grpc.RpcError as error:
        check(error.code() == ctx.grpc.StatusCode.UNAUTHENTICATED
              and error.details() == "Unmatched peer",
              f"the replay got {error.code()} {error.details()!r}")  # fmt: skip
        return
    raise Failure("a replayed x-auth token was accepted")


def case_html_windows_form(ctx):
    fragment = "<b>café ✓</b>".encode()
    wire_html = cp1252_to_text(cf_html(fragment))
    plain = f"café ✓ html {time.time()}"
    ctx.server.send_waiting(text_event(ctx.pb, plain, html=wire_html))
    ctx.h1.wait_clipboard(plain.encode(), deadline=TEXT_DEADLINE_S)
    html = ctx.h1.paste("text/html") or b""
    check(fragment in html, f"from the peer: h1's text/html is {html[:400]!r}")

    say("   and from h1 to the peer")
    sub = ctx.attacker.subscribe_main()
    plain = f"from h1 café ✓ {time.time()}".encode()
    local = b"<html><body><b>caf\xc3\xa9 \xe2\x9c\x93</b></body></html>"
    (ctx.work / "html.plain").write_bytes(plain)
    (ctx.work / "html.html").write_bytes(local)
    owner = ctx.h1.helper(ctx.args.clipboard_owner, f"text/plain={ctx.work / 'html.plain'}",
                          f"text/html={ctx.work / 'html.html'}",
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)  # fmt: skip
    try:
        ready, _, _ = select.select([owner.stdout], [], [], 15)
        check(bool(ready) and owner.stdout.readline().strip() == b"ready",
              "the clipboard owner did not start")  # fmt: skip
        event = sub.next_event("h1's HTML copy at the peer",
                               lambda ev: ev.WhichOneof("content") == "text_data"
                               and ev.text_data.text == plain.decode(), 10)  # fmt: skip
    finally:
        owner.kill()
        owner.wait()
    wire = event.text_data.html
    as_peer = text_to_cp1252(wire)
    check(as_peer is not None, f"the wire HTML has characters outside code page 1252: {wire!r}")
    check(as_peer.startswith(b"Version:"), f"the wire HTML is not in the peer's form: {wire!r}")
    check(cf_html_fragment(as_peer) == fragment,
          f"the peer reads the fragment as {cf_html_fragment(as_peer)!r} from {as_peer!r}")


def case_non_utf8_name(ctx):
    sub = ctx.attacker.subscribe_main()
    folder = ctx.work / "latin1 folder"
    folder.mkdir(exist_ok=True)
    name = bytes(folder) + b"/caf\xe9.txt"
    with open(name, "wb") as out:
        out.write(b"bonjour\n")
    uri = b"file://" + urllib.parse.quote(bytes(folder)).encode() + b"\r\n"
    ctx.h1.copy(uri, "text/uri-list")

    def names_in(event):
        return [e.rel_name for e in event.file_list.entries]

    event = sub.next_event("the folder's list at the peer",
                           lambda ev: ev.WhichOneof("content") == "file_list", 10)  # fmt: skip
    check(any(n.endswith("caf\ufffd.txt") for n in names_in(event)),
          f"the list names {names_in(event)!r}")  # fmt: skip
    time.sleep(1)
    check(sub.is_open() and not sub.bad_event,
          f"the subscription ended after the list: {sub.status()} {sub.bad_event}")  # fmt: skip


def case_deep_name(ctx):
    name = "hostile-deep\\" + "\\".join(["a"] * 20000)
    since = ctx.h1.log_size()
    ctx.server.send_waiting(file_list_event([file_entry(name, 5, key="D" * 16)]))
    never_placed(ctx, ["hostile-deep"], 1, "a 20,001-component name", since)


def case_list_70000(ctx):
    entries = [file_entry("hostile-70k", 0, directory=True)]
    entries += [file_entry(f"hostile-70k\\f{i:05d}", 1, key=f"{i:016d}") for i in range(69999)]
    since = ctx.h1.log_size()
    ctx.server.send_waiting(file_list_event(entries))
    never_placed(ctx, ["hostile-70k"], len(entries), "a list of 70,000 entries", since)


def case_bad_sizes(ctx):
    entries = [file_entry("hostile-neg.bin", -1, key="N" * 16),
               file_entry("hostile-huge.bin", (1 << 63) - 1, key="H" * 16)]  # fmt: skip
    since = ctx.h1.log_size()
    ctx.server.send_waiting(file_list_event(entries))
    never_placed(ctx, ["hostile-neg.bin", "hostile-huge.bin"], 2, "sizes -1 and 2^63-1", since)


def case_list_1000000(ctx):
    # Formatted from one template (encoding a million entries field by field takes half a
    # minute): name "hostile-1m\\f" and 7 digits, size 1, a 16-digit key; 44 bytes each.
    template = b"\x0a\x2a\x0a\x13hostile-1m\\f%07d\x10\x01\x9a\x01\x10%016d"
    file_list = b"".join(template % (i, i) for i in range(1000000))
    event = b"\x08\x01" + field_bytes(b"\x72", file_list)
    say(f"   the event is {len(event) / 1e6:.1f} MB")
    since = ctx.h1.log_size()
    ctx.server.send_waiting(event)
    never_placed(ctx, ["hostile-1m"], 1000000, "a list of 1,000,000 entries", since)


def case_image_bomb(ctx):
    png = ctx.bomb
    event = ctx.pb.ClipboardDataEvent(sequence=7, timestamp=int(time.time()), mime="image/png",
                                      image_data=ctx.pb.ImageData(width=30000, height=30000,
                                                                  data=png))  # fmt: skip
    ctx.server.send_waiting(event.SerializeToString())
    ctx.h1.wait_clipboard(png, "image/png", deadline=TEXT_DEADLINE_S)
    started = time.monotonic()
    try:
        result = ctx.h1.lan.run("h1", "xclip", "-selection", "clipboard", "-t", "image/bmp",
                                "-o", timeout=10)  # fmt: skip
        took = time.monotonic() - started
        got = len(result.stdout) if result.returncode == 0 else 0
    except subprocess.TimeoutExpired:
        raise Failure("image/bmp: no answer within 10 s")
    say(f"   image/bmp answered in {took:.2f} s with {got} bytes")
    check(took < 5, f"image/bmp took {took:.1f} s")
    check(got == 0, f"image/bmp gave {got} bytes of a 900-megapixel image")
    check(ctx.h1.paste("image/png") == png, "image/png no longer gives the PNG")


def settle(calls, timeout=10):
    """Waits until no call changes state for a second; returns the open ones."""
    last, stable_since = None, time.monotonic()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = sum(1 for c in calls if c.is_open())
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= 1.5:
            break
        time.sleep(0.1)
    return [c for c in calls if c.is_open()]


def wait_until_or_none(probe, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if value := probe():
            return value
        time.sleep(interval)
    return None


def settle_count(probe, quiet_s=2.0, timeout=20):
    """probe() once it has not changed for quiet_s."""
    value, since = probe(), time.monotonic()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and time.monotonic() - since < quiet_s:
        time.sleep(0.2)
        now = probe()
        if now != value:
            value, since = now, time.monotonic()
    return value


def case_same_id_flood(ctx):
    calls = [Subscription(ctx.attacker, FLOOD_ID, collect=False) for _ in range(150)]
    try:
        still_open = settle(calls)
        ended = [c.status() for c in calls if not c.is_open()]
        wrong = collections.Counter(str(code) for code, _ in ended
                                    if code != ctx.grpc.StatusCode.CANCELLED)  # fmt: skip
        say(f"   {len(still_open)} open, {len(ended)} ended")
        check(len(still_open) <= 1, f"{len(still_open)} subscriptions of one peer id are open")
        check(not wrong, f"older subscriptions ended with {dict(wrong)}, not CANCELLED")
    finally:
        for c in calls:
            c.call.cancel()


def linked_at_once(log):
    """The most clients (links to peers) the program held at once, from its log (clients are
    also dropped when it stops, which no case does)."""
    live, most = set(), 0
    for line in log.splitlines():
        if created := re.search(r"created a client for peer ([0-9a-f]+)\(", line):
            live.add(created[1])
            most = max(most, len(live))
        elif dropped := re.search(r"three strike out for client ([0-9a-f]+)\(", line):
            live.discard(dropped[1])
    return most


def case_distinct_id_flood(ctx):
    ids = range(0x10000, 0x10000 + 300)
    problems = []  # each bound is checked even when another one failed
    # The program takes only so many streams on one connection, and the calls beyond them wait
    # in the caller's own transport, open but never sent: a flood that means to reach the
    # server at once spreads itself over connections, as the loopback tests do.
    channels, calls, admitted = [], [], set()
    for n, peer_id in enumerate(ids):
        if n % STREAMS_PER_CONNECTION == 0:
            channel, sync = ctx.attacker.sync_on_own_connection()
            channels.append(channel)
        calls.append(Subscription(ctx.attacker, peer_id, collect=False, sync=sync))
    try:
        still_open = settle(calls)
        admitted = {i for i, c in zip(ids, calls) if c.is_open()}
        ended = collections.Counter((str(c.status()[0]), c.status()[1])
                                    for c in calls if not c.is_open())  # fmt: skip
        say(f"   {len(still_open)} open, ended: {dict(ended)}")
        main_open = 1 if ctx.attacker.main and ctx.attacker.main.is_open() else 0
        if len(still_open) + main_open > MAX_STREAMS:
            problems.append(f"{len(still_open)} flood streams open besides the attacker's own")
        refused = ("StatusCode.RESOURCE_EXHAUSTED", "Too many peers")
        if not set(ended) <= {refused}:
            problems.append(f"streams ended with {dict(ended)}")
    finally:
        for c in calls:
            c.call.cancel()
        for channel in channels:
            channel.close()
    # A peer that subscribes once the flood has ended gets a place and is linked back within a
    # few seconds. It may be refused while the flood's calls are still ending on the server; it
    # tries again, as the program's own client does after a failed stream.
    late_id, late, refusals = 0x20000, None, []
    deadline = time.monotonic() + RELINK_DEADLINE_S
    while time.monotonic() < deadline:
        late = Subscription(ctx.attacker, late_id, collect=False)
        time.sleep(1)
        if late.is_open():
            break
        refusals.append(late.status())
    if not late.is_open():
        problems.append(f"no subscription after the flood stays open: {refusals[-3:]}")
    elif not wait_until_or_none(lambda: ctx.server.called_back({late_id}), RELINK_DEADLINE_S):
        problems.append("the program did not link back to a subscriber after the flood")
    say(f"   after the flood: subscribed after {len(refusals)} refusals")
    late.call.cancel()
    # The program's call-backs trail its accepts (each probe is queued behind the others).
    called = settle_count(lambda: ctx.server.called_back(ids))
    say(f"   {len(called)} of the flood's peer ids called back")
    if called - admitted:
        problems.append(f"{len(called - admitted)} refused subscribers called back")
    # The bound is on links held at once: a flood id's link is dropped at its third failed
    # probe, so ids that come and go over a longer flood may add up to more than that.
    most = linked_at_once(ctx.h1.log())
    say(f"   at most {most} peers linked at once")
    if most > MAX_LINKED_PEERS:
        problems.append(f"{most} peers linked at once")
    check(not problems, "; ".join(problems))


CASES = {
    "replayed_token": case_replayed_token,
    "html_windows_form": case_html_windows_form,
    "non_utf8_name": case_non_utf8_name,
    "deep_name": case_deep_name,
    "list_70000": case_list_70000,
    "bad_sizes": case_bad_sizes,
    "list_1000000": case_list_1000000,
    "image_bomb": case_image_bomb,
    "same_id_flood": case_same_id_flood,
    "distinct_id_flood": case_distinct_id_flood,
}


# ---------------------------------------------------------------------------------------------
# The run inside h2


class LimitedHost(e2e.Host):
    """The program under an address-space limit (see ADDRESS_SPACE_LIMIT)."""

    def env(self):
        return [*super().env(), "prlimit", f"--as={ADDRESS_SPACE_LIMIT}", "--"]


class Context:
    pass


def link(ctx):
    """(Re)starts the attacker's subscription and waits until the program subscribes back."""
    ctx.attacker.main = None

    def linked():
        ctx.attacker.subscribe_main()  # again if the last one ended
        return ctx.server.live_streams()

    wait_until("the program subscribed back to the attacker", linked, 20, 0.2)


def start_program(ctx, first):
    ctx.server.drop_streams()
    if first:
        # The attacker speaks the older protocol: the shared key and the PIN's token per call.
        ctx.h1.allow_unverified()
    ctx.h1.start()
    if getattr(ctx, "watch", None):
        ctx.watch.proc.kill()
    ctx.watch = ClipWatch(ctx.h1, ctx.args.clip_tool)
    if first:
        ctx.h1.enter_pin(PIN)
    else:
        ctx.h1.wait_log("MAIN: Sync manager and LDS have been started!", 15)
    link(ctx)
    normal_text_arrives(ctx, "linking")
    ctx.baseline = memory(ctx.h1)[0]
    say(f"   the program runs (pid {ctx.h1.proc.pid}), linked VmRSS {ctx.baseline:.0f} MiB")


def log_tail(text, lines=25):
    """The last lines of a log, runs of one message (timestamps aside) shown once."""
    out, last = [], None
    for line in text.splitlines():
        message = line.split("] ", 2)[-1]
        if message == last:
            out[-1][1] += 1
        else:
            out.append([line, 1])
            last = message
    return "\n".join(f"   | {ln[:300]}" + (f"  (x{n})" if n > 1 else "") for ln, n in out[-lines:])


def after_case(ctx, name):
    check(ctx.h1.proc.poll() is None, f"the program exited with {ctx.h1.proc.returncode}")
    took = normal_text_arrives(ctx, name)
    rss, hwm = memory(ctx.h1)
    say(f"   after: alive, normal text in {took:.1f} s, VmRSS {rss:.0f} MiB "
        f"(linked {ctx.baseline:.0f}), VmHWM {hwm:.0f} MiB")  # fmt: skip
    check(rss <= ctx.baseline + RSS_BOUND_MIB,
          f"VmRSS {rss:.0f} MiB is more than {RSS_BOUND_MIB} MiB above {ctx.baseline:.0f} MiB")


def run_inside(args):
    import grpc  # Debian's python3-grpcio: the interpreter ctest runs this with

    work = Path(args.inside)
    stubs = work / "stubs"
    stubs.mkdir(exist_ok=True)
    subprocess.run([args.protoc, f"--proto_path={Path(args.proto).parent}",
                    f"--python_out={stubs}", args.proto], check=True)  # fmt: skip
    sys.path.insert(0, str(stubs))
    import clipboardsync_pb2 as pb

    ctx = Context()
    ctx.serial = 0
    ctx.args, ctx.grpc, ctx.pb, ctx.work = args, grpc, pb, work
    lan = e2e.Lan(args.lan, work)
    ctx.h1 = LimitedHost(lan, "h1", work, args.zelko)
    h1_ip = subprocess.run([args.lan, "-d", lan.dir, "ip", "h1"], check=True,
                           stdout=subprocess.PIPE).stdout.decode().strip()  # fmt: skip
    cases = args.cases or list(CASES)
    if "image_bomb" in cases:
        began = time.monotonic()
        ctx.bomb = grey_png(30000, 30000)
        say(f"the image bomb: {len(ctx.bomb)} bytes of PNG, made in "
            f"{time.monotonic() - began:.1f} s")  # fmt: skip

    ctx.server = AttackerServer(grpc, pb, args.tls)
    ctx.attacker = Attacker(grpc, pb, args.tls, f"{h1_ip}:{PORT}")
    results = {}
    with e2e.running([ctx.h1]):
        say("== h1 starts; the attacker on h2 subscribes and is linked back")
        start_program(ctx, first=True)
        for name in cases:
            say(f"== {name}")
            began, log_from = time.monotonic(), ctx.h1.log_size()
            failures = []
            # The attack's own checks, then whether the program came through it: both always.
            for step in (CASES[name], lambda c: after_case(c, name)):
                if ctx.h1.proc.poll() is not None:
                    failures.append(f"the program exited with {ctx.h1.proc.returncode}")
                    break
                try:
                    step(ctx)
                except (Failure, subprocess.TimeoutExpired, grpc.RpcError) as failure:
                    failures.append(str(failure))
                    say(f"   FAIL: {failure}")
            results[name] = "PASS" if not failures else "FAIL: " + "; ".join(failures)
            if failures:
                say("   the program's log:\n" + log_tail(ctx.h1.log()[log_from:]))
            say(f"   ({time.monotonic() - began:.1f} s)")
            if failures:
                # The next case starts from a program in good health, so that each case shows
                # its own fault only.
                if ctx.h1.proc.poll() is None:
                    ctx.h1.stop(signal.SIGKILL)
                say(f"   restarting the program (it ended with {ctx.h1.proc.returncode})")
                start_program(ctx, first=False)
        say("== the program stops on SIGTERM")
        try:
            status = ctx.h1.stop(signal.SIGTERM)
            results["clean_stop"] = "PASS" if status == 0 else f"FAIL: exit status {status}"
        except Failure as failure:
            results["clean_stop"] = f"FAIL: {failure}"
    ctx.server.stop()
    say("== summary")
    for name, result in results.items():
        say(f"   {name:20} {result[:300]}")
    return 0 if all(r == "PASS" for r in results.values()) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("--zelko", "--clipboard-owner", "--clip-tool", "--lan", "--protoc", "--proto",
                   "--tls"):
        parser.add_argument(option, required=True)
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--keep", action="store_true", help="keep the temp folder")
    parser.add_argument("cases", nargs="*", metavar="CASE", help=", ".join(CASES))
    args = parser.parse_args()
    unknown = [c for c in args.cases if c not in CASES]
    if unknown:
        parser.error(f"unknown cases: {unknown}")
    for option in ("zelko", "clipboard_owner", "clip_tool", "lan", "protoc", "proto", "tls"):
        setattr(args, option, os.path.abspath(getattr(args, option)))
    if args.inside:
        try:
            return run_inside(args)
        except Failure as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            return 1

    work = Path(tempfile.mkdtemp(prefix="zelko-hostile-"))
    lan = e2e.Lan(args.lan, work)
    began = time.monotonic()
    try:
        lan.up(2)
        # The attacker runs inside h2, so every byte it sends comes from the simulated LAN.
        argv = [sys.executable, os.path.abspath(__file__), "--inside", str(work)]
        for option in ("zelko", "clipboard_owner", "clip_tool", "lan", "protoc", "proto", "tls"):
            argv += [f"--{option.replace('_', '-')}", getattr(args, option)]
        status = subprocess.run(lan.command("h2", *argv, *args.cases)).returncode
    except Skip as skip:
        say(f"SKIP: {skip}")
        return e2e.SKIP
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        status = 1
    finally:
        lan.down()
        if not args.keep:
            subprocess.run(["rm", "-rf", str(work)])
    say(f"hostile peer: {'PASS' if status == 0 else 'FAIL'} ({time.monotonic() - began:.0f} s)")
    return status


if __name__ == "__main__":
    sys.exit(main())
