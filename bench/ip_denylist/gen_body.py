"""Writes a blocklist body of N entries for the benchmarks: mostly IPv4, about 5% repeats,
some IPv4-mapped and plain IPv6 texts, some junk and white space, joined by commas.

    gen_body.py N OUT [SEED]"""

import random
import sys

n, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
junk = ["", " ", "010.0.0.1", "192.0.2.0/24", "192.0.2.1:80", "999.1.1.1", "0x7f.0.0.1", "abc",
        "::192.0.2.1", "::ffff:192.0.2.1%eth0"]
entries = []
for i in range(n):
    r = rng.random()
    if r < 0.05 and entries:
        entries.append(entries[rng.randrange(len(entries))])  # a repeat
    elif r < 0.06:
        entries.append("::ffff:%d.%d.%d.%d" % tuple(rng.randrange(256) for _ in range(4)))
    elif r < 0.08:
        entries.append("2001:db8:%x::%x" % (rng.randrange(65536), rng.randrange(65536)))
    elif r < 0.09:
        entries.append(rng.choice(junk))
    else:
        text = "%d.%d.%d.%d" % tuple(rng.randrange(256) for _ in range(4))
        entries.append(" " + text if r > 0.98 else text)
with open(out, "w") as f:
    f.write(",".join(entries))
