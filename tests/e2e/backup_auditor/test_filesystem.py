"""backup_auditor check filesystem against the real duply and duplicity: a temporary tree
backed up to a file:// target in profile "quo", chains dated with --current-time."""

import fcntl
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from auditor_e2e import AuditorTestCase, log_lines, suite_e2e  # noqa: E402

ANOTHER = "Another duply instance is already running. Skipping filesystem backup check.\n"
THROTTLED = "AWS API throttled. Skipping filesystem backup check.\n"


class FilesystemCheckTest(AuditorTestCase):
    def make_profile(self):
        profile = self.path("home", ".duply", "quo")
        os.makedirs(profile)
        os.chmod(profile, 0o700)
        os.makedirs(self.path("source"))
        self.write("source/data.txt", "node data\n")
        self.write("home/.duply/quo/conf",
                   "GPG_KEY='disabled'\n"
                   f"TARGET='file://{self.path('target')}'\n"
                   f"SOURCE='{self.path('source')}'\n")

    def backup(self, kind, when):
        r = suite_e2e.subprocess.run(
            ["duply", "quo", kind, "--current-time", str(int(when))],
            env={"HOME": self.home, "PATH": os.environ["PATH"]},
            capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_recent_chain_then_old_chain(self):
        self.make_profile()
        when = int(time.time()) - 3600
        self.backup("full", when)
        r = self.run_auditor("check", "filesystem")
        self.assertEqual(r.returncode, 0, r.stderr)
        created = time.strftime("%Y-%m-%d %H:%M:%S +0000 UTC", time.gmtime(when))
        self.assertEqual(r.stdout, f"Most recent backup: Type=Full, CreatedAt={created}\n")
        self.assertEqual(r.stderr, "")
        rows = self.rows("filesystem")
        self.assertEqual([row[2] for row in rows], [1])
        self.assertRecent(rows[0][3])

        # A profile whose newest chain is 26 hours old.
        os.rename(self.path("target"), self.path("target-recent"))
        self.backup("full", time.time() - 26 * 3600)
        r = self.run_auditor("check", "filesystem")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("Most recent backup: Type=Full, CreatedAt="), r.stdout)
        self.assertEqual([row[2] for row in self.rows("filesystem")], [1, 0])

    def test_zone_of_the_node_does_not_shift_the_age(self):
        # 24.5 hours old: recent. Read in New York time without TZ=UTC it would look 29.5 hours old.
        self.make_profile()
        when = int(time.time()) - 24 * 3600 - 1800
        self.backup("full", when)
        self.backup("incr", when + 1)
        r = self.run_auditor("check", "filesystem", env={"TZ": "America/New_York"})
        self.assertEqual(r.returncode, 0, r.stderr)
        created = time.strftime("%Y-%m-%d %H:%M:%S +0000 UTC", time.gmtime(when + 1))
        self.assertEqual(r.stdout, f"Most recent backup: Type=Incremental, CreatedAt={created}\n")
        self.assertEqual([row[2] for row in self.rows("filesystem")], [1])

    def test_profile_without_backups(self):
        self.make_profile()
        r = self.run_auditor("check", "filesystem")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual([row[2] for row in self.rows("filesystem")], [0])

    def test_missing_profile(self):
        r = self.run_auditor("check", "filesystem")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(log_lines(r.stderr), ["Error executing duply command: exit status 255"])
        self.assertEqual([row[2] for row in self.rows("filesystem")], [0])

    def test_duply_not_on_path(self):
        empty = self.path("empty-bin")
        os.makedirs(empty)
        r = self.run_auditor("check", "filesystem", inner_path=empty)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(log_lines(r.stderr), [
            'Error executing duply command: exec: "duply": executable file not found in $PATH'])
        self.assertEqual([row[2] for row in self.rows("filesystem")], [0])

    def test_young_node_skips_duply(self):
        self.age_node(23 * 3600 + 59 * 60)
        fake = self.fake_tool_dir("duply", "echo ran > \"$HOME/duply-ran\"\nexit 1\n")
        r = self.run_auditor("check", "filesystem", path_prefix=fake)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "Node is too young for reliable backup checks.\n", ""))
        self.assertFalse(os.path.exists(self.path("home", "duply-ran")))
        self.assertEqual([row[2] for row in self.rows("filesystem")], [1])

    def test_node_without_marker_is_young(self):
        os.remove(os.path.join(self.quorvane, "node_created_at"))
        r = self.run_auditor("check", "filesystem")
        self.assertEqual(r.stdout, "Node is too young for reliable backup checks.\n")
        self.assertEqual([row[2] for row in self.rows("filesystem")], [1])

    def hold_duplicity_lock(self):
        """Takes the lock duplicity keeps on the profile's archive folder, as a running backup
        does; released when the test ends."""
        archive = self.path("home", ".cache", "duplicity", "duply_quo")
        os.makedirs(archive, exist_ok=True)
        f = open(os.path.join(archive, "lockfile"), "a")
        self.addCleanup(f.close)
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_transient_failures_only_touch(self):
        # Another instance: the real duply meets the real lock. A throttled storage service
        # cannot be provoked on a file:// target: a fake duply prints the service's error.
        self.make_profile()
        self.backup("full", time.time() - 3600)
        self.hold_duplicity_lock()
        throttled = self.fake_tool_dir(
            "duply", "echo 'An error occurred (ThrottlingException) when calling ListObjects'\nexit 50\n")
        cases = [("another instance", None, ANOTHER), ("throttled", throttled, THROTTLED)]
        for name, path_prefix, notice in cases:
            with self.subTest(name):
                self.db_path_reset()
                # No row yet: nothing is written at all.
                r = self.run_auditor("check", "filesystem", path_prefix=path_prefix)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, notice)
                self.assertEqual(log_lines(r.stderr),
                                 ["Error checking filesystem, updating checked_at instead."])
                self.assertEqual(self.rows("filesystem"), [])

                self.insert_row("filesystem", 0, 1000, 1000)
                r = self.run_auditor("check", "filesystem", path_prefix=path_prefix)
                self.assertEqual(r.returncode, 0, r.stderr)
                rows = self.rows("filesystem")
                self.assertEqual(len(rows), 1)
                self.assertEqual(rows[0][2:4], (0, 1000))
                self.assertRecent(rows[0][4])

    def db_path_reset(self):
        if os.path.exists(self.db_path):
            os.remove(self.db_path)

    def test_database_that_cannot_be_opened(self):
        # The database's folder is a regular file: the check runs and prints first.
        self.write("state", "not a folder")
        self.age_node(60)
        r = self.run_auditor("check", "filesystem")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Node is too young for reliable backup checks.\n")
        lines = log_lines(r.stderr)
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith("Error opening database: "), lines[0])


    def test_locked_database_ends_the_run(self):
        # Another process holds the write lock: the state handle waits for no lock, so the write
        # fails at once and the run ends with the fatal line.
        self.make_profile()
        self.backup("full", time.time() - 3600)
        self.insert_row("filesystem", 0, 1000, 1000)
        locker = sqlite3.connect(self.db_path, isolation_level=None)
        self.addCleanup(locker.close)
        locker.execute("BEGIN IMMEDIATE")
        r = self.run_auditor("check", "filesystem")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("Most recent backup: Type=Full"), r.stdout)
        self.assertEqual(log_lines(r.stderr), ["Error saving state to database: database is locked"])

        self.hold_duplicity_lock()
        r = self.run_auditor("check", "filesystem")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, ANOTHER)
        self.assertEqual(log_lines(r.stderr), ["Error checking filesystem, updating checked_at instead.",
                                               "Error touching state in database: database is locked"])
        locker.execute("ROLLBACK")
        self.assertEqual(self.rows("filesystem")[0][2:], (0, 1000, 1000))

if __name__ == "__main__":
    suite_e2e.main()
