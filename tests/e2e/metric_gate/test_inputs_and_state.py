"""metric_gate on inputs no scanner writes and on a state database changed under it: a result
path that leads to /dev/zero, a result nested far deeper than any member that counts, a large
result scraped by many clients at once, common.json padded to many megabytes, and a database
file emptied and restored, or deleted and made anew, while the server runs. Each scrape has a
bounded time; a server that reads without end fails it."""

import os
import shutil
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from gate import Node, parse_text  # noqa: E402


def detections(n_malware, n_other):
    items = ['{"class":"malware","file":"/srv/www/site/uploads/m%d.php"}' % i for i in range(n_malware)]
    items += ['{"class":"pup","file":"/srv/www/site/uploads/p%d.php"}' % i for i in range(n_other)]
    return '{"check_results":[{"detections":[' + ",".join(items) + "]}]}"


class InputsTest(suite_e2e.TempDirTestCase):
    def start(self, result=None, common=None):
        node = Node(self.tmp, **({"common": common} if common is not None else {}))
        if result is not None:
            os.remove(node.pestwatch)
            result(node.pestwatch)
        node.start()
        self.addCleanup(node.stop)
        return node

    def scrape(self, node):
        status, _, body = node.request("GET", "/metrics")
        self.assertEqual(status, 200)
        return parse_text(body.decode())

    def test_result_path_leading_to_dev_zero(self):
        node = self.start(result=lambda path: os.symlink("/dev/zero", path))
        for _ in range(3):
            self.assertEqual(self.scrape(node)["malware_files_found"], 0)
        want = (f"malware_scan_collector: error reading {node.pestwatch}: read {node.pestwatch}: "
                "not a regular file or pipe")
        self.assertEqual([line for line in node.log_lines() if line.startswith("malware_scan_collector")],
                         [want] * 3)

    def test_nesting_in_members_that_do_not_count(self):
        deep = "[" * 5000 + "]" * 5000

        def write(path):
            with open(path, "w") as f:
                f.write('{"engine":{"trace":%s},"check_results":[{"detections":[{"class":"malware","x":%s},'
                        '{"class":"malware"}]}]}' % (deep, deep))
        node = self.start(result=write)
        self.assertEqual(self.scrape(node)["malware_files_found"], 2)
        self.assertFalse([line for line in node.log_lines() if line.startswith("malware_scan_collector")])

    def test_large_result_scraped_at_once(self):
        text = detections(120000, 240000)  # about 20 MB

        def write(path):
            with open(path, "w") as f:
                f.write(text)
        node = self.start(result=write)
        got = [None] * 8

        def one(i):
            got[i] = self.scrape(node)["malware_files_found"]
        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(got))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(got, [120000] * len(got))

    def test_large_common_json(self):
        padding = "[" + ",".join(["1"] * 5000000) + "]"  # 10 MB of small tokens
        node = self.start(common='{"extra":%s,"alerting_enabled":true,"dedicated_hardware":false,'
                                 '"cluster":{}}' % padding)
        for _ in range(2):
            got = self.scrape(node)
            self.assertEqual(got["node_alerting_enabled"], 1)
            self.assertEqual(got["node_is_part_of_cluster"], 1)
        self.assertFalse([line for line in node.log_lines() if "common config" in line])


class StateFileTest(suite_e2e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.node = Node(self.tmp).start()
        self.addCleanup(self.node.stop)
        now = int(time.time())
        self.node.add_backup("filesystem", 1, now - 100, now - 10)
        self.node.add_backup("mysql", 1, now - 100, now - 10)

    def scrape(self):
        status, _, body = self.node.request("GET", "/metrics")
        self.assertEqual(status, 200)
        return parse_text(body.decode())

    def assert_states(self, filesystem, mysql, success):
        got = self.scrape()
        self.assertEqual((got['offsite_backup_status{type="filesystem"}'],
                          got['offsite_backup_status{type="mysql"}'],
                          got["offsite_backup_scrape_success"]), (filesystem, mysql, success))

    def fetch_errors(self):
        return [line for line in self.node.log_lines() if line.startswith("offsite_backup_collector")]

    def test_emptied_for_one_scrape_then_restored(self):
        self.assert_states(1, 1, 1)
        with open(self.node.db, "rb") as f:
            saved = f.read()
        with open(self.node.db, "wb"):
            pass
        self.assert_states(0, 0, 0)
        self.assertEqual(self.fetch_errors(), [
            "offsite_backup_collector: error fetching state for filesystem: no such table: offsite_backups",
            "offsite_backup_collector: error fetching state for mysql: no such table: offsite_backups"])
        with open(self.node.db, "wb") as f:
            f.write(saved)
        for _ in range(5):
            self.assert_states(1, 1, 1)
        self.assertEqual(len(self.fetch_errors()), 2)

    def test_deleted_and_made_anew(self):
        self.assert_states(1, 1, 1)
        fresh = os.path.join(self.tmp, "fresh.db")
        shutil.copy(self.node.db, fresh)
        con = sqlite3.connect(fresh)
        now = int(time.time())
        con.execute("INSERT INTO offsite_backups (type, status, created_at, last_checked_at) VALUES (?, ?, ?, ?)",
                    ("mysql", 0, now, now))
        con.commit()
        con.close()
        os.remove(self.node.db)
        shutil.copy(fresh, self.node.db)
        for _ in range(5):
            self.assert_states(1, 0, 1)
        self.assertEqual(self.fetch_errors(), [])


if __name__ == "__main__":
    suite_e2e.main()
