"""libcurl is loaded only by a run that makes a request: no built program names it among its
shared libraries, a run that asks for help never maps it, and a request run does (the dynamic
loader's own account, LD_DEBUG=files, tells which libraries a run opened)."""

import http.server
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
import suite_e2e  # noqa: E402

PROGRAMS = ["metric_gate", "ip_denylist", "snagwell_collector", "backup_auditor", "quarl_upgrade"]


class ListHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"192.0.2.1,192.0.2.2"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LibcurlOnDemandTest(suite_e2e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ListHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.home = self.home_with_config(
            f'[quorvane_api]\nbase_url = "http://127.0.0.1:{self.server.server_port}"\n'
            f'[abuseip_db]\nbad_ip_list_path = "{self.path("bad_ip_list.nft")}"\n'
            f'nginx_blocklist_path = "{self.path("blocklist.conf")}"\n')
        self.quorvane = self.path("quorvane")
        os.makedirs(self.quorvane)

    def run_traced(self, name, *args):
        """Runs a program under LD_DEBUG=files; returns its exit status and the loader's lines."""
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LC_ALL": "C", "LD_DEBUG": "files"}
        r = suite_e2e.in_node(["env", "-i"] + [f"{k}={v}" for k, v in env.items()] +
                              [suite_e2e.program(name)] + list(args),
                              quorvane=self.quorvane, cwd=self.tmp, timeout=60)
        return r.returncode, r.stderr

    def test_no_program_links_libcurl(self):
        for name in PROGRAMS:
            with self.subTest(name):
                r = subprocess.run(["readelf", "-d", suite_e2e.program(name)],
                                   capture_output=True, text=True, check=True)
                self.assertIn("Dynamic section", r.stdout)
                needed = [line for line in r.stdout.splitlines() if "(NEEDED)" in line]
                self.assertFalse([line for line in needed if "libcurl" in line], needed)

    def test_help_does_not_load_libcurl(self):
        for name in ("ip_denylist", "snagwell_collector"):
            with self.subTest(name):
                status, trace = self.run_traced(name, "-help")
                self.assertEqual(status, 0, trace[-2000:])
                self.assertTrue("file=libc.so.6" in trace, "no loader trace")
                self.assertFalse("libcurl" in trace, "libcurl was loaded")

    def test_request_loads_libcurl(self):
        status, trace = self.run_traced("ip_denylist", "-dry-run")
        self.assertEqual(status, 0, trace[-2000:])
        self.assertTrue("file=libcurl.so.4" in trace, "libcurl was not loaded")
        self.assertTrue("Would have blocked 2 bad IPs" in trace, trace[-2000:])


if __name__ == "__main__":
    suite_e2e.main()
