#!/usr/bin/env python3
"""quarl_upgrade on an up-to-date database, as a whole process, side by side with the one
`sqlite3 DB ".schema --nosys"` call it makes. Runs both alternately and prints the medians
and their ratio.

    bench/quarl_upgrade/bench.py [--runs N] [--bin build/bin]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def timed(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--bin", default=os.path.join(here, "../../build/bin"))
    args = ap.parse_args()
    upgrade = os.path.join(os.path.abspath(args.bin), "quarl_upgrade")

    tmp = tempfile.mkdtemp(prefix="bench-quarl.")
    try:
        db = os.path.join(tmp, "state", "quorvane.db")
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, ".config", "quorvane"))
        with open(os.path.join(home, ".config", "quorvane", "quarl.toml"), "w") as f:
            f.write(f'[database]\npath = "{db}"\n')
        env = dict(os.environ, HOME=home)
        subprocess.run([upgrade], check=True, env=env, cwd=tmp, stderr=subprocess.DEVNULL)

        ours, shell = [], []
        for _ in range(args.runs):
            ours.append(timed([upgrade], env=env, cwd=tmp))
            shell.append(timed(["sqlite3", db, ".schema --nosys"], cwd=tmp))
        m_ours, m_shell = statistics.median(ours), statistics.median(shell)
        print(f"runs: {args.runs}")
        print(f"quarl_upgrade (whole process, up-to-date database): median {m_ours * 1e3:.2f} ms")
        print(f'sqlite3 DB ".schema --nosys":                       median {m_shell * 1e3:.2f} ms')
        print(f"ratio: {m_ours / m_shell:.2f}x (target: at most 2x)")
    finally:
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
