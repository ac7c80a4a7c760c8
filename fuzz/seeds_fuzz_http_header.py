#!/usr/bin/env python3
"""Writes a small seed corpus for fuzz_http_header into the folder given as the only argument: reply
headers of web servers and proxies, and a version file."""
import os
import sys


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "ok11": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
        "ok10": b"HTTP/1.0 200 Connection established\r\n\r\n",
        "close": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
        "s404": b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        "s503": b"HTTP/1.1 503 Service Unavailable\r\n",
        "version": (b"HTTP/1.0 200 OK\r\n\r\nMacNewVersionNum=2.5\nMacNewVersionUrl=http://www.example.com/new\n"
                    b"MacMinVersionNum=1.0\nMacMinVersionUrl=http://www.example.com/min\n"),
        "bare_version": b"MacNewVersionNum=3.0\r\nMacMinVersionNum=0.5\r\n",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
