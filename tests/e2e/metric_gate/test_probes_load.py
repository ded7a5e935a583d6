"""metric_gate against clients that hold its resources: hundreds of scrapes blocked on a scanner
result that never comes (a FIFO nobody writes) delay no banner request and stay under the cap
on handler threads; a thousand pipelining clients that never read leave memory flat and a
normal scrape prompt; idle connections up to the descriptor limit give way to a scrape; and a
listening socket that fails while a scrape is blocked ends the process at once. Every wait is a
bounded poll."""

import ctypes
import http.client
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.environ["SUITE_E2E_LIB"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite_e2e  # noqa: E402
from gate import PESTWATCH, Node  # noqa: E402

BANNER = b"Quorvane Quarl metric gate running. See /metrics for the Prometheus metrics.\n"
HANDLER_CAP = 1024
# Threads besides the handler ones: the main thread and the other I/O threads, the metrics
# helpers, SQLite's none; a generous bound.
OTHER_THREADS = 32
# What a thousand blocked scrapes may leave resident once their threads have ended: a few heaps'
# worth of allocator slack (about 7 MiB), far below the 65 MiB that the threads held, and below
# what a heap for every thread would keep (13 MiB and more).
AFTER_BURST_KIB = 10240


def poll(what, check, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read_response(sock):
    resp = http.client.HTTPResponse(sock)
    resp.begin()
    return resp.status, resp.read()


def get(sock, path):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return read_response(sock)


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def threads_opening_fifo(pid):
    n = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                n += f.read().strip() == "wait_for_partner"
        except OSError:
            pass
    return n


def raise_nofile(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


class LoadProbeTest(suite_e2e.TempDirTestCase):
    def start(self, fifo=False, **kwargs):
        node = Node(self.tmp)
        if fifo:
            os.remove(node.pestwatch)
            os.mkfifo(node.pestwatch)
        node.start(**kwargs)
        self.addCleanup(node.stop)
        return node

    def connect(self, node, timeout=20):
        s = socket.create_connection((node.host, node.port), timeout=timeout)
        self.addCleanup(s.close)
        return s

    def free_fifo(self, node):
        """Lets every scrape through: a writer frees those waiting on the FIFO, and the scan
        result becomes a regular file for the scrapes still to come."""
        fd = os.open(node.pestwatch, os.O_WRONLY | os.O_NONBLOCK)
        tmp = node.pestwatch + ".tmp"
        with open(tmp, "w") as f:
            f.write(PESTWATCH)
        os.rename(tmp, node.pestwatch)
        os.write(fd, PESTWATCH.encode())
        os.close(fd)

    def test_blocked_scrapes_delay_no_banner_and_threads_are_capped(self):
        raise_nofile(4096)
        node = self.start(fifo=True)
        pid = node.server_pid()
        self.assertEqual(get(self.connect(node), "/"), (200, BANNER))
        base_threads, base_rss = threads_of(pid), node.rss_kib()
        scrapes = []
        for _ in range(500):
            scrapes.append(self.connect(node, timeout=60))
            scrapes[-1].sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        # Each holds a thread of its own soon: not one at a time.
        poll("500 scrapes to block on the scan result", lambda: threads_opening_fifo(pid) >= 500, seconds=10)

        # A banner request on a fresh connection is then answered at once; the best of five
        # takes the machine's momentary load out.
        waits = []
        for i in range(5):
            s = self.connect(node)
            start = time.monotonic()
            self.assertEqual(get(s, f"/beside/{i}"), (200, BANNER))
            waits.append(time.monotonic() - start)
        self.assertLess(min(waits), 0.050, waits)

        # Past the cap, scrapes wait for a handler thread instead of adding one each.
        for _ in range(HANDLER_CAP + 100 - 500):
            scrapes.append(self.connect(node, timeout=60))
            scrapes[-1].sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        poll("the handler threads to fill up", lambda: threads_opening_fifo(pid) >= HANDLER_CAP)
        time.sleep(0.5)
        self.assertLessEqual(threads_of(pid), HANDLER_CAP + OTHER_THREADS)
        self.assertEqual(threads_opening_fifo(pid), HANDLER_CAP)

        self.free_fifo(node)
        for s in scrapes:
            self.assertEqual(read_response(s)[0], 200)
        self.assertEqual(get(self.connect(node), "/"), (200, BANNER))

        # Once their clients have gone, the threads added for the blocked scrapes end, and what
        # the thousand scrapes allocated goes back: memory returns near where it was before.
        for s in scrapes:
            s.close()
        poll("the added threads to end", lambda: threads_of(pid) <= base_threads, seconds=60)
        rss = node.rss_kib()
        print(f"RSS {base_rss} KiB before the blocked scrapes, {rss} KiB after", file=sys.stderr)
        self.assertLess(rss, base_rss + AFTER_BURST_KIB, f"RSS {base_rss} KiB before, {rss} KiB after")

    def test_pipelining_clients_that_never_read(self):
        raise_nofile(4096)
        node = self.start()
        idle = [self.connect(node) for _ in range(1000)]
        for s in idle:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.assertEqual(get(self.connect(node), "/metrics")[0], 200)
        base = node.rss_kib()

        # Each client sends its pipelined scrapes as far as the server takes them, reading
        # nothing back.
        burst = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 3000
        pending = {s: burst for s in idle}
        for s in idle:
            s.setblocking(False)
        deadline = time.time() + 30
        while pending and time.time() < deadline:
            progressed = False
            for s in list(pending):
                try:
                    n = s.send(pending[s])
                    progressed = progressed or n > 0
                    pending[s] = pending[s][n:]
                    if not pending[s]:
                        del pending[s]
                except BlockingIOError:
                    pass
            if not progressed:
                time.sleep(0.2)
        time.sleep(2)

        # A normal scrape is answered promptly beside them, and memory stays level.
        s = self.connect(node, timeout=10)
        self.assertEqual(get(s, "/metrics")[0], 200)
        grown = node.rss_kib() - base
        self.assertLess(grown, 32 * 1024, f"resident memory grew by {grown} KiB")

    def test_idle_connections_at_the_descriptor_limit_give_way(self):
        limit = 256

        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        node = self.start(preexec_fn=limited)
        # A connection that has sent part of a request is not idle: it stays.
        talker = self.connect(node)
        talker.sendall(b"GET /tal")
        time.sleep(0.2)
        idle = [self.connect(node) for _ in range(limit + 50)]
        s = self.connect(node, timeout=20)
        status, body = get(s, "/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b"# TYPE node_cpu_count gauge\n", body)
        talker.sendall(b"ker HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(read_response(talker), (200, BANNER))
        self.assertEqual(get(self.connect(node, timeout=20), "/again"), (200, BANNER))
        # The oldest idle ones were closed by the server.
        idle[0].settimeout(10)
        self.assertEqual(idle[0].recv(1), b"")
        line = (f"accept tcp 127.0.0.1:{node.port}: Too many open files; "
                "closing the oldest connections that have sent nothing")
        poll("the making-room line", lambda: line in node.log_lines(), seconds=10)
        self.assertEqual(node.log_lines().count(line), 1)

    def test_listener_failure_ends_the_process_while_a_scrape_blocks(self):
        node = self.start(fifo=True)
        pid = node.server_pid()
        stuck = self.connect(node)
        stuck.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        poll("the scrape to block", lambda: threads_opening_fifo(pid) >= 1)

        listener = self.listening_socket(pid, node.port)
        listener.shutdown(socket.SHUT_RD)  # the server's accept now fails
        listener.close()
        poll("metric_gate to end", lambda: node.proc.poll() is not None, seconds=10)
        self.assertEqual(node.proc.returncode, 1)
        self.assertEqual(node.log_lines()[-1], f"accept tcp 127.0.0.1:{node.port}: Invalid argument")

    @staticmethod
    def listening_socket(pid, port):
        """The server's listening socket, taken over with pidfd_getfd."""
        libc = ctypes.CDLL(None, use_errno=True)
        pidfd_getfd = 438  # the system call's number on x86-64 and arm64 alike
        pidfd = os.pidfd_open(pid)
        try:
            for name in os.listdir(f"/proc/{pid}/fd"):
                if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    continue
                fd = libc.syscall(pidfd_getfd, pidfd, int(name), 0)
                if fd < 0:
                    continue
                s = socket.socket(fileno=fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) and s.getsockname()[1] == port:
                    return s
                s.close()
        finally:
            os.close(pidfd)
        raise AssertionError("no listening socket found")


if __name__ == "__main__":
    suite_e2e.main()
