"""A stand-in for the platform API's bad-IP list, for the end-to-end tests.

    api_server.py DIR PORT

Answers every GET with the status in DIR/status (default 200) and the bytes of DIR/body, read
afresh for each request, and appends the request line to DIR/requests. When DIR/raw exists, its
bytes are the whole answer, head included, and the connection is closed after them. Writes
DIR/ready once it listens."""

import http.server
import os
import sys

DIR, PORT = sys.argv[1], int(sys.argv[2])


def read(name, default=b""):
    try:
        with open(os.path.join(DIR, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(os.path.join(DIR, "requests"), "a") as f:
            f.write(self.requestline + "\n")
        raw = read("raw", None)
        if raw is not None:
            self.wfile.write(raw)
            self.wfile.flush()
            self.close_connection = True
            return
        status = int(read("status", b"200").decode().strip() or "200")
        body = read("body")
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
with open(os.path.join(DIR, "ready"), "w") as f:
    f.write("ok\n")
server.serve_forever()
