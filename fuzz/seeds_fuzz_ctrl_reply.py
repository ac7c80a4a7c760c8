#!/usr/bin/env python3
"""Writes a small seed corpus for fuzz_ctrl_reply into the folder given as the only argument: reply
frames as the control server sends them (checksum, length, zlib data) and a few bare reply texts."""
import os
import struct
import sys
import zlib

from seed_common import checksum


def frame(text):
    z = zlib.compress(text)
    area = struct.pack(">I", len(z)) + z
    return struct.pack(">I", checksum(area)) + area


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    replies = {
        "register": b"1000\nUID: 4711\nTimeStamp: 2026-12-18 21:00:00\n",
        "exists": b"-1060\nUID: 12\n",
        "sendfile": (b"1000\nDataRouterIP: 127.0.0.1\nDataRouterPort: 8080\nBeginTime: 2026-12-18 10:00:00\n"
                     b"ExpireTime: 2026-12-25 10:00:00\nJobId: 123456\nEncryptAlg: 1\n"
                     b"EncryptKey: q83vEjRWeJq83vEjRWeJqw==\nnewAcct: 2\n"),
        "refused": b"-1010\n",
        "crlf": b"1000\r\nUID: 7\r\n",
    }
    for name, text in replies.items():
        with open(os.path.join(out, "frame_" + name), "wb") as f:
            f.write(frame(text))
        with open(os.path.join(out, "text_" + name), "wb") as f:
            f.write(text)


if __name__ == "__main__":
    main()
