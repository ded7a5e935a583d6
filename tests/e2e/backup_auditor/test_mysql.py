"""backup_auditor check mysql against a real MariaDB server started from a temporary data
folder, reached by the real /usr/bin/mysql through a /root/.my.cnf that names its socket."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from auditor_e2e import AuditorTestCase, log_lines, suite_e2e  # noqa: E402

ALL_CLEAR = "All MySQL databases have recent backups.\n"
QUERY = ("SELECT table_schema, MIN(create_time) as created_at FROM INFORMATION_SCHEMA.TABLES "
         "GROUP BY table_schema")


def iso(seconds_ago):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() - seconds_ago))


class Server:
    """A private MariaDB instance on a Unix socket."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="e2e.mariadb.")
        self.socket = os.path.join(self.dir, "mysqld.sock")
        subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={self.dir}/data", "--user=root",
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, capture_output=True, timeout=120)
        self.proc = subprocess.Popen(
            ["/usr/sbin/mariadbd", "--no-defaults", f"--datadir={self.dir}/data", f"--socket={self.socket}",
             f"--pid-file={self.dir}/mysqld.pid", "--skip-networking", "--user=root",
             f"--log-error={self.dir}/err.log", "--default-time-zone=+00:00"])
        deadline = time.time() + 60
        while subprocess.run(["mariadb-admin", "--no-defaults", f"--socket={self.socket}", "-uroot", "ping"],
                             capture_output=True).returncode != 0:
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("MariaDB did not start")
            time.sleep(0.05)

    def sql(self, statements):
        subprocess.run(["mariadb", "--no-defaults", f"--socket={self.socket}", "-uroot", "-e", statements],
                       check=True, capture_output=True, timeout=60)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        shutil.rmtree(self.dir, True)


class MysqlCheckTest(AuditorTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.sql("CREATE DATABASE appdb; CREATE TABLE appdb.t (id INT) ENGINE=InnoDB;"
                       "CREATE TABLE appdb.m (id INT) ENGINE=MyISAM;")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.status_path = None
        super().setUp()
        self.status_path = self.path("mysql_backup_status.json")
        self.write("quorvane/roles.json", '["web", "mysqlmaster"]')
        self.root_dir = self.path("root")
        self.write("root/.my.cnf", f"[client]\nsocket={self.server.socket}\nuser=root\n")

    @property
    def extra_toml(self):
        return f'[offsite_backup]\nmysql_status_path = "{self.path("mysql_backup_status.json")}"\n'

    def status_file(self, entries):
        self.write("mysql_backup_status.json", json.dumps(
            {name: {"last_backup": t} for name, t in entries.items()}))

    def check(self, **kwargs):
        kwargs.setdefault("root", self.root_dir)
        return self.run_auditor("check", "mysql", **kwargs)

    def fake_client(self, output, status=0):
        """A /usr/bin/mysql that records its arguments and prints `output`."""
        d = self.path("usr-bin")
        os.makedirs(d, exist_ok=True)
        self.write("client-output.txt", output)
        self.write("usr-bin/mysql",
                   "#!/bin/sh\n"
                   f"for a in \"$@\"; do printf '%s\\n' \"$a\"; done > {self.path('client-args.txt')}\n"
                   f"cat {self.path('client-output.txt')}\necho 'client noise' >&2\nexit {status}\n",
                   mode=0o755)
        return d

    def client_args(self):
        p = self.path("client-args.txt")
        if not os.path.exists(p):
            return None
        with open(p) as f:
            return f.read().splitlines()

    def test_healthy(self):
        self.status_file({"appdb": iso(3600)})
        r = self.check()
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ALL_CLEAR, ""))
        rows = self.rows("mysql")
        self.assertEqual([row[2] for row in rows], [1])
        self.assertRecent(rows[0][3])

    def test_inherited_ignored_sigchld(self):
        # The client and the schema dump's sqlite3 are still waited for.
        self.status_file({"appdb": iso(3600)})
        r = self.check(ignore_sigchld=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ALL_CLEAR, ""))
        self.assertEqual([row[2] for row in self.rows("mysql")], [1])
        self.assertTrue(os.path.exists(os.path.join(self.work, "db", "schema.sql")))

    def test_client_that_cannot_run(self):
        cases = [
            ("a directory", None, "is a directory"),
            ("not executable", 0o644, "permission denied"),
        ]
        for name, mode, why in cases:
            with self.subTest(name):
                d = self.path("usr-bin-" + str(mode))
                os.makedirs(d)
                if mode is None:
                    os.makedirs(os.path.join(d, "mysql"))
                else:
                    self.write(os.path.join(os.path.basename(d), "mysql"), "#!/bin/sh\n", mode=mode)
                self.status_file({"appdb": iso(3600)})
                r = self.check(usr_bin=d)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(log_lines(r.stderr), [
                    "Error fetching MySQL databases: failed to execute SHOW DATABASES: "
                    f'exec: "/usr/bin/mysql": {why}'])
                self.assertEqual(self.rows("mysql")[-1][2], 0)

    def test_outdated_entries(self):
        # Every entry is judged, also one for a database the server no longer has.
        self.status_file({"appdb": iso(37 * 3600), "gone": "2020-05-01T10:00:00.250", "sys": iso(3600)})
        r = self.check()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Number of MySQL databases with outdated backups: 2\n")
        lines = log_lines(r.stderr)
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertTrue(lines[0].startswith("MySQL database 'appdb' last backup is too old: "), lines[0])
        self.assertEqual(lines[1], "MySQL database 'gone' last backup is too old: 2020-05-01 10:00:00.25 +0000 UTC")
        self.assertEqual([row[2] for row in self.rows("mysql")], [0])

    def test_missing_backups_from_recorded_output(self):
        # Creation times cannot be moved back on a real server: a recorded listing, dated back.
        output = ("table_schema\tcreated_at\n"
                  "appdb\t2020-12-16 05:08:11\n"
                  "information_schema\t2020-12-16 05:08:30\n"
                  "Mixed-Case db\t2020-12-16 05:08:13\n"
                  "mysql\t2020-12-16 05:07:57\n"
                  "performance_schema\tNULL\n"
                  "sys\t2020-12-16 05:07:57\n")
        self.status_file({"mysql": iso(60), "sys": iso(60), "mixed-case db": iso(60), "old": iso(40 * 3600)})
        r = self.check(usr_bin=self.fake_client(output))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.client_args(), ["--defaults-file=/root/.my.cnf", "-B", "-e", QUERY])
        self.assertEqual(r.stdout, "Number of MySQL databases missing backups: 2\n"
                                   "Number of MySQL databases with outdated backups: 1\n")
        lines = log_lines(r.stderr)
        self.assertTrue(lines[0].startswith("MySQL database 'old' last backup is too old: "), lines)
        self.assertEqual(lines[1:], [
            "MySQL database 'appdb' is missing backup (created: 2020-12-16 05:08:11 +0000 UTC)",
            "MySQL database 'Mixed-Case db' is missing backup (created: 2020-12-16 05:08:13 +0000 UTC)"])
        self.assertEqual([row[2] for row in self.rows("mysql")], [0])

    def test_schema_holding_only_a_view(self):
        self.server.sql("CREATE DATABASE viewonly; CREATE VIEW viewonly.v AS SELECT 1 AS one;")
        try:
            self.status_file({"appdb": iso(60)})
            r = self.check()
        finally:
            self.server.sql("DROP DATABASE viewonly;")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(log_lines(r.stderr), [
            'Error fetching MySQL databases: failed to parse creation time: '
            'parsing time "NULL": want a date YYYY-MM-DD'])
        self.assertEqual([row[2] for row in self.rows("mysql")], [0])

    def test_no_server_behind_the_socket(self):
        self.write("root/.my.cnf", f"[client]\nsocket={self.path('no-server.sock')}\nuser=root\n")
        self.status_file({})
        r = self.check()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        # The client's own message is shown nowhere.
        self.assertEqual(log_lines(r.stderr), [
            "Error fetching MySQL databases: failed to execute SHOW DATABASES: exit status 1"])
        self.assertEqual([row[2] for row in self.rows("mysql")], [0])

    def test_status_file_faults_skip_the_client(self):
        cases = [
            ("missing", None, "Error reading MySQL backup status file: open {p}: No such file or directory"),
            ("one bad entry", '{"appdb": {"last_backup": "%s"}, "b": {"last_backup": "2025-09-01T02:00:03Z"}}' % iso(60),
             'Error parsing MySQL backup status file: parsing time "2025-09-01T02:00:03Z": extra text "Z"'),
            ("not JSON", "{", None),
        ]
        for name, content, first in cases:
            with self.subTest(name):
                if os.path.exists(self.status_path):
                    os.remove(self.status_path)
                if content is not None:
                    self.write("mysql_backup_status.json", content)
                fake = self.fake_client("table_schema\tcreated_at\n")
                if os.path.exists(self.path("client-args.txt")):
                    os.remove(self.path("client-args.txt"))
                r = self.check(usr_bin=fake)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "")
                lines = log_lines(r.stderr)
                self.assertEqual(len(lines), 2, r.stderr)
                if first:
                    self.assertEqual(lines[0], first.format(p=self.status_path))
                cause = lines[0].split(": ", 1)[1]
                self.assertEqual(lines[1], "Error checking MySQL backup status: " + cause)
                self.assertIsNone(self.client_args())
                self.assertEqual(self.rows("mysql")[-1][2], 0)

    def test_node_without_the_role(self):
        self.write("quorvane/roles.json", '["web"]')
        self.write("mysql_backup_status.json", "broken")
        r = self.check()
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual([row[2] for row in self.rows("mysql")], [1])

    def test_young_node_reads_no_roles(self):
        os.remove(os.path.join(self.quorvane, "roles.json"))
        self.age_node(3600)
        r = self.check()
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "Node is too young for reliable backup checks.\n", ""))
        self.assertEqual([row[2] for row in self.rows("mysql")], [1])

    def test_unreadable_roles_end_the_process(self):
        for content in [None, "{not json"]:
            with self.subTest(content):
                os.remove(os.path.join(self.quorvane, "roles.json")) if os.path.exists(
                    os.path.join(self.quorvane, "roles.json")) else None
                if content:
                    self.write("quorvane/roles.json", content)
                r = self.check()
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                lines = log_lines(r.stderr)
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("Error getting roles: "), lines[0])
                self.assertFalse(os.path.exists(self.db_path))

    def test_successive_outcomes(self):
        recent, old = {"appdb": iso(60)}, {"appdb": iso(40 * 3600)}
        for entries in [recent, recent, old, old, recent]:
            self.status_file(entries)
            r = self.check()
            self.assertEqual(r.returncode, 0, r.stderr)
        rows = self.rows("mysql")
        self.assertEqual([row[2] for row in rows], [1, 0, 1])
        for row in rows:
            self.assertRecent(row[3])
            self.assertGreaterEqual(row[4], row[3])


if __name__ == "__main__":
    suite_e2e.main()
