#!/usr/bin/python3
"""quarl_upgrade on a database that is already up to date, beside the one
`sqlite3 DB ".schema --nosys"` call such a run makes, in one hyperfine call.

    bench/quarl_upgrade/run.py [BUILD_DIR] [--warmup 10] [--runs 100]      (default: build)"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import common  # noqa: E402


def main():
    a = common.args(__doc__)
    common.need("hyperfine", "sqlite3")
    upgrade = os.path.join(a.build, "bin", "quarl_upgrade")
    tmp = tempfile.mkdtemp(prefix="quarl-bench.")
    try:
        db = os.path.join(tmp, "state", "quorvane.db")
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, ".config", "quorvane"))
        with open(os.path.join(home, ".config", "quorvane", "quarl.toml"), "w") as f:
            f.write(f'[database]\npath = "{db}"\n')
        env = {"PATH": common.PATH, "HOME": home}
        subprocess.run([upgrade], check=True, env=env, cwd=tmp, stderr=subprocess.DEVNULL)
        med = common.hyperfine([("quarl_upgrade, up to date", [upgrade], None),
                                ("sqlite3 DB .schema --nosys", ["sqlite3", db, ".schema --nosys"], None)],
                               env, os.path.join(tmp, "hyperfine.json"), a.warmup, a.runs, cwd=tmp)
        print("\nratio:")
        common.goal("quarl_upgrade / sqlite3 .schema", med["quarl_upgrade, up to date"] /
                    med["sqlite3 DB .schema --nosys"], "<=", 2)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
