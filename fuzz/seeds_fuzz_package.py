#!/usr/bin/env python3
"""Writes a small seed corpus for fuzz_package into the folder given as the only argument."""
import os
import struct
import sys


def ent(name, size):
    n = name.encode() + b"\0"
    return struct.pack("<H", len(n)) + n + struct.pack("<I", size)


def rec_d(path):
    p = path.encode()
    return b"d" + struct.pack(">I", len(p)) + p


def rec_f(path, data):
    p = path.encode()
    return b"f" + struct.pack(">I", len(p)) + p + struct.pack(">I", len(data)) + data


def package(letter, entries):
    """entries: list of (name, bytes)."""
    head = struct.pack("<H", 1 + len(entries)) + ent("letter", len(letter))
    for name, data in entries:
        head += ent(name, len(data))
    return head + letter + b"".join(d for _, d in entries)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    docs = b"QB" + rec_d("Docs") + rec_f("Docs\\x", b"xyz") + rec_d("Docs\\sub") + b"e"
    nested = (b"QB" + rec_d("R") + rec_d("R\\a") + rec_d("R\\a\\b") + rec_f("R\\a\\b\\c", b"1234")
              + rec_f("R\\top", b"") + b"e")
    seeds = {
        "example": package(b"L" * 20, [("a.txt", b"hello"), ("\\Docs", docs)]),
        "letter_only": package(b"Subject\nBody", []),
        "nested": package(b"", [("\\R", nested), ("b.bin", bytes(range(256)))]),
        "stream_only": docs,
        "empty_count": b"\0\0",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
