#!/usr/bin/env python3
"""Local HTTP and HTTPS testbed for the network input tests (standard library).

Serves every route of ../http/server.py on two ports at once, plain HTTP and
HTTP over TLS (--cert/--key), with one request log shared by both, plus:

  GET /_status/<code>/json/<file>   answers <code> with the JSON body
                                    {"error_code": <code>, "error_msg": "request refused"};
                                    401 with 'WWW-Authenticate: Basic realm="testbed"',
                                    407 with 'Proxy-Authenticate: Basic realm="testbed"'
                                    (whatever credentials came)
  GET /_status/<code>/html/<file>   answers <code> with a small HTML body
  GET /_json200/<file>              answers 200 with a JSON error document
  GET /_jsoncut/<file>              answers 200 with a cut {"... body
  GET /_redirect/<url-encoded target>
                                    answers 302 with Location: <target>
  GET /_drop/<n>/<file>             the whole file announced (Content-Length,
                                    no Accept-Ranges, Range ignored), but the
                                    connection closes after n body bytes
  GET /_segfail/<code>/<json|html>/<from>/<file>
                                    serves <file>, except files whose name
                                    holds a number >= <from> (seg4.ts with
                                    from 4), which answer <code> as /_status
                                    does: an HLS set whose segments fail from
                                    a given index on
  GET /_requests                    the recorded requests as JSON, each with
                                    its Authorization header ("authorization",
                                    null when absent): for the tests only
  GET /_requests?format=tsv         method TAB path TAB authorization TAB range

A file without an extension whose content starts with "#EXTM3U" is served as
"application/vnd.apple.mpegurl" (an HLS playlist without ".m3u8").

The ports are written to --port-file as "<http port> <https port>" once both
listen (atomically). Ends on SIGTERM or SIGINT.
"""

import argparse
import importlib.util
import json
import mimetypes
import os
import re
import socket
import ssl
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "testbed_http_server", os.path.join(HERE, "..", "http", "server.py"))
base = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(base)

HLS_TYPE = "application/vnd.apple.mpegurl"
LOCAL = threading.local()


class _MimeShim:
    """mimetypes for the base server, with HLS playlists without extension."""

    @staticmethod
    def guess_type(path, strict=True):
        if not os.path.splitext(path)[1]:
            try:
                with open(path, "rb") as f:
                    if f.read(7) == b"#EXTM3U":
                        return HLS_TYPE, None
            except OSError:
                pass
        return mimetypes.guess_type(path, strict)


base.mimetypes = _MimeShim


class AuthRequestLog(base.RequestLog):
    def add(self, entry):
        entry = dict(entry)
        entry["authorization"] = getattr(LOCAL, "auth", None)
        super().add(entry)


def error_body(code, kind):
    if kind == "json":
        return "application/json", json.dumps(
            {"error_code": code, "error_msg": "request refused"}).encode()
    return "text/html", b"<html><body><h1>%d</h1></body></html>" % code


def auth_challenge(code):
    realm = 'Basic realm="testbed"'
    if code == 401:
        return [("WWW-Authenticate", realm)]
    if code == 407:
        return [("Proxy-Authenticate", realm)]
    return []


class Handler(base.Handler):
    def _record(self):
        self.server.request_log.add({
            "method": self.command, "path": self.path,
            "cookie": self.headers.get("Cookie"), "range": self.headers.get("Range")})

    def _answer(self, code, ctype, body, send_body, extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def _dispatch(self, send_body):
        LOCAL.auth = self.headers.get("Authorization")
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path == "/_requests":
            entries = self.server.request_log.snapshot()
            if "format=tsv" in url.query.split("&"):
                field = lambda v: "-" if v is None else v.replace("\t", " ")
                text = "".join("%s\t%s\t%s\t%s\n" % (e["method"], field(e["path"]),
                                                     field(e["authorization"]), field(e["range"]))
                               for e in entries)
                self._send_text(text, send_body)
            else:
                self._send_json(entries, send_body)
            return
        m = re.match(r"^/_status/(\d{3})/(json|html)/", path)
        if m:
            self._record()
            code = int(m.group(1))
            self._answer(code, *error_body(code, m.group(2)), send_body, auth_challenge(code))
            return
        if path.startswith("/_json200/"):
            self._record()
            self._answer(200, "application/json", json.dumps(
                {"error_code": 4001, "error_msg": "token expired"}).encode(), send_body)
            return
        if path.startswith("/_jsoncut/"):
            self._record()
            self._answer(200, "application/json", b'{"error_code": 4001, "error_m', send_body)
            return
        if url.path.startswith("/_redirect/"):
            self._record()
            target = urllib.parse.unquote(url.path[len("/_redirect/"):])
            self._answer(302, "text/plain", b"", send_body, [("Location", target)])
            return
        m = re.match(r"^/_drop/(\d+)(/.*)$", path)
        if m:
            self._record()
            self._send_dropped(int(m.group(1)), m.group(2), send_body)
            return
        m = re.match(r"^/_segfail/(\d{3})/(json|html)/(\d+)(/.*)$", path)
        if m:
            stem = os.path.splitext(os.path.basename(m.group(4)))[0]
            number = re.search(r"(\d+)$", stem)
            if number and int(number.group(1)) >= int(m.group(3)):
                self._record()
                code = int(m.group(1))
                self._answer(code, *error_body(code, m.group(2)), send_body)
                return
            path = m.group(4)
            self.path = path  # served like the static route
        base.Handler._dispatch(self, send_body)

    def _send_dropped(self, count, path, send_body):
        root = self.server.root
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            self._send_status(404)
            return
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.close_connection = True
        if not send_body:
            return
        try:
            with open(full, "rb") as f:
                self.wfile.write(f.read(min(count, size)))
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(base.FileServer):
    def __init__(self, address, root, log, context=None, request_log=None):
        super().__init__(address, root, None)
        self.RequestHandlerClass = Handler
        self.request_log = request_log or AuthRequestLog(log)
        self.context = context

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread; a refused
        # handshake never reaches the handler, so it records no request.
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="plain HTTP port")
    parser.add_argument("--tls-port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--root", default=".")
    parser.add_argument("--log", help="append recorded requests as JSON lines")
    args = parser.parse_args(argv)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    plain = Server((args.bind, args.port), args.root, args.log)
    tls = Server((args.bind, args.tls_port), args.root, None, context, plain.request_log)
    return base.serve_until_signalled([plain, tls], args.port_file)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
