#!/usr/bin/env python3
"""Forged UDP for the NAT lab's spoofing cases, run inside the lab's pub
namespace. It watches pub's interfaces with a packet socket and sends datagrams
with any source address through a raw IPv4 socket (IP_HDRINCL). Every
datagram it sends is printed as one line "sent <src> -> <dst> <what>".

Modes:
  inject --src IP --ports P1,P2,.. --dst IP:PORT --seconds S
      user datagrams "EVIL" from each source port, every 20 ms
  check-errors --client IP --peer IP --seconds S
      every STUN request seen from client to peer is answered, from the
      request's destination, with a forged 400 and a forged 487 (same id, no
      MESSAGE-INTEGRITY)
  server-seq --server IP:PORT --dst IP:PORT --seconds S
      off-path forged Binding answers from the server's address to dst, with
      XOR-MAPPED-ADDRESS 198.18.0.66:666; ids: the first 64 that sequential
      counters from 0x51565050, 0x14702580, 0x3690 would give, then 64 random
      ones, repeated for the given time
  server-onpath --client IP --server IP:PORT --fake IP:PORT --seconds S
      every STUN request seen from client to server is answered at once from
      the fake address, with the right id and XOR-MAPPED-ADDRESS 198.18.0.66:666
"""
import argparse
import os
import socket
import struct
import sys
import time

COOKIE = 0x2112A442
ETH_P_ALL = 0x0003


def ip_header(src, dst, payload_len):
    total = 20 + payload_len
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, os.getpid() & 0xFFFF, 0, 64, socket.IPPROTO_UDP, 0,
                      socket.inet_aton(src), socket.inet_aton(dst))
    s = 0
    for i in range(0, 20, 2):
        s += (hdr[i] << 8) | hdr[i + 1]
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return hdr[:10] + struct.pack("!H", ~s & 0xFFFF) + hdr[12:]


def send_udp(raw, src, sport, dst, dport, payload, what):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    raw.sendto(ip_header(src, dst, len(udp)) + udp, (dst, 0))
    print("sent %s:%d -> %s:%d %s" % (src, sport, dst, dport, what), flush=True)


def stun_error(tid, code, reason):
    value = struct.pack("!HBB", 0, code // 100, code % 100) + reason
    value += b"\0" * (-len(value) % 4)
    attr = struct.pack("!HH", 0x0009, 4 + len(reason)) + value
    return struct.pack("!HHI", 0x0111, len(attr), COOKIE) + tid + attr


def stun_success_mapped(tid, ip, port):
    xport = port ^ (COOKIE >> 16)
    xaddr = struct.unpack("!I", socket.inet_aton(ip))[0] ^ COOKIE
    attr = struct.pack("!HHBBHI", 0x0020, 8, 0, 1, xport, xaddr)
    return struct.pack("!HHI", 0x0101, len(attr), COOKIE) + tid + attr


def sniff(seconds):
    """Yields (src, sport, dst, dport, payload) of IPv4 UDP frames arriving on
    any interface of pub: the bridge's ports see the traffic between homes,
    which br0 itself does not (it only forwards it)."""
    ps = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    ps.settimeout(0.05)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            frame, meta = ps.recvfrom(65535)
        except socket.timeout:
            continue
        if meta[2] == socket.PACKET_OUTGOING or len(frame) < 42:
            continue
        if struct.unpack("!H", frame[12:14])[0] != 0x0800:
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != socket.IPPROTO_UDP:
            continue
        src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
        sport, dport, ulen = struct.unpack("!HHH", ip[ihl:ihl + 6])
        yield src, sport, dst, dport, ip[ihl + 8:ihl + ulen]


def is_request(payload):
    return (len(payload) >= 20 and struct.unpack("!H", payload[:2])[0] == 0x0001
            and struct.unpack("!I", payload[4:8])[0] == COOKIE)


def hostport(text):
    ip, port = text.rsplit(":", 1)
    return ip, int(port)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["inject", "check-errors", "server-seq", "server-onpath"])
    ap.add_argument("--src")
    ap.add_argument("--ports")
    ap.add_argument("--dst")
    ap.add_argument("--client")
    ap.add_argument("--peer")
    ap.add_argument("--server")
    ap.add_argument("--fake")
    ap.add_argument("--seconds", type=float, default=5.0)
    a = ap.parse_args()
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    print("ready", flush=True)
    if a.mode == "inject":
        dst, dport = hostport(a.dst)
        ports = [int(p) for p in a.ports.split(",")]
        end = time.monotonic() + a.seconds
        while time.monotonic() < end:
            for p in ports:
                send_udp(raw, a.src, p, dst, dport, b"EVIL", "user")
            time.sleep(0.02)
    elif a.mode == "server-seq":
        server, sport_ = hostport(a.server)
        dst, dport = hostport(a.dst)
        ids = [struct.pack("<III", (0x51565050 + i) & 0xFFFFFFFF, (0x14702580 + i) & 0xFFFFFFFF, 0x3690 + i)
               for i in range(64)]
        ids += [os.urandom(12) for _ in range(64)]
        end = time.monotonic() + a.seconds
        while time.monotonic() < end:
            for tid in ids:
                send_udp(raw, server, sport_, dst, dport, stun_success_mapped(tid, "198.18.0.66", 666), "mapped")
            time.sleep(0.01)
    elif a.mode == "check-errors":
        for src, sport, dst, dport, payload in sniff(a.seconds):
            if src == a.client and dst == a.peer and is_request(payload):
                tid = payload[8:20]
                send_udp(raw, dst, dport, src, sport, stun_error(tid, 400, b"Bad Request"), "400")
                send_udp(raw, dst, dport, src, sport, stun_error(tid, 487, b"Role Conflict"), "487")
    else:
        server, sport_ = hostport(a.server)
        fake, fport = hostport(a.fake)
        for src, sport, dst, dport, payload in sniff(a.seconds):
            if src == a.client and dst == server and dport == sport_ and is_request(payload):
                send_udp(raw, fake, fport, src, sport, stun_success_mapped(payload[8:20], "198.18.0.66", 666),
                         "mapped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
