#!/usr/bin/env python3
"""The hub's web pages on a large share: first render and hub memory.

    bench/hub/web_bench.py [--hub PATH] [--varnix PATH] [--files N] [--dashboards M]

Starts varnix-hub on a loopback port with a fresh data directory, enrols one
device (principal alice) and publishes a share of N small files (default
100,000, in directories of 1,000). Then:

  first render   headless Chromium (the system's, driven by puppeteer-core
                 from tests/web/node_modules, see web_render.cjs) signs in
                 with a link and opens the share's page; reported: the time
                 from navigation until the snapshot timeline and the file
                 tree are on the page, and the bytes the hub sent for it
                 (encoded, as the browser's network log counts them). The
                 first opening decodes the manifest on the hub; the second
                 is reported too.
  dashboards     M (default 50) sessions, each signed in with its own link,
                 load what a share page loads (log, tree) and keep its event
                 stream open; reported: the hub's resident size (VmRSS)
                 before and with them open, and its peak (VmHWM).

Every request goes to 127.0.0.1 only.
"""
import argparse
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, HERE)
from bomb_rss import status_kib  # noqa: E402


def web_link(hub, data, url):
    out = subprocess.run([hub, "token", "--web", "--data", data, "--principal", "alice", "--url", url],
                         check=True, capture_output=True, text=True).stdout.strip()
    return out


def sign_in(port, link):
    """Redeems a link as a browser's form would; gives the session cookie."""
    t = urllib.parse.parse_qs(urllib.parse.urlparse(link).query)["t"][0]
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/web/signin", body="t=" + t, headers={"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie", "").split(";")[0]
    c.close()
    if r.status != 303 or not cookie:
        raise SystemExit(f"sign-in answered {r.status}")
    return cookie


def get(port, path, cookie):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("GET", path, headers={"Cookie": cookie})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def open_stream(port, path, cookie):
    """An event stream held open: its socket, once the hub's header is in."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {cookie}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(4096)
        if not got:
            raise SystemExit("event stream closed")
        head += got
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit("event stream refused: " + head.split(b"\r\n")[0].decode())
    return s


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hub", default=os.path.join(ROOT, "build", "src", "hub", "varnix-hub"))
    p.add_argument("--varnix", default=os.path.join(ROOT, "build", "src", "cli", "varnix"))
    p.add_argument("--chromium", default="/usr/bin/chromium")
    p.add_argument("--files", type=int, default=100_000)
    p.add_argument("--dashboards", type=int, default=50)
    a = p.parse_args()

    work = tempfile.mkdtemp(prefix="varnix-web-bench-")
    hub = None
    streams = []
    try:
        data = os.path.join(work, "data")
        hub = subprocess.Popen([a.hub, "serve", "--listen", "127.0.0.1:0", "--data", data, "--log-level", "error"],
                               stdout=subprocess.PIPE, stderr=open(os.path.join(work, "hub.log"), "w"), text=True)
        addr = re.search(r"listening on (\S+)", hub.stdout.readline()).group(1)
        port = int(addr.rsplit(":", 1)[1])
        url = f"http://{addr}"
        token = subprocess.run([a.hub, "token", "--data", data, "--principal", "alice"], check=True,
                               capture_output=True, text=True).stdout.strip()
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)
        subprocess.run([a.varnix, "join", url, token], check=True, capture_output=True, env=env)

        tree = os.path.join(work, "tree")
        for i in range(a.files):
            d = os.path.join(tree, f"d{i // 1000:03d}")
            if i % 1000 == 0:
                os.makedirs(d)
            with open(os.path.join(d, f"f{i:06d}.txt"), "w") as f:
                f.write(f"file {i}\n")
        t0 = time.monotonic()
        subprocess.run([a.varnix, "publish", tree, "big"], check=True, capture_output=True, env=env)
        print(f"share of {a.files} files published in {time.monotonic() - t0:.1f}s")

        render = os.path.join(HERE, "web_render.cjs")
        for run in ("first", "second"):
            out = subprocess.run(["node", render, a.chromium, web_link(a.hub, data, url), url + "/web/#/share/big"],
                                 check=True, capture_output=True, text=True).stdout.strip()
            print(f"share page ({run} opening): {out}")

        idle = status_kib(hub.pid, "VmRSS")
        for i in range(a.dashboards):
            cookie = sign_in(port, web_link(a.hub, data, url))
            log_status, log = get(port, "/web/api/log?share=big", cookie)
            head = re.search(rb'"id":"([0-9a-f]{64})"', log).group(1).decode()
            tree_status, _ = get(port, f"/web/api/tree?share=big&snapshot={head}&dir=", cookie)
            if log_status != 200 or tree_status != 200:
                raise SystemExit(f"dashboard {i}: log {log_status}, tree {tree_status}")
            streams.append(open_stream(port, "/web/api/events?share=big", cookie))
        time.sleep(1)
        print(f"hub RSS: {idle / 1024:.1f} MiB idle after the page runs, {status_kib(hub.pid, 'VmRSS') / 1024:.1f} MiB "
              f"with {a.dashboards} dashboards open (peak {status_kib(hub.pid, 'VmHWM') / 1024:.1f} MiB)")
    finally:
        for s in streams:
            s.close()
        if hub:
            hub.terminate()
            hub.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
