"""metric_gate under load, bounded in count and time: 500 idle keep-alive connections held open
while 64 clients make a fixed number of scrapes, common.json rewritten and offsite_backups
written by another process all the while, and malformed requests (garbage, huge heads, early
close) sent beside them. Every scrape must answer 200 with a whole body and the scrapes must see
the other process's writes; the idle connections must still be served afterwards, and resident
memory must level off: after a warm-up, the second of two equal halves of the run must not grow
it as the first may."""

import http.client
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from gate import FAMILIES, Node, parse_text  # noqa: E402

WARM_UP = 2000  # scrapes before the first memory reading
HALF = 10000  # scrapes in each of the two halves measured after it
TIME_CAP = 240.0  # seconds; only a hung or broken server takes that long
CLIENTS = 64
IDLE = 500
# Growth in the second half that allocator noise stays under; above it the second half must
# grow less than half as much as the first, as a leak would not.
NOISE_KIB = 4096

# Rewrites common.json, alerting on and off, and inserts offsite_backups rows whose newest row
# of each type alternates status 1 and 0, until the stop file appears. Prints how many rows it
# committed.
WRITER = r"""
import os, sqlite3, sys, time
quorvane, db, stop, until = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
i = committed = 0
base = int(time.time())
while not os.path.exists(stop) and time.time() < until:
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
                    ("filesystem" if i % 2 else "mysql", (i // 2) % 2, base + i, now))
        con.commit()
        con.close()
        committed += 1
    except sqlite3.Error as e:
        print("writer:", e, file=sys.stderr)
    time.sleep(0.002)
print(committed)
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
        pid = node.server_pid()

        def rss_kib():
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
            return 0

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

        started = time.time()
        until = started + TIME_CAP
        stop_file = self.path("stop-writer")
        writer = subprocess.Popen(["/usr/bin/python3", "-c", WRITER, node.quorvane, node.db, stop_file,
                                   str(until)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(writer.kill)

        total = WARM_UP + 2 * HALF
        lock = threading.Lock()
        stats = {"ok": 0, "bad": [], "rss": {}, "seen": {}}
        done = threading.Event()
        watched = ["node_alerting_enabled", 'offsite_backup_status{type="filesystem"}',
                   'offsite_backup_status{type="mysql"}']

        def scrape_loop():
            conn = http.client.HTTPConnection(node.host, node.port, timeout=10)
            while not done.is_set() and time.time() < until:
                values = None
                try:
                    conn.request("GET", "/metrics")
                    resp = conn.getresponse()
                    body = resp.read()
                    good = resp.status == 200 and well_formed(body)
                    problem = None if good else f"status {resp.status}: {body[:200]!r}"
                    if good:
                        got = parse_text(body.decode())
                        values = [got.get(k) for k in watched]
                except (OSError, http.client.HTTPException) as e:
                    problem = repr(e)
                    conn.close()
                    conn = http.client.HTTPConnection(node.host, node.port, timeout=10)
                with lock:
                    if problem:
                        stats["bad"].append(problem)
                        continue
                    stats["ok"] += 1
                    for k, v in zip(watched, values):
                        stats["seen"].setdefault(k, set()).add(v)
                    if stats["ok"] in (WARM_UP, WARM_UP + HALF, total):
                        stats["rss"][stats["ok"]] = rss_kib()
                    if stats["ok"] >= total:
                        done.set()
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
            while not done.is_set() and time.time() < until:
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
        with open(stop_file, "w"):
            pass
        writer_out, writer_err = writer.communicate(timeout=30)

        self.assertEqual(stats["bad"][:5], [])
        self.assertGreaterEqual(stats["ok"], total, f"only {stats['ok']} scrapes in {TIME_CAP:.0f} s")
        print(f"{stats['ok']} scrapes in {time.time() - started:.1f} s, RSS {stats['rss']} KiB", file=sys.stderr)

        # The writer ran beside the scrapes: all its rows are in, and the scrapes saw both
        # settings of common.json and both statuses of each type's newest row.
        self.assertEqual(writer.returncode, 0, writer_err)
        committed = int(writer_out.strip())
        self.assertGreater(committed, 20, writer_err)
        con = sqlite3.connect(node.db, timeout=5)
        try:
            rows = con.execute("SELECT count(*) FROM offsite_backups").fetchone()[0]
        finally:
            con.close()
        self.assertEqual(rows, committed, writer_err)
        for k in watched:
            self.assertEqual(stats["seen"][k], {0.0, 1.0}, k)

        # Memory levels off: what the second half adds stays in the noise or well under what the
        # first half added (a leak adds the same in both).
        warm, mid, end = (stats["rss"][n] for n in (WARM_UP, WARM_UP + HALF, total))
        first, second = mid - warm, end - mid
        self.assertTrue(second < NOISE_KIB or second < first / 2,
                        f"RSS {warm} KiB after {WARM_UP} scrapes, {mid} KiB after {WARM_UP + HALF}, "
                        f"{end} KiB after {total}")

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
