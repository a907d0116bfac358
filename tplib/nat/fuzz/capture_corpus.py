#!/usr/bin/env python3
"""Writes the seed answers of natport_resp_fuzz: natprobe_server's own
answers to requests of steps 0, 1 and 2, under a few of its scripts.
Each seed is one cut byte followed by the answer bytes as they arrived.

    scripts/in-netns.sh python3 tplib/nat/fuzz/capture_corpus.py \\
        build/test/testbed/natprobe_server tplib/nat/fuzz/corpus
"""
import os
import socket
import subprocess
import sys
import time


def varint(v):
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, wt, payload):
    key = varint(num << 3 | wt)
    if wt == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def request(step, tag):
    body = field(1, 0, step + 1) + field(2, 2, b"peerA")
    for i in range(step + 1):
        m = field(1, 0, 0x0201A8C0) + field(2, 0, 10123)
        if i < step:
            m += field(3, 0, 0xCB007165) + field(4, 0, 40000 + i)
        body += field(3, 2, m)
    body += field(4, 2, b"1.0.42")
    if tag:
        body += field(5, 2, tag)
    n = len(body) + 2
    return n.to_bytes(4, "little") + bytes([1, 43]) + body


def main():
    server, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    runs = [("plain", []), ("entries6", ["entries=6"]), ("errcode", ["errcode=5@1"]),
            ("port70000", ["port=70000@1"]), ("taglen300", ["taglen=300"]),
            ("next", ["next=10.0.0.1:3479@0"]), ("badlen", ["badlen@2"]), ("type64", ["type=64@0"])]
    for name, scripts in runs:
        argv = [server, "--listen", "127.0.0.1:3478", "--listen", "127.0.0.1:3479", "--listen", "127.0.0.1:3480"]
        for s in scripts:
            argv += ["--script", s]
        p = subprocess.Popen(argv, stdout=subprocess.PIPE)
        p.stdout.readline()
        tag = b""
        for step in range(3):
            c = socket.create_connection(("127.0.0.1", 3478 + step))
            c.settimeout(0.3)
            c.sendall(request(step, tag))
            data = b""
            try:
                while True:
                    d = c.recv(65536)
                    if not d:
                        break
                    data += d
            except socket.timeout:
                pass
            c.close()
            if data:
                with open(os.path.join(out, f"{name}-step{step}"), "wb") as f:
                    f.write(bytes([(len(data) * 7 + step) & 0xFF]) + data)
                i = data.find(b"t%d-" % step)
                if i > 0:
                    tag = data[i:i + 11]
        p.terminate()
        p.wait()
        time.sleep(0.05)


if __name__ == "__main__":
    main()
