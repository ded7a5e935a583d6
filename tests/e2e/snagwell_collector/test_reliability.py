"""snagwell_collector over 300 passes: a log that grows, rotates and is truncated at random, an
ingest endpoint that fails at random (500, refused connection, a stall past the 10-second
limit), and passes killed with SIGKILL at random moments. At the end, per IP, the endpoint has
received exactly the truth of the generated log plus the deliveries that the run cycle repeats
on purpose (a pass killed after a delivery, before its emptied buffer was stored)."""

import json
import os
import random
import sys
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from ingest_server import CollectorCase, accepted, add, issued  # noqa: E402

RUNS = 300
IPS = [f"198.51.100.{i}" for i in range(12)] + ["2001:db8::1", "192.0.2.1, 10.0.0.1", ""]


class Reliability(CollectorCase):
    def setUp(self):
        super().setUp()
        self.seed = int(os.environ.get("SNAGWELL_RELIABILITY_SEED", time.time_ns() % 1_000_000))
        self.rng = random.Random(self.seed)
        self.truth = {}        # per IP: what the endpoint must end up with
        self.outstanding = []  # issued challenges not accepted yet: (id, ip)
        self.next_id = 0
        self.rotations = 0
        self.pending_tail = None  # the rest of a line the writer has not finished

    def new_id(self):
        self.next_id += 1
        return f"ch-{self.next_id:06d}"

    def lines(self, n):
        out = []
        for _ in range(n):
            r = self.rng.random()
            ip = self.rng.choice(IPS)
            if r < 0.35:
                cid = self.new_id()
                self.outstanding.append((cid, ip))
                out.append(issued(cid, ip))
            elif r < 0.65 and self.outstanding:
                cid, first_ip = self.outstanding.pop(self.rng.randrange(len(self.outstanding)))
                out.append(accepted(cid, ip))  # counted for the address of the issue
                add(self.truth, {first_ip: 1})
            elif r < 0.75:
                out.append(accepted(self.new_id(), ip))  # never issued: +1 for this address
                add(self.truth, {ip: 1})
            elif r < 0.85:
                out.append(issued(self.new_id(), ip, "2000-01-01T00:00:00Z"))  # expires at once
                add(self.truth, {ip: -1})
            elif r < 0.92:
                out.append(json.dumps({"msg": "request passed", "challenge": self.new_id()}) + "\n")
            else:
                out.append(self.rng.choice(["\n", "not json\n", '{"msg":1}\n', '{"msg":"challenge accepted"}\n']))
        return "".join(out)

    def consumed_all(self, meta):
        if not os.path.exists(self.log_path) or "snagwell_offset" not in meta:
            return False
        st = os.stat(self.log_path)
        return meta["snagwell_offset"] == str(st.st_size) and meta["snagwell_file_id"] == f"{st.st_dev}:{st.st_ino}"

    def test_random_passes(self):
        print(f"seed {self.seed} (set SNAGWELL_RELIABILITY_SEED to repeat)", file=sys.stderr)
        duplicates, duplicated = 0, {}
        stalls_left = 2
        kills = failures = 0
        awaiting_truncation = None  # the stored offset a truncation must be seen below
        self.append(self.lines(40))
        for run in range(RUNS):
            meta = self.meta()
            if awaiting_truncation is not None and int(meta.get("snagwell_offset", "0")) < awaiting_truncation:
                awaiting_truncation = None
            action = self.rng.random()
            if awaiting_truncation is None and action < 0.06 and self.consumed_all(meta):
                self.rotations += 1
                os.rename(self.log_path, f"{self.log_path}.{self.rotations}")  # kept: no inode reuse
                self.append(self.lines(self.rng.randrange(0, 30)))
            elif awaiting_truncation is None and action < 0.11 and self.consumed_all(meta) \
                    and os.path.getsize(self.log_path) > 4000:
                awaiting_truncation = int(meta["snagwell_offset"])
                with open(self.log_path, "w") as f:  # same file, shorter than the stored offset
                    f.write(self.lines(2))
            elif awaiting_truncation is None:
                text = self.lines(self.rng.randrange(0, 60))
                if self.rng.random() < 0.2 and text:  # the writer is caught mid-line
                    cut = self.rng.randrange(len(text))
                    self.append(text[:cut])
                    self.pending_tail = text[cut:]
                else:
                    self.append(text)
            tail, self.pending_tail = self.pending_tail, None

            mode = self.rng.random()
            wrap = ()
            self.ingest.status, self.ingest.stall = 200, False
            if mode < 0.10:
                self.ingest.status = 500
            elif mode < 0.17:
                self.configure("http://127.0.0.1:%d/v1/scores/ingest" % suite_e2e.free_port())
            elif mode < 0.33:
                wrap = ("timeout", "-s", "KILL", "%.3f" % self.rng.uniform(0.001, 0.025))
            elif mode < 0.34 and stalls_left:
                stalls_left -= 1
                self.ingest.stall = True
            self.ingest.run = run
            r = self.collector(wrap=wrap)
            self.configure(self.ingest.url)
            if tail is not None:
                self.append(tail)

            if r.returncode == 137:
                kills += 1
                after = json.loads(self.meta().get("snagwell_buffer", "{}") or "{}")
                with self.ingest.lock:
                    got = [json.loads(q["body"])["counters"] for q in self.ingest.requests
                           if q["run"] == run and q["status"] == 200]
                if got and after and got[-1] == after:
                    duplicates += 1
                    add(duplicated, after)
            elif r.returncode == 1:
                failures += 1
                self.assertIn("snagwell collector failed: send counters (", r.stderr)
            else:
                self.assertEqual(r.returncode, 0, r.stderr)

        self.ingest.status, self.ingest.stall = 200, False
        for _ in range(5):
            r = self.collector()
            self.assertEqual(r.returncode, 0, r.stderr)
            meta = self.meta()
            if meta["snagwell_buffer"] == "{}" and self.consumed_all(meta):
                break
        self.assertTrue(self.consumed_all(self.meta()))
        self.assertEqual(self.meta()["snagwell_buffer"], "{}")

        received = {}
        for counters in self.ingest.delivered():
            add(received, counters)
        want = add(dict(self.truth), duplicated)
        print(f"{RUNS} passes: {kills} killed, {failures} failed deliveries, {self.rotations} rotations, "
              f"{duplicates} repeated deliveries after a kill", file=sys.stderr)
        self.assertEqual({k: v for k, v in received.items() if v}, want)


if __name__ == "__main__":
    suite_e2e.main()
