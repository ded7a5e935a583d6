"""What the side-by-side benchmarks share: the build and peer folders, one hyperfine call with
every row, the medians and ratios printed beside their goals, peak resident memory by
/usr/bin/time -v, and a loopback nginx serving static files."""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PATH = "/usr/local/bin:/usr/bin:/bin"


def args(doc, warmup=10, runs=100):
    """The build folder (first argument, default build/), checked to hold the programs, and
    hyperfine's --warmup and --runs."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=os.path.join(REPO, "build"), help="build folder")
    ap.add_argument("--warmup", type=int, default=warmup)
    ap.add_argument("--runs", type=int, default=runs)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    # A stop by signal unwinds too, so the servers end and the temporary folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if not os.path.isdir(os.path.join(a.build, "bin")):
        sys.exit(f"no programs in {a.build}/bin: build first (cmake -S . -B build "
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j 3)")
    return a


def peers():
    """The shared peer programs beside the repository ($repo/../shared/peers; from a linked
    worktree, beside its main checkout)."""
    tops = [REPO]
    git = subprocess.run(["git", "-C", REPO, "rev-parse", "--path-format=absolute", "--git-common-dir"],
                         capture_output=True, text=True)
    if git.returncode == 0:
        tops.append(os.path.dirname(git.stdout.strip()))
    for top in tops:
        d = os.path.normpath(os.path.join(top, "..", "shared", "peers"))
        if os.path.isfile(os.path.join(d, "README.md")):
            return d
    expected = os.path.normpath(os.path.join(REPO, "..", "shared", "peers"))
    sys.exit(f"the peer programs are missing: expected them in {expected}")


def need(*tools):
    for t in tools:
        if not shutil.which(t) and not os.access(t, os.X_OK):
            sys.exit(f"{t} is needed: apt-get install it")


def hyperfine(rows, env, json_path, warmup=10, runs=100, cwd=None):
    """One `hyperfine -N` call, all rows side by side; rows are (name, argv, prepare argv or
    None). Programs take their environment from hyperfine's own. Returns {name: median s}."""
    cmd = ["hyperfine", "-N", "--warmup", str(warmup), "--runs", str(runs), "--export-json", json_path]
    if any(prep for _, _, prep in rows):
        for _, _, prep in rows:
            cmd += ["--prepare", shlex.join(prep or ["true"])]
    for name, argv, _ in rows:
        cmd += ["-n", name, shlex.join(argv)]
    subprocess.run(cmd, env=env, cwd=cwd, check=True)
    with open(json_path) as f:
        results = json.load(f)["results"]
    medians = {r["command"]: r["median"] for r in results}
    print("\nmedians:")
    for name, t in medians.items():
        print(f"  {name:32s} {t * 1000:9.2f} ms")
    return medians


def goal(label, value, op, target, unit="x"):
    met = value <= target if op == "<=" else value >= target
    print(f"  {label:48s} {value:8.2f}{unit}   goal {op} {target:g}{unit}   {'met' if met else 'NOT MET'}")
    return met


def peak_rss_mb(argv, env, cwd=None):
    """Peak resident memory of one run in MB (1,000,000 bytes), by /usr/bin/time -v."""
    run = subprocess.run(["/usr/bin/time", "-v"] + argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.exit(f"{argv[0]} failed:\n{run.stderr}")
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
    return kib * 1024 / 1e6


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on 127.0.0.1:{port}")


def nginx(tmp, root, workers, index="index.html"):
    """A loopback nginx serving ROOT statically; returns (process, port)."""
    port = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        # Workers as the caller, so that they read a private temporary folder too.
        user = "user root;\n" if os.geteuid() == 0 else ""
        f.write(f"""{user}worker_processes {workers};
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  default_type text/plain;
  client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy; fastcgi_temp_path {tmp}/fcgi;
  uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
  server {{ listen 127.0.0.1:{port}; root {root}; index {index}; }}
}}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-g", "daemon off;"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    wait_port(port)
    return proc, port


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
