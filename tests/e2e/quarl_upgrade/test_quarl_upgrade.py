"""quarl_upgrade run as a node runs it: /etc/quorvane provided by a mount namespace, the
database and file paths redirected by the user's quarl.toml."""

import os
import re
import sqlite3
import sys

sys.path.insert(0, os.environ.get("SUITE_E2E_LIB", os.path.join(os.path.dirname(__file__), "../lib")))
import suite_e2e  # noqa: E402

VERSIONS = ["20251014083208", "20260915120000"]
VERSION_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Quarl is upgrading to 1\.0\.22\n")
FATAL_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error opening database: (.*)\n$")


class QuarlUpgradeTest(suite_e2e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.quorvane = self.path("etc-quorvane")
        self.work = self.path("work")
        os.makedirs(self.quorvane)
        os.makedirs(self.work)
        self.db = self.path("data", "statefiles", "quorvane.db")
        self.home = self.home_with_config(f'[database]\npath = "{self.db}"\n')

    def run_upgrade(self, *args, env_extra=None, home=None):
        # env_extra is applied inside the namespace, so the helper itself keeps its PATH.
        env = dict(os.environ, HOME=home or self.home)
        inner = ["/usr/bin/env"] + [f"{k}={v}" for k, v in (env_extra or {}).items()]
        return suite_e2e.in_node(inner + [suite_e2e.program("quarl_upgrade"), *args],
                                 quorvane=self.quorvane, cwd=self.work, env=env)

    def versions(self, path=None):
        with sqlite3.connect(path or self.db) as c:
            return [r[0] for r in c.execute("select version from schema_migrations order by version")]

    def assert_ok(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertRegex(r.stderr, VERSION_LINE)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)

    def assert_fatal(self, r, cause):
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        lines = r.stderr.splitlines(keepends=True)
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertRegex(lines[0], VERSION_LINE)
        m = FATAL_LINE.match(lines[1])
        self.assertIsNotNone(m, lines[1])
        self.assertEqual(m.group(1), cause)

    def test_new_node_then_current_database(self):
        r = self.run_upgrade()
        self.assert_ok(r)
        self.assertEqual(self.versions(), VERSIONS)
        self.assertEqual(os.stat(os.path.dirname(self.db)).st_mode & 0o777, 0o755)  # 0775 less umask 022
        with open(os.path.join(self.work, "db", "schema.sql")) as f:
            dump = f.read()
        self.assertTrue(dump.endswith("-- quarl schema migrations\n"
                                      'INSERT INTO "schema_migrations" (version) VALUES\n'
                                      "  ('20251014083208'),\n"
                                      "  ('20260915120000');\n"), dump)
        with sqlite3.connect(self.db) as c:
            c.execute("insert into offsite_backups (type, status, created_at, last_checked_at) values ('mysql', 1, 5, 5)")
        os.remove(os.path.join(self.work, "db", "schema.sql"))

        r = self.run_upgrade("ignored", "--flags", "-x")
        self.assert_ok(r)
        self.assertEqual(self.versions(), VERSIONS)
        with sqlite3.connect(self.db) as c:
            self.assertEqual(c.execute("select count(*) from offsite_backups").fetchone()[0], 1)
        self.assertTrue(os.path.exists(os.path.join(self.work, "db", "schema.sql")))

    def test_directory_cannot_be_created(self):
        blocker = self.write("blocker", "a file where a folder belongs")
        home = self.home_with_config(f'[database]\npath = "{blocker}/sub/q.db"\n')
        r = self.run_upgrade(home=home)
        self.assert_fatal(r, f"create database directory: mkdir {blocker}: Not a directory")

    def test_table_without_version_row(self):
        os.makedirs(os.path.dirname(self.db))
        with sqlite3.connect(self.db) as c:
            c.execute("create table offsite_backups (id integer primary key)")
        r = self.run_upgrade()
        self.assert_fatal(r, "apply migrations: table offsite_backups already exists")
        with sqlite3.connect(self.db) as c:
            self.assertEqual(c.execute("select count(*) from sqlite_master where name='schema_migrations'").fetchone()[0], 1)
            self.assertEqual(c.execute("select count(*) from schema_migrations").fetchone()[0], 0)
        self.assertFalse(os.path.exists(os.path.join(self.work, "db")))

    def test_failing_second_migration_is_retried_alone(self):
        os.makedirs(os.path.dirname(self.db))
        with sqlite3.connect(self.db) as c:
            c.executescript("""
                create table "schema_migrations" (version varchar(128) primary key);
                create trigger refuse before insert on schema_migrations
                  when new.version = '20260915120000'
                  begin select raise(abort, 'second migration refused'); end;
            """)
        r = self.run_upgrade()
        self.assert_fatal(r, "apply migrations: second migration refused")
        self.assertEqual(self.versions(), VERSIONS[:1])
        with sqlite3.connect(self.db) as c:
            names = {n for (n,) in c.execute("select name from sqlite_master where type='table'")}
            self.assertIn("offsite_backups", names)
            self.assertNotIn("snagwell_meta", names)  # rolled back with its version row
            c.execute("insert into offsite_backups (type, status, created_at, last_checked_at) values ('mysql', 1, 5, 5)")
            c.execute("drop trigger refuse")
        self.assert_ok(self.run_upgrade())
        self.assertEqual(self.versions(), VERSIONS)
        with sqlite3.connect(self.db) as c:
            self.assertEqual(c.execute("select count(*) from offsite_backups").fetchone()[0], 1)

    def test_no_sqlite3_on_path(self):
        empty_bin = self.path("empty-bin")
        os.makedirs(empty_bin)
        r = self.run_upgrade(env_extra={"PATH": empty_bin})
        self.assert_ok(r)
        self.assertEqual(self.versions(), VERSIONS)
        self.assertFalse(os.path.exists(os.path.join(self.work, "db")))

    def test_sqlite3_in_the_working_directory_is_not_run(self):
        marker = self.path("marker")
        self.write("work/sqlite3", f"#!/bin/sh\necho ran >> {marker}\n", mode=0o755)
        empty_bin = self.path("empty-bin")
        os.makedirs(empty_bin)
        for path in (None, "", ":", f"{empty_bin}:", f":{empty_bin}", f"{empty_bin}::{empty_bin}",
                     ".", "../work"):
            with self.subTest(PATH=path):
                if path is None:
                    r = suite_e2e.in_node(
                        ["/usr/bin/env", "-u", "PATH", suite_e2e.program("quarl_upgrade")],
                        quorvane=self.quorvane, cwd=self.work, env=dict(os.environ, HOME=self.home))
                else:
                    r = self.run_upgrade(env_extra={"PATH": path})
                self.assert_ok(r)
                self.assertFalse(os.path.exists(marker))
                self.assertFalse(os.path.exists(os.path.join(self.work, "db")))
        self.assertEqual(self.versions(), VERSIONS)

    def test_system_and_user_files_and_their_precedence(self):
        system_db = self.path("system", "q.db")
        user_db = self.path("user", "q.db")
        with open(os.path.join(self.quorvane, "quarl.toml"), "w") as f:
            f.write(f'[database]\npath = "{system_db}"\n')
        # The user file sets another key only: the system file's path stays.
        home = self.home_with_config('[metric_gate]\nport = 9999\n')
        self.assert_ok(self.run_upgrade(home=home))
        self.assertEqual(self.versions(system_db), VERSIONS)
        # A user file that sets the path wins.
        home = self.home_with_config(f'[database]\npath = "{user_db}"\n')
        self.assert_ok(self.run_upgrade(home=home))
        self.assertEqual(self.versions(user_db), VERSIONS)
        # A user file that does not parse contributes nothing.
        os.remove(system_db)
        home = self.home_with_config(f'[database]\npath = "{user_db}"\nport = \n')
        self.assert_ok(self.run_upgrade(home=home))
        self.assertTrue(os.path.exists(system_db))
        # HOME unset: only the system file.
        env = {k: v for k, v in os.environ.items() if k != "HOME"}
        os.remove(system_db)
        r = suite_e2e.in_node([suite_e2e.program("quarl_upgrade")], quorvane=self.quorvane,
                              cwd=self.work, env=env)
        self.assert_ok(r)
        self.assertTrue(os.path.exists(system_db))


if __name__ == "__main__":
    suite_e2e.main()
