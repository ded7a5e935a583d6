"""metric_gate's request framing as RFC 9112 has it, seen through raw sockets and curl: a
Transfer-Encoding that does not end in chunked, one beside a Content-Length or in HTTP/1.0, and a
missing or doubled Host get a 400 that closes the connection, so the bytes after the head never
run as a request; empty lines before a request line are skipped; "Expect: 100-continue" is
answered. Also: every Accept line takes part in the format choice, and a standard error whose
reader went away does not end the server. Every wait is bounded."""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from gate import Node  # noqa: E402

BANNER = b"Quorvane Quarl metric gate running. See /metrics for the Prometheus metrics.\n"
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request")
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


def exchange(node, data, seconds=10):
    """Sends `data`, then reads until the server closes (or `seconds` pass): all it answered,
    without the Date lines."""
    with socket.create_connection((node.host, node.port), timeout=seconds) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        got = b""
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            got += chunk
    return b"".join(line for line in got.splitlines(keepends=True) if not line.startswith(b"Date: "))


class FramingTest(suite_e2e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.node = Node(self.tmp).start()
        self.addCleanup(self.node.stop)

    def test_ambiguous_framing_is_refused(self):
        heads = [
            ("last coding not chunked", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n"),
            ("unknown coding", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"),
            ("identity", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"),
            ("not chunked, with a length",
             b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n"),
            ("chunked in HTTP/1.0", b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"),
            ("no Host", b"GET / HTTP/1.1\r\n"),
            ("two Host lines", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n"),
        ]
        for what, head in heads:
            with self.subTest(what):
                # What follows the head is a chunked body's end and then a request of its own.
                self.assertEqual(exchange(self.node, head + b"\r\n0\r\n\r\n" + SMUGGLED), BAD_REQUEST)
        self.assertEqual(self.node.request("GET", "/last")[0], 200)
        time.sleep(0.1)
        self.assertIn("=> GET /last", self.node.log_lines())
        self.assertFalse([line for line in self.node.log_lines() if "smuggled" in line])

    def test_empty_lines_before_the_request_line(self):
        got = exchange(self.node, b"\r\n\r\nGET /after-blank HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
        self.assertTrue(got.endswith(b"\r\n\r\n" + BANNER), got)

    def test_expect_100_continue_with_curl(self):
        body = os.path.join(self.tmp, "body")
        with open(body, "wb") as f:
            f.write(b"x" * 4096)
        # curl waits for the interim answer far longer than it lets the whole exchange take: a
        # server that never sends it fails the exchange.
        out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                              "--expect100-timeout", "60", "-H", "Expect: 100-continue",
                              "--data-binary", "@" + body, f"http://{self.node.host}:{self.node.port}/"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual((out.returncode, out.stdout), (0, "405"), out.stderr)
        got = exchange(self.node, b"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                  b"Content-Length: 2\r\nConnection: close\r\n\r\n", seconds=2)
        self.assertEqual(got, b"HTTP/1.1 100 Continue\r\n\r\n")

    def test_every_accept_line_counts(self):
        status, headers, body = self.node.request("GET", "/metrics", headers={})
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        got = exchange(self.node, b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: image/png\r\n"
                                  b"Accept: application/openmetrics-text; version=1.0.0\r\n"
                                  b"Connection: close\r\n\r\n")
        self.assertIn(b"\r\nContent-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n", got)
        self.assertTrue(got.endswith(b"# EOF\n"), got[-100:])


class BrokenStderrTest(suite_e2e.TempDirTestCase):
    def test_log_to_a_closed_pipe_does_not_end_the_server(self):
        node = Node(self.tmp)
        node.start(stderr=subprocess.PIPE)
        self.addCleanup(node.stop)
        node.proc.stderr.close()  # the log's reader goes away; the next log line meets EPIPE
        for path in ("/first", "/second"):
            self.assertEqual(node.request("GET", path)[:1], (200,))
        time.sleep(0.2)
        self.assertIsNone(node.proc.poll(), "metric_gate ended")
        self.assertEqual(node.request("GET", "/metrics")[0], 200)


if __name__ == "__main__":
    suite_e2e.main()
