#!/usr/bin/env python3
"""Self-test of the testbed HTTP server: ranges, the request log, the
Set-Cookie route, the failing-range, stalling and chunked routes, files
found with the query ignored, and the never-answering mode. Starts the server the way
the engine tests do (port 0 and a port file)."""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "server.py")
HOST = "127.0.0.1"


def start(*extra):
    tmp = tempfile.mkdtemp(prefix="testbed-http-")
    port_file = os.path.join(tmp, "port")
    proc = subprocess.Popen([sys.executable, SERVER, "--bind", HOST, "--port", "0",
                             "--port-file", port_file, *extra])
    # The CTest timeout bounds this wait.
    while not os.path.exists(port_file):
        if proc.poll() is not None:
            raise RuntimeError("server exited with %d" % proc.returncode)
        time.sleep(0.02)
    with open(port_file, encoding="ascii") as f:
        return proc, int(f.read())


def stop(proc):
    proc.terminate()
    proc.wait()


class FileServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="testbed-root-")
        cls.payload = bytes(range(256)) * 40  # 10240 bytes
        with open(os.path.join(cls.root, "clip.bin"), "wb") as f:
            f.write(cls.payload)
        cls.proc, cls.port = start("--root", cls.root)

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)

    def request(self, method, path, headers=None):
        conn = http.client.HTTPConnection(HOST, self.port)
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        return resp, body

    def setUp(self):
        self.request("POST", "/_reset")

    def test_ranges(self):
        size = len(self.payload)
        cases = [  # Range header, status, first, last
            (None, 200, 0, size - 1),
            ("bytes=0-", 206, 0, size - 1),
            ("bytes=100-199", 206, 100, 199),
            ("bytes=10000-", 206, 10000, size - 1),
            ("bytes=10000-99999", 206, 10000, size - 1),
            ("bytes=-240", 206, size - 240, size - 1),
            ("bytes=0-0", 206, 0, 0),
        ]
        for rng, status, first, last in cases:
            with self.subTest(range=rng):
                resp, body = self.request("GET", "/clip.bin", {"Range": rng} if rng else {})
                self.assertEqual(resp.status, status)
                self.assertEqual(body, self.payload[first:last + 1])
                self.assertEqual(resp.getheader("Accept-Ranges"), "bytes")
                if status == 206:
                    self.assertEqual(resp.getheader("Content-Range"),
                                     "bytes %d-%d/%d" % (first, last, size))

    def test_unsatisfiable_range_and_missing_file(self):
        resp, _ = self.request("GET", "/clip.bin", {"Range": "bytes=20000-"})
        self.assertEqual(resp.status, 416)
        self.assertEqual(resp.getheader("Content-Range"), "bytes */%d" % len(self.payload))
        resp, _ = self.request("GET", "/nothing.bin")
        self.assertEqual(resp.status, 404)
        resp, _ = self.request("GET", "/../etc/passwd")
        self.assertIn(resp.status, (403, 404))

    def test_head_has_length_but_no_body(self):
        resp, body = self.request("HEAD", "/clip.bin")
        self.assertEqual(resp.status, 200)
        self.assertEqual(int(resp.getheader("Content-Length")), len(self.payload))
        self.assertEqual(body, b"")

    def test_cookie_log_and_set_cookie_route(self):
        resp, body = self.request(
            "GET", "/_set-cookie/clip.bin?cookie=sid%3Dabc%3B%20Path%3D%2F&cookie=b%3D2")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, self.payload)
        self.assertEqual(resp.msg.get_all("Set-Cookie"), ["sid=abc; Path=/", "b=2"])
        self.request("GET", "/clip.bin", {"Cookie": "sid=abc", "Range": "bytes=5-9"})

        resp, body = self.request("GET", "/_requests")
        log = json.loads(body)
        self.assertEqual([(e["path"], e["cookie"], e["range"]) for e in log], [
            ("/_set-cookie/clip.bin?cookie=sid%3Dabc%3B%20Path%3D%2F&cookie=b%3D2", None, None),
            ("/clip.bin", "sid=abc", "bytes=5-9"),
        ])
        resp, body = self.request("GET", "/_requests?format=tsv")
        self.assertEqual(body.decode().splitlines()[1], "GET\t/clip.bin\tsid=abc\tbytes=5-9")

        self.request("POST", "/_reset")
        resp, body = self.request("GET", "/_requests")
        self.assertEqual(json.loads(body), [])


    def test_query_is_ignored_when_finding_files(self):
        for path in ("/clip.bin?token=abc", "/clip.bin?a=1&access_token=x&subtitle_path=%2Fs%2Fb.srt",
                     "/_chunked/clip.bin?token=t", "/_range-403/clip.bin?token=t"):
            with self.subTest(path=path):
                resp, body = self.request("GET", path)
                self.assertEqual(resp.status, 200)
                self.assertEqual(body, self.payload)

    def test_range_403_route(self):
        size = len(self.payload)
        cases = [  # Range header, status, body
            (None, 200, self.payload),
            ("bytes=0-", 200, self.payload),
            ("bytes=100-", 403, b""),
            ("bytes=0-99", 403, b""),
            ("bytes=-10", 403, b""),
            ("bytes=%d-" % size, 403, b""),
        ]
        for rng, status, body in cases:
            with self.subTest(range=rng):
                resp, got = self.request("GET", "/_range-403/clip.bin",
                                         {"Range": rng} if rng else {})
                self.assertEqual(resp.status, status)
                self.assertEqual(got, body)
                if status == 200:
                    self.assertEqual(resp.getheader("Accept-Ranges"), "bytes")

    def test_chunked_route_has_no_length(self):
        resp, body = self.request("GET", "/_chunked/clip.bin", {"Range": "bytes=100-"})
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
        self.assertIsNone(resp.getheader("Content-Length"))
        self.assertIsNone(resp.getheader("Accept-Ranges"))
        self.assertEqual(body, self.payload)

    def test_stall_route_stops_after_n_bytes_and_holds(self):
        with socket.create_connection((HOST, self.port)) as s:
            s.sendall(b"GET /_stall/1000/clip.bin HTTP/1.1\r\nHost: x\r\n"
                      b"Range: bytes=24-\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 1000:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "connection closed before the stall")
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertIn(b" 206 ", head.split(b"\r\n")[0])
            self.assertIn(b"Content-Length: %d" % (len(self.payload) - 24), head)
            self.assertEqual(body, self.payload[24:1024])
            # Nothing more arrives, and the connection stays open: an answer
            # or a close at any time fails.
            s.settimeout(1.0)
            with self.assertRaises(socket.timeout):
                s.recv(1)


    def test_silent_and_continue_routes_never_give_a_final_answer(self):
        for path, first in ((b"/_silent/clip.bin", b""),
                            (b"/_continue/clip.bin", b"HTTP/1.1 100 Continue\r\n\r\n")):
            with socket.create_connection((HOST, self.port)) as s:
                s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                data = b""
                while len(data) < len(first):
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "connection closed")
                    data += chunk
                self.assertEqual(data, first)
                # Nothing more, and no close: an answer at any time fails.
                s.settimeout(1.0)
                with self.assertRaises(socket.timeout):
                    s.recv(1)

    def test_rate_route_paces_and_combines(self):
        resp, body = self.request("GET", "/_rate/20000/clip.bin")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, self.payload)
        resp, body = self.request("GET", "/_rate/1000000/_chunked/clip.bin")
        self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(body, self.payload)
        resp, _ = self.request("GET", "/_rate/x/clip.bin")
        self.assertEqual(resp.status, 400)


class SilentServerTest(unittest.TestCase):
    def test_accepts_and_never_answers(self):
        proc, port = start("--silent")
        try:
            with socket.create_connection((HOST, port)) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                s.settimeout(1.0)
                # Passing does not depend on speed: an answer at any time fails.
                with self.assertRaises(socket.timeout):
                    s.recv(1)
        finally:
            stop(proc)


if __name__ == "__main__":
    unittest.main()
