#!/usr/bin/env python3
"""Local HTTP server for the engine tests (standard library only).

Serves the files under --root, with single byte ranges ("Range: bytes=a-b",
"a-", "-n"), and records every request it receives with its Cookie header.

Routes besides the static files:
  GET /_requests            the recorded requests, oldest first, as JSON:
                            [{"method", "path", "cookie", "range"}, ...];
                            "cookie" and "range" are null when absent.
  GET /_requests?format=tsv the same as text, one request a line:
                            method TAB path TAB cookie TAB range, "-" for
                            an absent header.
  POST or GET /_reset       forgets the recorded requests.
  GET /_set-cookie/<file>?cookie=<Set-Cookie value>[&cookie=...]
                            serves <file> like the static route and adds one
                            Set-Cookie header per "cookie" parameter.
  GET /_range-403/<file>    advertises "Accept-Ranges: bytes" but answers 403
                            to every Range except one for the whole file (a
                            source whose seeks fail); "bytes=0-" and no Range
                            get the whole file with 200.
  GET /_stall/<n>/<file>    answers like the static route (Range included,
                            full Content-Length) but stops sending after n
                            bytes of the body and keeps the connection open,
                            silent, until the client closes it.
  GET /_chunked/<file>      the whole file with "Transfer-Encoding: chunked",
                            no Content-Length and no Accept-Ranges; a Range
                            header is ignored.
  GET /_rate/<n>/<file>     sends the body at about n bytes a second.
The mode prefixes combine: /_rate/100000/_stall/250000/clip.mp4 sends
250000 bytes at 100 kB/s, then holds the connection.
  GET /_silent/<anything>   reads the request and never answers; the
                            connection stays open until the client closes it.
  GET /_continue/<anything> answers "HTTP/1.1 100 Continue" only, then stays
                            silent like /_silent.
Files are found by the path alone: the query string (token parameters,
subtitle_path=...) is ignored on every file route.
The /_requests and /_reset calls are not recorded themselves.

With --silent the server accepts connections and never answers: it neither
reads nor writes, and keeps every connection open until it ends.

The chosen port (use --port 0 for a free one) is written to --port-file once
the server listens; the file appears atomically (written, then renamed), so a
test can wait for it to exist and then read it. --log also appends each
recorded request as one JSON line to a file.

The server ends on SIGTERM or SIGINT.
"""

import argparse
import json
import mimetypes
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024


class RequestLog:
    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._entries = []
        self._path = path

    def add(self, entry):
        with self._lock:
            self._entries.append(entry)
            if self._path:
                with open(self._path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def snapshot(self):
        with self._lock:
            return list(self._entries)

    def reset(self):
        with self._lock:
            self._entries.clear()


def format_tsv(entries):
    def field(value):
        return "-" if value is None else value.replace("\t", " ")
    return "".join("%s\t%s\t%s\t%s\n" % (e["method"], field(e["path"]),
                                          field(e["cookie"]), field(e["range"]))
                   for e in entries)


def parse_range(header, size):
    """Returns (first, last) inclusive, None for no usable range (serve the
    whole file), or "unsatisfiable"."""
    if not header or not header.startswith("bytes="):
        return None
    spec = header[len("bytes="):].strip()
    if "," in spec:  # several ranges: answer with the whole file
        return None
    first_s, sep, last_s = spec.partition("-")
    if not sep:
        return None
    try:
        if first_s == "":
            n = int(last_s)
            if n <= 0:
                return "unsatisfiable"
            first, last = max(size - n, 0), size - 1
        else:
            first = int(first_s)
            if first >= size:
                return "unsatisfiable"
            last = int(last_s) if last_s else size - 1
            if last < first:
                return None
            last = min(last, size - 1)
    except ValueError:
        return None
    if first >= size:
        return "unsatisfiable"
    return first, last


class Pacer:
    """Keeps a body at about `rate` bytes a second (None: as fast as the
    connection takes it), in pieces of at most a tenth of a second."""

    def __init__(self, rate):
        self.rate = rate if rate and rate > 0 else None
        self.start = time.monotonic()
        self.total = 0

    def chunk(self, size):
        return size if self.rate is None else max(1, min(size, self.rate // 10))

    def sent(self, n):
        if self.rate is None:
            return
        self.total += n
        ahead = self.total / self.rate - (time.monotonic() - self.start)
        if ahead > 0:
            time.sleep(ahead)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tolvan-testbed/1"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    # ---- routing ----
    def do_GET(self):
        self._dispatch(send_body=True)

    def do_HEAD(self):
        self._dispatch(send_body=False)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_reset":
            self.server.request_log.reset()
            self._send_json([])
        else:
            self._send_status(405)

    def _dispatch(self, send_body):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path == "/_requests":
            entries = self.server.request_log.snapshot()
            if "format=tsv" in url.query.split("&"):
                self._send_text(format_tsv(entries), send_body)
            else:
                self._send_json(entries, send_body)
            return
        if path == "/_reset":
            self.server.request_log.reset()
            self._send_json([], send_body)
            return
        self.server.request_log.add({
            "method": self.command,
            "path": self.path,
            "cookie": self.headers.get("Cookie"),
            "range": self.headers.get("Range"),
        })
        if path.startswith("/_silent/") or path.startswith("/_continue/"):
            if path.startswith("/_continue/"):
                self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.wfile.flush()
            self._hold_until_closed()
            return
        extra = []
        mode = {}
        if path.startswith("/_set-cookie/"):
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            extra = [("Set-Cookie", c) for c in query.get("cookie", [])]
            path = path[len("/_set-cookie"):]
        # Mode prefixes combine, in any order: /_rate/20000/_stall/5000/f.mp4
        while True:
            if path.startswith("/_range-403/"):
                mode["range_403"] = True
                path = path[len("/_range-403"):]
            elif path.startswith("/_chunked/"):
                mode["chunked"] = True
                path = path[len("/_chunked"):]
            elif path.startswith("/_stall/") or path.startswith("/_rate/"):
                key = "stall_after" if path.startswith("/_stall/") else "rate"
                count, _, rest = path[len("/_stall/" if key == "stall_after" else "/_rate/"):].partition("/")
                try:
                    mode[key] = int(count)
                except ValueError:
                    self._send_status(400)
                    return
                path = "/" + rest
            else:
                break
        self._send_file(path, extra, send_body, **mode)

    # ---- answers ----
    def _send_status(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _send_text(self, text, send_body=True):
        body = text.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def _send_json(self, value, send_body=True):
        body = json.dumps(value).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def _send_file(self, path, extra_headers, send_body, range_403=False,
                   chunked=False, stall_after=None, rate=None):
        root = self.server.root
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if full != root and not full.startswith(root + os.sep):
            self._send_status(403)
            return
        if not os.path.isfile(full):
            self._send_status(404)
            return
        size = os.path.getsize(full)
        if chunked:
            self._send_chunked(full, extra_headers, send_body, rate)
            return
        rng = parse_range(self.headers.get("Range"), size)
        if range_403 and rng is not None and rng != (0, size - 1):
            self._send_status(403)
            return
        if rng == "unsatisfiable":
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            for name, value in extra_headers:
                self.send_header(name, value)
            self.end_headers()
            return
        if rng is None or (range_403 and rng == (0, size - 1)):
            first, last = 0, size - 1
            self.send_response(200)
        else:
            first, last = rng
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        self.send_header("Content-Type", ctype)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(max(last - first + 1, 0)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if not send_body:
            return
        left = last - first + 1
        if stall_after is not None:
            left = min(left, max(stall_after, 0))
        try:
            with open(full, "rb") as f:
                f.seek(first)
                pacer = Pacer(rate)
                while left > 0:
                    data = f.read(min(pacer.chunk(CHUNK), left))
                    if not data:
                        break
                    self.wfile.write(data)
                    left -= len(data)
                    pacer.sent(len(data))
            if stall_after is not None:
                self.wfile.flush()
                self._hold_until_closed()
        except (BrokenPipeError, ConnectionResetError):
            # The engine closes its connection when it seeks or stops.
            self.close_connection = True

    def _send_chunked(self, full, extra_headers, send_body, rate=None):
        self.send_response(200)
        ctype = mimetypes.guess_type(full)[0] or "application/octet-stream"
        self.send_header("Content-Type", ctype)
        self.send_header("Transfer-Encoding", "chunked")
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if not send_body:
            return
        try:
            with open(full, "rb") as f:
                pacer = Pacer(rate)
                while True:
                    data = f.read(pacer.chunk(CHUNK))
                    if not data:
                        break
                    self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                    pacer.sent(len(data))
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _hold_until_closed(self):
        """Keeps a stalled answer's connection open and silent until the
        client closes it or the server stops."""
        self.close_connection = True
        self.connection.settimeout(0.2)
        while not self.server.stopping.is_set():
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class FileServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, root, log_path):
        self.root = os.path.realpath(root)
        self.request_log = RequestLog(log_path)
        self.stopping = threading.Event()
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        # Engines drop connections freely; nothing to report.
        pass

    def shutdown(self):
        self.stopping.set()  # releases stalled answers
        super().shutdown()


class SilentServer:
    """Accepts connections and never answers them."""

    def __init__(self, address):
        self.sock = socket.create_server(address, backlog=64)
        self.server_address = self.sock.getsockname()
        self._held = []
        self._stop = threading.Event()

    def serve_forever(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self._held.append(conn)

    def shutdown(self):
        self._stop.set()

    def server_close(self):
        for conn in self._held:
            conn.close()
        self.sock.close()


def write_port_file(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text + "\n")
    os.replace(tmp, path)


def serve_until_signalled(servers, port_file):
    """Serves every server on its own thread until SIGTERM or SIGINT, after
    announcing their ports (space-separated) in port_file or on stdout."""
    def stop(signum, frame):
        # shutdown() waits for serve_forever() to return: call it elsewhere.
        for s in servers:
            threading.Thread(target=s.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    ports = " ".join(str(s.server_address[1]) for s in servers)
    if port_file:
        write_port_file(port_file, ports)
    else:
        print(ports, flush=True)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers[1:]]
    for t in threads:
        t.start()
    try:
        servers[0].serve_forever()
        for t in threads:
            t.join()
    finally:
        for s in servers:
            s.server_close()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--root", default=".")
    parser.add_argument("--log", help="append recorded requests as JSON lines")
    parser.add_argument("--silent", action="store_true",
                        help="accept connections and never answer")
    args = parser.parse_args(argv)

    address = (args.bind, args.port)
    if args.silent:
        server = SilentServer(address)
    else:
        server = FileServer(address, args.root, args.log)

    return serve_until_signalled([server], args.port_file)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
