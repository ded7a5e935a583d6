#!/usr/bin/python3
"""snagwell_collector side by side with the log peers. The 5,000,000-byte log of gen_log.py
starts 45 minutes ago; a loopback sink answers 200 to every POST; the database was migrated
once by quarl_upgrade and holds no collector state, and a copy of it is put in place before
every timed run, so each run reads the whole window, saves state and posts once. First call:
that run, the mawk peer and the Python peer (cut-off 30 minutes before the run). Second call:
a run with nothing new (state at the end of the log, nothing buffered) beside
`sqlite3 DB ".schema --nosys"`. Then the peak resident memory of the full pass.

    bench/snagwell_collector/run.py [BUILD_DIR] [--warmup 10] [--runs 100]   (default: build)"""

import datetime as dt
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import common  # noqa: E402

UTC = dt.timezone.utc


def cut_text(now):
    """Now minus the challenge TTL, in the log's own form: 2026-12-16T09:10:00.000Z."""
    c = now - dt.timedelta(minutes=30)
    return c.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (c.microsecond // 1000)


def peer_deltas(text):
    d = dict(line.split("\t") for line in text.splitlines())
    return {k: int(v) for k, v in d.items() if k != "pending"}, int(d["pending"])


def meta(db, key):
    with sqlite3.connect(db) as con:
        row = con.execute("SELECT value FROM snagwell_meta WHERE key = ?", (key,)).fetchone()
    return row[0] if row else None


def shift_pending(db, minutes):
    """Moves every pending challenge `minutes` later, so that none comes of age (and makes the
    run with nothing new post) while the calls run; the state keeps its size and shape."""
    pending = json.loads(meta(db, "snagwell_pending") or "null") or {}
    stamp = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(.*)")
    for p in pending.values():
        m = stamp.fullmatch(p["issued_at"])
        t = dt.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S") + dt.timedelta(minutes=minutes)
        p["issued_at"] = t.strftime("%Y-%m-%dT%H:%M:%S") + m.group(2)
    with sqlite3.connect(db) as con:
        con.execute("UPDATE snagwell_meta SET value = ? WHERE key = 'snagwell_pending'",
                    (json.dumps(pending, separators=(",", ":")),))
    con.close()
    return len(pending)


def main():
    a = common.args(__doc__)
    peers = common.peers()
    common.need("hyperfine", "mawk", "sqlite3", "/usr/bin/python3", "/usr/bin/time")
    collector = os.path.join(a.build, "bin", "snagwell_collector")
    tmp = tempfile.mkdtemp(prefix="snagwell-bench.")
    sink = None
    try:
        log = os.path.join(tmp, "snagwell.log")
        start = (dt.datetime.now(UTC) - dt.timedelta(minutes=45)).strftime("%Y-%m-%dT%H:%M:%SZ")
        subprocess.run(["/usr/bin/python3", os.path.join(peers, "gen_log.py"), "-o", log, "--start", start],
                       check=True)
        posts = os.path.join(tmp, "posts")
        sink = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sink.py"), posts], stdout=subprocess.PIPE,
                                text=True)
        port = int(sink.stdout.readline())

        state = os.path.join(tmp, "state")
        db = os.path.join(state, "quorvane.db")
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, ".config", "quorvane"))
        with open(os.path.join(home, ".config", "quorvane", "quarl.toml"), "w") as f:
            f.write(f'[database]\npath = "{db}"\n[snagwell]\nlog_path = "{log}"\n'
                    f'endpoint = "http://127.0.0.1:{port}/v1/scores/ingest"\napi_key = "bench"\n')
        env = {"PATH": common.PATH, "HOME": home}
        subprocess.run([os.path.join(a.build, "bin", "quarl_upgrade")], env=env, cwd=tmp, check=True,
                       stderr=subprocess.DEVNULL)
        migrated, nothing_new = os.path.join(tmp, "migrated"), os.path.join(tmp, "nothing-new")
        shutil.copytree(state, migrated)

        def put(src):  # the state folder as SRC holds it, WAL and all
            return ["/bin/sh", "-c", f"rm -rf {state} && cp -r {src} {state}"]

        # The three sides must agree: the counters posted and the challenges left pending.
        subprocess.run(put(migrated), check=True)
        cut = cut_text(dt.datetime.now(UTC))
        subprocess.run([collector], env=env, cwd=tmp, check=True)
        ours = json.loads(open(posts).read().splitlines()[-1])["counters"]
        ours_pending = len(json.loads(meta(db, "snagwell_pending") or "null") or {})
        for name, argv in (("mawk", ["mawk", "-v", f"cut={cut}", "-f", os.path.join(peers, "log", "deltas.awk"), log]),
                           ("python", ["/usr/bin/python3", os.path.join(peers, "log", "deltas.py"), log, cut])):
            deltas, pending = peer_deltas(subprocess.run(argv, check=True, capture_output=True, text=True).stdout)
            if deltas != ours or pending != ours_pending:
                differ = sorted(k for k in set(deltas) | set(ours) if deltas.get(k) != ours.get(k))
                sys.exit(f"{name} disagrees: {len(differ)} addresses differ (e.g. {differ[:3]}), "
                         f"pending {pending} vs {ours_pending}")
        print(f"agreement: {len(ours)} addresses with a delta, {ours_pending} pending, on all three sides")
        shutil.copytree(state, nothing_new)
        shifted = shift_pending(os.path.join(nothing_new, "quorvane.db"), 10)

        cut = cut_text(dt.datetime.now(UTC))
        pass_rows = [("snagwell_collector, 5 MB pass", [collector], put(migrated)),
                     ("mawk peer", ["mawk", "-v", f"cut={cut}", "-f", os.path.join(peers, "log", "deltas.awk"), log],
                      None),
                     ("Python peer", ["/usr/bin/python3", os.path.join(peers, "log", "deltas.py"), log, cut], None)]
        med = common.hyperfine(pass_rows, env, os.path.join(tmp, "pass.json"), a.warmup, a.runs, cwd=tmp)
        before = len(open(posts).read().splitlines())
        idle_rows = [("snagwell_collector, nothing new", [collector], put(nothing_new)),
                     ("sqlite3 DB .schema --nosys", ["sqlite3", db, ".schema --nosys"], None)]
        med |= common.hyperfine(idle_rows, env, os.path.join(tmp, "idle.json"), a.warmup, a.runs, cwd=tmp)
        if len(open(posts).read().splitlines()) != before:
            sys.exit("a run with nothing new posted counters: the second call measured more than it should")
        print(f"(nothing new: the state at the end of the log, {shifted} challenges pending, nothing buffered)")

        print("\nratios:")
        ours = med["snagwell_collector, 5 MB pass"]
        common.goal("Python peer / ours, 5 MB pass", med["Python peer"] / ours, ">=", 3.5)
        common.goal("ours / mawk peer, 5 MB pass", ours / med["mawk peer"], "<=", 1)
        common.goal("nothing new / sqlite3 .schema", med["snagwell_collector, nothing new"] /
                    med["sqlite3 DB .schema --nosys"], "<=", 2)
        subprocess.run(put(migrated), check=True)
        common.goal("peak RSS of the 5 MB pass", common.peak_rss_mb([collector], env, cwd=tmp), "<=", 20, " MB")
    finally:
        common.stop(sink)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
