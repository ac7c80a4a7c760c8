#!/usr/bin/env python3
"""Writes a small seed corpus for fuzz_info_file into the folder given as the only argument. The first
byte of an input picks its shape (bit 0: the rest is the key-value text, stored by the target as the
client stores it; else the rest is the file as is; bit 1: a state file too)."""
import os
import sys
import zlib

XOR_KEY = b"qB7x!kR"  # the built-in key; a file made with another key simply fails to inflate


def info_text(job_id="100001", receivers=1, atts=(("a.txt", 5), ("\\Docs", 120)), encalg=1):
    t = f"jobId: {job_id}\nsenderAcct: alice@example.com/PC\nsenderEmail: alice@example.com\n"
    t += f"nReceivers: {receivers}\n"
    for i in range(receivers):
        t += f"receiverAcct: r{i}@example.com/PC\nreceiverEmail: r{i}@example.com\n"
    t += ("checksum: 987654\nfileSize: 1234\ndataRouterIp: 127.0.0.1\ndataRouterPort: 8080\n"
          "issueTime: 2026-12-18 10:00:00\nexpireTime: 2026-12-25 10:00:00\nretryTimes: 0\nversion: 1.6\n"
          f"status: 2\nencalg: {encalg}\n")
    if encalg:
        t += "enckey: q83vEjRWeJq83vEjRWeJqw==\n"
    t += f"uIndex: 1\nnAtts: {len(atts)}\n"
    for name, size in atts:
        t += f"AttFileName: {name}\nAttFileSize: {size}\n"
    return t.encode()


def packed(text):
    z = zlib.compress(text)
    return bytes(c ^ XOR_KEY[i % 7] for i, c in enumerate(z))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "text": b"\x01" + info_text(),
        "text_state": b"\x03" + info_text(receivers=3, encalg=0),
        "text_no_atts": b"\x01" + info_text(atts=()),
        "text_many": b"\x01" + info_text(receivers=12, atts=[(f"f{i}", i) for i in range(60)]),
        "file": b"\x00" + packed(info_text()),
        "file_state": b"\x02" + packed(info_text(job_id="7")),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
