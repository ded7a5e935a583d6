"""How the built programs are linked: by the dynamic loader, with the shared C++ runtime and the
shared libraries of Debian's packages, so that a security update of one of them reaches every
program without a rebuild."""

import os
import subprocess
import sys

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
import suite_e2e  # noqa: E402

# The Debian libraries each program must take from their shared objects (and only from them).
PROGRAMS = {
    "metric_gate": ["libstdc++.so.6", "libsqlite3.so.0", "libsimdjson.so", "libprotobuf.so",
                    "libz.so.1"],
    "ip_denylist": ["libstdc++.so.6", "libsimdjson.so"],
    "snagwell_collector": ["libstdc++.so.6", "libsqlite3.so.0", "libsimdjson.so"],
    "backup_auditor": ["libstdc++.so.6", "libsqlite3.so.0", "libsimdjson.so", "libre2.so"],
    "quarl_upgrade": ["libstdc++.so.6", "libsqlite3.so.0"],
}


def readelf(*args):
    return subprocess.run(["readelf", "-W"] + list(args), capture_output=True, text=True,
                          check=True).stdout


class LinkingTest(suite_e2e.TempDirTestCase):
    def test_programs_need_the_shared_libraries(self):
        for name, libraries in PROGRAMS.items():
            with self.subTest(name):
                path = suite_e2e.program(name)
                self.assertIn("Requesting program interpreter", readelf("-l", path))
                needed = [line.split("[", 1)[1].rstrip("]")
                          for line in readelf("-d", path).splitlines() if "(NEEDED)" in line]
                for library in libraries + ["libc.so.6"]:
                    self.assertTrue([n for n in needed if n.startswith(library)],
                                    f"{library} not among {needed}")
                # No copy of the runtime's unwinder or of SQLite inside the program itself.
                symbols = readelf("-s", path)
                defined = [line for line in symbols.splitlines()
                           if " UND " not in line and ("_Unwind_RaiseException" in line or
                                                       "sqlite3_open_v2" in line)]
                self.assertEqual(defined, [])


if __name__ == "__main__":
    suite_e2e.main()
