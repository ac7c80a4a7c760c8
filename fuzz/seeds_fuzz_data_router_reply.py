#!/usr/bin/env python3
"""Writes a small seed corpus for fuzz_data_router_reply into the folder given as the only argument.
Each input: flags, package size (2 bytes, big-endian), the part already on disk in 256ths, then what
the router sends (12-byte heads of checksum, offset and size, integers big-endian; data after a
download reply's head)."""
import os
import struct
import sys

from seed_common import checksum


def reply(offset, data=b"", size=None):
    body = struct.pack(">II", offset, len(data) if size is None else size) + data
    return struct.pack(">I", checksum(body)) + body


def seed(flags, package_size, have256, stream):
    return bytes([flags]) + struct.pack(">H", package_size) + bytes([have256]) + stream


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    part = bytes(range(256)) * 4
    seeds = {
        # A download of 2048 bytes in two replies, then the end.
        "download": seed(0, 2048, 0, reply(0, part) + reply(1024, part) + reply(2048)),
        "download_resume": seed(0, 2048, 128, reply(1024, part) + reply(2048)),
        "download_keyed": seed(4, 1024, 0, reply(0, part) + reply(1024)),
        "download_short_end": seed(0, 2048, 0, reply(0, part) + reply(1024)),
        "download_repaired": seed(1, 3000, 0, reply(0, part) + reply(0, part[:999]) + reply(0, part)),
        # An upload of 10000 bytes: the resume point, then acknowledgements of 8192 and 1808 bytes.
        "upload": seed(2, 10000, 0, reply(0) + reply(0, size=8192) + reply(8192, size=1808)),
        "upload_resume": seed(2, 10000, 0, reply(8192) + reply(8192, size=1808)),
        "upload_repaired": seed(3, 20000, 0, reply(0) + reply(0, size=8192) * 3),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
