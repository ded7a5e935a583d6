"""Runs ip_denylist side by side with the shell pipeline (denylist.sh) and the Python script
(denylist.py) a sysadmin would write instead, on generated bodies of 100,000 and 1,000,000
entries served from loopback, with nft and nginx replaced by instant stand-ins on PATH (their
own cost is theirs). Each run starts with both files absent, so every side renders, writes
and "applies" both. Prints the median wall time of each side, the ratios, and ip_denylist's
peak resident memory against the body size (MB = 1,000,000 bytes).

    compare.py [--build DIR] [--runs N] [--sizes 100000,1000000]"""

import argparse
import filecmp
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "../.."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, env):
    """Wall seconds and peak resident kilobytes of one run (the largest process of its tree)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{cmd[0]} failed: {err}")
    return elapsed, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--sizes", default="100000,1000000")
    args = ap.parse_args()
    program = os.path.join(args.build, "bin", "ip_denylist")

    tmp = tempfile.mkdtemp(prefix="ipdb_compare.")
    server = None
    try:
        standin = os.path.join(tmp, "standin")
        os.makedirs(standin)
        for tool in ("nft", "nginx"):
            with open(os.path.join(standin, tool), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(standin, tool), 0o755)
        www = os.path.join(tmp, "www")
        list_dir = os.path.join(www, "v2", "ip-block-list", "list-ips")
        os.makedirs(list_dir)
        port = free_port()
        server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"],
                                  cwd=www, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)

        path = f"{standin}:/usr/bin:/bin"
        print(f"{'entries':>9} {'body MB':>8} {'side':<12} {'median s':>9} {'peak MB':>8}")
        for size in [int(s) for s in args.sizes.split(",")]:
            body = os.path.join(list_dir, "index.html")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_body.py"), str(size), body], check=True)
            body_mb = os.path.getsize(body) / 1e6
            sides = {}
            for name in ("ip_denylist", "shell", "python"):
                out = os.path.join(tmp, name)
                os.makedirs(out, exist_ok=True)
                nft, nginx = os.path.join(out, "bad_ip_list.nft"), os.path.join(out, "blocklist.conf")
                env = {"PATH": path, "LC_ALL": "C", "HOME": out}
                if name == "ip_denylist":
                    os.makedirs(os.path.join(out, ".config", "quorvane"), exist_ok=True)
                    with open(os.path.join(out, ".config", "quorvane", "quarl.toml"), "w") as f:
                        f.write(f'[quorvane_api]\nbase_url = "{url}"\n[abuseip_db]\n'
                                f'bad_ip_list_path = "{nft}"\nnginx_blocklist_path = "{nginx}"\n')
                    cmd = [program]
                elif name == "shell":
                    cmd = ["/bin/sh", os.path.join(HERE, "denylist.sh"), url, nft, nginx]
                else:
                    cmd = ["/usr/bin/python3", os.path.join(HERE, "denylist.py"), url, nft, nginx]
                sides[name] = {"cmd": cmd, "env": env, "files": (nft, nginx), "times": [], "rss": []}
            for _ in range(args.runs):
                for side in sides.values():  # interleaved, so load changes hit every side alike
                    for f in side["files"]:
                        if os.path.exists(f):
                            os.remove(f)
                    t, rss = run(side["cmd"], side["env"])
                    side["times"].append(t)
                    side["rss"].append(rss)
            ref = sides["ip_denylist"]["files"]
            for name, side in sides.items():
                for a, b in zip(ref, side["files"]):
                    if not filecmp.cmp(a, b, shallow=False):
                        print(f"  note: {name} wrote {os.path.basename(b)} differently")
            for name, side in sides.items():
                print(f"{size:>9} {body_mb:>8.2f} {name:<12} {statistics.median(side['times']):>9.3f} "
                      f"{max(side['rss']) * 1024 / 1e6:>8.1f}")
            ours = statistics.median(sides["ip_denylist"]["times"])
            peak = max(sides["ip_denylist"]["rss"]) * 1024 / 1e6
            sh = statistics.median(sides["shell"]["times"]) / ours
            py = statistics.median(sides["python"]["times"]) / ours
            print(f"{'':>9} {'':>8} ratios: shell/ip_denylist {sh:.2f}x (goal >= 2.5x), "
                  f"python/ip_denylist {py:.2f}x (goal >= 5x)")
            limit = 4 * body_mb if size >= 1000000 else 16
            print(f"{'':>9} {'':>8} ip_denylist peak {peak:.1f} MB = {peak / body_mb:.2f}x "
                  f"the body (goal <= {limit:.1f} MB)")
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
