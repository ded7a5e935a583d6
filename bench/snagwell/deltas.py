#!/usr/bin/env python3
"""Per-IP challenge deltas of a bot-challenge log window with json.loads per line, as an
operator would script it: +1 per accepted challenge for the address of its first sighting, -1
per challenge issued at least 30 minutes ago and never accepted."""

import datetime
import json
import sys

now = datetime.datetime.now(datetime.timezone.utc)
ttl = datetime.timedelta(minutes=30)
seen = {}
with open(sys.argv[1], "rb") as f:
    for raw in f:
        try:
            rec = json.loads(raw)
        except ValueError:
            continue
        msg, cid = rec.get("msg"), rec.get("challenge")
        if msg not in ("new challenge issued", "challenge accepted") or not cid:
            continue
        c = seen.get(cid)
        if c is None:
            try:
                t = datetime.datetime.fromisoformat(rec.get("time", "").replace("Z", "+00:00"))
            except ValueError:
                t = now
            c = seen[cid] = [rec.get("x-forwarded-for", ""), t, False]
        if msg == "challenge accepted":
            c[2] = True
deltas = {}
for ip, t, ok in seen.values():
    if ok:
        deltas[ip] = deltas.get(ip, 0) + 1
    elif now - t >= ttl:
        deltas[ip] = deltas.get(ip, 0) - 1
for ip, d in sorted(deltas.items()):
    if d:
        print(ip, d)
