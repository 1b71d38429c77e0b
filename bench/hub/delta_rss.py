#!/usr/bin/env python3
"""Peak resident memory of varnix-hub while many devices pull a large
manifest delta at once.

    bench/hub/delta_rss.py [--build DIR] [--files N] [--changed N] [--pullers N]

Starts a hub on a loopback port, publishes a share of --files small files
from one device, changes --changed of them and syncs again (`varnix mount`
run again), so that the share's last two snapshots differ in that many
entries. Then --pullers clients at once each ask GET /v1/delta for the
change between the two snapshots, and, as the reference in the same run,
as many ask GET /v1/blob for the whole newer manifest. For each: the hub's
peak resident size (VmHWM, reset before), the answers' statuses and sizes,
and the wall time.
"""
import argparse
import collections
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(ROOT, "bench", "daemon"))
sys.path.insert(0, HERE)
from bomb_rss import reset_peak, status_kib, stop  # noqa: E402
from live_bench import make_tree  # noqa: E402


def fetch(port, path, bearer, out, i):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        c.request("GET", path, headers={"Authorization": "Bearer " + bearer})
        r = c.getresponse()
        n = 0
        while True:
            b = r.read(1 << 16)
            if not b:
                break
            n += len(b)
        out[i] = (r.status, n)
        c.close()
    except Exception as e:  # a hub that hangs up early
        out[i] = (type(e).__name__, 0)


def burst(pid, port, path, bearer, n):
    reset_peak(pid)
    out = [None] * n
    threads = [threading.Thread(target=fetch, args=(port, path, bearer, out, i)) for i in range(n)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return status_kib(pid, "VmHWM"), out, time.monotonic() - t0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--files", type=int, default=100000)
    p.add_argument("--changed", type=int, default=50000)
    p.add_argument("--pullers", type=int, default=50)
    a = p.parse_args()
    varnix = os.path.join(a.build, "src", "cli", "varnix")
    hubbin = os.path.join(a.build, "src", "hub", "varnix-hub")
    work = tempfile.mkdtemp(prefix="varnix-delta-rss-")
    data = os.path.join(work, "hub")
    proc = subprocess.Popen([hubbin, "serve", "--listen", "127.0.0.1:0", "--data", data],
                            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "hub.log"), "w"), text=True)
    try:
        addr = proc.stdout.readline().strip().rsplit(" ", 1)[-1]
        port = int(addr.rsplit(":", 1)[1])
        token = subprocess.run([hubbin, "token", "--data", data], check=True, capture_output=True,
                               text=True).stdout.strip()
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)

        def run(*args):
            return subprocess.run([varnix, *args], check=True, capture_output=True, text=True, env=env).stdout

        run("join", f"http://{addr}", token)
        with open(os.path.join(work, "config", "varnix", "daemon.toml"), "rb") as f:
            bearer = tomllib.load(f)["bearer"]
        src = os.path.join(work, "src")
        make_tree(src, a.files)
        run("publish", src, "big")
        changed = 0
        for dirpath, _, names in sorted(os.walk(src)):
            for n in sorted(names):
                if changed == a.changed or ".varnix" in dirpath:
                    break
                with open(os.path.join(dirpath, n), "a") as f:
                    f.write("changed\n")
                changed += 1
        run("mount", "big", src)
        snaps = [s["id"] for s in json.loads(run("log", "big", "--json"))]  # newest first
        new, old = snaps[0], snaps[1]
        idle = status_kib(proc.pid, "VmRSS")
        print(f"share of {a.files} files, {changed} changed between {old[:12]} and {new[:12]}; "
              f"hub idle RSS {idle / 1024:.1f} MiB", flush=True)
        rows = [("delta", f"/v1/delta?share=big&from={old}&to={new}"), ("manifest", f"/v1/blob/{new}")]
        for label, path in rows:
            peak, out, secs = burst(proc.pid, port, path, bearer, a.pullers)
            statuses = collections.Counter(s for s, _ in out)
            sizes = sorted({n for s, n in out if s == 200})
            print(f"{a.pullers} x {label:8}  peak RSS {peak / 1024:7.1f} MiB (idle {idle / 1024:.1f})  "
                  f"statuses {dict(statuses)}  answer {sizes[-1] / 1e6 if sizes else 0:.2f} MB  {secs:.2f} s",
                  flush=True)
    finally:
        stop(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
