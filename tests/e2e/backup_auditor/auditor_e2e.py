"""Shared set-up of the backup_auditor end-to-end tests: a node folder (/etc/quorvane) with an
old creation marker, a HOME whose quarl.toml points the state database into the test folder,
and runs of build/bin/backup_auditor inside the node namespace."""

import os
import re
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
import suite_e2e  # noqa: E402

AUDITOR = suite_e2e.program("backup_auditor")
DATE_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def log_lines(stderr):
    """The log lines without their date prefix; fails on a line that lacks it."""
    out = []
    for line in stderr.splitlines():
        if not DATE_PREFIX.match(line):
            raise AssertionError(f"log line without date prefix: {line!r}")
        out.append(DATE_PREFIX.sub("", line))
    return out


class AuditorTestCase(suite_e2e.TempDirTestCase):
    """A node older than a day, with its own state database and HOME."""

    extra_toml = ""

    def setUp(self):
        super().setUp()
        self.quorvane = self.path("quorvane")
        os.makedirs(self.quorvane)
        self.age_node(48 * 3600)
        self.db_path = self.path("state", "quorvane.db")
        self.home = self.home_with_config(
            f'[database]\npath = "{self.db_path}"\n' + self.extra_toml)
        self.work = self.path("work")
        os.makedirs(self.work)

    def age_node(self, seconds):
        marker = os.path.join(self.quorvane, "node_created_at")
        with open(marker, "w") as f:
            f.write("")
        t = time.time() - seconds
        os.utime(marker, (t, t))

    def run_auditor(self, *args, env=None, path_prefix=None, usr_bin=None, root=None,
                    no_quorvane=False, inner_path=None, ignore_sigchld=False):
        """Runs the auditor in the node namespace; inner_path replaces PATH for the auditor
        alone (the namespace helper itself needs the usual PATH); ignore_sigchld starts it
        with SIGCHLD ignored, as some service managers and shells leave it."""
        e = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if path_prefix:
            e["PATH"] = path_prefix + ":" + e["PATH"]
        if env:
            e.update(env)
        cmd = [AUDITOR] + list(args)
        if inner_path is not None:
            cmd = ["/usr/bin/env", "PATH=" + inner_path] + cmd
        if ignore_sigchld:
            cmd = ["/usr/bin/env", "--ignore-signal=CHLD"] + cmd
        return suite_e2e.in_node(cmd, quorvane=None if no_quorvane else self.quorvane,
                                 no_quorvane=no_quorvane, usr_bin=usr_bin, root=root, cwd=self.work,
                                 env=e, timeout=300)

    def rows(self, backup_type):
        if not os.path.exists(self.db_path):
            return []
        with sqlite3.connect(self.db_path) as c:
            return c.execute(
                "SELECT id, type, status, created_at, last_checked_at FROM offsite_backups "
                "WHERE type = ? ORDER BY id", (backup_type,)).fetchall()

    def insert_row(self, backup_type, status, created_at, last_checked_at):
        """A row written before the run; quarl_upgrade creates the database first."""
        if not os.path.exists(self.db_path):
            r = subprocess.run([suite_e2e.program("quarl_upgrade")], cwd=self.work,
                               env={"HOME": self.home, "PATH": os.environ.get("PATH", "")},
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
        with sqlite3.connect(self.db_path) as c:
            c.execute("INSERT INTO offsite_backups (type, status, created_at, last_checked_at) "
                      "VALUES (?, ?, ?, ?)", (backup_type, status, created_at, last_checked_at))

    def fake_tool_dir(self, name, body):
        """A folder holding an executable script `name` with the given shell body."""
        d = self.path("fake-" + name + "-" + str(abs(hash(body))))
        os.makedirs(d, exist_ok=True)
        self.write(os.path.join(d, name), "#!/bin/sh\n" + body, mode=0o755)
        return d

    def assertRecent(self, stamp):
        now = int(time.time())
        self.assertTrue(now - 120 <= stamp <= now + 1, f"{stamp} is not about {now}")
