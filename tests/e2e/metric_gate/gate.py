"""A metric_gate on a throw-away node for the end-to-end tests: configuration directory,
HOME with quarl.toml, state database, scan result, working directory, all in one temp folder;
the server runs inside in-node-ns in a process group of its own."""

import http.client
import http.server
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
import suite_e2e  # noqa: E402

FAMILIES = [
    "malware_files_found",
    "node_alerting_enabled",
    "node_cpu_count",
    "node_is_part_of_cluster",
    "offsite_backup_last_checked",
    "offsite_backup_scrape_success",
    "offsite_backup_status",
]

PESTWATCH = """{"check_results":[
  {"detections":[{"class":"malware","file":"/a"},{"class":"malware","file":"/b"}]},
  {"detections":[{"class":"pup"}]}]}"""


class Node:
    def __init__(self, root, common='{"alerting_enabled":true,"dedicated_hardware":true,"cluster":{}}',
                 port=None, host="127.0.0.1", args=()):
        self.root = root
        self.port = port or suite_e2e.free_port()
        self.host = host
        self.quorvane = os.path.join(root, "quorvane")
        self.home = os.path.join(root, "home")
        self.work = os.path.join(root, "work")
        self.db = os.path.join(root, "state", "quorvane.db")
        self.pestwatch = os.path.join(root, "pestwatch.json")
        self.log_path = os.path.join(root, "metric_gate.log")
        for d in (self.quorvane, os.path.join(self.home, ".config", "quorvane"), self.work):
            os.makedirs(d, exist_ok=True)
        if common is not None:
            self.write_common(common)
        with open(self.pestwatch, "w") as f:
            f.write(PESTWATCH)
        with open(os.path.join(self.home, ".config", "quorvane", "quarl.toml"), "w") as f:
            f.write(f'[database]\npath = "{self.db}"\n'
                    f'[metric_gate]\nhost = "{host}"\nport = {self.port}\n'
                    f'[malware_scan]\nresult_path = "{self.pestwatch}"\n')
        self.args = list(args)
        self.proc = None

    def write_common(self, text):
        tmp = os.path.join(self.quorvane, ".common.json.tmp")
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, os.path.join(self.quorvane, "common.json"))

    def command(self):
        return [suite_e2e.IN_NODE_NS, "--quorvane", self.quorvane, "--", suite_e2e.program("metric_gate")] + self.args

    def env(self):
        env = dict(os.environ)
        env["HOME"] = self.home
        return env

    def run(self, timeout=20):
        """Runs metric_gate to its end (for start-up failures); returns CompletedProcess."""
        return subprocess.run(self.command(), env=self.env(), cwd=self.work, capture_output=True,
                              text=True, timeout=timeout)

    def start(self, stderr=subprocess.STDOUT, preexec_fn=None):
        """Starts metric_gate with its output in the log file (or standard error where `stderr`
        says) and waits until it listens."""
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(self.command(), env=self.env(), cwd=self.work, stdout=self.log,
                                     stderr=stderr, start_new_session=True, preexec_fn=preexec_fn)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("metric_gate ended at start: " + self.read_log())
            try:
                with socket.create_connection((self.host, self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("metric_gate did not start listening: " + self.read_log())

    def stop(self):
        if self.proc:
            stop_group(self.proc)
            self.log.close()

    def server_pid(self):
        """The metric_gate process in our process group."""
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            if comm == "metric_gate" and int(fields[2]) == self.proc.pid:
                return int(name)
        raise RuntimeError("metric_gate process not found")

    def rss_kib(self):
        with open(f"/proc/{self.server_pid()}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def read_log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except OSError:
            return ""

    def log_lines(self):
        """The log lines without their date prefix."""
        return [line[20:] for line in self.read_log().splitlines()]

    def request(self, method, path, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            conn.request(method, path, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def db_exec(self, sql, args=()):
        con = sqlite3.connect(self.db, timeout=5)
        try:
            con.execute(sql, args)
            con.commit()
        finally:
            con.close()

    def add_backup(self, type_, status, created_at, last_checked_at):
        self.db_exec("INSERT INTO offsite_backups (type, status, created_at, last_checked_at) "
                     "VALUES (?, ?, ?, ?)", (type_, status, created_at, last_checked_at))


class RecordingProxy:
    """An HTTP forwarder on loopback in front of a Node, for a client whose requests we cannot
    see otherwise (Prometheus): it passes each GET on and records (Accept, the answer's
    Content-Type) in self.seen."""

    FORWARDED = ("Accept", "Accept-Encoding", "User-Agent", "X-Prometheus-Scrape-Timeout-Seconds")

    def __init__(self, node):
        self.seen = []
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                headers = {k: self.headers[k] for k in proxy.FORWARDED if self.headers[k] is not None}
                status, got, body = node.request("GET", self.path, headers)
                with proxy.lock:
                    proxy.seen.append((self.headers["Accept"], got.get("Content-Type")))
                self.send_response(status)
                for k in ("Content-Type", "Content-Encoding"):
                    if k in got:
                        self.send_header(k, got[k])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def content_types(self):
        with self.lock:
            return [ctype for _, ctype in self.seen]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def stop_group(proc, timeout=15):
    """Ends the process group that `proc` leads (started with start_new_session)."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def started_node(test, backups=()):
    """A running Node in test.tmp, stopped at clean-up, with offsite_backups rows given as
    (type, status, seconds ago created, seconds ago checked)."""
    node = Node(test.tmp)
    node.start()
    test.addCleanup(node.stop)
    now = int(time.time())
    for type_, status, created_ago, checked_ago in backups:
        node.add_backup(type_, status, now - created_ago, now - checked_ago)
    return node


def parse_text(body):
    """name{labels} -> value of a text exposition, comments skipped."""
    out = {}
    for line in body.splitlines():
        if not line or line.startswith("#"):
            continue
        key, value = line.rsplit(" ", 1)
        out[key] = float(value)
    return out
