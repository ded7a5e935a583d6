#!/usr/bin/env python3
"""Writes bot-challenge log lines as the service logs them (about 250 bytes a line, with the
keys it logs besides the four the collector reads) until the file holds SIZE bytes of whole
lines. Usage: gen_log.py PATH SIZE [SEED]"""

import json
import random
import sys
import time

path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
agents = ["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
          "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/126.0",
          "curl/8.5.0", "python-requests/2.31.0"]
paths = ["/", "/wp-login.php", "/cart/checkout", "/api/v1/products?page=2", "/robots.txt"]
ips = [f"{rng.randrange(1, 224)}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)}"
       for _ in range(2000)]
now = time.time()
open_challenges = []
written = 0
n = 0
with open(path, "w") as out:
    while True:
        n += 1
        t = now - 3600 + n * 0.05
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%06dZ" % (n * 37 % 1000000)
        r = rng.random()
        rec = {"time": stamp, "level": "INFO"}
        if r < 0.45 or not open_challenges:
            cid = "%08x-%04x-4%03x-%04x-%012x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(12),
                                                 rng.getrandbits(16), rng.getrandbits(48))
            ip = rng.choice(ips)
            open_challenges.append((cid, ip))
            rec.update({"msg": "new challenge issued", "challenge": cid})
        elif r < 0.85:
            cid, ip = open_challenges.pop(rng.randrange(len(open_challenges)))
            rec.update({"msg": "challenge accepted", "challenge": cid})
        else:
            ip = rng.choice(ips)
            rec.update({"msg": "request passed"})
        rec.update({"host": "shop.example.net", "path": rng.choice(paths),
                    "user_agent": rng.choice(agents), "x-forwarded-for": ip})
        line = json.dumps(rec, separators=(",", ":")) + "\n"
        if written + len(line) > size:
            break
        out.write(line)
        written += len(line)
print(f"{written} bytes, {n - 1} lines, {written / (n - 1):.0f} bytes a line", file=sys.stderr)
