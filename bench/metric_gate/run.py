#!/usr/bin/python3
"""metric_gate side by side with what an operator would use instead, by wrk on loopback:
three interleaved rounds of `wrk -t2 -c16 -d5s --latency` against four targets (the banner;
nginx, two workers, serving the same 77 bytes as a static file; /metrics; the node exporter
with only its loadavg collector), then `wrk -t2 -c256` against /metrics, counting answers other
than 200. The node is dedicated hardware with a malware scan result and four backup rows. Then
one scrape's own work without HTTP (Google Benchmark, BUILD_DIR/bench/metric_gate_bench) and
metric_gate's resident memory after at least 100,000 scrapes.
Needs root (metric_gate's fixed /etc/quorvane comes from a private mount namespace). Fetches wrk
and prometheus-node-exporter from Debian's archive when missing.

    bench/metric_gate/run.py [BUILD_DIR] [--rounds 3] [--seconds 5]      (default: build)"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "bench"))
import common  # noqa: E402

ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
ap.add_argument("build", nargs="?", default=os.path.join(TOP, "build"))
ap.add_argument("--rounds", type=int, default=3)
ap.add_argument("--seconds", type=int, default=5)
ARGS = ap.parse_args()
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # a stop by signal ends the servers too
BUILD = os.path.abspath(ARGS.build)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "metric_gate"))
os.environ.setdefault("SUITE_E2E_LIB", os.path.join(TOP, "tests", "e2e", "lib"))
os.environ["SUITE_BIN_DIR"] = os.path.join(BUILD, "bin")
import suite_e2e  # noqa: E402
from gate import Node, stop_group  # noqa: E402

BANNER = "Quorvane Quarl metric gate running. See /metrics for the Prometheus metrics.\n"


def ensure(tool, package):
    if shutil.which(tool):
        return
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", package], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    v, unit = float(m.group(1)), m.group(2)
    return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v


def wrk(url, connections, seconds):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p99": p99, "total": total, "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "errors": errors.group(1) if errors else ""}


def summary(runs):
    return {"rps": statistics.median(r["rps"] for r in runs), "p99": statistics.median(r["p99"] for r in runs),
            "total": sum(r["total"] for r in runs), "non2xx": sum(r["non2xx"] for r in runs),
            "errors": "; ".join(r["errors"] for r in runs if r["errors"])}


def start(cmd, **kw):
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, **kw)


def main():
    if os.geteuid() != 0:
        sys.exit("run.py needs root for the sample node's mount namespace")
    if not os.path.exists(os.path.join(BUILD, "bin", "metric_gate")):
        sys.exit(f"no metric_gate in {BUILD}/bin: build first")
    ensure("wrk", "wrk")
    ensure("prometheus-node-exporter", "prometheus-node-exporter")

    tmp = tempfile.mkdtemp(prefix="mgbench.")
    procs = []
    try:
        node = Node(os.path.join(tmp, "node"))  # dedicated hardware, a scan result
        node.start()
        procs.append(node.proc)
        now = int(time.time())
        for type_, status, age in (("filesystem", 1, 600), ("filesystem", 1, 87000), ("mysql", 1, 600),
                                   ("mysql", 0, 3600)):
            node.add_backup(type_, status, now - age, now - 60)

        www = os.path.join(tmp, "www")
        os.makedirs(www)
        with open(os.path.join(www, "index.txt"), "w") as f:
            f.write(BANNER)
        nginx_proc, nginx_port = common.nginx(tmp, www, 2, index="index.txt")
        procs.append(nginx_proc)
        ne_port = suite_e2e.free_port()
        procs.append(start(["prometheus-node-exporter", "--collector.disable-defaults", "--collector.loadavg",
                            "--web.disable-exporter-metrics", f"--web.listen-address=127.0.0.1:{ne_port}"]))
        common.wait_port(ne_port)

        mg = f"http://127.0.0.1:{node.port}"
        targets = {"banner": mg + "/", "nginx": f"http://127.0.0.1:{nginx_port}/index.txt",
                   "metrics": mg + "/metrics", "node_exporter": f"http://127.0.0.1:{ne_port}/metrics"}
        secs = ARGS.seconds
        print(f"wrk -t2 -c16 -d{secs}s: {ARGS.rounds} interleaved rounds over four targets; medians", flush=True)
        runs = {name: [] for name in targets}
        for _ in range(ARGS.rounds):  # interleaved, so load changes hit every target alike
            for name, url in targets.items():
                runs[name].append(wrk(url, 16, secs))
        r = {name: summary(v) for name, v in runs.items()}
        wide = wrk(mg + "/metrics", 256, secs)
        scrapes = r["metrics"]["total"] + wide["total"]
        while scrapes < 100_000:
            scrapes += wrk(mg + "/metrics", 16, 2)["total"]
        rss = node.rss_kib()

        for name in targets:
            print(f"  {name:14s} {r[name]['rps']:10.0f} req/s   p99 {r[name]['p99']:6.2f} ms")
        print(f"  /metrics at 256 connections: {wide['rps']:.0f} req/s, p99 {wide['p99']:.2f} ms, "
              f"{wide['total']} responses, {wide['non2xx']} not 200, socket errors: {wide['errors'] or 'none'}")
        print("\nratios:")
        common.goal("banner / nginx static file, 16 connections", r["banner"]["rps"] / r["nginx"]["rps"], ">=", 0.5)
        common.goal("/metrics / node exporter, 16 connections", r["metrics"]["rps"] / r["node_exporter"]["rps"],
                    ">=", 4)
        common.goal("p99 of /metrics at 256 connections", wide["p99"], "<=", 5, " ms")
        all_200 = wide["non2xx"] == 0 and not wide["errors"]
        print(f"  {'every answer 200 at 256 connections':48s} {'yes' if all_200 else 'no':>8s}    "
              f"goal all 200   {'met' if all_200 else 'NOT MET'}")
        bench = os.path.join(BUILD, "bench", "metric_gate_bench")
        if os.path.exists(bench):
            out = subprocess.run([bench, "--benchmark_filter=BM_Scrape|BM_Gather", "--benchmark_repetitions=5",
                                  "--benchmark_report_aggregates_only=true"], capture_output=True, text=True,
                                 cwd=tmp).stdout
            for line in out.splitlines():
                if "_median" in line:
                    name, t = line.split()[0], line.split()[1]
                    print(f"one scrape without HTTP, {name}: {float(t) / 1000:.1f} us (target <= 50 us)")
        print(f"resident memory after {scrapes} scrapes: {rss / 1024:.1f} MB (target <= 16 MB)")
    finally:
        for p in reversed(procs):
            stop_group(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
