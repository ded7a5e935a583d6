"""Helpers for the end-to-end tests: locating the built programs, the root/CI rule, free
loopback ports, and running a program inside a node-like mount namespace (in-node-ns)."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

BIN_DIR = os.environ.get("SUITE_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
SOURCE_DIR = os.environ.get("SUITE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../.."))
LIB_DIR = os.path.dirname(os.path.abspath(__file__))
IN_NODE_NS = os.path.join(LIB_DIR, "in-node-ns")

SKIP = 77  # CTest's skip status for these scripts


def program(name):
    return os.path.join(os.path.abspath(BIN_DIR), name)


def require_root():
    """Namespace tests need root. Outside CI a non-root run skips; in CI it fails."""
    if os.geteuid() == 0:
        return
    if os.environ.get("CI"):
        print("these tests need root, and CI runs as root: failing", file=sys.stderr)
        sys.exit(1)
    print("skipped: these tests need root (mount and network namespaces)", file=sys.stderr)
    sys.exit(SKIP)


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def in_node(args, quorvane=None, usr_bin=None, root=None, no_quorvane=False, **kwargs):
    """Runs args inside in-node-ns; kwargs go to subprocess.run (capture_output, cwd, env...)."""
    cmd = [IN_NODE_NS]
    if quorvane:
        cmd += ["--quorvane", quorvane]
    if no_quorvane:
        cmd += ["--no-quorvane"]
    if usr_bin:
        cmd += ["--usr-bin", usr_bin]
    if root:
        cmd += ["--root", root]
    cmd += ["--"] + list(args)
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    return subprocess.run(cmd, **kwargs)


class TempDirTestCase(unittest.TestCase):
    """A test case with a fresh temporary folder self.tmp, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="e2e.")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, rel, text, mode=None):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def home_with_config(self, toml_text):
        """A HOME whose .config/quorvane/quarl.toml holds toml_text."""
        home = self.path("home")
        self.write("home/.config/quorvane/quarl.toml", toml_text)
        return home


def main():
    """unittest.main with the ctest-friendly summary line 'N passed, N failed'."""
    require_root()
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    # A failing subtest is reported once per subtest: count each test method once.
    failed = len({getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors})
    passed = result.testsRun - failed - len(result.skipped)
    print(f"{passed} passed, {failed} failed, {len(result.skipped)} skipped")
    sys.exit(0 if result.wasSuccessful() else 1)
