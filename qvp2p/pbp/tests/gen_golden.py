#!/usr/bin/env python3
"""Writes golden.h: known-answer bodies of the tcpsession messages.

The bodies are encoded here from the protobuf wire rules (varint keys, zigzag
for sint, ten-byte varints for negative int32/int64, length-delimited strings,
bytes and sub-messages, unpacked repeated scalars), from a field table typed
in from the message tables, never with protobuf-c. A field number, type or
byte-order mistake in the schema or in the generated code therefore shows as
a byte difference, even when our packer and our reader agree with each other.

For each row golden.h holds the expected body, a function that fills the
generated message with the same values, and one that checks a decoded message
field by field.

Run: python3 gen_golden.py > golden.h
     python3 gen_golden.py --corpus ../fuzz/corpus   (seed frames of the fuzz target)
"""
import os
import sys

# (number, name, type); types: uint32 uint64 sint32 sint64 int32 int64 bool
# string bytes msg:<Name>, and "rep " in front for repeated fields.
SCHEMA = {
    "RemoteCtlReq": [(1, "sequenceID", "uint64"), (2, "pid", "string"), (3, "ver", "string"),
                     (4, "selfid", "uint32"), (5, "productid", "uint32"), (6, "partnerid", "string"),
                     (7, "procuptime", "uint32"), (8, "sysuptime", "uint32"), (9, "nonce", "bytes"),
                     (10, "local_role", "uint32")],
    "RemoteCtlResp": [(1, "sequenceID", "uint64"), (2, "errcode", "sint32"), (3, "nxt", "uint32"),
                      (4, "nonce", "bytes")],
    "HeartbeatReq": [(1, "sequenceID", "uint64"), (2, "dl_num", "uint32"), (3, "ul_num", "uint32"),
                     (4, "cpucnt", "uint32"), (5, "cpusage", "uint32"), (6, "mem_total", "uint32"),
                     (7, "mem_free", "uint32"), (8, "load_1min", "uint32"), (9, "load_5min", "uint32"),
                     (10, "load_15min", "uint32"), (11, "sysuptime", "uint32"), (12, "dl_speed", "uint32"),
                     (13, "ul_speed", "uint32"), (14, "natype", "sint32"), (15, "nptype", "sint32"),
                     (16, "upnp", "sint32"), (17, "peercnt", "uint32")],
    "HeartbeatResp": [(1, "sequenceID", "uint64"), (2, "nxt", "uint32"), (3, "dl_speed_limit", "uint32"),
                      (4, "ul_speed_limit", "uint32")],
    "SwapAuthInfo": [(1, "kcpConv", "uint32"), (2, "convEigen", "uint32"), (3, "kcpwnd", "uint32"),
                     (4, "aesMode", "uint32"), (5, "ivSize", "uint32"), (6, "aadSize", "uint32"),
                     (7, "tagSize", "uint32"), (8, "aeskey", "bytes"), (9, "access_token", "string"),
                     (10, "punchver", "uint32"), (11, "tmver", "uint32")],
    "TurnSrvInfo": [(1, "host", "string"), (2, "port", "uint32"), (3, "username", "string"),
                    (4, "password", "string"), (5, "standby", "string"), (6, "tsid", "string"), (7, "tls", "bool")],
    "MakeCallReq": [(1, "sequenceID", "uint64"), (2, "caller", "string"), (3, "callerSDP", "string"),
                    (4, "kcpConv", "uint32"), (5, "callee", "string"), (6, "callerNatType", "sint32"),
                    (7, "tsInfo", "msg:TurnSrvInfo"), (8, "aeskey", "bytes"), (9, "convEigen", "uint32"),
                    (10, "access_token", "string"), (11, "kcpwnd", "uint32"), (12, "authInfo", "msg:SwapAuthInfo")],
    "MakeCallResp": [(1, "sequenceID", "uint64"), (2, "errcode", "sint32"), (3, "callee", "string"),
                     (4, "calleeSDP", "string"), (5, "caller", "string"), (6, "calleeNatType", "sint32"),
                     (7, "tsInfo", "msg:TurnSrvInfo"), (8, "kcpConv", "uint32"), (9, "convEigen", "uint32"),
                     (10, "kcpwnd", "uint32"), (11, "authInfo", "msg:SwapAuthInfo")],
    "GetTSReq": [(1, "sequenceID", "uint64"), (2, "caller", "string"), (3, "callee", "string"),
                 (4, "aeskey", "bytes"), (5, "kcpConv", "uint32"), (6, "tsInfo", "msg:TurnSrvInfo"),
                 (7, "sessionid", "int64"), (8, "convEigen", "uint32"), (9, "access_token", "string"),
                 (10, "kcpwnd", "uint32"), (11, "authInfo", "msg:SwapAuthInfo")],
    "GetTSResp": [(1, "sequenceID", "uint64"), (2, "errcode", "sint32"), (3, "caller", "string"),
                  (4, "callee", "string"), (5, "tsInfo", "msg:TurnSrvInfo"), (6, "sessionid", "int64"),
                  (7, "aeskey", "bytes"), (8, "role", "sint32"), (9, "kcpConv", "uint32"),
                  (10, "convEigen", "uint32"), (11, "kcpwnd", "uint32"), (12, "authInfo", "msg:SwapAuthInfo")],
    "HostPortInfo": [(1, "family", "uint32"), (2, "protocol", "uint32"), (3, "ip", "uint32"), (4, "port", "uint32"),
                     (5, "type", "uint32"), (6, "ipv6", "bytes")],
    "Tcp2pMakeCallReq": [(1, "sequenceID", "uint64"), (2, "localPeerid", "string"), (3, "localPortType", "uint32"),
                         (4, "localPorts", "rep msg:HostPortInfo"), (5, "remotePeerid", "string"),
                         (6, "kcpConv", "uint32"), (7, "convEigen", "uint32"), (8, "aeskey", "bytes"),
                         (9, "access_token", "string"), (10, "kcpwnd", "uint32"),
                         (11, "authInfo", "msg:SwapAuthInfo")],
    "Tcp2pMakeCallResp": [(1, "sequenceID", "uint64"), (2, "errcode", "sint32"), (3, "localPeerid", "string"),
                          (4, "localPortType", "uint32"), (5, "localPorts", "rep msg:HostPortInfo"),
                          (6, "remotePeerid", "string"), (7, "kcpConv", "uint32"), (8, "convEigen", "uint32"),
                          (9, "kcpwnd", "uint32"), (10, "authInfo", "msg:SwapAuthInfo")],
    "LanIpv4Addr": [(1, "ip", "uint32"), (2, "port", "sint32")],
    "LanIpv6Addr": [(1, "ip", "bytes"), (2, "port", "sint32")],
    "QVGetLanInfoReq": [(1, "sequenceID", "uint64"), (2, "caller", "string"), (3, "callee", "string"),
                        (4, "v4addrs", "rep msg:LanIpv4Addr"), (5, "v6addrs", "rep msg:LanIpv6Addr"),
                        (6, "aeskey", "bytes"), (7, "kcpConv", "uint32"), (8, "convEigen", "uint32"),
                        (9, "access_token", "string"), (10, "kcpwnd", "uint32"), (11, "authInfo", "msg:SwapAuthInfo")],
    "QVGetLanInfoResp": [(1, "sequenceID", "uint64"), (2, "caller", "string"), (3, "callee", "string"),
                         (4, "v4addrs", "rep msg:LanIpv4Addr"), (5, "v6addrs", "rep msg:LanIpv6Addr"),
                         (6, "errcode", "sint32"), (7, "kcpConv", "uint32"), (8, "convEigen", "uint32"),
                         (9, "kcpwnd", "uint32"), (10, "authInfo", "msg:SwapAuthInfo")],
    "LanCheckingReq": [(1, "sequenceID", "uint64"), (2, "caller", "string"), (3, "callee", "string"),
                       (4, "aeskey", "bytes"), (5, "kcpConv", "uint32"), (6, "convEigen", "uint32"),
                       (7, "access_token", "string"), (8, "kcpwnd", "uint32"), (9, "authInfo", "msg:SwapAuthInfo")],
    "LanCheckingResp": [(1, "sequenceID", "uint64"), (2, "errcode", "sint32"), (3, "caller", "string"),
                        (4, "callee", "string"), (5, "kcpConv", "uint32"), (6, "convEigen", "uint32"),
                        (7, "kcpwnd", "uint32"), (8, "authInfo", "msg:SwapAuthInfo")],
    "Tcp2pReportReq": [(1, "sequenceID", "uint64"), (2, "localPeerid", "string"), (3, "remotePeerid", "string"),
                       (4, "localPortType", "uint32"), (5, "remotePortType", "uint32"), (6, "success", "uint32"),
                       (7, "version", "string"), (8, "tunnelType", "uint32"), (9, "partnerid", "string"),
                       (10, "netType", "uint32")],
    "Tcp2pReportResp": [(1, "sequenceID", "uint64"), (2, "errcode", "sint32")],
    "GetRandomRemoteReq": [(1, "sequenceID", "uint64"), (2, "version", "string"), (3, "access_key", "string"),
                           (4, "local_natype", "sint32"), (5, "local_nptype", "sint32"), (6, "local_upnp", "sint32"),
                           (7, "rid", "string"), (8, "dl_speed", "uint32"), (9, "ul_speed", "uint32"),
                           (10, "peercnt", "uint32")],
    "GetRandomRemoteResp": [(1, "sequenceID", "uint64"), (2, "errcode", "sint32"), (3, "remotePeerid", "string"),
                            (4, "remotePids", "rep string")],
    "ReportReq": [(1, "sequenceID", "uint64"), (2, "role", "uint32"), (3, "pid", "string"),
                  (4, "partnerid", "string"), (5, "productid", "uint32"), (6, "processid", "uint32"),
                  (7, "action", "string"), (8, "data", "bytes"), (9, "rptDatas", "rep msg:qvpReportData")],
    "ReportResp": [(1, "errcode", "int32")],
    "qvpReportData": [(1, "action", "string"), (2, "data", "bytes"), (3, "acTime", "uint64")],
    "OnConnect": [(1, "remotePid", "string"), (2, "kcpRcvWnd", "int32"), (3, "kcpConv", "uint32"),
                  (4, "aes", "uint32"), (5, "errcodes", "rep int32")],
    "OnTunnel": [(1, "remotePid", "string"), (2, "kcpConv", "uint32"), (3, "tunnelType", "int32"),
                 (4, "tunnelState", "int32"), (5, "byipv6", "int32")],
    "OnDestroy": [(1, "remotePid", "string"), (2, "kcpConv", "uint32")],
    "OnServiceMap": [(1, "opt", "int32"), (2, "remote", "string"), (3, "port", "int32"), (4, "kcpConv", "uint32")],
    "OnServiceFwd": [(1, "opt", "int32"), (2, "remote", "string"), (3, "port", "int32")],
    "TrafficData": [(1, "sendBytes", "uint32"), (2, "actualSendBytes", "uint32"), (3, "recvBytes", "uint32")],
    "OnTunnelTraffic": [(1, "remotePid", "string"), (2, "udptun", "msg:TrafficData"),
                        (3, "relaytun", "msg:TrafficData"), (4, "lantun", "msg:TrafficData"),
                        (5, "npttun", "msg:TrafficData")],
    "SetPeerVariable": [(1, "sequenceID", "uint64"), (2, "type", "sint32"), (3, "iv", "sint64"), (4, "sv", "string")],
    "GetPeerVariable": [(1, "sequenceID", "uint64"), (2, "type", "sint32"), (3, "iv", "sint64"), (4, "sv", "string")],
    "SvbChannelEvent": [(1, "epoch", "uint32"), (2, "type", "sint32"), (3, "host", "uint32"), (4, "port", "uint32"),
                        (5, "chid", "uint32"), (6, "chseq", "uint32"), (7, "evtype", "uint32"),
                        (8, "action", "uint32")],
}

U64 = (1 << 64) - 1


def varint(v):
    v &= U64
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag(v):
    return ((v << 1) ^ (v >> 63)) & U64


def key(num, wt):
    return varint((num << 3) | wt)


def encode_scalar(t, v):
    if t in ("uint32", "uint64", "int32", "int64"):
        return varint(v)  # negatives: two's complement in 64 bits, ten bytes
    if t in ("sint32", "sint64"):
        return varint(zigzag(v))
    if t == "bool":
        return varint(1 if v else 0)
    raise ValueError(t)


def encode(msg, values):
    """values: {field name: value}; absent fields are not written."""
    out = bytearray()
    for num, name, t in SCHEMA[msg]:
        if name not in values:
            continue
        v = values[name]
        rep = t.startswith("rep ")
        base = t[4:] if rep else t
        if not rep and not base.startswith("msg:") and v in (0, "", b"", False):
            continue  # proto3: a field at its default is not written
        items = v if rep else [v]
        for item in items:
            if base == "string":
                b = item.encode()
                out += key(num, 2) + varint(len(b)) + b
            elif base == "bytes":
                out += key(num, 2) + varint(len(item)) + item
            elif base.startswith("msg:"):
                b = encode(base[4:], item)
                out += key(num, 2) + varint(len(b)) + b
            else:
                out += key(num, 0) + encode_scalar(base, item)
    return bytes(out)


def sample(msg, seed=0):
    """Every field set to a value that tells its wire type apart."""
    vals = {}
    for num, name, t in SCHEMA[msg]:
        rep = t.startswith("rep ")
        base = t[4:] if rep else t
        k = num + 37 * seed

        def one(j):
            kk = k + 101 * j
            if base == "uint32":
                return 0x80000000 + kk * 0x10001
            if base == "uint64":
                return (kk << 36) + 0x80000001
            if base in ("sint32", "int32"):
                return -(kk * 1000 + 7)
            if base in ("sint64", "int64"):
                return -((kk << 33) + 5)
            if base == "bool":
                return True
            if base == "string":
                return "%s.%s#%d" % (msg, name, kk)
            if base == "bytes":
                return bytes([kk & 0xFF, 0x00, 0xFF, 0x80, (kk * 7) & 0xFF])
            if base.startswith("msg:"):
                return sample(base[4:], seed * 3 + j + 1)
            raise ValueError(base)

        vals[name] = [one(j) for j in range(2 if base.startswith("msg:") or base == "string" else 3)] if rep else one(0)
    return vals


def c_type(msg):
    return "Tcpsession__" + msg[0].upper() + msg[1:]


def snake(msg):
    out = ""
    for i, ch in enumerate(msg):
        if ch.isupper() and i and (msg[i - 1].islower() or msg[i - 1].isdigit()):
            out += "_"
        out += ch.lower()
    return out


def c_field(name):
    return name.lower()


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def c_bytes(b):
    return "{" + ", ".join("0x%02X" % x for x in b) + "}"


def c_int(t, v):
    if t == "uint64":
        return "UINT64_C(%d)" % v
    if t in ("sint64", "int64"):
        return "INT64_C(%d)" % v
    if t == "uint32":
        return "%du" % v
    if t in ("sint32", "int32"):
        return "(%d)" % v
    if t == "bool":
        return "1" if v else "0"
    raise ValueError(t)


class Gen:
    def __init__(self):
        self.n = 0

    def fresh(self, p):
        self.n += 1
        return "%s%d" % (p, self.n)

    def fill(self, msg, var, values, lines):
        lines.append("  protobuf_c_message_init(&tcpsession__%s__descriptor, &%s);" % (snake(msg), var))
        for num, name, t in SCHEMA[msg]:
            if name not in values:
                continue
            v = values[name]
            f = "%s.%s" % (var, c_field(name))
            rep = t.startswith("rep ")
            base = t[4:] if rep else t
            if not rep:
                if base == "string":
                    lines.append("  %s = const_cast<char *>(%s);" % (f, c_string(v)))
                elif base == "bytes":
                    b = self.fresh("b")
                    lines.append("  static uint8_t %s[] = %s;" % (b, c_bytes(v)))
                    lines.append("  %s.data = %s; %s.len = sizeof %s;" % (f, b, f, b))
                elif base.startswith("msg:"):
                    s = self.fresh("s")
                    lines.append("  static %s %s;" % (c_type(base[4:]), s))
                    self.fill(base[4:], s, v, lines)
                    lines.append("  %s = &%s;" % (f, s))
                else:
                    lines.append("  %s = %s;" % (f, c_int(base, v)))
                continue
            n = "%s.n_%s" % (var, c_field(name))
            if base == "string":
                a = self.fresh("rs")
                lines.append("  static char *%s[] = {%s};" % (
                    a, ", ".join("const_cast<char *>(%s)" % c_string(x) for x in v)))
            elif base.startswith("msg:"):
                elems = []
                for item in v:
                    s = self.fresh("s")
                    lines.append("  static %s %s;" % (c_type(base[4:]), s))
                    self.fill(base[4:], s, item, lines)
                    elems.append("&" + s)
                a = self.fresh("rp")
                lines.append("  static %s *%s[] = {%s};" % (c_type(base[4:]), a, ", ".join(elems)))
            else:
                a = self.fresh("ri")
                ctype = {"int32": "int32_t", "sint32": "int32_t", "uint32": "uint32_t"}[base]
                lines.append("  static %s %s[] = {%s};" % (ctype, a, ", ".join(c_int(base, x) for x in v)))
            lines.append("  %s = %d; %s.%s = %s;" % (n, len(v), var, c_field(name), a))

    def check(self, msg, ptr, values, lines, ind="  "):
        """ptr: an expression of type const T *."""
        for num, name, t in SCHEMA[msg]:
            f = "%s->%s" % (ptr, c_field(name))
            rep = t.startswith("rep ")
            base = t[4:] if rep else t
            v = values.get(name)
            if rep:
                cnt = len(v) if v is not None else 0
                lines.append("%sASSERT_EQ(%s->n_%s, %du);" % (ind, ptr, c_field(name), cnt))
                for j in range(cnt):
                    item = v[j]
                    e = "%s[%d]" % (f, j)
                    if base == "string":
                        lines.append("%sEXPECT_STREQ(%s, %s);" % (ind, e, c_string(item)))
                    elif base.startswith("msg:"):
                        q = self.fresh("q")
                        lines.append("%s{ const %s *%s = %s; ASSERT_NE(%s, nullptr);" % (
                            ind, c_type(base[4:]), q, e, q))
                        self.check(base[4:], q, item, lines, ind + "  ")
                        lines.append("%s}" % ind)
                    else:
                        lines.append("%sEXPECT_EQ(%s, %s);" % (ind, e, c_int(base, item)))
                continue
            if base == "string":
                lines.append("%sEXPECT_STREQ(%s, %s);" % (ind, f, c_string(v if v is not None else "")))
            elif base == "bytes":
                b = v if v is not None else b""
                lines.append("%sEXPECT_EQ(std::vector<uint8_t>(%s.data, %s.data + %s.len), "
                             "(std::vector<uint8_t>%s));" % (ind, f, f, f, c_bytes(b)))
            elif base.startswith("msg:"):
                if v is None:
                    lines.append("%sEXPECT_EQ(%s, nullptr);" % (ind, f))
                else:
                    q = self.fresh("q")
                    lines.append("%s{ const %s *%s = %s; ASSERT_NE(%s, nullptr);" % (ind, c_type(base[4:]), q, f, q))
                    self.check(base[4:], q, v, lines, ind + "  ")
                    lines.append("%s}" % ind)
            else:
                lines.append("%sEXPECT_EQ(%s, %s);" % (ind, f, c_int(base, v if v is not None else 0)))


def rows():
    """(row name, message, values, expected bytes or None)."""
    out = [("full %s" % m, m, sample(m), None) for m in SCHEMA]
    # Named rows: the expected bytes are also written out by hand here, from
    # the wire rules, and checked against this script's own encoder.
    named = [
        ("default RemoteCtlResp", "RemoteCtlResp", {}, ""),
        ("HeartbeatReq sequenceID 1", "HeartbeatReq", {"sequenceID": 1}, "08 01"),
        ("HeartbeatReq before detection", "HeartbeatReq",
         {"sequenceID": 7, "sysuptime": 1000, "natype": -1, "nptype": -1, "upnp": -1, "peercnt": 0},
         "08 07 58 E8 07 70 01 78 01 80 01 01"),
        ("OnConnect four -999 codes", "OnConnect", {"remotePid": "p", "errcodes": [-999] * 4},
         "0A 01 70" + " 28 99 F8 FF FF FF FF FF FF FF 01" * 4),
        ("ReportResp errcode -1", "ReportResp", {"errcode": -1}, "08 FF FF FF FF FF FF FF FF FF 01"),
        ("LanIpv4Addr 192.168.1.5:50000", "LanIpv4Addr", {"ip": 83994816, "port": 20675},
         "08 C0 D1 86 28 10 86 C3 02"),
        ("SvbChannelEvent port 80", "SvbChannelEvent", {"port": 20480}, "20 80 A0 01"),
        ("MakeCallResp without strings and authInfo", "MakeCallResp", {"sequenceID": 5, "kcpConv": 9},
         "08 05 40 09"),
    ]
    for name, m, vals, hexstr in named:
        want = bytes.fromhex(hexstr)
        got = encode(m, vals)
        assert got == want, (name, got.hex(), want.hex())
        out.append((name, m, vals, want))
    return out


def main():
    g = Gen()
    print("// Generated by gen_golden.py from the wire rules; do not edit.")
    print("#pragma once")
    print("#include <cstdint>\n#include <string>\n#include <vector>\n\n#include <gtest/gtest.h>\n\n#include \"tcpsession.pb-c.h\"\n")
    print("namespace golden {\n")
    entries = []
    for i, (name, m, vals, _) in enumerate(rows()):
        body = encode(m, vals)
        lines = []
        lines.append("inline ProtobufCMessage *make_%d() {" % i)
        lines.append("  static %s m;" % c_type(m))
        g.fill(m, "m", vals, lines)
        lines.append("  return &m.base;\n}")
        lines.append("inline void check_%d(const ProtobufCMessage *msg) {" % i)
        lines.append("  ASSERT_EQ(msg->descriptor, &tcpsession__%s__descriptor);" % snake(m))
        lines.append("  const %s *p = reinterpret_cast<const %s *>(msg);" % (c_type(m), c_type(m)))
        g.check(m, "p", vals, lines)
        lines.append("}")
        print("\n".join(lines))
        entries.append('  {%s, "%s", &tcpsession__%s__descriptor, %s, make_%d, check_%d},' % (
            c_string(name), m, snake(m), c_bytes(body), i, i))
    print("""
struct row {
  const char *name;
  const char *message;                    // the message name of the schema
  const ProtobufCMessageDescriptor *desc;
  std::vector<uint8_t> body;              // the expected body
  ProtobufCMessage *(*make)();            // the values, in a generated message
  void (*check)(const ProtobufCMessage *);  // a decoded message holds them
};

inline const std::vector<row> &rows() {
  static const std::vector<row> r = {""")
    print("\n".join(entries))
    print("""  };
  return r;
}

// The full row of a message.
inline const row &full(const char *message) {
  for (const auto &r : rows())
    if (std::string(r.name) == std::string("full ") + message) return r;
  ADD_FAILURE() << "no golden row for " << message;
  return rows().front();
}

}  // namespace golden""")


# The command that carries each decoded message, for the seed frames.
COMMANDS = {"RemoteCtlResp": 10, "MakeCallReq": 11, "MakeCallResp": 12, "HeartbeatResp": 14, "GetTSReq": 29,
            "GetTSResp": 30, "ReportReq": 41, "ReportResp": 42, "Tcp2pMakeCallReq": 45, "Tcp2pMakeCallResp": 46,
            "Tcp2pReportReq": 47, "Tcp2pReportResp": 48, "GetRandomRemoteReq": 67, "GetRandomRemoteResp": 68,
            "QVGetLanInfoReq": 89, "QVGetLanInfoResp": 90, "SetPeerVariable": 103, "GetPeerVariable": 104,
            "SvbChannelEvent": 105, "LanCheckingReq": 151, "LanCheckingResp": 152}


def frame(cmd, body, version=4):
    n = len(body) + 2
    return bytes([n & 255, (n >> 8) & 255, (n >> 16) & 255, n >> 24, version, cmd]) + body


def corpus(folder):
    """One seed per decoded command: a split byte, then its full frame; and a
    few streams of several frames, a broken length and a partial frame."""
    os.makedirs(folder, exist_ok=True)
    frames = {}
    for m, cmd in COMMANDS.items():
        frames[m] = frame(cmd, encode(m, sample(m)))
        with open(os.path.join(folder, "%03d_%s" % (cmd, m)), "wb") as f:
            f.write(bytes([len(frames[m]) // 2 & 255]) + frames[m])
    report = encode("ReportReq", {"sequenceID": 1, "pid": "p", "rptDatas": [
        {"action": a, "data": encode(m, sample(m)), "acTime": 1700000000}
        for a, m in (("onConnect", "OnConnect"), ("onTunnelState", "OnTunnel"), ("onTunnelTraffic", "OnTunnelTraffic"),
                     ("onDestroy", "OnDestroy"), ("onServiceMap", "OnServiceMap"), ("onServiceFwd", "OnServiceFwd"))]})
    streams = {
        "stream_three": frames["MakeCallReq"] + frame(10, b"") + frame(14, bytes.fromhex("0801"), 7),
        "stream_broken": frames["HeartbeatResp"] + bytes.fromhex("0100000004 0e") + frames["RemoteCtlResp"],
        "stream_partial": frames["GetTSResp"] + frames["Tcp2pMakeCallReq"][:20],
        "stream_undecodable": frame(14, bytes.fromhex("08")) + frame(13, b"\x08\x01") + frame(200, b"xy"),
        "stream_report": frame(41, report),
    }
    for name, data in streams.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes([37]) + data)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--corpus":
        corpus(sys.argv[2])
    else:
        main()
