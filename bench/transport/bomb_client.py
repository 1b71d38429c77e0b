#!/usr/bin/env python3
"""Peak resident memory of `varnix mount` against a hub that serves gzip bombs as chunks.

    bench/transport/bomb_client.py [--mib N] [--chunks N] NAME=VARNIX_BINARY...

A scripted hub on a loopback port (this script) enrols the device, names a
one-file snapshot of N chunks (default 32) as the share's head, and answers
every chunk with N MiB (default 256) of zeros gzip-compressed (about N KiB on
the wire, Content-Encoding: gzip). For each varnix binary (for example
base=<varnix of an earlier commit> and new=build/src/cli/varnix) this runs
`varnix join` and then `varnix mount --ro share DIR` with a fresh config
directory, and reports the mount's peak resident size (ru_maxrss of the
process), how it ended, how long it took, and how many chunk requests the
scripted hub answered. The mount downloads up to eight chunks at a time.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(ROOT, "bench"))
from gzip_bomb import gzip_zeros  # noqa: E402


class Hostile:
    def __init__(self, bomb, chunks):
        self.bomb = bomb
        self.chunk_ids = [f"{i:064x}" for i in range(1, chunks + 1)]
        m = {"Entries": [{"Path": "big.bin", "Mode": 420, "Size": len(self.chunk_ids) * 65536, "Chunks": self.chunk_ids}]}
        self.manifest = json.dumps(m, separators=(",", ":")).encode()
        # The client checks a manifest against its hash (BLAKE3: b3sum is
        # one of the project's test tools); the chunks fail before that.
        self.manifest_id = subprocess.run(["b3sum", "--no-names"], input=self.manifest, check=True,
                                          capture_output=True).stdout.decode().strip()
        self.lock = threading.Lock()
        self.chunk_requests = 0


def handler(h):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, body, headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(n)
            if self.path == "/v1/join":
                return self.answer(200, b'{"device_id":"bench","bearer":"bench-bearer"}')
            self.answer(404, b'{"error":"not here"}')

        def do_GET(self):
            p = self.path
            if p.startswith("/v1/head"):
                return self.answer(200, json.dumps({"head": h.manifest_id}).encode())
            if p == "/v1/blob/" + h.manifest_id:
                return self.answer(200, h.manifest)
            if p.startswith("/v1/blob/"):
                with h.lock:
                    h.chunk_requests += 1
                return self.answer(200, h.bomb, [("Content-Encoding", "gzip")])
            if p == "/healthz":
                return self.answer(200, b'{"status":"ok"}')
            self.answer(404, b'{"error":"not here"}')

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up on a bomb is the point


def run(name, varnix, server, h):
    work = tempfile.mkdtemp(prefix="varnix-bomb-client-")
    try:
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)
        url = f"http://127.0.0.1:{server.server_address[1]}"
        subprocess.run([varnix, "join", url, "token"], check=True, capture_output=True, env=env)
        with h.lock:
            h.chunk_requests = 0
        t0 = time.monotonic()
        p = subprocess.Popen([varnix, "mount", "--ro", "share", os.path.join(work, "mount")], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        _, status, usage = os.wait4(p.pid, 0)
        secs = time.monotonic() - t0
        err = p.stderr.read().strip().splitlines()
        p.stdout.read()
        code = os.waitstatus_to_exitcode(status)
        last = err[-1] if err else ""
        print(f"{name}: peak RSS {usage.ru_maxrss / 1024:7.1f} MiB  exit {code}  {secs:.2f} s  "
              f"chunk requests {h.chunk_requests}  {last[:160]}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("--chunks", type=int, default=32)
    p.add_argument("clients", nargs="*", default=[])
    a = p.parse_args()
    clients = a.clients or ["new=" + os.path.join(ROOT, "build", "src", "cli", "varnix")]
    bomb = gzip_zeros(a.mib << 20)
    print(f"bomb: {a.mib} MiB of zeros, {len(bomb) / 1024:.0f} KiB gzip-compressed, served as each of "
          f"{a.chunks} chunks", flush=True)
    h = Hostile(bomb, a.chunks)
    server = Server(("127.0.0.1", 0), handler(h))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for spec in clients:
            name, _, path = spec.partition("=")
            run(name, path, server, h)
    finally:
        server.shutdown()


if __name__ == "__main__":
    sys.exit(main())
