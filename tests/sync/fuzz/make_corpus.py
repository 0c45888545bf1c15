#!/usr/bin/env python3
"""Writes the seed corpus of received_event_fuzz: one serialized ClipboardDataEvent per file.

usage: /usr/bin/python3 make_corpus.py PROTOC PROTO_FILE OUT_DIR (needs python3-protobuf)
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def png(width, height):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    rows = b"".join(b"\x00" + b"\x80" * (3 * width) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def cf_html(markup):
    head = ("Version:0.9\r\nStartHTML:{:010d}\r\nEndHTML:{:010d}\r\n"
            "StartFragment:{:010d}\r\nEndFragment:{:010d}\r\n")
    prefix, suffix = b"<html><body><!--StartFragment-->", b"<!--EndFragment--></body></html>"
    size = len(head.format(0, 0, 0, 0))
    start = size + len(prefix)
    end = start + len(markup)
    text = head.format(size, end + len(suffix), start, end).encode() + prefix + markup + suffix
    return text.decode("cp1252")  # the Windows wire form of UTF-8 "HTML Format" bytes


def main():
    protoc, proto_file, out = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([protoc, f"--proto_path={os.path.dirname(proto_file)}",
                        f"--python_out={work}", proto_file], check=True)
        sys.path.insert(0, work)
        import clipboardsync_pb2 as pb

        seeds = {}
        event = pb.ClipboardDataEvent(sequence=3, timestamp=1700000000, mime="text/plain")
        event.text_data.text = "caf\u00e9 \u2713"
        event.text_data.html = cf_html("<b>caf\u00e9 \u2713</b>".encode())
        event.text_data.rtf = b"{\\rtf1\\ansi caf\xe9}".decode("cp1252")
        seeds["text_windows_form"] = event.SerializeToString()

        event = pb.ClipboardDataEvent(sequence=4)
        event.image_data.width, event.image_data.height = 3, 2
        event.image_data.data = png(3, 2)
        seeds["image"] = event.SerializeToString()

        event = pb.ClipboardDataEvent(sequence=5)
        event.audio_data.sample_rate, event.audio_data.duration = 44100, 1
        event.audio_data.data = b"\x00\x01" * 8
        seeds["audio"] = event.SerializeToString()

        event = pb.ClipboardDataEvent(sequence=6)
        entries = event.file_list.entries
        entries.add(rel_name="top", attributes=0x10, is_directory=True)
        entries.add(rel_name="top\\sub", attributes=0x10, is_directory=True)
        entries.add(rel_name="top\\sub\\f.txt", size=12, attributes=0x20, last_write_time=30,
                    random_access=True, access_key="AAAAAAAAAAAAAAAA")
        entries.add(rel_name="top\\..\\escape", size=1, access_key="BBBBBBBBBBBBBBBB")
        entries.add(rel_name="top\\sub\\f.txt", size=1, access_key="CCCCCCCCCCCCCCCC")
        entries.add(rel_name="nokey", size=1)
        seeds["files"] = event.SerializeToString()

        # A name that is not UTF-8, as a careless peer sends it: Python refuses to build such a
        # string, so the entry is written by hand (field 1, then rel_name and access_key).
        name = b"caf\xe9.txt"
        key = b"DDDDDDDDDDDDDDD\xe9"
        entry = b"\x0a" + bytes([len(name)]) + name + b"\x10\x05" + b"\x9a\x01" + bytes([len(key)]) + key
        file_list = b"\x0a" + bytes([len(entry)]) + entry
        seeds["files_not_utf8"] = b"\x08\x07" + b"\x72" + bytes([len(file_list)]) + file_list

        seeds["empty"] = pb.ClipboardDataEvent(sequence=8).SerializeToString()

        os.makedirs(out, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
