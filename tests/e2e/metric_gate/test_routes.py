"""metric_gate's routes and start-up as a node runs it: banner, metrics, HEAD, 405, 307, the
access log, and every fatal start-up path with its log line and exit status."""

import os
import re
import socket
import sys
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from gate import Node  # noqa: E402

BANNER = b"Quorvane Quarl metric gate running. See /metrics for the Prometheus metrics.\n"
DATE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


class RoutesTest(suite_e2e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.node = Node(self.tmp).start()
        self.addCleanup(self.node.stop)

    def test_route_cases(self):
        cases = [
            # method, path, status, body (None: not checked), headers expected, access-log line
            ("GET", "/", 200, BANNER, {}, "=> GET /"),
            ("GET", "/anything/else", 200, BANNER, {}, "=> GET /anything/else"),
            ("GET", "/a%20b", 200, BANNER, {}, "=> GET /a b"),
            ("HEAD", "/", 200, b"", {"Content-Length": "77"}, "=> HEAD /"),
            ("GET", "/metrics/", 200, BANNER, {}, "=> GET /metrics/"),
            ("POST", "/metrics", 405, b"Method Not Allowed\n", {"Allow": "GET, HEAD"}, None),
            ("DELETE", "/", 405, b"Method Not Allowed\n", {"Allow": "GET, HEAD"}, None),
            ("GET", "//metrics", 307, None, {"Location": "/metrics"}, None),
            ("GET", "/x/../metrics", 307, None, {"Location": "/metrics"}, None),
            ("GET", "/metrics", 200, None, {"Content-Type": "text/plain; version=0.0.4; charset=utf-8"}, None),
            ("HEAD", "/metrics", 200, b"", {"Content-Type": "text/plain; version=0.0.4; charset=utf-8"}, None),
        ]
        for method, path, status, body, headers, log in cases:
            with self.subTest(method=method, path=path):
                before = len(self.node.log_lines())
                got_status, got_headers, got_body = self.node.request(method, path)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                for k, v in headers.items():
                    self.assertEqual(got_headers.get(k), v)
                time.sleep(0.05)
                lines = self.node.log_lines()[before:]
                self.assertEqual(lines, [log] if log else [])
        self.assertEqual(len(BANNER), 77)
        for line in self.node.read_log().splitlines():
            self.assertRegex(line, DATE)

    def test_keep_alive_and_pipelining(self):
        with socket.create_connection((self.node.host, self.node.port)) as s:
            s.sendall(b"GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), 3)
        self.assertLess(data.index(b"Quorvane"), data.index(b"# HELP"))
        self.assertTrue(data.endswith(BANNER))


class StartupTest(suite_e2e.TempDirTestCase):
    def assertFatal(self, result, want_lines):
        lines = result.stderr.splitlines()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(lines), len(want_lines), result.stderr)
        for line, want in zip(lines, want_lines):
            self.assertRegex(line, DATE)
            self.assertRegex(line[20:], want)

    def test_missing_common_json(self):
        node = Node(self.tmp, common=None)
        self.assertFatal(node.run(), [
            "^Initializing gateway...$",
            "^initializing metrics: GetCommonConfig: failed to read common config file: open "
            "/etc/quorvane/common.json: No such file or directory$"])

    def test_invalid_common_json(self):
        node = Node(self.tmp, common='{"dedicated_hardware": "yes"}')
        self.assertFatal(node.run(), [
            "^Initializing gateway...$",
            "^initializing metrics: GetCommonConfig: failed to parse common config file: .+"])

    def test_database_cannot_be_opened(self):
        node = Node(self.tmp)
        with open(os.path.join(self.tmp, "state"), "w") as f:
            f.write("a file where the database directory should be")
        self.assertFatal(node.run(), ["^Initializing gateway...$", "^create database directory: .+"])

    def test_port_taken(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            node = Node(self.tmp, port=port)
            self.assertFatal(node.run(), [
                "^Initializing gateway...$",
                f"^Start listening on 127.0.0.1:{port}$",
                f"^listen tcp 127.0.0.1:{port}: bind: Address already in use$"])

    def test_invalid_port(self):
        node = Node(self.tmp, port=70000)
        self.assertFatal(node.run(), [
            "^Initializing gateway...$",
            "^Start listening on 127.0.0.1:70000$",
            "^listen tcp: address 70000: invalid port$"])

    def test_default_host_and_arguments_ignored(self):
        # Host from the defaults ("localhost") when the file names none; arguments are ignored.
        node = Node(self.tmp, args=["--help", "-x"])
        with open(os.path.join(node.home, ".config", "quorvane", "quarl.toml"), "w") as f:
            f.write(f'[database]\npath = "{node.db}"\n[metric_gate]\nport = {node.port}\n')
        node.start()
        self.addCleanup(node.stop)
        status, _, body = node.request("GET", "/")
        self.assertEqual((status, body), (200, BANNER))
        self.assertIn(f"Start listening on localhost:{node.port}", node.log_lines())


if __name__ == "__main__":
    suite_e2e.main()
