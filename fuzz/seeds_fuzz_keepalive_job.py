#!/usr/bin/env python3
"""Writes a small seed corpus for fuzz_keepalive_job into the folder given as the only argument: the
job blocks of an accepted poll's reply."""
import os
import sys


def block(job_id, sender="alice@example.com/PC", size=1234, key="q83vEjRWeJq83vEjRWeJqw=="):
    return (f"SenderAcct: {sender}\nDataRouterIP: 127.0.0.1\nDataRouterPort: 8080\nChecksum: 987654\n"
            f"FileSize: {size}\nBeginTime: 2026-12-18 10:00:00\nExpireTime: 2026-12-25 10:00:00\n"
            f"EncryptAlg: 1\nEncryptKey: {key}\nJobId: {job_id}\n").encode()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "one": block("100001"),
        "two": block("100001") + block("100002", size=0),
        "bad_id": block("../x") + block("77"),
        "long_value": block("5", sender="s" * 300),
        "minimal": b"JobId: 9\n",
        "truncated": block("100003")[:-1],
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
