#!/usr/bin/env python3
"""Speaks to our sync server with Debian's python3-grpcio and the schema alone, so that a wire
mistake cannot hide behind the same mistake in our own client.

usage: independent_client_test.py [--run-with WORD]... SERVER_EXE PROTOC PROTO_FILE TLS_DIR

The server is started as WORD... SERVER_EXE (for example under Wine for a Windows build).
"""
import contextlib
import hashlib
import os
import random
import string
import subprocess
import sys
import tempfile
import time

import grpc

SERVICE = "/clipboardsync.ClipboardSyncService/"
PIN = "4711"


def token(pin, salt=None):
    alphabet = string.ascii_letters + string.digits + "-_"
    salt = salt or "".join(random.choice(alphabet) for _ in range(random.randint(10, 15)))
    return salt + "." + hashlib.sha1(f"{salt}.{pin}".encode()).hexdigest()


def expect_error(call, code, message):
    try:
        call()
    except grpc.RpcError as error:
        assert error.code() == code, f"{error.code()} {error.details()!r}, wanted {code}"
        assert error.details() == message, f"{error.details()!r}, wanted {message!r}"
        return
    raise AssertionError(f"call succeeded, wanted {code} {message!r}")


def main():
    args = sys.argv[1:]
    launcher = []
    while args and args[0] == "--run-with":
        launcher.append(args[1])
        args = args[2:]
    server_exe, protoc, proto_file, tls_dir = args[:4]
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([protoc, f"--proto_path={os.path.dirname(proto_file)}",
                        f"--python_out={work}", proto_file], check=True)
        sys.path.insert(0, work)
        import clipboardsync_pb2 as pb

        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
        # Older peers may link: the whole protocol as it stands.
        with serving(launcher + [server_exe, PIN, "on"], env) as (port, ask_more):
            run_checks(pb, port, tls_dir, ask_more)
        # They may not: a right proof is refused like a wrong one.
        with serving(launcher + [server_exe, PIN, "off"], env) as (port, _):
            check_older_peers_refused(pb, port, tls_dir)
    print("independent client: all checks passed")


@contextlib.contextmanager
def serving(command, env):
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)
    try:
        line = server.stdout.readline().decode()
        assert line.startswith("PORT "), f"server said {line!r}"

        def ask_more():
            server.stdin.write(b"more\n")
            server.stdin.flush()
        yield int(line.split()[1]), ask_more
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def shared_channel(port, tls_dir):
    with open(os.path.join(tls_dir, "ca.pem"), "rb") as f:
        root = f.read()
    with open(os.path.join(tls_dir, "server-name")) as f:
        server_name = f.read().strip()
    channel = grpc.secure_channel(f"127.0.0.1:{port}", grpc.ssl_channel_credentials(root),
                                  options=[("grpc.ssl_target_name_override", server_name)])
    grpc.channel_ready_future(channel).result(timeout=10)
    return channel


def check_older_peers_refused(pb, port, tls_dir):
    channel = shared_channel(port, tls_dir)
    query = channel.unary_unary(SERVICE + "QueryInfo",
                                request_serializer=pb.QueryInfoRequest.SerializeToString,
                                response_deserializer=pb.QueryInfoReply.FromString)
    expect_error(lambda: query(pb.QueryInfoRequest(), metadata=(("x-auth", token(PIN)),),
                               timeout=10),
                 grpc.StatusCode.UNAUTHENTICATED, "Unmatched peer")
    # The pairing service is there, and answers nothing without a client certificate.
    start = channel.unary_unary("/clipboardsync.PeerPairingService/PairStart",
                                request_serializer=pb.PairStartRequest.SerializeToString,
                                response_deserializer=pb.PairStartReply.FromString)
    expect_error(lambda: start(pb.PairStartRequest(version=1, peer_id=5, share=b"\x04" * 65),
                               timeout=10),
                 grpc.StatusCode.FAILED_PRECONDITION, "A client certificate is needed")


def run_checks(pb, port, tls_dir, ask_more):
    channel = shared_channel(port, tls_dir)

    def unary(name, request_type, reply_type):
        return channel.unary_unary(SERVICE + name, request_serializer=request_type.SerializeToString,
                                   response_deserializer=reply_type.FromString)

    query = unary("QueryInfo", pb.QueryInfoRequest, pb.QueryInfoReply)
    access = unary("AccessData", pb.AccessDataRequest, pb.AccessDataReply)
    ping = unary("Ping", pb.PingRequest, pb.PingReply)
    # Raw bytes, so the tags on the wire can be inspected.
    sync = channel.unary_stream(SERVICE + "SyncClipboard",
                                request_serializer=pb.ClipboardSyncRequest.SerializeToString,
                                response_deserializer=lambda raw: raw)

    def auth(pin=PIN):
        return (("x-auth", token(pin)),)

    # QueryInfo: the full self description.
    info = query(pb.QueryInfoRequest(peer_id=1), metadata=auth(), timeout=10).peer_info
    assert info.peer_id != 0
    assert info.capabilities == 15, info.capabilities
    assert info.port == port, info.port
    assert info.system_type == pb.SYSTEM_TYPE_LINUX, info.system_type
    assert info.device_name == "independent", info.device_name
    assert info.user_name == "tester", info.user_name

    # Ping answers with the server's clock.
    now = int(time.time())
    reply = ping(pb.PingRequest(timestamp=now), metadata=auth(), timeout=10)
    assert abs(reply.timestamp - now) < 60, reply.timestamp

    # Every method refuses a missing, malformed or foreign proof before any handler runs.
    bad_auths = [(), (("x-auth", "garbage"),), auth("0000"),
                 (("x-auth", token(PIN)[:-1]),)]
    for metadata in bad_auths:
        expect_error(lambda: query(pb.QueryInfoRequest(), metadata=metadata, timeout=10),
                     grpc.StatusCode.UNAUTHENTICATED, "Unmatched peer")
        expect_error(lambda: ping(pb.PingRequest(), metadata=metadata, timeout=10),
                     grpc.StatusCode.UNAUTHENTICATED, "Unmatched peer")
        expect_error(lambda: access(pb.AccessDataRequest(access_key="k"), metadata=metadata, timeout=10),
                     grpc.StatusCode.UNAUTHENTICATED, "Unmatched peer")
        expect_error(lambda: list(sync(pb.ClipboardSyncRequest(), metadata=metadata, timeout=10)),
                     grpc.StatusCode.UNAUTHENTICATED, "Unmatched peer")

    # When "x-auth" comes twice, the first one counts.
    good, bad = token(PIN), token("0000")
    query(pb.QueryInfoRequest(), metadata=(("x-auth", good), ("x-auth", bad)), timeout=10)
    expect_error(lambda: query(pb.QueryInfoRequest(), metadata=(("x-auth", bad), ("x-auth", good)),
                               timeout=10),
                 grpc.StatusCode.UNAUTHENTICATED, "Unmatched peer")

    # The standard health service answers (behind the same PIN check): status SERVING (1).
    health = channel.unary_unary("/grpc.health.v1.Health/Check",
                                 request_serializer=lambda raw: raw,
                                 response_deserializer=lambda raw: raw)
    assert health(b"", metadata=auth(), timeout=10) == b"\x08\x01"
    expect_error(lambda: health(b"", timeout=10), grpc.StatusCode.UNAUTHENTICATED, "Unmatched peer")

    # Subscription checks.
    for request, message in [
        (pb.ClipboardSyncRequest(), "No peer info"),
        (pb.ClipboardSyncRequest(peer_info=pb.PeerInfo()), "No peer id"),
        (pb.ClipboardSyncRequest(peer_info=pb.PeerInfo(peer_id=9)), "No capabilities"),
    ]:
        expect_error(lambda: list(sync(request, metadata=auth(), timeout=10)),
                     grpc.StatusCode.INVALID_ARGUMENT, message)

    # AccessData checks.
    expect_error(lambda: access(pb.AccessDataRequest(access_key="", length=4), metadata=auth(), timeout=10),
                 grpc.StatusCode.INVALID_ARGUMENT, "Access key is required")
    expect_error(lambda: access(pb.AccessDataRequest(access_key="AAAAAAAAAAAAAAAA", length=4),
                                metadata=auth(), timeout=10),
                 grpc.StatusCode.NOT_FOUND, "Reader not found")

    # A token is good for one call: shown again, it is refused.
    once = (("x-auth", token(PIN)),)
    query(pb.QueryInfoRequest(), metadata=once, timeout=10)
    expect_error(lambda: query(pb.QueryInfoRequest(), metadata=once, timeout=10),
                 grpc.StatusCode.UNAUTHENTICATED, "Unmatched peer")

    # A subscription gets a text and then a file list.
    stream = sync(pb.ClipboardSyncRequest(peer_info=pb.PeerInfo(peer_id=77, capabilities=15)),
                  metadata=auth(), timeout=20)
    raw_text = next(stream)
    event = pb.ClipboardDataEvent.FromString(raw_text)
    assert event.WhichOneof("content") == "text_data", event
    assert event.text_data.text == "hello from zelko"
    # RTF and HTML travel as a Windows peer reads its clipboard: the bytes in code page 1252.
    # The server's RTF holds the byte 0xE9; its HTML holds UTF-8.
    assert event.text_data.rtf == b"{\\rtf1 caf\xe9}".decode("cp1252"), event.text_data.rtf
    html = "<p>caf\u00e9 \u2713</p>".encode("utf-8").decode("cp1252")
    assert event.text_data.html == html, event.text_data.html
    assert event.timestamp == 1700000000
    assert raw_text[:1] == b"\x08", raw_text[:4]  # sequence, field 1 varint

    # The list holds a name that is not UTF-8 on the server's disk: this parser, which refuses
    # such strings, still reads the list, and the stream goes on.
    raw_files = next(stream)
    event = pb.ClipboardDataEvent.FromString(raw_files)
    assert event.WhichOneof("content") == "file_list", event
    folder, body, latin1 = event.file_list.entries
    assert latin1.rel_name == "folder\\caf\ufffd.txt", latin1.rel_name
    assert len(latin1.access_key) == 16 and latin1.access_key != body.access_key
    ask_more()
    event = pb.ClipboardDataEvent.FromString(next(stream))
    assert event.text_data.text == "more 1", event
    # A second subscriber makes the server announce the text and the list again: both
    # subscribers get the same bytes.
    other = sync(pb.ClipboardSyncRequest(peer_info=pb.PeerInfo(peer_id=78, capabilities=15)),
                 metadata=auth(), timeout=20)
    other_events = [next(other), next(other)]
    assert [next(stream), next(stream)] == other_events
    assert pb.ClipboardDataEvent.FromString(other_events[0]).text_data.text == "hello from zelko"
    other.cancel()
    stream.cancel()
    assert folder.is_directory and folder.rel_name == "folder" and folder.access_key == ""
    assert body.rel_name == "folder\\body.bin" and body.size == 5000000 and body.random_access
    assert len(body.access_key) == 16
    # Field 19 needs a two-byte tag: 0x9A 0x01, then the 16-byte length and the key.
    assert b"\x9a\x01\x10" + body.access_key.encode() in raw_files, raw_files.hex()
    # A folder carries no zero-valued fields: its entry is just the name (0x0A), the attributes
    # (0x18) and the flag (0x38).
    folder_bytes = folder.SerializeToString()
    assert folder_bytes == b"\x0a\x06folder\x18\x10\x38\x01", folder_bytes.hex()
    assert folder_bytes in raw_files

    expected = bytes(i % 251 for i in range(5000000))
    data = access(pb.AccessDataRequest(access_key=body.access_key, offset=100, length=1000),
                  metadata=auth(), timeout=10).data
    assert data == expected[100:1100]
    # Asking for more than one reply can carry is served up to the default 4 MiB limit, which
    # this client keeps.
    data = access(pb.AccessDataRequest(access_key=body.access_key, offset=0, length=64 << 20),
                  metadata=auth(), timeout=10).data
    assert len(data) == 4194299, len(data)
    assert data == expected[:4194299]
    expect_error(lambda: access(pb.AccessDataRequest(access_key=body.access_key, offset=-5, length=4),
                                metadata=auth(), timeout=10),
                 grpc.StatusCode.INTERNAL, "Read failed")
    channel.close()


if __name__ == "__main__":
    main()
