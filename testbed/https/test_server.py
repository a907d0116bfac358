#!/usr/bin/env python3
"""Self-test of the HTTPS testbed, checked with curl: both ports, the trust
cases, the error routes, redirects, the dropping route, failing HLS segments,
playlists without extension and the request log with its Authorization."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class Testbed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="testbed-https-")
        cls.certs = os.path.join(cls.tmp, "certs")
        subprocess.run([os.path.join(HERE, "make-ca.sh"), cls.certs], check=True,
                       stdout=subprocess.DEVNULL)
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(os.path.join(cls.root, "hls"))
        with open(os.path.join(cls.root, "clip.bin"), "wb") as f:
            f.write(os.urandom(300000))
        with open(os.path.join(cls.root, "hls", "index"), "w") as f:
            f.write("#EXTM3U\n#EXTINF:1,\nseg0.ts\n#EXTINF:1,\nseg1.ts\n#EXT-X-ENDLIST\n")
        for i in range(2):
            with open(os.path.join(cls.root, "hls", "seg%d.ts" % i), "wb") as f:
                f.write(b"G" * 188)
        port_file = os.path.join(cls.tmp, "ports")
        cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "server.py"),
                                     "--port-file", port_file, "--root", cls.root,
                                     "--cert", os.path.join(cls.certs, "server.pem"),
                                     "--key", os.path.join(cls.certs, "server.key")])
        while not os.path.exists(port_file):
            if cls.proc.poll() is not None:
                raise RuntimeError("server exited")
            time.sleep(0.02)
        with open(port_file) as f:
            cls.http, cls.https = (int(x) for x in f.read().split())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait()
        shutil.rmtree(cls.tmp)

    def curl(self, url, *extra, ca="ca.pem"):
        out = os.path.join(self.tmp, "body")
        r = subprocess.run(["curl", "-s", "-o", out, "-w", "%{http_code} %{redirect_url}",
                            "--cacert", os.path.join(self.certs, ca), *extra, url],
                           capture_output=True, text=True)
        body = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
            os.unlink(out)
        code, _, redirect = r.stdout.partition(" ")
        return r.returncode, int(code or 0), body, redirect

    def s(self, path):
        return "https://127.0.0.1:%d%s" % (self.https, path)

    def test_both_ports_serve_the_same_bytes(self):
        want = open(os.path.join(self.root, "clip.bin"), "rb").read()
        self.assertEqual(self.curl(self.s("/clip.bin"))[2], want)
        self.assertEqual(self.curl("http://127.0.0.1:%d/clip.bin" % self.http)[2], want)
        self.assertEqual(self.curl(self.s("/clip.bin"), "-r", "100-")[2], want[100:])

    def test_trust(self):
        self.assertEqual(self.curl(self.s("/clip.bin"), ca="other-ca.pem")[0], 60)
        # localhost is in the certificate, 127.0.0.2 is not.
        self.assertEqual(self.curl("https://localhost:%d/clip.bin" % self.https)[1], 200)
        self.assertNotEqual(self.curl("https://127.0.0.2:%d/clip.bin" % self.https)[0], 0)

    def test_error_routes(self):
        rc, code, body, _ = self.curl(self.s("/_status/403/json/clip.bin"))
        self.assertEqual((code, json.loads(body)), (403, {"error_code": 403, "error_msg": "request refused"}))
        self.assertEqual(self.curl(self.s("/_status/404/html/x"))[1], 404)
        code, body = self.curl(self.s("/_json200/clip.bin"))[1:3]
        self.assertEqual(code, 200)
        self.assertTrue(body.startswith(b'{"') and json.loads(body))
        body = self.curl(self.s("/_jsoncut/clip.bin"))[2]
        self.assertTrue(body.startswith(b'{"'))
        self.assertRaises(ValueError, json.loads, body)
        for code in (401, 407):
            r = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "--cacert",
                                os.path.join(self.certs, "ca.pem"),
                                self.s("/_status/%d/json/clip.bin" % code)],
                               capture_output=True, text=True)
            header = "WWW-Authenticate" if code == 401 else "Proxy-Authenticate"
            self.assertIn("%s: Basic realm=\"testbed\"" % header, r.stdout)
        _, code, _, redirect = self.curl(self.s("/_redirect/http%3A%2F%2Flocalhost%3A1%2Fa"))
        self.assertEqual((code, redirect), (302, "http://localhost:1/a"))

    def test_drop_closes_early(self):
        rc, code, body, _ = self.curl(self.s("/_drop/1000/clip.bin"))
        self.assertEqual(code, 200)
        self.assertEqual(len(body), 1000)
        self.assertEqual(rc, 18)  # partial file

    def test_failing_segments_and_playlist_type(self):
        self.assertEqual(self.curl(self.s("/_segfail/404/json/1/hls/seg0.ts"))[1], 200)
        self.assertEqual(self.curl(self.s("/_segfail/404/json/1/hls/seg1.ts"))[1], 404)
        self.assertEqual(self.curl(self.s("/_segfail/404/json/1/hls/index"))[1], 200)
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{content_type}", "--cacert",
                            os.path.join(self.certs, "ca.pem"), self.s("/hls/index")],
                           capture_output=True, text=True)
        self.assertEqual(r.stdout, "application/vnd.apple.mpegurl")

    def test_request_log_keeps_authorization(self):
        self.curl(self.s("/_reset"))
        self.curl(self.s("/clip.bin"), "-H", "Authorization: Bearer abc")
        self.curl(self.s("/_status/401/json/x"))
        log = json.loads(self.curl(self.s("/_requests"))[2])
        self.assertEqual([(e["path"], e["authorization"]) for e in log],
                         [("/clip.bin", "Bearer abc"), ("/_status/401/json/x", None)])


if __name__ == "__main__":
    unittest.main()
