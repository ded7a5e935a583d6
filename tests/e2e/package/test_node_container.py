"""The Debian package on a booted Debian 12 with a real systemd: build the .deb from this
checkout, install it with apt in a systemd-nspawn container, then run the units there.

Nothing touches the host: the container runs on a copy of a cached root (node_root.sh), apt
runs in it before it boots (with the host's network, and no service manager to start
anything), and it boots in a network namespace of its own, where nft changes its own firewall
and the stand-in servers listen on its loopback. Every process started here is stopped by its
PID, and the copy is removed."""

import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ.get("SUITE_E2E_LIB", os.path.join(os.path.dirname(__file__), "../lib")))
import suite_e2e  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(suite_e2e.SOURCE_DIR)
CACHE = os.environ.get("SUITE_NODE_ROOT_CACHE", "/var/cache/quorvane-node-suite")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
UNITS = ["metric_gate.service", "ip_denylist.service", "ip_denylist.timer",
         "snagwell_collector.service", "snagwell_collector.timer",
         "backup_auditor@.service", "backup_auditor@.timer"]
# The exposure goal of metric_gate, and the figure the others must not exceed (README).
METRIC_GATE_GOAL = 2.0
ONESHOT_LIMITS = {"ip_denylist.service": 2.2, "snagwell_collector.service": 1.9,
                  "backup_auditor@filesystem.service": 2.0}
FAMILIES = ["malware_files_found", "node_alerting_enabled", "node_cpu_count", "node_is_part_of_cluster",
            "offsite_backup_last_checked", "offsite_backup_scrape_success", "offsite_backup_status"]

COMMON_JSON = '{"alerting_enabled": true, "dedicated_hardware": true, "cluster": {"id": 3, "name": "c", "type": "shared"}}'
PESTWATCH_JSON = """{"check_results": [
  {"name": "webroot", "detections": [{"class": "malware", "file": "/var/www/a.php"},
                                     {"class": "malware", "file": "/var/www/b.php"},
                                     {"class": "pup", "file": "/var/www/c.js"}]}]}"""
# A duply that fails the way the real one does without its profile.
FAILING_DUPLY = """#!/bin/sh
echo "Start duply v2.4.1, time is 2026-12-16 05:04:38."
echo
echo "Sorry. A fatal ERROR occured:"
echo
echo "Selected profile 'quo' does not resolve to a profile folder in"
echo "'PROFILE_DIR'."
exit 255
"""
# A counter ingest endpoint: appends each POST's body as one line to the file it is given.
SINK = """
import http.server, sys
out, port = sys.argv[1], int(sys.argv[2])
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(out, "ab") as f:
            f.write(body + b"\\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
"""


def run(args, check=True, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    r = subprocess.run(args, **kwargs)
    if check and r.returncode != 0:
        raise AssertionError(f"{args} exited {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
    return r


def build_package(out_dir):
    """Builds the binary package from a copy of this checkout (tracked and new files) at a fixed
    path, so that a compiler cache serves the next run; returns the .deb's path."""
    work = os.path.join(CACHE, "package-build")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(CACHE, "package-build.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        src = os.path.join(work, "quorvane-node-suite")
        shutil.rmtree(src, ignore_errors=True)
        for old in os.listdir(work):
            if old.endswith((".deb", ".changes", ".buildinfo")):
                os.remove(os.path.join(work, old))
        files = run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"]).stdout
        os.makedirs(src)
        tar = subprocess.run(["tar", "-C", SOURCE, "--null", "--ignore-failed-read", "-T", "-", "-cf", "-"],
                             input=files.encode(), capture_output=True, check=True)
        subprocess.run(["tar", "-C", src, "-xf", "-"], input=tar.stdout, check=True)
        env = dict(os.environ)
        # The whole suite, unit tests included, has passed before this test in the same run.
        env["DEB_BUILD_OPTIONS"] = f"nocheck noautodbgsym parallel={min(os.cpu_count() or 1, 4)}"
        if shutil.which("ccache"):
            env["CMAKE_CXX_COMPILER_LAUNCHER"] = "ccache"
            # debhelper gives the build a HOME of its own: name the cache the user's HOME uses.
            env["CCACHE_DIR"] = run(["ccache", "--get-config", "cache_dir"]).stdout.strip()
        r = run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=src, env=env, check=False)
        if r.returncode != 0:
            raise AssertionError("dpkg-buildpackage failed:\n" + r.stdout[-6000:] + r.stderr[-6000:])
        debs = [f for f in os.listdir(work) if re.fullmatch(r"quorvane-node-suite_.*\.deb", f)]
        if len(debs) != 1:
            raise AssertionError(f"expected one package in {work}, found {debs}")
        lint = run(["lintian", "--fail-on", "error,warning", os.path.join(work, debs[0])], check=False)
        # The install rules give the package's tree, apart from what debhelper adds or compresses.
        staged = os.path.join(out_dir, "destdir")
        run(["cmake", "--install", os.path.join(src, "obj-" + run(
            ["dpkg-architecture", "-qDEB_HOST_GNU_TYPE"]).stdout.strip())], env=dict(env, DESTDIR=staged))
        installed = sorted(os.path.relpath(os.path.join(d, f), staged)
                           for d, dirs, fs in os.walk(staged) for f in fs + [x for x in dirs if os.path.islink(
                               os.path.join(d, x))])
        shipped = sorted(re.sub(r"\.gz$", "", line.split(" -> ")[0].split()[-1][2:])
                         for line in run(["dpkg-deb", "-c", os.path.join(work, debs[0])]).stdout.splitlines()
                         if not line.startswith("d"))
        shipped = [p for p in shipped if not p.endswith(("/changelog", "/copyright")) and
                   not p.startswith("usr/share/lintian/overrides/")]
        installed = [re.sub(r"\.gz$", "", p) for p in installed]
        deb = shutil.copy(os.path.join(work, debs[0]), out_dir)
        shutil.rmtree(src, ignore_errors=True)
        return deb, lint, (installed, shipped)


class Container:
    """A booted systemd-nspawn container on a root folder, reached through nsenter."""

    def __init__(self, root, log_path, private_network=True):
        args = ["systemd-nspawn", "-q", "-D", root, "-b", "--register=no", "--keep-unit",
                "--console=read-only", "--resolv-conf=off", "--timezone=off"]
        if private_network:
            args.append("--private-network")
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.pid = None
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"systemd-nspawn ended with {self.proc.returncode}; see {log_path}")
            self.pid = self.pid or self._leader()
            if self.pid:
                state = self.run(["systemctl", "is-system-running"], check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.5)
        self.stop()
        raise AssertionError(f"the container did not boot within 90 s; see {log_path}")

    def _leader(self):
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "systemd":
                        return int(child)
            except OSError:
                pass
        return None

    def run(self, args, check=True, **kwargs):
        """Runs args inside the container (all its namespaces, a clean environment)."""
        return run(["nsenter", "-t", str(self.pid), "-a", "--", "/usr/bin/env", "-i", f"PATH={PATH}",
                    "HOME=/root"] + list(args), check=check, **kwargs)

    def host_in_net(self, args, **kwargs):
        """Starts a host program in the container's network namespace (its loopback)."""
        return subprocess.Popen(["nsenter", "-t", str(self.pid), "-n", "--"] + list(args), **kwargs)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # nspawn powers the container off
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def write_file(root, path, text, mode=0o644):
    """Writes path (absolute inside the container) under the container's root folder."""
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)
    os.chmod(full, mode)


def stop_process(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class NodeContainerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        suite_e2e.require_root()
        for tool in ("systemd-nspawn", "debootstrap", "dpkg-buildpackage", "lintian", "nsenter"):
            if not shutil.which(tool):
                raise AssertionError(f"{tool} is missing: scripts/install-deps installs it")
        cls.tmp = tempfile.mkdtemp(prefix="e2e.node.", dir="/var/tmp")
        if os.environ.get("SUITE_NODE_DEB"):
            # A developer's shortcut: a package built before, and none of the build's checks.
            cls.deb, cls.lintian, cls.trees = os.environ["SUITE_NODE_DEB"], None, None
        else:
            cls.deb, cls.lintian, cls.trees = build_package(cls.tmp)
        cached = run([os.path.join(HERE, "node_root.sh")]).stdout.strip()
        cls.root = os.path.join(cls.tmp, "root")
        run(["cp", "-a", "--reflink=auto", cached, cls.root])
        cls.install_package()
        cls.prepare_node()
        cls.container = Container(cls.root, os.path.join(cls.tmp, "boot.log"))
        # The tests start the run-once services themselves; their timers stay enabled.
        cls.container.run(["systemctl", "stop", "ip_denylist.timer", "snagwell_collector.timer"])

    @classmethod
    def tearDownClass(cls):
        container = getattr(cls, "container", None)
        if container:
            container.stop()
        if os.environ.get("SUITE_KEEP_NODE_ROOT"):
            print(f"kept {cls.tmp}", file=sys.stderr)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def install_package(cls):
        """apt installs the .deb and its dependencies before the container boots: no service
        manager runs yet, so nothing starts on the host's network. Downloads are cached."""
        # Not /tmp: the container gets a fresh one.
        shutil.copy(cls.deb, os.path.join(cls.root, "var/tmp/quorvane-node-suite.deb"))
        archives = os.path.join(CACHE, "apt-archives")
        os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
        script = ("apt-get update -qq && apt-get install -y -qq --no-install-recommends "
                  "/var/tmp/quorvane-node-suite.deb")
        with open(os.path.join(CACHE, "apt-archives.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            r = run(["systemd-nspawn", "-q", "-D", cls.root, "--register=no", "--keep-unit", "--pipe",
                     "--resolv-conf=copy-host", "--timezone=off", f"--bind={archives}:/var/cache/apt/archives",
                     "--setenv=DEBIAN_FRONTEND=noninteractive", f"--setenv=PATH={PATH}",
                     "/bin/sh", "-c", script], check=False)
        cls.install_output = r.stdout + r.stderr
        if r.returncode != 0:
            raise AssertionError("apt-get install failed:\n" + cls.install_output[-6000:])

    @classmethod
    def prepare_node(cls):
        """The sample node's files, written into the root before it boots."""
        def w(path, text, mode=0o644):
            write_file(cls.root, path, text, mode)
        # What the Debian installer writes and debootstrap leaves out: "localhost" resolves.
        w("/etc/hosts", "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n")
        w("/etc/quorvane/common.json", COMMON_JSON)
        w("/etc/quorvane/roles.json", '["webserver"]')
        w("/etc/quorvane/node_created_at", "")
        old = time.time() - 3 * 86400
        os.utime(os.path.join(cls.root, "etc/quorvane/node_created_at"), (old, old))
        w("/root/pestwatch.json", PESTWATCH_JSON, 0o600)
        w("/usr/local/bin/duply", FAILING_DUPLY, 0o755)
        cls.api_port, cls.ingest_port = 18080, 18081
        w("/etc/quorvane/quarl.toml", f'[quorvane_api]\nbase_url = "http://127.0.0.1:{cls.api_port}"\n')
        # The user file of root's home: it applies only when the unit's HOME says where it is.
        w("/root/.config/quorvane/quarl.toml",
          f'[snagwell]\nendpoint = "http://127.0.0.1:{cls.ingest_port}/v1/scores/ingest"\n')
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        w("/var/log/snagwell/snagwell.log",
          json.dumps({"msg": "new challenge issued", "challenge": "c1", "x-forwarded-for": "203.0.113.7",
                      "time": now}) + "\n" +
          json.dumps({"msg": "challenge accepted", "challenge": "c1", "x-forwarded-for": "203.0.113.7",
                      "time": now}) + "\n", 0o640)

    # --- helpers -----------------------------------------------------------------------------

    def journal(self, unit):
        return self.container.run(["journalctl", "-u", unit, "-o", "cat", "--no-pager"]).stdout

    def start_oneshot(self, unit, want_ok=True):
        r = self.container.run(["systemctl", "start", unit], check=False)
        if want_ok:
            self.assertEqual(r.returncode, 0, f"{unit}: {r.stderr}\n{self.journal(unit)}")
        return r

    def scrape(self):
        deadline = time.monotonic() + 20
        while True:
            r = run(["nsenter", "-t", str(self.container.pid), "-n", "--", "curl", "-sf",
                     "http://127.0.0.1:19900/metrics"], check=False)
            if r.returncode == 0 or time.monotonic() > deadline:
                return r
            time.sleep(0.3)

    # --- the package -------------------------------------------------------------------------

    def test_a_lintian_clean(self):
        if self.trees is None:
            self.skipTest("SUITE_NODE_DEB: the package was built elsewhere")
        self.assertEqual(self.lintian.returncode, 0, self.lintian.stdout + self.lintian.stderr)

    def test_a_install_rules_give_the_package_tree(self):
        if self.trees is None:
            self.skipTest("SUITE_NODE_DEB: the package was built elsewhere")
        installed, shipped = self.trees
        self.assertEqual(installed, shipped)

    def test_a_completions_load_in_their_shells(self):
        if self.trees is None:
            self.skipTest("SUITE_NODE_DEB: the package was built elsewhere")
        share = os.path.join(self.tmp, "destdir", "usr/share")
        bash = run(["bash", "-c", f"source {share}/bash-completion/completions/backup_auditor && "
                    "complete -p backup_auditor"])
        self.assertIn("backup_auditor", bash.stdout)
        zsh = os.path.join(share, "zsh/vendor-completions/_backup_auditor")
        with open(zsh) as f:
            self.assertTrue(f.readline().startswith("#compdef"))
        run(["zsh", "-n", zsh])
        run(["fish", "--no-execute", os.path.join(share, "fish/vendor_completions.d/backup_auditor.fish")])

    def test_a_postinst_migrated_in_the_state_directory(self):
        self.assertIn("Quarl is upgrading to 1.0.22", self.install_output)
        state = os.path.join(self.root, "data/var/statefiles")
        self.assertTrue(os.path.isfile(os.path.join(state, "quorvane.db")))
        with open(os.path.join(state, "db/schema.sql")) as f:
            schema = f.read()
        self.assertIn("CREATE TABLE", schema)
        self.assertIn("offsite_backups", schema)
        self.assertIn("snagwell_meta", schema)
        self.assertFalse(os.path.exists(os.path.join(self.root, "db")), "a schema dump at /")
        versions = self.container.run(["sqlite3", "/data/var/statefiles/quorvane.db",
                                       "SELECT count(*) FROM schema_migrations"]).stdout.strip()
        self.assertEqual(versions, "2")
        self.assertFalse(os.path.exists(os.path.join(self.root, "etc/quorvane/quarl.toml.dpkg-new")))
        self.assertTrue(os.path.isfile(os.path.join(
            self.root, "usr/share/doc/quorvane-node-suite/examples/quarl.toml")))

    # --- the units ---------------------------------------------------------------------------

    def test_b_metric_gate_serves_every_family(self):
        c = self.container
        self.assertEqual(c.run(["systemctl", "is-enabled", "metric_gate.service"], check=False).stdout.strip(),
                         "enabled")
        c.run(["systemctl", "start", "metric_gate.service"])
        r = self.scrape()
        self.assertEqual(r.returncode, 0, self.journal("metric_gate.service"))
        families = sorted(set(re.findall(r"^# TYPE (\S+) gauge$", r.stdout, re.M)))
        self.assertEqual(families, FAMILIES)
        self.assertRegex(r.stdout, r"(?m)^malware_files_found 2$")
        self.assertIn("Active: active (running)", c.run(["systemctl", "status", "metric_gate.service"],
                                                        check=False).stdout)
        # No scrape found a permission problem with the scan result.
        self.assertNotIn("malware_scan_collector:", self.journal("metric_gate.service"))
        # The configuration check before the start says which files apply, under the unit's HOME.
        self.assertIn('User file /root/.config/quorvane/quarl.toml (HOME is "/root"): applied',
                      self.journal("metric_gate.service"))

    def test_b_timers_are_listed(self):
        out = self.container.run(["systemctl", "list-timers", "--all", "--no-pager"]).stdout
        for timer in ("ip_denylist.timer", "snagwell_collector.timer",
                      "backup_auditor@filesystem.timer", "backup_auditor@mysql.timer"):
            self.assertIn(timer, out)
            self.assertEqual(self.container.run(["systemctl", "is-enabled", timer], check=False).stdout.strip(),
                             "enabled", timer)

    def test_c_ip_denylist_fills_the_container_firewall(self):
        c = self.container
        api = os.path.join(self.tmp, "api")
        os.makedirs(api, exist_ok=True)
        with open(os.path.join(api, "body"), "w") as f:
            f.write("198.51.100.9,192.0.2.1,2001:db8::1")
        server = c.host_in_net(["python3", os.path.join(SOURCE, "tests/e2e/ip_denylist/api_server.py"),
                                api, str(self.api_port)])
        try:
            self.wait_for(lambda: os.path.exists(os.path.join(api, "ready")) or
                          os.path.exists(os.path.join(api, "requests")) or self.listening(self.api_port))
            self.start_oneshot("ip_denylist.service")
            listing = c.run(["nft", "-j", "list", "set", "inet", "filter", "quorvane_abuseipdb_set"]).stdout
            self.assertIn("192.0.2.1", listing)
            self.assertIn("198.51.100.9", listing)
            self.assertIn("Blocklist changed, applied new ruleset with 2 bad IPs in the firewall.",
                          self.journal("ip_denylist.service"))
            # A reload of the firewall replaces the ruleset; the drop-in runs ip_denylist again.
            write_file(self.root, "/etc/nftables.conf", "#!/usr/sbin/nft -f\nflush ruleset\n")
            c.run(["systemctl", "start", "nftables.service"])
            c.run(["systemctl", "reload", "nftables.service"])
            self.wait_for(lambda: "192.0.2.1" in c.run(
                ["nft", "-j", "list", "set", "inet", "filter", "quorvane_abuseipdb_set"], check=False).stdout)
            # A fatal run is a failed unit, with its fatal line in the unit's journal.
            with open(os.path.join(api, "status"), "w") as f:
                f.write("500")
            r = self.start_oneshot("ip_denylist.service", want_ok=False)
            self.assertNotEqual(r.returncode, 0)
            failed = c.run(["systemctl", "--failed", "--no-legend", "--plain", "--no-pager"]).stdout
            self.assertIn("ip_denylist.service", failed)
            self.assertIn("fetching blocklist: unexpected status 500", self.journal("ip_denylist.service"))
            c.run(["systemctl", "reset-failed", "ip_denylist.service"])
        finally:
            stop_process(server)
        self.assertFalse(os.path.exists(os.path.join(self.root, "db")))

    def test_c_snagwell_collector_delivers_counters(self):
        out = os.path.join(self.tmp, "ingest.txt")
        sink = self.container.host_in_net(["python3", "-c", SINK, out, str(self.ingest_port)])
        try:
            self.wait_for(lambda: self.listening(self.ingest_port))
            self.start_oneshot("snagwell_collector.service")
            with open(out) as f:
                posts = [json.loads(line) for line in f if line.strip()]
            self.assertEqual(len(posts), 1, self.journal("snagwell_collector.service"))
            self.assertEqual(posts[0]["counters"], {"203.0.113.7": 1})
        finally:
            stop_process(sink)

    def test_c_backup_auditor_reports_a_failing_duply(self):
        c = self.container
        self.start_oneshot("backup_auditor@filesystem.service")
        self.assertIn("Error executing duply command: exit status 255",
                      self.journal("backup_auditor@filesystem.service"))
        self.start_oneshot("backup_auditor@mysql.service")
        rows = c.run(["sqlite3", "/data/var/statefiles/quorvane.db",
                      "SELECT type, status FROM offsite_backups ORDER BY type"]).stdout.split()
        self.assertEqual(rows, ["filesystem|0", "mysql|1"])

    def test_d_units_verify_and_score(self):
        c = self.container
        paths = [f"/lib/systemd/system/{u}" for u in UNITS]
        r = c.run(["systemd-analyze", "verify", "--man=no"] + paths, check=False)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        # Every man page that a unit names is shipped, when this tree has its source.
        for unit in UNITS:
            with open(os.path.join(self.root, "lib/systemd/system", unit)) as f:
                for page, section in re.findall(r"man:([\w.@-]+)\((\d)\)", f.read()):
                    if os.path.exists(os.path.join(SOURCE, "man", f"{page}.{section}.scd")):
                        self.assertTrue(os.path.exists(os.path.join(
                            self.root, f"usr/share/man/man{section}/{page}.{section}.gz")), page)
        figures = {}
        for unit in ["metric_gate.service"] + list(ONESHOT_LIMITS):
            out = c.run(["systemd-analyze", "security", "--no-pager", unit]).stdout
            m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
            self.assertIsNotNone(m, out)
            figures[unit] = float(m.group(1))
        print(f"exposure: {figures}", file=sys.stderr)
        self.assertLessEqual(figures["metric_gate.service"], METRIC_GATE_GOAL)
        for unit, limit in ONESHOT_LIMITS.items():
            self.assertLessEqual(figures[unit], limit, unit)

    # --- removal, last -----------------------------------------------------------------------

    def test_z_remove_keeps_the_database_and_purge_removes_what_it_made(self):
        c = self.container
        state = os.path.join(self.root, "data/var/statefiles")
        c.run(["apt-get", "remove", "-y", "-qq", "quorvane-node-suite"])
        self.assertTrue(os.path.isfile(os.path.join(state, "quorvane.db")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "usr/bin/metric_gate")))
        self.assertNotEqual(c.run(["systemctl", "is-active", "metric_gate.service"], check=False).stdout.strip(),
                            "active")
        c.run(["apt-get", "purge", "-y", "-qq", "quorvane-node-suite"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "data")), os.listdir(state)
                         if os.path.isdir(state) else "")
        self.assertFalse(os.path.exists(os.path.join(self.root, "var/lib/quorvane-node-suite")))
        for timer in ("backup_auditor@filesystem.timer", "ip_denylist.timer", "metric_gate.service"):
            self.assertEqual(run(["find", os.path.join(self.root, "etc/systemd/system"), "-name", timer]).stdout,
                             "", timer)
        # The platform's files stay: the node's configuration and environment files.
        for kept in ("etc/quorvane/quarl.toml", "etc/quorvane/common.json", "etc/quorvane/bad_ip_list.nft"):
            self.assertTrue(os.path.exists(os.path.join(self.root, kept)), kept)

    def test_zz_a_failed_migration_fails_the_installation(self):
        c = self.container
        # The operator's file points the database under a plain file: its folder cannot be made.
        toml = os.path.join(self.root, "etc/quorvane/quarl.toml")
        with open(toml) as f:
            kept = f.read()
        os.makedirs(os.path.join(self.root, "srv"), exist_ok=True)
        write_file(self.root, "/srv/plain", "")
        write_file(self.root, "/etc/quorvane/quarl.toml", kept + '\n[database]\npath = "/srv/plain/db/q.db"\n')
        r = c.run(["apt-get", "install", "-y", "-qq", "/var/tmp/quorvane-node-suite.deb"], check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertRegex(r.stdout + r.stderr, r"Error opening database: create database directory: .*/srv/plain")
        status = c.run(["dpkg-query", "-W", "-f=${Status}", "quorvane-node-suite"]).stdout
        self.assertEqual(status, "install ok half-configured")
        # Mended, the pending configuration completes; the operator's file is as they left it.
        write_file(self.root, "/etc/quorvane/quarl.toml", kept)
        c.run(["dpkg", "--configure", "-a"])
        self.assertTrue(os.path.isfile(os.path.join(self.root, "data/var/statefiles/db/schema.sql")))
        with open(toml) as f:
            self.assertEqual(f.read(), kept)

    # --- small waits ---------------------------------------------------------------------------

    def listening(self, port):
        r = run(["nsenter", "-t", str(self.container.pid), "-n", "--", "ss", "-Htln", f"sport = :{port}"],
                check=False)
        return bool(r.stdout.strip())

    def wait_for(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                self.fail("timed out waiting")
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
