#!/usr/bin/python3
"""ip_denylist side by side with the shell pipeline and the strict Python script of the peers,
on bodies of 100,000 and 1,000,000 entries (gen_blocklist.py) served by a loopback nginx, with
nft and nginx replaced by instant stand-ins (/bin/true) on PATH. Before every run of every row
both output files are removed and the body of the row's size is put in place, so every side
fetches, renders and writes both. One hyperfine call holds all six rows; then the peak
resident memory of ip_denylist at each size against the body.

    bench/ip_denylist/run.py [BUILD_DIR] [--warmup 3] [--runs 30]      (default: build)"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import common  # noqa: E402

SIZES = {"100k": 100_000, "1M": 1_000_000}
FILES = ("bad_ip_list.nft", "blocklist.conf")


def main():
    a = common.args(__doc__, warmup=3, runs=30)
    peers = common.peers()
    common.need("hyperfine", "curl", "/usr/bin/python3", "/usr/sbin/nginx")
    program = os.path.join(a.build, "bin", "ip_denylist")
    tmp = tempfile.mkdtemp(prefix="ipdb-bench.")
    server = None
    try:
        standin = os.path.join(tmp, "standin")
        os.makedirs(standin)
        for tool in ("nft", "nginx"):
            os.symlink("/bin/true", os.path.join(standin, tool))
        www = os.path.join(tmp, "www")
        served = os.path.join(www, "v2", "ip-block-list", "list-ips")
        os.makedirs(served)
        bodies = {}
        for label, n in SIZES.items():
            bodies[label] = os.path.join(tmp, f"body-{label}.txt")
            subprocess.run(["/usr/bin/python3", os.path.join(peers, "gen_blocklist.py"), "-n", str(n), "-o",
                            bodies[label]], check=True)
        server, port = common.nginx(tmp, www, 1)
        url = f"http://127.0.0.1:{port}/v2/ip-block-list/list-ips/"
        index = os.path.join(served, "index.html")

        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, ".config", "quorvane"))
        out = {side: os.path.join(tmp, "out-" + side) for side in ("ours", "shell", "python")}
        for d in out.values():
            os.makedirs(d)
        with open(os.path.join(home, ".config", "quorvane", "quarl.toml"), "w") as f:
            f.write(f'[quorvane_api]\nbase_url = "http://127.0.0.1:{port}"\n[abuseip_db]\n'
                    f'bad_ip_list_path = "{out["ours"]}/{FILES[0]}"\n'
                    f'nginx_blocklist_path = "{out["ours"]}/{FILES[1]}"\n')
        env = {"PATH": f"{standin}:{common.PATH}", "HOME": home, "LC_ALL": "C"}
        argv = {"ours": [program],
                "shell": ["/bin/sh", os.path.join(peers, "block", "block.sh"), url, out["shell"]],
                "python": ["/usr/bin/python3", os.path.join(peers, "block", "block.py"), url, out["python"]]}

        def prepare(side, label):
            rm = " ".join(os.path.join(out[side], f) for f in FILES)
            return ["/bin/sh", "-c", f"rm -f {rm} && ln -sfn {bodies[label]} {index}"]

        # The sides must agree: block.py writes the same nftables file and the same geo
        # entries, IPv4-mapped addresses in their IPv6 form where ip_denylist writes the IPv4
        # one (once, with the plain form); the shell pipeline parses more loosely (see
        # block.sh), so a difference there is only reported.
        def read(side, f):
            with open(os.path.join(out[side], f)) as fh:
                return fh.read()

        def entries(text):
            return sorted(line.replace("::ffff:", "") for line in text.splitlines())

        def ruleset(text):
            """The lines around the element line, and the elements in IPv4 form, each once."""
            lines, elements = [], []
            for line in text.splitlines():
                if line.startswith("add element "):
                    inner = line[line.index("{") + 1:line.rindex("}")]
                    elements = sorted({e.strip().replace("::ffff:", "") for e in inner.split(",")})
                else:
                    lines.append(line)
            return lines, elements

        for label in SIZES:
            for side in argv:
                subprocess.run(prepare(side, label), check=True)
                subprocess.run(argv[side], env=env, check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            if ruleset(read("ours", FILES[0])) != ruleset(read("python", FILES[0])):
                sys.exit(f"{label}: ip_denylist and block.py wrote {FILES[0]} differently")
            if entries(read("ours", FILES[1])) != entries(read("python", FILES[1])):
                sys.exit(f"{label}: ip_denylist and block.py wrote different entries in {FILES[1]}")
            shell = [f for f in FILES if read("ours", f) != read("shell", f)]
            print(f"{label}: block.py agrees; block.sh {'differs in ' + ', '.join(shell) if shell else 'agrees'}")

        rows = [(f"{side} {label}", argv[side], prepare(side, label)) for label in SIZES for side in argv]
        med = common.hyperfine(rows, env, os.path.join(tmp, "hyperfine.json"), warmup=a.warmup, runs=a.runs)

        print("\nratios:")
        for label in SIZES:
            ours = med[f"ours {label}"]
            common.goal(f"shell pipeline / ip_denylist, {label}", med[f"shell {label}"] / ours, ">=", 2.5)
            common.goal(f"Python / ip_denylist, {label}", med[f"python {label}"] / ours, ">=", 5)
        print("\npeak resident memory of ip_denylist:")
        for label in SIZES:
            subprocess.run(prepare("ours", label), check=True)
            rss = common.peak_rss_mb([program], env)
            body = os.path.getsize(bodies[label]) / 1e6
            print(f"  {label}: body {body:.2f} MB, peak {rss:.1f} MB = {rss / body:.2f}x the body")
            if label == "100k":
                common.goal("peak RSS at 100k", rss, "<=", 16, " MB")
            else:
                common.goal("peak RSS at 1M / body", rss / body, "<=", 4)
    finally:
        common.stop(server)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
