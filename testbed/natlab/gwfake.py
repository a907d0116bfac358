#!/usr/bin/env python3
"""Fake gateway responders for the NAT lab, run inside a router namespace in
place of miniupnpd. They answer the way one --case says, so that the gateway
client's checks of bad or slow answers can be shown:

  NAT-PMP on 192.168.1.1:5351 (UDP)
  SSDP    on 239.255.255.250:1900, joined on "lan"
  HTTP    on 192.168.1.1:5000 (description /rootDesc.xml, control /ctl/IPConn)

The fake adds 192.168.1.254 to "lan" as the "other host" and listens there
too (UDP 5351 and TCP 5000), so that anything sent to it shows in the log.

--log FILE gets one JSON line per datagram received, per connection accepted
and per HTTP request read, with the bytes as latin-1 text (byte for byte).
Prints "gwfake ready" once every socket is bound; runs until SIGTERM.

Cases:
  normal                a working IGDv1 gateway (NAT-PMP and UPnP)
  pmp-version           NAT-PMP answer of version 1
  pmp-opcode            NAT-PMP answer with opcode 128
  pmp-short             NAT-PMP answer of 4 bytes only
  pmp-other-sender      NAT-PMP answer sent from 192.168.1.254 only
  pmp-other-port        NAT-PMP answer for another internal port
  pmp-result2           NAT-PMP result code 2
  ssdp-other-host       SSDP LOCATION pointing at 192.168.1.254:5000
  ssdp-late-300         SSDP answer 300 ms late
  ssdp-late-1500        SSDP answer 1500 ms late
  desc-6k               description of 6 KiB with the service at the end
  desc-chunked          description sent chunked, a chunk boundary inside "controlURL"
  desc-ppp              description naming only WANPPPConnection:1
  soap-718              AddPortMapping answered 500 with errorCode 718
  soap-silent           AddPortMapping never answered
  trickle               the description's answer one byte every 800 ms
"""
import argparse
import json
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

GW = "192.168.1.1"
OTHER = "192.168.1.254"
SSDP_GROUP = "239.255.255.250"
EPOCH = int(time.monotonic())

log_lock = threading.Lock()
log_file = None


def log(event, **fields):
    rec = {"event": event}
    rec.update(fields)
    with log_lock:
        log_file.write(json.dumps(rec) + "\n")
        log_file.flush()


def text(b):
    return b.decode("latin-1")


def service(svc_type, ctrl):
    return ("<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
            "<controlURL>%s</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
            "<SCPDURL>/WANIPCn.xml</SCPDURL></service>" % (svc_type, ctrl))


def description(case):
    head = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
            "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:"
            "InternetGatewayDevice:1</deviceType><friendlyName>gwfake</friendlyName><serviceList>")
    tail = "</serviceList></device></root>"
    if case == "desc-ppp":
        svcs = service("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ctl/IPConn")
    elif case == "desc-6k":
        pad = "".join(service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/ctl/L3F%d" % i)
                      for i in range(22))
        svcs = pad + service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn")
    else:
        svcs = service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn")
    return (head + svcs + tail).encode()


def ok_headers(n, extra=""):
    return ("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n%s"
            "Content-Length: %d\r\n\r\n" % (extra, n)).encode()


def soap_answer(case):
    if case == "soap-718":
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
                "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>718</errorCode>'
                "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault>"
                "</s:Body></s:Envelope>").encode()
        return ("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                "Content-Length: %d\r\n\r\n" % len(body)).encode() + body
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<u:AddPortMappingResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1"/>'
            "</s:Body></s:Envelope>").encode()
    return ok_headers(len(body)) + body


def desc_answer(case):
    body = description(case)
    if case != "desc-chunked":
        return ok_headers(len(body)) + body
    cut = body.index(b"controlURL") + 5  # inside the word
    out = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
    for part in (body[:cut], body[cut:]):
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def serve_http_conn(conn, peer, local, case):
    try:
        req = read_request(conn)
        log("http", local=local, peer=peer, data=text(req))
        if req.startswith(b"GET "):
            ans = desc_answer(case)
            if case == "trickle":
                for i in range(len(ans)):
                    conn.sendall(ans[i:i + 1])
                    time.sleep(0.8)
                return
        elif req.startswith(b"POST "):
            if case == "soap-silent":
                time.sleep(10)
                return
            ans = soap_answer(case)
        else:
            ans = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
        conn.sendall(ans)
    except OSError:
        pass
    finally:
        conn.close()


def http_server(sock, local, case):
    while True:
        conn, peer = sock.accept()
        log("connect", local=local, peer="%s:%d" % peer)
        threading.Thread(target=serve_http_conn, args=(conn, "%s:%d" % peer, local, case), daemon=True).start()


def pmp_answer(case, req):
    if len(req) < 12:
        return None
    op = req[1]
    iport = struct.unpack("!H", req[4:6])[0]
    eport = struct.unpack("!H", req[6:8])[0] or iport
    lifetime = struct.unpack("!I", req[8:12])[0]
    version, opcode, result = 0, 128 + op, 0
    if case == "pmp-version":
        version = 1
    elif case == "pmp-opcode":
        opcode = 128
    elif case == "pmp-other-port":
        iport += 1
    elif case == "pmp-result2":
        result = 2
    ans = struct.pack("!BBHIHHI", version, opcode, result, int(time.monotonic()) - EPOCH, iport, eport, lifetime)
    return ans[:4] if case == "pmp-short" else ans


def pmp_server(sock, other, local, case):
    while True:
        req, peer = sock.recvfrom(2048)
        log("udp", local=local, peer="%s:%d" % peer, data=text(req))
        if sock is not other.get("main"):
            continue
        ans = pmp_answer(case, req)
        if ans is None:
            continue
        (other["sock"] if case == "pmp-other-sender" else sock).sendto(ans, peer)


def ssdp_server(sock, case):
    while True:
        req, peer = sock.recvfrom(4096)
        log("ssdp", peer="%s:%d" % peer, data=text(req))
        if not req.startswith(b"M-SEARCH"):
            continue
        host = OTHER if case == "ssdp-other-host" else GW
        ans = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
               "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
               "USN: uuid:3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b::urn:schemas-upnp-org:device:"
               "InternetGatewayDevice:1\r\nEXT:\r\nSERVER: gwfake UPnP/1.1\r\n"
               "LOCATION: http://%s:5000/rootDesc.xml\r\n\r\n" % host).encode()
        delay = {"ssdp-late-300": 0.3, "ssdp-late-1500": 1.5}.get(case, 0)
        reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        reply.bind((GW, 0))

        def later(a=ans, p=peer, r=reply):
            time.sleep(delay)
            r.sendto(a, p)
            r.close()
        threading.Thread(target=later, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", default="normal")
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    global log_file
    log_file = open(args.log, "a")
    subprocess.run(["ip", "addr", "add", OTHER + "/24", "dev", "lan"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The new address may need a moment before it can be bound.
    for _ in range(50):
        try:
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.bind((OTHER, 0))
            probe.close()
            break
        except OSError:
            time.sleep(0.05)

    threads = []
    other = {}
    for addr in (GW, OTHER):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        u.bind((addr, 5351))
        if addr == GW:
            other["main"] = u
        else:
            other["sock"] = u
        threads.append(threading.Thread(target=pmp_server, args=(u, other, addr + ":5351", args.case)))
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind((addr, 5000))
        t.listen(8)
        threads.append(threading.Thread(target=http_server, args=(t, addr + ":5000", args.case)))

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    mreq = socket.inet_aton(SSDP_GROUP) + socket.inet_aton(GW)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    threads.append(threading.Thread(target=ssdp_server, args=(s, args.case)))

    for t in threads:
        t.daemon = True
        t.start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("gwfake ready", flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
