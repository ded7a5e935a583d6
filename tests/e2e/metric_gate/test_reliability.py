"""metric_gate under load, bounded: 500 idle keep-alive connections held open while 64
clients scrape for 10 s, common.json rewritten and offsite_backups written by another
process all the while, and malformed requests (garbage, huge heads, early close) sent beside
them. Every scrape must answer 200 with a whole body, the idle connections must still be
served afterwards, and resident memory must not grow between the first and the last thousand
scrapes."""

import http.client
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from gate import FAMILIES, Node  # noqa: E402

DURATION = 10.0
CLIENTS = 64
IDLE = 500

WRITER = r"""
import os, sqlite3, sys, time
quorvane, db, until = sys.argv[1], sys.argv[2], float(sys.argv[3])
i = 0
while time.time() < until:
    i += 1
    tmp = os.path.join(quorvane, ".common.tmp")
    with open(tmp, "w") as f:
        f.write('{"alerting_enabled":%s,"dedicated_hardware":true,"cluster":{}}' % ("true" if i % 2 else "false"))
    os.rename(tmp, os.path.join(quorvane, "common.json"))
    if i % 3 == 0:
        # A file briefly broken is allowed too: the collector keeps the last good settings.
        with open(os.path.join(quorvane, "common.json"), "w") as f:
            f.write("{broken")
    try:
        con = sqlite3.connect(db, timeout=5)
        now = int(time.time())
        con.execute("INSERT INTO offsite_backups (type, status, created_at, last_checked_at) VALUES (?, ?, ?, ?)",
                    ("filesystem" if i % 2 else "mysql", i % 2, now, now))
        con.commit()
        con.close()
    except sqlite3.Error as e:
        print("writer:", e, file=sys.stderr)
    time.sleep(0.002)
"""


def well_formed(body):
    text = body.decode()
    if not text.endswith("\n"):
        return False
    names = [line.split()[2] for line in text.splitlines() if line.startswith("# TYPE ")]
    return names == FAMILIES and len(text.splitlines()) == 3 * 7 + 2


class ReliabilityTest(suite_e2e.TempDirTestCase):
    def test_load(self):
        node = Node(self.tmp)
        node.start()
        self.addCleanup(node.stop)

        idle = []
        for i in range(IDLE):
            s = socket.create_connection((node.host, node.port))
            if i % 2:
                # Half have been used once and wait with the connection kept alive.
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                got = b""
                while not got.endswith(b"metrics.\n"):
                    got += s.recv(4096)
            idle.append(s)
        self.addCleanup(lambda: [s.close() for s in idle])

        until = time.time() + DURATION
        writer = subprocess.Popen(["/usr/bin/python3", "-c", WRITER, node.quorvane, node.db, str(until)],
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(writer.kill)

        lock = threading.Lock()
        stats = {"ok": 0, "bad": [], "rss_first": None}

        def scrape_loop():
            conn = http.client.HTTPConnection(node.host, node.port, timeout=10)
            while time.time() < until:
                try:
                    conn.request("GET", "/metrics")
                    resp = conn.getresponse()
                    body = resp.read()
                    good = resp.status == 200 and well_formed(body)
                    problem = None if good else f"status {resp.status}: {body[:200]!r}"
                except (OSError, http.client.HTTPException) as e:
                    problem = repr(e)
                    conn.close()
                    conn = http.client.HTTPConnection(node.host, node.port, timeout=10)
                with lock:
                    if problem:
                        stats["bad"].append(problem)
                    else:
                        stats["ok"] += 1
                        if stats["ok"] == 1000:
                            stats["rss_first"] = node.rss_kib()
            conn.close()

        def malformed_loop():
            payloads = [
                b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03garbage\r\n\r\n",
                b"GET / HTTP/1.1\r\nX-Huge: " + b"a" * 200000 + b"\r\n\r\n",
                b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Le",  # closed half-way
                b"GET /metrics HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                b"NOT A REQUEST\r\n\r\n",
            ]
            i = 0
            while time.time() < until:
                try:
                    with socket.create_connection((node.host, node.port), timeout=5) as s:
                        s.sendall(payloads[i % len(payloads)])
                        s.shutdown(socket.SHUT_WR)
                        while s.recv(65536):
                            pass
                except OSError:
                    pass
                i += 1
                time.sleep(0.01)

        threads = [threading.Thread(target=scrape_loop) for _ in range(CLIENTS)]
        threads += [threading.Thread(target=malformed_loop) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rss_last = node.rss_kib()
        writer.wait(10)

        self.assertEqual(stats["bad"][:5], [])
        self.assertGreater(stats["ok"], 2000)
        self.assertIsNotNone(stats["rss_first"])
        # No growth beyond allocator noise between the first and the last thousand scrapes.
        self.assertLess(rss_last - stats["rss_first"], 2048,
                        f"RSS {stats['rss_first']} KiB after 1000 scrapes, {rss_last} KiB after {stats['ok']}")
        print(f"{stats['ok']} scrapes, RSS {stats['rss_first']} -> {rss_last} KiB", file=sys.stderr)

        # The idle connections were not disturbed: each still answers.
        for s in idle[:50] + idle[-50:]:
            s.sendall(b"GET /still-here HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while not got.endswith(b"metrics.\n"):
                chunk = s.recv(4096)
                self.assertTrue(chunk, "idle connection closed")
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIsNone(node.proc.poll())


if __name__ == "__main__":
    suite_e2e.main()
