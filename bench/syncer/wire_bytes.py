#!/usr/bin/env python3
"""Bytes on the wire for one edit: a one-byte change in the middle of a
256 MiB file in a mount, between two daemons (one that edits, one that
receives) talking to a local hub through a counting proxy; everything both
devices send and receive from the edit until the receiver holds it, and for
two seconds after (so that any follow-up sync counts too). Beside it, what
`rsync --stats` reports for the same edit.

usage: bench/syncer/wire_bytes.py [--build DIR] [--mib N] [--compress]"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon"))
from live_bench import Env, synced, wait_for  # noqa: E402


class CountingProxy:
    def __init__(self, upstream_port):
        self.up = 0
        self.down = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.upstream = upstream_port
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            c, _ = self.sock.accept()
            u = socket.create_connection(("127.0.0.1", self.upstream))
            threading.Thread(target=self.pipe, args=(c, u, "up"), daemon=True).start()
            threading.Thread(target=self.pipe, args=(u, c, "down"), daemon=True).start()

    def pipe(self, src, dst, way):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    setattr(self, way, getattr(self, way) + len(data))
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def take(self):
        with self.lock:
            up, down = self.up, self.down
            self.up = self.down = 0
        return up, down


def flip_middle_byte(path, size):
    with open(path, "r+b") as f:
        f.seek(size // 2)
        c = f.read(1)
        f.seek(size // 2)
        f.write(bytes([c[0] ^ 0x5A]))


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--compress", action="store_true", help="transfer compression on for both devices")
    a = ap.parse_args()
    size = a.mib << 20
    tmp = tempfile.mkdtemp(prefix="varnix-wire-")
    env = Env(os.path.abspath(a.build), tmp)
    try:
        proxy = CountingProxy(int(env.url.rsplit(":", 1)[1]))
        hub = env.url
        env.url = f"http://127.0.0.1:{proxy.port}"
        src, dst = os.path.join(tmp, "a-proj"), os.path.join(tmp, "b-proj")
        os.makedirs(src)
        with open(os.path.join(src, "big.bin"), "wb") as f:
            for _ in range(a.mib):
                f.write(os.urandom(1 << 20))
        settings = "[sync]\nrescan_seconds = 3600\n" + ("[transfer]\ncompress = true\n" if a.compress else "")
        for dev in ("a", "b"):
            env.join(dev)
            env.settings(dev, settings)
        env.run("a", "publish", src, "wire")
        env.run("a", "mount", "wire", src)
        env.run("b", "mount", "wire", dst)
        env.start("a")
        env.start("b")
        wait_for(lambda: synced(env, "a") and synced(env, "b"), 600, 0.2)
        time.sleep(2)
        proxy.take()
        flip_middle_byte(os.path.join(src, "big.bin"), size)
        want = open(os.path.join(src, "big.bin"), "rb").read()

        def arrived():
            try:
                with open(os.path.join(dst, "big.bin"), "rb") as f:
                    return f.read() == want
            except OSError:
                return False

        if not wait_for(arrived, 120, 0.05):
            sys.exit("the edit never arrived")
        time.sleep(2)
        up, down = proxy.take()
        print(f"varnix, one-byte edit in a {a.mib} MiB file{' (compress on)' if a.compress else ''}: "
              f"{up / 1000:.1f} kB up, {down / 1000:.1f} kB down (both devices, through the hub at {hub})")

        r1, r2 = os.path.join(tmp, "rsync-src"), os.path.join(tmp, "rsync-dst")
        os.makedirs(r1)
        shutil.copy(os.path.join(src, "big.bin"), r1)
        subprocess.run(["rsync", "-a", r1 + "/", r2 + "/"], check=True)
        flip_middle_byte(os.path.join(r1, "big.bin"), size)
        os.utime(os.path.join(r2, "big.bin"), (time.time() - 3600, time.time() - 3600))
        out = subprocess.run(["rsync", "-a", "--no-whole-file", "--stats", r1 + "/", r2 + "/"], check=True, capture_output=True,
                             text=True).stdout
        sent = int(re.search(r"Total bytes sent: ([\d,]+)", out).group(1).replace(",", ""))
        recv = int(re.search(r"Total bytes received: ([\d,]+)", out).group(1).replace(",", ""))
        print(f"reference, rsync of the same edit: {sent / 1000:.1f} kB sent, {recv / 1000:.1f} kB received")
    finally:
        env.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
