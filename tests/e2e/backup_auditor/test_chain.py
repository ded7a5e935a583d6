"""The whole chain: backup_auditor records an outcome, and metric_gate on a dedicated-hardware
node exports it."""

import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from auditor_e2e import AuditorTestCase, suite_e2e  # noqa: E402

METRIC_GATE = suite_e2e.program("metric_gate")


class ChainTest(AuditorTestCase):
    def setUp(self):
        self.port = suite_e2e.free_port()
        super().setUp()
        self.write("quorvane/common.json",
                   '{"alerting_enabled": true, "dedicated_hardware": true, "tag": "e2e"}')
        self.write("quorvane/roles.json", '["web"]')

    @property
    def extra_toml(self):
        return f'[metric_gate]\nhost = "127.0.0.1"\nport = {self.port}\n'

    def scrape(self):
        gate = subprocess.Popen(
            [suite_e2e.IN_NODE_NS, "--quorvane", self.quorvane, "--", METRIC_GATE],
            cwd=self.work, env={"HOME": self.home, "PATH": os.environ["PATH"]},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            deadline = time.time() + 30
            while True:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=5) as resp:
                        return resp.read().decode()
                except OSError:
                    if time.time() > deadline or gate.poll() is not None:
                        raise
                    time.sleep(0.05)
        finally:
            os.killpg(gate.pid, signal.SIGTERM)
            gate.wait(timeout=30)

    def test_recorded_outcomes_are_exported(self):
        # mysql on a node without the role: success; filesystem without a duply profile: failure.
        for backup_type in ["mysql", "filesystem"]:
            r = self.run_auditor("check", backup_type)
            self.assertEqual(r.returncode, 0, r.stderr)
        text = self.scrape()
        values = {}
        for line in text.splitlines():
            m = re.match(r'^(offsite_backup_\w+)(\{type="(\w+)"\})? (\S+)$', line)
            if m:
                values[(m.group(1), m.group(3))] = float(m.group(4))
        self.assertEqual(values.get(("offsite_backup_status", "mysql")), 1, text)
        self.assertEqual(values.get(("offsite_backup_status", "filesystem")), 0, text)
        for backup_type in ["mysql", "filesystem"]:
            last = values.get(("offsite_backup_last_checked", backup_type))
            self.assertIsNotNone(last, text)
            self.assertTrue(0 <= last < 120, text)


if __name__ == "__main__":
    suite_e2e.main()
