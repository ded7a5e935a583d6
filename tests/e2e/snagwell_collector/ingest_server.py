"""A counter ingest endpoint on loopback for the collector's end-to-end tests: it records every
request (path, headers, body) and answers as the test tells it (a status, a redirect, a stall,
raw bytes)."""

import http.server
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
import suite_e2e  # noqa: E402


class Ingest:
    def __init__(self, host="127.0.0.1"):
        self.lock = threading.Lock()
        self.requests = []     # dicts: path, headers (list of pairs), body (bytes), status, run
        self.status = 200      # the status of the next answers
        self.location = None   # with a 3xx status: the Location header
        self.stall = False     # hold the connection open without answering
        self.raw = None        # bytes: send these as the whole answer, then close
        self.run = 0           # set by the test: which run a request belongs to
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                try:
                    self.answer()
                except ConnectionError:
                    pass  # the collector was killed or gave up mid-exchange

            def answer(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with outer.lock:
                    status, stall, location = outer.status, outer.stall, outer.location
                    raw = outer.raw
                    record = {"path": self.path, "headers": list(self.headers.items()), "body": body,
                              "status": None if stall or raw is not None else status,
                              "run": outer.run}
                    outer.requests.append(record)
                if raw is not None:
                    self.wfile.write(raw)
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if stall:
                    time.sleep(12)  # past the collector's 10-second limit
                    return
                self.send_response(status)
                if location:
                    self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.server.daemon_threads = True
        report = self.server.handle_error

        def handle_error(request, address):
            if not isinstance(sys.exc_info()[1], ConnectionError):  # a killed collector is expected
                report(request, address)
        self.server.handle_error = handle_error
        self.port = self.server.server_address[1]
        self.url = f"http://{host}:{self.port}/v1/scores/ingest"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def delivered(self):
        """The counters of every request answered with a 2xx status, in order."""
        with self.lock:
            return [json.loads(r["body"])["counters"] for r in self.requests
                    if r["status"] is not None and 200 <= r["status"] <= 299]


class CollectorCase(suite_e2e.TempDirTestCase):
    """A node with its own state database, log path and ingest endpoint."""

    def setUp(self):
        super().setUp()
        self.ingest = Ingest()
        self.addCleanup(self.ingest.close)
        self.log_path = self.path("snagwell.log")
        self.db_path = self.path("state", "quorvane.db")
        self.configure(self.ingest.url, api_key="s3cret")

    def configure(self, endpoint, api_key="s3cret", log_path=None):
        self.home = self.home_with_config(
            f'[database]\npath = "{self.db_path}"\n'
            f'[snagwell]\nlog_path = "{log_path or self.log_path}"\nendpoint = "{endpoint}"\napi_key = "{api_key}"\n')

    def collector(self, *args, wrap=()):
        env = dict(os.environ, HOME=self.home)
        return suite_e2e.in_node(list(wrap) + [suite_e2e.program("snagwell_collector")] + list(args),
                                 cwd=self.tmp, env=env)

    def append(self, text):
        with open(self.log_path, "ab") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def meta(self):
        """snagwell_meta as a dict, read with the sqlite3 shell (empty without a database)."""
        if not os.path.exists(self.db_path):
            return {}
        r = subprocess.run(["sqlite3", "-json", self.db_path, "SELECT key, value FROM snagwell_meta"],
                           capture_output=True, text=True)
        if r.returncode != 0 and "no such table" in r.stderr:
            return {}  # a pass was killed before its migration step had created the table
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        return {r["key"]: r["value"] for r in json.loads(out or "[]")}


def issued(cid, ip, t="2099-01-01T00:00:00Z"):
    return json.dumps({"time": t, "level": "INFO", "msg": "new challenge issued", "challenge": cid,
                       "x-forwarded-for": ip}) + "\n"


def accepted(cid, ip, t="2099-01-01T00:00:01Z"):
    return json.dumps({"time": t, "level": "INFO", "msg": "challenge accepted", "challenge": cid,
                       "x-forwarded-for": ip}) + "\n"


def add(total, counters):
    for ip, d in counters.items():
        total[ip] = total.get(ip, 0) + d
    return {ip: d for ip, d in total.items() if d != 0}
