"""snagwell_collector end to end: the built program against a recording ingest endpoint on
loopback, with its own state database (read back with the sqlite3 shell) and log file."""

import json
import os
import re
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from ingest_server import CollectorCase, Ingest, accepted, add, issued  # noqa: E402

PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class CommandLine(CollectorCase):
    def test_flags(self):
        prog = suite_e2e.program("snagwell_collector")
        usage = (f"Usage of {prog}:\n  -dry-run\n    \tProcess challenges and print the counter count "
                 "without sending\n")
        cases = [
            (["-x"], 2, "flag provided but not defined: -x\n" + usage),
            (["-dry-run=maybe"], 2, 'invalid boolean value "maybe" for -dry-run: parse error\n' + usage),
            (["---dry-run"], 2, "bad flag syntax: ---dry-run\n" + usage),
            (["-=x"], 2, "bad flag syntax: -=x\n" + usage),
            (["-h"], 0, usage),
            (["--help"], 0, usage),
            (["-help"], 0, usage),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                r = self.collector(*args)
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stderr, stderr)
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(self.db_path), "no database before the flags parse")

    def test_flag_values_and_rest(self):
        self.append(accepted("a", "192.0.2.1"))
        for args in (["--dry-run=true"], ["-dry-run=T"], ["-dry-run", "ignored", "-x"]):
            r = self.collector(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("dry-run, would send 1 counter deltas", r.stderr)
            # A dry run still runs the migration step, and stores nothing.
            self.assertTrue(os.path.exists(self.db_path))
            self.assertEqual(self.meta(), {})
        r = self.collector("-dry-run=0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.ingest.delivered()), 1)


class Passes(CollectorCase):
    def test_first_pass(self):
        self.append(issued("c1", "198.51.100.7") + accepted("c1", "198.51.100.7") + accepted("c2", "10.0.0.2")
                    + accepted("c3", "9.0.0.1") + issued("c4", "203.0.113.5"))
        r = self.collector()
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, "", ""))
        reqs = self.ingest.requests
        self.assertEqual(len(reqs), 1)
        req = reqs[0]
        self.assertEqual(req["path"], "/v1/scores/ingest")
        headers = [(k.lower(), v) for k, v in req["headers"]]
        self.assertEqual([v for k, v in headers if k == "content-type"], ["application/json"])
        self.assertEqual([v for k, v in headers if k == "user-agent"], ["Quorvane-Quarl/1.0.22"])
        self.assertEqual([v for k, v in headers if k == "authorization"], ["Bearer s3cret"])
        body = req["body"].decode()
        host = os.uname().nodename
        self.assertRegex(body, r'^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","host":' + re.escape(json.dumps(host))
                         + r',"counters":\{"10\.0\.0\.2":1,"198\.51\.100\.7":1,"9\.0\.0\.1":1\}\}$')
        meta = self.meta()
        st = os.stat(self.log_path)
        self.assertEqual(meta["snagwell_offset"], str(st.st_size))
        self.assertEqual(meta["snagwell_file_id"], f"{st.st_dev}:{st.st_ino}")
        self.assertEqual(meta["snagwell_pending"],
                         '{"c4":{"ip":"203.0.113.5","issued_at":"2099-01-01T00:00:00Z"}}')
        self.assertEqual(meta["snagwell_buffer"], "{}")
        self.assertTrue(os.path.exists(self.path("db", "schema.sql")))

        # Nothing new: saved again, nothing sent.
        r = self.collector()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(len(self.ingest.requests), 1)

    def test_absent_log(self):
        self.append(accepted("a", "1.1.1.1"))
        self.ingest.status = 500
        self.assertEqual(self.collector().returncode, 1)  # leaves a stored buffer
        os.remove(self.log_path)
        before = self.meta()
        for args in ([], ["-dry-run"]):
            r = self.collector(*args)
            self.assertEqual(r.returncode, 0)
            self.assertRegex(r.stderr, "^" + PREFIX + re.escape(f"snagwell: log {self.log_path} not present, nothing to do") + "\n$")
        self.assertEqual(self.meta(), before)
        self.assertEqual(len(self.ingest.requests), 1)

    def test_dry_run(self):
        self.append(accepted("a", "1.1.1.1") + accepted("b", "2.2.2.2"))
        self.ingest.status = 503
        self.assertEqual(self.collector().returncode, 1)
        before = self.meta()
        self.assertEqual(json.loads(before["snagwell_buffer"]), {"1.1.1.1": 1, "2.2.2.2": 1})
        # 2.2.2.2 cancels (an expired challenge), three new addresses.
        self.append(issued("old", "2.2.2.2", "2000-01-01T00:00:00Z") + accepted("c", "3.3.3.3")
                    + accepted("d", "4.4.4.4") + accepted("e", "5.5.5.5"))
        r = self.collector("-dry-run")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stderr, "^" + PREFIX + re.escape("snagwell: dry-run, would send 4 counter deltas (2 buffered)") + "\n$")
        self.assertEqual(self.meta(), before)
        self.assertEqual(len(self.ingest.requests), 1)

    def test_failed_delivery_and_retry(self):
        self.append(accepted("a", "1.1.1.1") + accepted("b", "2.2.2.2") + accepted("c", "3.3.3.3"))
        self.ingest.status = 503
        r = self.collector()
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, "^" + PREFIX + re.escape(
            "snagwell collector failed: send counters (3 deltas buffered for retry): "
            "snagwell: endpoint returned 503 Service Unavailable") + "\n$")
        self.assertEqual(json.loads(self.meta()["snagwell_buffer"]), {"1.1.1.1": 1, "2.2.2.2": 1, "3.3.3.3": 1})

        # Refused connection: still buffered, the next pass adds its own.
        self.configure("http://127.0.0.1:%d/v1/scores/ingest" % suite_e2e.free_port())
        self.append(accepted("d", "1.1.1.1"))
        r = self.collector()
        self.assertEqual(r.returncode, 1)
        self.assertIn("snagwell collector failed: send counters (3 deltas buffered for retry): Post ", r.stderr)

        self.configure(self.ingest.url)
        self.ingest.status = 200
        r = self.collector()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.ingest.delivered(), [{"1.1.1.1": 2, "2.2.2.2": 1, "3.3.3.3": 1}])
        self.assertEqual(self.meta()["snagwell_buffer"], "{}")
        # A buffer left by a failure goes out at the next pass even when the log did not grow.
        self.ingest.status = 500
        self.append(accepted("e", "7.7.7.7"))
        self.assertEqual(self.collector().returncode, 1)
        self.ingest.status = 200
        self.assertEqual(self.collector().returncode, 0)
        self.assertEqual(self.ingest.delivered()[-1], {"7.7.7.7": 1})

    def test_rotation_and_truncation(self):
        self.append(issued("p", "1.1.1.1") + accepted("a", "1.1.1.1"))
        self.assertEqual(self.collector().returncode, 0)
        # Rotation: the old file gets one more line after the pass, which is never read.
        os.rename(self.log_path, self.log_path + ".1")
        with open(self.log_path + ".1", "a") as f:
            f.write(accepted("lost", "6.6.6.6"))
        self.append(accepted("p", "9.9.9.9") + accepted("b", "2.2.2.2"))
        self.assertEqual(self.collector().returncode, 0)
        self.assertEqual(self.ingest.delivered()[-1], {"1.1.1.1": 1, "2.2.2.2": 1})
        st = os.stat(self.log_path)
        self.assertEqual(self.meta()["snagwell_file_id"], f"{st.st_dev}:{st.st_ino}")
        # A new, empty file: offset 0 and its identity, nothing sent.
        os.rename(self.log_path, self.log_path + ".2")
        open(self.log_path, "w").close()
        self.assertEqual(self.collector().returncode, 0)
        st = os.stat(self.log_path)
        self.assertEqual((self.meta()["snagwell_offset"], self.meta()["snagwell_file_id"]),
                         ("0", f"{st.st_dev}:{st.st_ino}"))
        # Truncation in place: read again from 0.
        self.append(accepted("c", "3.3.3.3") + accepted("d", "3.3.3.3"))
        self.assertEqual(self.collector().returncode, 0)
        with open(self.log_path, "w") as f:
            f.write(accepted("e", "4.4.4.4"))
        self.assertEqual(self.collector().returncode, 0)
        self.assertEqual(self.ingest.delivered()[-2:], [{"3.3.3.3": 2}, {"4.4.4.4": 1}])

    def test_unfinished_last_line(self):
        line = accepted("a", "1.1.1.1")
        self.append(accepted("z", "2.2.2.2") + line[:20])
        self.assertEqual(self.collector().returncode, 0)
        self.assertEqual(self.ingest.delivered(), [{"2.2.2.2": 1}])
        self.append(line[20:])
        self.assertEqual(self.collector().returncode, 0)
        self.assertEqual(self.ingest.delivered()[-1], {"1.1.1.1": 1})
        self.assertEqual(self.meta()["snagwell_offset"], str(os.path.getsize(self.log_path)))

    def test_backlog_over_three_passes(self):
        chunk, n, want = [], 0, {}
        size = 0
        while size < 12_000_000:
            ip = f"10.0.{n % 7}.{n % 13}"
            line = accepted(f"c{n}", ip)
            chunk.append(line)
            size += len(line)
            want[ip] = want.get(ip, 0) + 1
            n += 1
        self.append("".join(chunk))
        offsets, total = [], {}
        for _ in range(3):
            r = self.collector()
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            offsets.append(int(self.meta()["snagwell_offset"]))
        for counters in self.ingest.delivered():
            total = add(total, counters)
        self.assertEqual(len(self.ingest.delivered()), 3)
        self.assertEqual(total, want)
        self.assertEqual(offsets[-1], size)
        self.assertTrue(all(b - a <= 5_000_000 for a, b in zip([0] + offsets, offsets)), offsets)

    def test_line_over_the_limit(self):
        long_line = json.dumps({"msg": "challenge accepted", "challenge": "big", "x-forwarded-for": "6.6.6.6",
                                "pad": "x" * 1_048_576}) + "\n"
        self.append(accepted("a", "1.1.1.1") + long_line + accepted("b", "2.2.2.2"))
        r = self.collector()
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stderr, "^" + PREFIX + re.escape(
            f"snagwell: error scanning log: line of {len(long_line)} bytes is longer than the limit of 1048576 bytes") + "\n$")
        self.assertEqual(self.ingest.delivered(), [{"1.1.1.1": 1, "2.2.2.2": 1}])
        self.assertEqual(self.meta()["snagwell_offset"], str(os.path.getsize(self.log_path)))

    def test_broken_stored_offset(self):
        self.append(accepted("a", "1.1.1.1"))
        self.assertEqual(self.collector().returncode, 0)
        subprocess.run(["sqlite3", self.db_path, "UPDATE snagwell_meta SET value = '12x' WHERE key = 'snagwell_offset'"],
                       check=True)
        for _ in range(2):
            r = self.collector()
            self.assertEqual(r.returncode, 1)
            self.assertRegex(r.stderr, "^" + PREFIX + re.escape(
                'snagwell collector failed: load collector state: parse stored offset "12x": invalid syntax') + "\n$")
        self.assertEqual(len(self.ingest.requests), 1)

    def test_unopenable_database(self):
        os.makedirs(self.path("state"))
        with open(self.path("state", "blocker"), "w"):
            pass
        self.db_path = self.path("state", "blocker", "quorvane.db")
        self.configure(self.ingest.url)
        r = self.collector()
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, "^" + PREFIX + "Error opening database: create database directory: ")


class Delivery(CollectorCase):
    def test_no_key_no_authorization(self):
        self.configure(self.ingest.url, api_key="")
        self.append(accepted("a", "1.1.1.1"))
        self.assertEqual(self.collector().returncode, 0)
        names = [k.lower() for k, _ in self.ingest.requests[0]["headers"]]
        self.assertNotIn("authorization", names)

    def test_token_does_not_follow_a_redirect_to_another_host(self):
        other = Ingest("127.0.0.2")
        self.addCleanup(other.close)
        self.ingest.status, self.ingest.location = 307, other.url
        self.append(accepted("a", "1.1.1.1"))
        r = self.collector()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        first = dict((k.lower(), v) for k, v in self.ingest.requests[0]["headers"])
        self.assertEqual(first["authorization"], "Bearer s3cret")
        self.assertEqual(len(other.requests), 1)
        moved = dict((k.lower(), v) for k, v in other.requests[0]["headers"])
        self.assertNotIn("authorization", moved)
        self.assertEqual(other.delivered(), [{"1.1.1.1": 1}])

    def test_answer_cut_inside_its_head_is_no_delivery(self):
        """The connection closes before the head ended: the deltas stay buffered, and the next
        pass to an endpoint that answers delivers them."""
        want = {}
        for n, raw in enumerate((b"HTTP/1.1 200 OK\r\n", b"HTTP/1.1 200 OK\r\nContent-Le")):
            self.ingest.raw = raw
            self.append(accepted(f"a{n}", "1.1.1.1") + accepted(f"b{n}", f"2.2.2.{n}"))
            add(want, {"1.1.1.1": 1, f"2.2.2.{n}": 1})
            r = self.collector()
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertRegex(r.stderr, "^" + PREFIX + re.escape(
                f"snagwell collector failed: send counters ({len(want)} deltas buffered for retry): "
                f'Post "{self.ingest.url}": connection closed before the end of the response head') + "\n$")
            self.assertEqual(json.loads(self.meta()["snagwell_buffer"]), want)
        self.assertEqual(self.ingest.delivered(), [])
        self.ingest.raw = None
        r = self.collector()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.ingest.delivered(), [want])
        self.assertEqual(self.meta()["snagwell_buffer"], "{}")

    def test_stall_past_ten_seconds(self):
        self.ingest.stall = True
        self.append(accepted("a", "1.1.1.1"))
        r = self.collector()
        self.assertEqual(r.returncode, 1)
        self.assertIn("snagwell collector failed: send counters (1 deltas buffered for retry): Post ", r.stderr)
        self.assertEqual(json.loads(self.meta()["snagwell_buffer"]), {"1.1.1.1": 1})


class Concurrency(CollectorCase):
    def wait_until_locked(self, bound=30):
        """Polls until another writer holds the state database's write lock (at most `bound` s)."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            con = sqlite3.connect(self.db_path, timeout=0, isolation_level=None)
            try:
                con.execute("BEGIN IMMEDIATE")
                con.execute("ROLLBACK")
            except sqlite3.OperationalError as e:
                if "locked" in str(e):
                    return
                raise
            finally:
                con.close()
            time.sleep(0.02)
        self.fail(f"the other writer took no lock within {bound} s")

    def test_locked_database_fails_the_save_at_once(self):
        self.append(accepted("a", "1.1.1.1"))
        self.assertEqual(self.collector().returncode, 0)
        before = self.meta()
        self.append(accepted("b", "2.2.2.2"))
        holder = subprocess.Popen(["sqlite3", self.db_path], stdin=subprocess.PIPE, text=True)
        try:
            holder.stdin.write("BEGIN IMMEDIATE;\nUPDATE snagwell_meta SET value = value;\n")
            holder.stdin.flush()
            self.wait_until_locked()
            # The holder keeps its lock until the collector has ended, so the save must fail.
            r = self.collector()
        finally:
            holder.stdin.write("ROLLBACK;\n")
            holder.stdin.close()
            holder.wait()
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, "^" + PREFIX + "snagwell collector failed: persist collector state: database is locked")
        self.assertEqual(self.meta(), before)
        self.assertEqual(len(self.ingest.requests), 1)
        r = self.collector()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.ingest.delivered()[-1], {"2.2.2.2": 1})

    def test_overlapping_passes_lose_nothing(self):
        want = {}
        for n in range(400):
            ip = f"10.1.0.{n % 9}"
            self.append(accepted(f"c{n}", ip))
            want[ip] = want.get(ip, 0) + 1
        self.assertEqual(self.collector().returncode, 0)  # the database exists before the race
        for round_ in range(3):
            for n in range(200):
                ip = f"10.2.{round_}.{n % 5}"
                self.append(accepted(f"r{round_}-{n}", ip))
                want[ip] = want.get(ip, 0) + 1
            env = dict(os.environ, HOME=self.home)
            procs = [subprocess.Popen([suite_e2e.IN_NODE_NS, "--", suite_e2e.program("snagwell_collector")],
                                      cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                     for _ in range(4)]
            for p in procs:
                _, err = p.communicate()
                self.assertIn(p.returncode, (0, 1), err)
                if p.returncode == 1:
                    self.assertIn("database is locked", err)
        for _ in range(3):
            self.assertEqual(self.collector().returncode, 0)
        meta = self.meta()
        self.assertEqual(meta["snagwell_buffer"], "{}")
        self.assertEqual(meta["snagwell_offset"], str(os.path.getsize(self.log_path)))
        received = {}
        for counters in self.ingest.delivered():
            add(received, counters)
        # Overlapping passes may both send the same deltas; none may go missing.
        for ip, n in want.items():
            self.assertGreaterEqual(received.get(ip, 0), n, ip)


if __name__ == "__main__":
    suite_e2e.main()
