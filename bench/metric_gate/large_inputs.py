#!/usr/bin/python3
"""metric_gate's memory on large inputs: a 100 MB scan result (about 900,000 detections) and a
100 MB common.json of small tokens, each scraped by 8 clients at once for a few rounds. Prints
the server's peak resident memory (VmHWM) against the file's size, the goal being under twice
the file, and the time of one round. With --baseline BUILD_DIR the same runs are made with the
metric_gate of that build too, side by side.
Needs root (metric_gate's fixed /etc/quorvane comes from a private mount namespace).

    bench/metric_gate/large_inputs.py [BUILD_DIR] [--baseline BUILD_DIR] [--rounds 3]"""

import argparse
import http.client
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
ap.add_argument("build", nargs="?", default=os.path.join(TOP, "build"))
ap.add_argument("--baseline", help="a second build folder to measure beside the first")
ap.add_argument("--rounds", type=int, default=3)
ap.add_argument("--clients", type=int, default=8)
ARGS = ap.parse_args()
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "metric_gate"))
os.environ.setdefault("SUITE_E2E_LIB", os.path.join(TOP, "tests", "e2e", "lib"))
import suite_e2e  # noqa: E402
from gate import Node, stop_group  # noqa: E402

SIZE = 100 * 1000 * 1000


def scan_result():
    parts, size, i = [], 0, 0
    while size < SIZE:
        cls = "malware" if i % 3 else "pup"
        d = ('{"class":"%s","file":"/srv/www/site/wp-content/uploads/2024/05/cache-%07d.php",'
             '"signature":"Php.Webshell.Generic"}' % (cls, i))
        parts.append(d)
        size += len(d) + 1
        i += 1
    return '{"check_results":[{"detections":[' + ",".join(parts) + "]}]}", i


def common_json():
    n = (SIZE - 80) // 2
    return '{"extra":[' + ",".join(["1"] * n) + '],"alerting_enabled":true,"cluster":{}}'


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def scrape(node, out, i):
    conn = http.client.HTTPConnection(node.host, node.port, timeout=600)
    try:
        conn.request("GET", "/metrics")
        resp = conn.getresponse()
        out[i] = (resp.status, resp.read())
    except OSError as e:
        out[i] = (0, str(e).encode())
    finally:
        conn.close()


def measure(build, tmp, what, result=None, common=None):
    os.environ["SUITE_BIN_DIR"] = os.path.join(build, "bin")
    suite_e2e.BIN_DIR = os.environ["SUITE_BIN_DIR"]
    root = tempfile.mkdtemp(dir=tmp)
    node = Node(root, **({"common": '{"alerting_enabled":true,"dedicated_hardware":true,"cluster":{}}'}))
    if result is not None:
        with open(node.pestwatch, "w") as f:
            f.write(result)
    node.start()
    try:
        if common is not None:
            node.write_common(common)
        pid = node.server_pid()
        base = hwm_kib(pid)
        times, ok = [], True
        for _ in range(ARGS.rounds):
            out = [None] * ARGS.clients
            threads = [threading.Thread(target=scrape, args=(node, out, i)) for i in range(ARGS.clients)]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            times.append(time.monotonic() - t0)
            ok = ok and all(s == 200 for s, _ in out)
        peak = hwm_kib(pid)
        alive = node.proc.poll() is None
    finally:
        node.stop()
        shutil.rmtree(root, ignore_errors=True)
    ratio = peak * 1024 / SIZE
    print(f"  {what:44s} peak RSS {peak / 1024:8.1f} MB (start {base / 1024:5.1f} MB) = {ratio:5.2f}x the file, "
          f"round {min(times):6.2f} s, {'all 200' if ok and alive else 'FAILED or killed'}   "
          f"goal < 2x {'met' if ratio < 2 and ok and alive else 'NOT MET'}", flush=True)


def main():
    if os.geteuid() != 0:
        sys.exit("large_inputs.py needs root for the sample node's mount namespace")
    builds = [os.path.abspath(ARGS.build)] + ([os.path.abspath(ARGS.baseline)] if ARGS.baseline else [])
    for b in builds:
        if not os.path.exists(os.path.join(b, "bin", "metric_gate")):
            sys.exit(f"no metric_gate in {b}/bin: build first")
    tmp = tempfile.mkdtemp(prefix="mglarge.")
    try:
        result, n = scan_result()
        common = common_json()
        print(f"{ARGS.clients} concurrent scrapes, {ARGS.rounds} rounds; files of {SIZE / 1e6:.0f} MB "
              f"({n} detections in the scan result)", flush=True)
        for b in builds:
            print(b)
            measure(b, tmp, "scan result", result=result)
            measure(b, tmp, "common.json of small tokens", common=common)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
