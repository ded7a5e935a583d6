"""A real Prometheus server scrapes metric_gate on loopback; its query API must show the seven
families with the node's values. Once as Prometheus scrapes by default (OpenMetrics first) and
once with native histograms on, where it asks for the protocol-buffer form first. Prometheus
scrapes through a recording forwarder, so the tests see which form it was served."""

import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from gate import FAMILIES, RecordingProxy, started_node, stop_group  # noqa: E402


class PrometheusScrapeTest(suite_e2e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.node = started_node(self, [("filesystem", 1, 100, 100), ("mysql", 1, 200, 200),
                                        ("mysql", 0, 50, 50)])
        self.proxy = RecordingProxy(self.node)
        self.addCleanup(self.proxy.stop)

    def start_prometheus(self, name, extra):
        port = suite_e2e.free_port()
        conf = self.write(f"{name}/prometheus.yml", f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: gate
    scrape_interval: 1s
    scrape_timeout: 1s
    static_configs:
      - targets: ['127.0.0.1:{self.proxy.port}']
""")
        log = open(self.path(name, "prometheus.log"), "w")
        proc = subprocess.Popen(["/usr/bin/prometheus", f"--config.file={conf}",
                                 f"--storage.tsdb.path={self.path(name, 'data')}",
                                 f"--web.listen-address=127.0.0.1:{port}"] + extra,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

        self.addCleanup(log.close)
        self.addCleanup(stop_group, proc)
        return port

    def query(self, port, q):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": q})
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)

    def scraped(self, port):
        """name{type} -> value once every family has arrived (at most 60 s)."""
        q = '{job="gate",__name__=~"node_.*|malware_.*|offsite_.*"}'
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                res = self.query(port, q)
            except OSError:
                time.sleep(0.2)
                continue
            got = {}
            for r in res["data"]["result"]:
                key = r["metric"]["__name__"]
                if "type" in r["metric"]:
                    key += "{" + r["metric"]["type"] + "}"
                got[key] = float(r["value"][1])
            if {k.split("{")[0] for k in got} >= set(FAMILIES):
                return got
            time.sleep(0.3)
        with open(self.path("p", "prometheus.log")) as f:
            self.fail("Prometheus did not scrape all families; its log:\n" + f.read())

    def check(self, got):
        self.assertEqual(got["malware_files_found"], 2)
        self.assertEqual(got["node_alerting_enabled"], 1)
        self.assertEqual(got["node_cpu_count"], len(os.sched_getaffinity(0)))
        self.assertEqual(got["node_is_part_of_cluster"], 1)
        self.assertEqual(got["offsite_backup_status{filesystem}"], 1)
        self.assertEqual(got["offsite_backup_status{mysql}"], 0)
        self.assertTrue(100 <= got["offsite_backup_last_checked{filesystem}"] <= 200)
        self.assertTrue(50 <= got["offsite_backup_last_checked{mysql}"] <= 150)
        self.assertEqual(got["offsite_backup_scrape_success"], 1)
        self.assertEqual(len(got), 9)

    def served(self):
        """The Content-Types of the answers Prometheus got so far, each once."""
        types = set(self.proxy.content_types())
        self.assertTrue(types, "Prometheus scraped nothing")
        return types

    def test_text_formats(self):
        port = self.start_prometheus("p", [])
        self.check(self.scraped(port))
        up = self.query(port, 'up{job="gate"}')["data"]["result"]
        self.assertEqual(up[0]["value"][1], "1")
        self.assertEqual(self.served(), {"application/openmetrics-text; version=1.0.0; charset=utf-8"})

    def test_protobuf(self):
        port = self.start_prometheus("p", ["--enable-feature=native-histograms"])
        self.check(self.scraped(port))
        self.assertEqual(self.served(), {"application/vnd.google.protobuf; "
                                         "proto=io.prometheus.client.MetricFamily; encoding=delimited"})


if __name__ == "__main__":
    suite_e2e.main()
