"""The exposition formats of a running metric_gate read by independent parsers: promtool for
the text format, the Python client's OpenMetrics and text parsers, a protobuf wire decoder of
our own for the delimited form, and gzip bodies decoded."""

import gzip
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from gate import FAMILIES, parse_text, started_node  # noqa: E402

from prometheus_client.openmetrics.parser import text_string_to_metric_families as om_families  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families as text_families  # noqa: E402

PROTO = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"


def varint(buf, i):
    shift = value = 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def fields(buf):
    """(field number, wire type, value) of one protobuf message."""
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = varint(buf, i)
        elif wt == 1:
            v = struct.unpack("<d", buf[i:i + 8])[0]
            i += 8
        elif wt == 2:
            n, i = varint(buf, i)
            v = buf[i:i + n]
            i += n
        else:
            raise ValueError(f"wire type {wt}")
        yield num, wt, v


def decode_delimited(body):
    """name{labels} -> value, and name -> (help, type), of length-delimited MetricFamily messages."""
    samples, meta = {}, {}
    i = 0
    while i < len(body):
        n, i = varint(body, i)
        fam, i = body[i:i + n], i + n
        name = help_ = None
        mtype = None
        metrics = []
        for num, _, v in fields(fam):
            if num == 1:
                name = v.decode()
            elif num == 2:
                help_ = v.decode()
            elif num == 3:
                mtype = v
            elif num == 4:
                metrics.append(v)
        meta[name] = (help_, mtype)
        for m in metrics:
            labels, value = [], None
            for num, _, v in fields(m):
                if num == 1:
                    pair = dict((k, x.decode()) for k, _, x in fields(v))
                    labels.append(f'{pair[1]}="{pair[2]}"')
                elif num == 2:
                    value = dict((k, x) for k, _, x in fields(v)).get(1, 0.0)
            samples[name + ("{" + ",".join(labels) + "}" if labels else "")] = value
    return samples, meta


class FormatsTest(suite_e2e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.node = started_node(self, [("filesystem", 0, 7200, 7200), ("filesystem", 1, 3600, 30)])
        self.want = {
            "malware_files_found": 2.0,
            "node_alerting_enabled": 1.0,
            "node_cpu_count": float(len(os.sched_getaffinity(0))),
            "node_is_part_of_cluster": 1.0,
            'offsite_backup_status{type="filesystem"}': 1.0,
            'offsite_backup_status{type="mysql"}': 0.0,
            'offsite_backup_last_checked{type="mysql"}': -1.0,
            "offsite_backup_scrape_success": 1.0,
        }

    def check_values(self, got):
        checked = got.pop('offsite_backup_last_checked{type="filesystem"}')
        self.assertTrue(30 <= checked <= 40, checked)
        self.assertEqual(got, self.want)

    def test_text_format_promtool_and_python_parser(self):
        status, headers, body = self.node.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        self.assertNotIn("Content-Encoding", headers)
        text = body.decode()
        names = [line.split()[2] for line in text.splitlines() if line.startswith("# TYPE")]
        self.assertEqual(names, FAMILIES)
        self.assertTrue(all(line.endswith(" gauge") for line in text.splitlines() if line.startswith("# TYPE")))
        self.assertLess(text.index('{type="filesystem"}'), text.index('{type="mysql"}'))
        self.check_values(parse_text(text))
        parsed = {f.name: f for f in text_families(text)}
        self.assertEqual(sorted(parsed), FAMILIES)
        self.assertEqual(parsed["offsite_backup_status"].documentation,
                         "Status of the latest offsite backup (1=OK, 0=Not OK)")
        # promtool: 0 is clean, 3 lint findings (it flags node_cpu_count's suffix), 1 a parse error.
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertIn(lint.returncode, (0, 3), lint.stdout + lint.stderr)
        self.assertNotIn("parsing error", lint.stdout + lint.stderr)
        broken = subprocess.run(["promtool", "check", "metrics"], input=text.replace("{type=", "{type-"),
                                capture_output=True, text=True)
        self.assertEqual(broken.returncode, 1)

    def test_openmetrics_by_python_parser(self):
        for accept, ctype in [
            ("application/openmetrics-text;version=1.0.0", "application/openmetrics-text; version=1.0.0; charset=utf-8"),
            ("application/openmetrics-text", "application/openmetrics-text; version=0.0.1; charset=utf-8"),
        ]:
            with self.subTest(accept=accept):
                status, headers, body = self.node.request("GET", "/metrics", {"Accept": accept})
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], ctype)
                text = body.decode()
                self.assertTrue(text.endswith("# EOF\n"))
                got = {}
                fams = list(om_families(text))
                self.assertEqual([f.name for f in fams], FAMILIES)
                for f in fams:
                    self.assertEqual(f.type, "gauge")
                    for s in f.samples:
                        labels = ",".join(f'{k}="{v}"' for k, v in s.labels.items())
                        got[s.name + ("{" + labels + "}" if labels else "")] = s.value
                self.check_values(got)

    def test_protobuf_delimited(self):
        status, headers, body = self.node.request("GET", "/metrics", {"Accept": PROTO})
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/vnd.google.protobuf; "
                         "proto=io.prometheus.client.MetricFamily; encoding=delimited")
        samples, meta = decode_delimited(body)
        self.assertEqual(list(meta), FAMILIES)
        self.assertTrue(all(t == 1 for _, t in meta.values()))  # GAUGE
        self.assertEqual(meta["node_cpu_count"][0], "Number of logical CPUs on the machine")
        self.check_values(samples)

    def test_gzip_bodies(self):
        # The newest filesystem row was never checked, so no value in the body moves between
        # two scrapes and the decoded body must equal the plain one byte for byte.
        self.node.add_backup("filesystem", 1, int(time.time()), 0)
        _, _, first = self.node.request("GET", "/metrics")
        self.assertIn(b'offsite_backup_last_checked{type="filesystem"} -1\n', first)
        for accept in ["", "application/openmetrics-text;version=1.0.0", PROTO]:
            with self.subTest(accept=accept):
                plain_req = {"Accept": accept} if accept else {}
                _, plain_headers, plain = self.node.request("GET", "/metrics", plain_req)
                status, got_headers, body = self.node.request(
                    "GET", "/metrics", dict(plain_req, **{"Accept-Encoding": "gzip"}))
                self.assertEqual(status, 200)
                self.assertEqual(got_headers.get("Content-Encoding"), "gzip")
                self.assertEqual(got_headers["Content-Type"], plain_headers["Content-Type"])
                self.assertEqual(gzip.decompress(body), plain)
        _, headers, _ = self.node.request("GET", "/metrics", {"Accept-Encoding": "gzip;q=0, deflate"})
        self.assertNotIn("Content-Encoding", headers)


if __name__ == "__main__":
    suite_e2e.main()
