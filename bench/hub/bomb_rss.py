#!/usr/bin/env python3
"""Peak resident memory of varnix-hub under four concurrent 256 MiB gzip bombs.

    bench/hub/bomb_rss.py [--varnix PATH] [--mib N] NAME=HUB_BINARY...

For each hub binary (for example base=<hub of an earlier commit> and
new=build/src/hub/varnix-hub) this starts the hub on a loopback port with a
fresh data directory, enrols one device with `varnix join`, and reports its
idle resident size (VmRSS after a few requests). Then, one after another,
each of these sends four requests at once, each with N MiB (default 256) of
zeros gzip-compressed (about N KiB on the wire) as its body, and reports the
hub's peak resident size (VmHWM, reset before each scenario):

  join    POST /v1/join, no bearer, Content-Encoding: gzip (what anyone
          can send)
  plain   POST /v1/join, no bearer, the same bytes without the header
  blob    PUT /v1/blob/<hash> with a valid bearer, N MiB + 1 byte decoded
          (past the hub's 256 MiB limit)
  have    POST /v1/have with a valid bearer, the same N MiB + 1 byte (a
          JSON body is decoded into memory, up to its limit)

and the statuses answered. Every request goes to 127.0.0.1 only.
"""
import argparse
import hashlib
import http.client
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
sys.path.insert(0, os.path.join(ROOT, "bench"))
from gzip_bomb import gzip_zeros  # noqa: E402


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def request(port, method, path, body, headers, out, i):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        r.read()
        out[i] = r.status
        c.close()
    except Exception as e:  # a hub that hangs up early
        out[i] = type(e).__name__


def scenario(pid, port, method, path, body, headers):
    reset_peak(pid)
    out = [None] * 4
    threads = [threading.Thread(target=request, args=(port, method, path, body, headers, out, i)) for i in range(4)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    secs = time.monotonic() - t0
    return status_kib(pid, "VmHWM"), out, secs


def run(name, hub, varnix, mib, bomb, bomb_over):
    work = tempfile.mkdtemp(prefix="varnix-bomb-")
    data = os.path.join(work, "data")
    proc = subprocess.Popen([hub, "serve", "--listen", "127.0.0.1:0", "--data", data],
                            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "hub.log"), "w"), text=True)
    try:
        line = proc.stdout.readline()
        addr = line.strip().rsplit(" ", 1)[-1]
        port = int(addr.rsplit(":", 1)[1])
        token = subprocess.run([hub, "token", "--data", data], check=True, capture_output=True, text=True).stdout.strip()
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)
        subprocess.run([varnix, "join", f"http://{addr}", token], check=True, capture_output=True, env=env)
        with open(os.path.join(work, "config", "varnix", "daemon.toml"), "rb") as f:
            bearer = tomllib.load(f)["bearer"]
        for _ in range(20):
            c = http.client.HTTPConnection("127.0.0.1", port)
            c.request("GET", "/healthz")
            c.getresponse().read()
            c.close()
        time.sleep(0.5)
        idle = status_kib(proc.pid, "VmRSS")
        print(f"{name}: idle RSS {idle / 1024:.1f} MiB", flush=True)
        gz = {"Content-Type": "application/json", "Content-Encoding": "gzip"}
        rows = [
            ("join", "POST", "/v1/join", bomb, gz),
            ("plain", "POST", "/v1/join", bomb, {"Content-Type": "application/json"}),
            ("blob", "PUT", "/v1/blob/" + blake3_zeros((mib << 20) + 1), bomb_over,
             {"Content-Encoding": "gzip", "Authorization": "Bearer " + bearer}),
            ("have", "POST", "/v1/have", bomb_over,
             {"Content-Type": "application/json", "Content-Encoding": "gzip", "Authorization": "Bearer " + bearer}),
        ]
        for label, method, path, body, headers in rows:
            peak, statuses, secs = scenario(proc.pid, port, method, path, body, headers)
            print(f"{name}: {label:6}  peak RSS {peak / 1024:7.1f} MiB  (idle {idle / 1024:.1f} MiB)  "
                  f"statuses {statuses}  {secs:.2f} s", flush=True)
    finally:
        stop(proc)
        shutil.rmtree(work, ignore_errors=True)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def blake3_zeros(n):
    # The hash only has to be well formed: the body is refused before it
    # could match (or, on a hub without a limit, found not to match).
    return hashlib.sha256(str(n).encode()).hexdigest()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--varnix", default=os.path.join(ROOT, "build", "src", "cli", "varnix"))
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("hubs", nargs="*", default=[])
    a = p.parse_args()
    hubs = a.hubs or ["new=" + os.path.join(ROOT, "build", "src", "hub", "varnix-hub")]
    bomb = gzip_zeros(a.mib << 20)
    bomb_over = gzip_zeros((a.mib << 20) + 1)
    print(f"bomb: {a.mib} MiB of zeros, {len(bomb) / 1024:.0f} KiB gzip-compressed; four at once", flush=True)
    for spec in hubs:
        name, _, path = spec.partition("=")
        run(name, path, a.varnix, a.mib, bomb, bomb_over)


if __name__ == "__main__":
    sys.exit(main())
