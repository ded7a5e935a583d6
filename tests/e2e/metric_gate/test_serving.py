"""How metric_gate serves when things go wrong on either side: scrapes stuck on a scanner
result that never comes (a FIFO nobody writes) hold only their own connections, a client that
resets the connection while its responses are being sent gets the write-error log line, and
control bytes in a path cannot forge access-log lines. Every wait is a bounded poll."""

import http.client
import os
import re
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from gate import PESTWATCH, Node  # noqa: E402

BANNER = b"Quorvane Quarl metric gate running. See /metrics for the Prometheus metrics.\n"
BLOCKED = 8


def read_response(sock):
    resp = http.client.HTTPResponse(sock)
    resp.begin()
    return resp.status, resp.read()


def get(sock, path):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return read_response(sock)


def poll(what, check, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class ServingTest(suite_e2e.TempDirTestCase):
    def start(self, fifo=False):
        node = Node(self.tmp)
        if fifo:
            os.remove(node.pestwatch)
            os.mkfifo(node.pestwatch)
        node.start()
        self.addCleanup(node.stop)
        return node

    def connect(self, node):
        s = socket.create_connection((node.host, node.port), timeout=20)
        self.addCleanup(s.close)
        return s

    def threads_opening_fifo(self, pid):
        """Threads of the server blocked opening a FIFO that has no writer."""
        n = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                    n += f.read().strip() == "wait_for_partner"
            except OSError:
                pass
        return n

    def test_blocked_scrapes_hold_only_their_connections(self):
        node = self.start(fifo=True)
        pid = node.server_pid()
        kept_alive = self.connect(node)
        self.assertEqual(get(kept_alive, "/"), (200, BANNER))

        scrapes = [self.connect(node) for _ in range(BLOCKED)]
        for s in scrapes:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        poll(f"{BLOCKED} scrapes to block on the scan result",
             lambda: self.threads_opening_fifo(pid) >= BLOCKED)

        # The banner answers on a connection kept alive from before, on new connections, and
        # a refused method too, while every scrape is still waiting.
        self.assertEqual(get(kept_alive, "/"), (200, BANNER))
        for i in range(16):
            self.assertEqual(get(self.connect(node), f"/fresh/{i}"), (200, BANNER))
        s = self.connect(node)
        s.sendall(b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        self.assertEqual(read_response(s)[0], 405)
        self.assertEqual(self.threads_opening_fifo(pid), BLOCKED)
        readable, _, _ = select.select(scrapes, [], [], 0)
        self.assertEqual(readable, [], "a blocked scrape answered before its file came")
        self.assertIn("=> GET /fresh/15", node.log_lines())

        # A writer frees them: every scrape then completes.
        fd = os.open(node.pestwatch, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, PESTWATCH.encode())
        os.close(fd)
        for s in scrapes:
            status, body = read_response(s)
            self.assertEqual(status, 200)
            self.assertIn(b"# TYPE malware_files_found gauge\n", body)
        self.assertEqual(get(kept_alive, "/"), (200, BANNER))

    def test_reset_while_sending_is_logged(self):
        node = self.start()
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(client.close)
        # Small buffers on our side, and we never read: the server's sends soon stall.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        client.connect((node.host, node.port))
        client_port = client.getsockname()[1]
        client.setblocking(False)
        batch = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 100
        pending = b""
        deadline = time.time() + 30
        stalled = False
        while not stalled and time.time() < deadline:
            try:
                pending = pending or batch
                pending = pending[client.send(pending):]
            except BlockingIOError:
                # No room for a second: the server has stopped reading, stuck in a send.
                _, writable, _ = select.select([], [client], [], 1.0)
                stalled = not writable
        self.assertTrue(stalled, "the server never stopped reading")
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()  # a reset

        line = re.compile(rf"^Error writing response: write tcp 127\.0\.0\.1:{node.port}->"
                          rf"127\.0\.0\.1:{client_port}: write: (Connection reset by peer|Broken pipe)$")
        poll("the write-error line",
             lambda: any(line.match(entry) for entry in node.log_lines()))
        errors = [entry for entry in node.log_lines() if entry.startswith("Error writing response")]
        self.assertEqual(len(errors), 1, errors)
        self.assertEqual(get(self.connect(node), "/"), (200, BANNER))

    def test_control_bytes_cannot_forge_log_lines(self):
        node = self.start()
        s = self.connect(node)
        for path in ("/a%0D%0A2026/01/01%2000:00:00%20forged", "/nul%00byte%7f", "/caf%C3%A9%5Cx41"):
            self.assertEqual(get(s, path), (200, BANNER))
        self.assertEqual(get(s, "/last"), (200, BANNER))
        poll("the access-log lines", lambda: "=> GET /last" in node.log_lines())
        with open(node.log_path, "rb") as f:
            log = f.read()
        self.assertNotIn(b"\0", log)
        self.assertNotIn(b"\r", log)
        lines = node.log_lines()
        self.assertIn("=> GET /a\\x0d\\x0a2026/01/01 00:00:00 forged", lines)
        self.assertIn("=> GET /nul\\x00byte\\x7f", lines)
        self.assertIn("=> GET /caf\u00e9\\x41", lines)
        self.assertFalse([entry for entry in lines if "forged" in entry and not entry.startswith("=> ")])


if __name__ == "__main__":
    suite_e2e.main()
