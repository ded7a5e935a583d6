"""quarl_config against the programs themselves: for each pair of configuration files,
quarl_upgrade and metric_gate run on a node-like mount namespace with those files, and the
database they create and the address metric_gate listens on must be the ones that
`quarl_config show` prints; `check` must give its verdict and exit status."""

import os
import re
import signal
import socket
import subprocess
import sys
import time
import tomllib

sys.path.insert(0, os.environ.get("SUITE_E2E_LIB", os.path.join(os.path.dirname(__file__), "../lib")))
import suite_e2e  # noqa: E402

LISTENING = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Start listening on (.*)$", re.M)
COMMON = '{"alerting_enabled":false,"dedicated_hardware":false}'
IS_DIRECTORY = object()  # a directory where the user file should be


class Node:
    """A configuration directory, a working directory and a home under one temp folder."""

    def __init__(self, root, system=None, user=None, home="abs", user_dir="home"):
        self.root = root
        self.quorvane = os.path.join(root, "quorvane")
        self.work = os.path.join(root, "work")
        os.makedirs(self.quorvane)
        os.makedirs(self.work)
        with open(os.path.join(self.quorvane, "common.json"), "w") as f:
            f.write(COMMON)
        if system is not None:
            with open(os.path.join(self.quorvane, "quarl.toml"), "w", newline="") as f:
                f.write(system)
        # A relative HOME is resolved against the working directory.
        home_dir = os.path.join(self.work if home == "relative" else root, user_dir)
        os.makedirs(os.path.join(home_dir, ".config", "quorvane"))
        if user is IS_DIRECTORY:
            os.makedirs(os.path.join(home_dir, ".config", "quorvane", "quarl.toml"))
        elif user is not None:
            with open(os.path.join(home_dir, ".config", "quorvane", "quarl.toml"), "w", newline="") as f:
                f.write(user)
        self.env = dict(os.environ)
        if home == "unset":
            self.env.pop("HOME", None)
        elif home == "empty":
            self.env["HOME"] = ""
        elif home == "relative":
            self.env["HOME"] = user_dir
        else:
            self.env["HOME"] = home_dir
        self.home_dir = home_dir

    def run(self, name, *args):
        return suite_e2e.in_node([suite_e2e.program(name), *args], quorvane=self.quorvane,
                                 cwd=self.work, env=self.env)

    def show(self):
        r = self.run("quarl_config", "show")
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        return r.stdout, tomllib.loads(r.stdout)

    def listen_address(self):
        """Starts metric_gate, returns the address it logs and listens on, and stops it."""
        log_path = os.path.join(self.root, "metric_gate.log")
        with open(log_path, "w") as log:
            proc = subprocess.Popen([suite_e2e.IN_NODE_NS, "--quorvane", self.quorvane, "--",
                                     suite_e2e.program("metric_gate")],
                                    env=self.env, cwd=self.work, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.time() + 20
            while time.time() < deadline:
                with open(log_path) as f:
                    m = LISTENING.search(f.read())
                if m:
                    host, port = m.group(1).rsplit(":", 1)
                    while time.time() < deadline:
                        try:
                            with socket.create_connection((host, int(port)), timeout=0.2):
                                return m.group(1)
                        except OSError:
                            if proc.poll() is not None:
                                break
                            time.sleep(0.05)
                    break
                if proc.poll() is not None:
                    break
                time.sleep(0.05)
            with open(log_path) as f:
                raise AssertionError("metric_gate did not listen: " + f.read())
        finally:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            proc.wait(timeout=20)


class QuarlConfigAgreementTest(suite_e2e.TempDirTestCase):
    def cases(self):
        p1, p2 = suite_e2e.free_port(), suite_e2e.free_port()
        sys_db = self.path("CASE", "state", "system.db")
        user_db = self.path("CASE", "state", "user.db")
        system = f'[database]\npath = "{sys_db}"\n[metric_gate]\nhost = "127.0.0.1"\nport = {p1}\n'
        return [
            # name, system text, user text, HOME, check's exit status
            ("user file applies", system,
             f'[database]\npath = "{user_db}"\n[metric_gate]\nport = {p2}\n', "abs", 0),
            ("a quoted port voids the user file", system,
             f'[database]\npath = "{user_db}"\n[metric_gate]\nport = "{p2}"\n', "abs", 1),
            ("a syntax error in the last line", system,
             f'[database]\npath = "{user_db}"\n[metric_gate]\nport = ', "abs", 1),
            ("a key given twice", system,
             f'[metric_gate]\nport = {p2}\nport = {p2}\n', "abs", 1),
            ("upper-case names apply; typos are warned of", system,
             f'[DATABASE]\nPath = "{user_db}"\n[Metric_Gate]\nPORT = {p2}\nprot = 1\n[metricgate]\n', "abs", 0),
            ("byte-order mark and CRLF", system,
             f'\ufeff[database]\r\npath = "{user_db}"\r\n[metric_gate]\r\nport = {p2}\r\n', "abs", 0),
            ("a relative database path", system,
             f'[database]\npath = "rel/q.db"\n', "abs", 0),
            ("HOME unset", system, f'[metric_gate]\nport = {p2}\n', "unset", 0),
            ("HOME empty", system, f'[metric_gate]\nport = {p2}\n', "empty", 0),
            ("HOME relative", system, f'[database]\npath = "{user_db}"\n[metric_gate]\nport = {p2}\n',
             "relative", 0),
            ("a directory where the user file should be", system, IS_DIRECTORY, "abs", 1),
            ("no system file", None,
             f'[database]\npath = "{user_db}"\n[metric_gate]\nhost = "127.0.0.1"\nport = {p2}\n', "abs", 0),
        ]

    def test_show_agrees_with_the_programs(self):
        for i, (name, system, user, home, status) in enumerate(self.cases()):
            with self.subTest(name):
                root = self.path(f"case{i}")
                os.makedirs(root)
                system = system and system.replace(self.path("CASE"), root)
                if isinstance(user, str):
                    user = user.replace(self.path("CASE"), root)
                node = Node(root, system, user, home)
                text, shown = node.show()
                db = shown["database"]["path"]
                address = f'{shown["metric_gate"]["host"]}:{shown["metric_gate"]["port"]}'

                r = node.run("quarl_upgrade")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(os.path.isfile(db), f"{db} missing\n{text}")
                made = sorted(os.path.join(d, f) for d, _, files in os.walk(root)
                              for f in files if f.endswith(".db"))
                self.assertEqual(made, [db], text)
                self.assertEqual(node.listen_address(), address, text)

                check = node.run("quarl_config", "check")
                self.assertEqual(check.returncode, status, check.stdout + check.stderr)
                self.assertEqual(check.stderr, "")

                # The same files seen from outside the namespace, through the flags.
                args = ["show", "--config-dir", node.quorvane]
                if home in ("abs", "relative"):
                    args += ["--home", node.env["HOME"]]
                elif home == "empty":
                    args += ["--home", ""]
                # HOME as the flag gives it, the process's own pointing elsewhere (or unset).
                env = dict(node.env, HOME="/nonexistent")
                if home == "unset":
                    del env["HOME"]
                outside = subprocess.run([suite_e2e.program("quarl_config"), *args], cwd=node.work,
                                         env=env, capture_output=True, text=True)
                self.assertEqual(outside.returncode, 0, outside.stderr)
                self.assertEqual(tomllib.loads(outside.stdout), shown)
                self.assertEqual(outside.stdout.replace(os.path.join(node.quorvane, "quarl.toml"),
                                                        "/etc/quorvane/quarl.toml"), text)

    def test_check_exit_statuses(self):
        node = Node(self.path("n"), None, '[metric_gate]\nprot = 1\n')
        r = node.run("quarl_config", "check")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout, "System file /etc/quorvane/quarl.toml: absent\n"
                         f'User file {node.home_dir}/.config/quorvane/quarl.toml (HOME is "{node.home_dir}"): applied\n'
                         f"Warning: user file {node.home_dir}/.config/quorvane/quarl.toml: "
                         "no program reads the key metric_gate.prot\n")
        r = node.run("quarl_config", "check", "--strict")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("\nError: user file ", r.stdout)
        for args in (["check", "extra"], ["check", "--home"], ["bogus"], ["check", "--nope"]):
            r = node.run("quarl_config", *args)
            self.assertEqual(r.returncode, 2, args)
            self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
            self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    suite_e2e.main()
