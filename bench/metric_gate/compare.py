#!/usr/bin/python3
"""Runs metric_gate side by side with what an operator would use instead and prints medians
and ratios:
  (a) the banner route against nginx (2 workers) serving a 77-byte static file, 16 connections;
  (b) /metrics against prometheus-node-exporter with only its loadavg collector and without
      its own metrics, 16 connections; and /metrics at 256 connections, counting non-200s;
  (c) one scrape's own work without HTTP (Google Benchmark, build/bench/metric_gate_bench);
  (d) metric_gate's resident memory after at least 100,000 scrapes.
Needs root (metric_gate's fixed /etc/quorvane comes from a private mount namespace) and a
build in build/. Fetches wrk and prometheus-node-exporter from Debian's archive when missing.
  bench/metric_gate/compare.py [--rounds N] [--seconds S]"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "metric_gate"))
os.environ.setdefault("SUITE_E2E_LIB", os.path.join(TOP, "tests", "e2e", "lib"))
os.environ.setdefault("SUITE_BIN_DIR", os.path.join(TOP, "build", "bin"))
import suite_e2e  # noqa: E402
from gate import Node, stop_group  # noqa: E402

BANNER = "Quorvane Quarl metric gate running. See /metrics for the Prometheus metrics.\n"


def ensure(tool, package):
    if shutil.which(tool):
        return
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", package], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    v, unit = float(m.group(1)), m.group(2)
    return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v


def wrk(url, connections, seconds):
    out = subprocess.run(["wrk", f"-t{min(4, connections)}", f"-c{connections}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p99": p99, "total": total, "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "errors": errors.group(1) if errors else ""}


def median_runs(url, connections, seconds, rounds):
    runs = [wrk(url, connections, seconds) for _ in range(rounds)]
    return {"rps": statistics.median(r["rps"] for r in runs), "p99": statistics.median(r["p99"] for r in runs),
            "total": sum(r["total"] for r in runs), "non2xx": sum(r["non2xx"] for r in runs),
            "errors": "; ".join(r["errors"] for r in runs if r["errors"])}


def start(cmd, **kw):
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, **kw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=3)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("compare.py needs root for the sample node's mount namespace")
    ensure("wrk", "wrk")
    ensure("prometheus-node-exporter", "prometheus-node-exporter")

    tmp = tempfile.mkdtemp(prefix="mgbench.")
    procs = []
    try:
        node = Node(os.path.join(tmp, "node"))
        node.start()
        procs.append(node.proc)
        now = int(time.time())
        node.add_backup("filesystem", 1, now - 600, now - 60)
        node.add_backup("mysql", 1, now - 600, now - 60)

        nginx_port = suite_e2e.free_port()
        www = os.path.join(tmp, "www")
        os.makedirs(www)
        with open(os.path.join(www, "index.txt"), "w") as f:
            f.write(BANNER)
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 2;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  default_type text/plain;
  client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy; fastcgi_temp_path {tmp}/fcgi;
  uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
  server {{ listen 127.0.0.1:{nginx_port}; root {www}; index index.txt; }}
}}
""")
        procs.append(start(["nginx", "-c", conf, "-g", "daemon off;"]))
        ne_port = suite_e2e.free_port()
        procs.append(start(["prometheus-node-exporter", "--collector.disable-defaults", "--collector.loadavg",
                            "--web.disable-exporter-metrics", f"--web.listen-address=127.0.0.1:{ne_port}"]))
        wait_port(nginx_port)
        wait_port(ne_port)

        mg = f"http://127.0.0.1:{node.port}"
        rounds, secs = args.rounds, args.seconds
        print(f"wrk: {rounds} rounds of {secs} s each; medians", flush=True)
        banner = median_runs(mg + "/", 16, secs, rounds)
        nginx = median_runs(f"http://127.0.0.1:{nginx_port}/index.txt", 16, secs, rounds)
        scrape = median_runs(mg + "/metrics", 16, secs, rounds)
        ne = median_runs(f"http://127.0.0.1:{ne_port}/metrics", 16, secs, rounds)
        wide = median_runs(mg + "/metrics", 256, secs, max(1, rounds // 2))
        scrapes = scrape["total"] + wide["total"]
        while scrapes < 100_000:
            scrapes += wrk(mg + "/metrics", 16, 2)["total"]
        rss = node.rss_kib()

        print(f"(a) banner, 16 conns: metric_gate {banner['rps']:.0f} req/s p99 {banner['p99']:.2f} ms; "
              f"nginx 77-byte file {nginx['rps']:.0f} req/s p99 {nginx['p99']:.2f} ms; "
              f"ratio {banner['rps'] / nginx['rps']:.2f} (target >= 0.50, p99 <= 1 ms)")
        print(f"(b) /metrics, 16 conns: metric_gate {scrape['rps']:.0f} scrapes/s p99 {scrape['p99']:.2f} ms; "
              f"node-exporter loadavg {ne['rps']:.0f} scrapes/s p99 {ne['p99']:.2f} ms; "
              f"ratio {scrape['rps'] / ne['rps']:.2f} (target >= 2, p99 <= 2 ms)")
        print(f"    /metrics, 256 conns: {wide['rps']:.0f} scrapes/s, {wide['total']} responses, "
              f"{wide['non2xx']} not 200, socket errors: {wide['errors'] or 'none'}")
        bench = os.path.join(TOP, "build", "bench", "metric_gate_bench")
        if os.path.exists(bench):
            out = subprocess.run([bench, "--benchmark_filter=BM_Scrape|BM_Gather", "--benchmark_repetitions=5",
                                  "--benchmark_report_aggregates_only=true"], capture_output=True, text=True,
                                 cwd=tmp).stdout
            for line in out.splitlines():
                if "_median" in line:
                    name, t = line.split()[0], line.split()[1]
                    print(f"(c) {name}: {float(t) / 1000:.1f} us (target <= 50 us)")
        print(f"(d) resident memory after {scrapes} scrapes: {rss / 1024:.1f} MB (target <= 16 MB)")
    finally:
        for p in reversed(procs):
            stop_group(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
