"""ip_denylist behind an https proxy whose tunnel fails: whatever the proxy answers the tunnel
request, the run ends with the client's error and leaves the firewall and both files alone."""

import os
import subprocess
import sys

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from test_ip_denylist import PROGRAM, DenylistTestCase  # noqa: E402

# A one-connection-at-a-time proxy stand-in: reads the CONNECT head, records it, sends ANSWER
# and closes. Bounded: it serves at most 20 connections.
PROXY = r"""
import socket, sys
port, answer, record = int(sys.argv[1]), sys.argv[2].encode().decode("unicode_escape"), sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(4)
open(record + ".ready", "w").close()
for _ in range(20):
    c, _ = s.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = c.recv(4096)
        if not chunk:
            break
        head += chunk
    with open(record, "ab") as f:
        f.write(head.split(b"\r\n", 1)[0] + b"\n")
    c.sendall(answer.encode("latin-1"))
    c.close()
"""

ANSWERS = {
    "established, then closed": r"HTTP/1.1 200 Connection established\r\n\r\n",
    "established, then garbage": r"HTTP/1.1 200 Connection established\r\n\r\n192.0.2.1,192.0.2.2",
    "refused": r"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 9\r\n\r\n192.0.2.1",
}


class ProxyTunnelTest(DenylistTestCase):
    def start_proxy(self, answer):
        port = suite_e2e.free_port()
        record = self.path(f"proxy-{port}")
        proxy = subprocess.Popen(
            self.ns_cmd([sys.executable, "-c", PROXY, str(port), answer, record]))
        self.addCleanup(self._stop, proxy)
        self.wait_for(lambda: os.path.exists(record + ".ready"))
        return port, record

    def test_failed_tunnel_writes_nothing(self):
        self.home = self.home_with_config(
            '[quorvane_api]\nbase_url = "https://api.example.invalid"\n'
            f'[abuseip_db]\nbad_ip_list_path = "{self.nft_file}"\n'
            f'nginx_blocklist_path = "{self.nginx_file}"\n')
        for name, answer in ANSWERS.items():
            with self.subTest(name):
                port, record = self.start_proxy(answer)
                env = {"HOME": self.home, "PATH": f"{self.bin}:/usr/bin:/bin", "LC_ALL": "C",
                       "https_proxy": f"http://127.0.0.1:{port}"}
                cmd = self.ns_cmd([suite_e2e.IN_NODE_NS, "--quorvane", self.quorvane, "--",
                                   "env", "-i"] + [f"{k}={v}" for k, v in env.items()] + [PROGRAM])
                r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                lines = self.log_lines(r)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(
                    'Get "https://api.example.invalid/v2/ip-block-list/list-ips/": '), lines)
                with open(record) as f:
                    self.assertEqual(f.read(), "CONNECT api.example.invalid:443 HTTP/1.1\n")
                self.assertFalse(os.path.exists(self.nft_file))
                self.assertFalse(os.path.exists(self.nginx_file))
                self.assertIsNone(self.nft_json("table", "inet", "filter"))


if __name__ == "__main__":
    suite_e2e.main()
