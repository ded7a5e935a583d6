"""backup_auditor and the programs it runs: duply and sqlite3 are never taken from the working
directory, and a stop signal to the auditor ends the bounded child's process group with it.
The slow children are stand-in scripts: the real duply and mysql cannot be made to hang on
demand."""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from auditor_e2e import DATE_PREFIX, AuditorTestCase, log_lines, suite_e2e  # noqa: E402

# Records the stand-in's pid (its group's id, as it leads the group) and its parent's, once a
# helper of its own is in the group too, then waits for that helper.
SLOW_CHILD = """sleep 300 &
echo "$$ $PPID" > {record}.new && mv {record}.new {record}
wait
"""


def live_members(pgid):
    """The pids of processes in the group that have not ended."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            members.append(int(entry))
    return members


def kill_members(pgid):
    """Ends what is left of a stand-in's group after a failed run."""
    for pid in live_members(pgid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_until(predicate, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class WorkingDirectoryTest(AuditorTestCase):
    def test_tools_in_the_working_directory_are_not_run(self):
        marker = self.path("marker")
        for name in ("duply", "sqlite3"):
            self.write(os.path.join("work", name), f"#!/bin/sh\necho {name} >> {marker}\n",
                       mode=0o755)
        empty = self.path("empty-bin")
        os.makedirs(empty)
        for inner_path in ("", ":", f":{empty}", f"{empty}::", ".", "../work"):
            with self.subTest(PATH=inner_path):
                r = self.run_auditor("check", "filesystem", inner_path=inner_path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(log_lines(r.stderr), [
                    'Error executing duply command: exec: "duply": executable file not found '
                    'in $PATH'])
                self.assertFalse(os.path.exists(marker))
                # No sqlite3 found either: the migration step writes no schema dump.
                self.assertFalse(os.path.exists(os.path.join(self.work, "db")))
        self.assertEqual([row[2] for row in self.rows("filesystem")], [0])


class StopSignalTest(AuditorTestCase):
    def start_auditor(self, backup_type, path_prefix=None, usr_bin=None, root=None):
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if path_prefix:
            env["PATH"] = path_prefix + ":" + env["PATH"]
        cmd = [suite_e2e.IN_NODE_NS, "--quorvane", self.quorvane]
        if usr_bin:
            cmd += ["--usr-bin", usr_bin]
        if root:
            cmd += ["--root", root]
        cmd += ["--", suite_e2e.program("backup_auditor"), "check", backup_type]
        proc = subprocess.Popen(cmd, cwd=self.work, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=60)

    def record(self):
        """(child pid, auditor pid) once the stand-in runs."""
        path = self.path("record")
        self.assertTrue(wait_until(lambda: os.path.exists(path)), "the stand-in did not start")
        with open(path) as f:
            child, parent = (int(x) for x in f.read().split())
        return child, parent

    def assert_stopped(self, proc, sig):
        child, auditor = self.record()
        self.addCleanup(kill_members, child)
        self.assertTrue(live_members(child), "the stand-in does not run in a group of its own")
        os.kill(auditor, sig)
        stdout, stderr = proc.communicate(timeout=60)
        # in-node-ns reports a command killed by a signal as the shell does: 128 + its number.
        self.assertEqual(proc.returncode, 128 + sig, stderr)
        # Nothing from the auditor; the namespace helper's shell may name the signal.
        self.assertEqual(stdout, "")
        self.assertFalse([line for line in stderr.splitlines() if DATE_PREFIX.match(line)], stderr)
        self.assertTrue(wait_until(lambda: not live_members(child)),
                        f"the group of the stand-in lives on: {live_members(child)}")
        self.assertFalse(os.path.exists(self.db_path), "the outcome was recorded")

    def test_duply_group_ends_with_the_auditor(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                if os.path.exists(self.path("record")):
                    os.remove(self.path("record"))
                fake = self.fake_tool_dir("duply", SLOW_CHILD.format(record=self.path("record")))
                self.assert_stopped(self.start_auditor("filesystem", path_prefix=fake), sig)

    def test_mysql_client_group_ends_with_the_auditor(self):
        self.write("quorvane/roles.json", '["mysqlmaster"]')
        self.write("status.json", json.dumps({"appdb": {"last_backup": "2020-01-01T00:00:00"}}))
        self.home = self.home_with_config(
            f'[database]\npath = "{self.db_path}"\n'
            f'[offsite_backup]\nmysql_status_path = "{self.path("status.json")}"\n')
        usr_bin = self.path("usr-bin")
        self.write("usr-bin/mysql", "#!/bin/sh\n" + SLOW_CHILD.format(record=self.path("record")),
                   mode=0o755)
        self.write("root/.my.cnf", "[client]\n")
        proc = self.start_auditor("mysql", usr_bin=usr_bin, root=self.path("root"))
        self.assert_stopped(proc, signal.SIGTERM)


if __name__ == "__main__":
    suite_e2e.main()
