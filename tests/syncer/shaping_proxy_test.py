#!/usr/bin/env python3
"""The link-modelling proxy of the benchmarks: bytes pass intact both ways
and are counted exactly, and a shaped link takes at least as long as its
rate and delay allow (a lower bound only: a busy machine makes it slower,
never faster).

usage: shaping_proxy_test.py PROXY_SCRIPT"""

import json
import os
import socket
import subprocess
import sys
import threading
import time


def upstream_server(got):
    """Answers each connection with the reverse of everything it sent, once
    the sender half-closes."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)

    def serve():
        while True:
            c, _ = srv.accept()
            data = b""
            while chunk := c.recv(65536):
                data += chunk
            got.append(data)
            c.sendall(data[::-1])
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    return srv.getsockname()[1]


def exchange(port, payload):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        back = b""
        while chunk := s.recv(65536):
            back += chunk
    return back


def main():
    got = []
    up_port = upstream_server(got)
    proxy = subprocess.Popen([sys.executable, sys.argv[1], f"127.0.0.1:{up_port}"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)

    def ask(command):
        proxy.stdin.write(command + "\n")
        proxy.stdin.flush()
        return proxy.stdout.readline().strip()

    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    try:
        port = int(proxy.stdout.readline())
        # (up, down Mbit/s, one-way delay ms, bytes sent up); the reply is as long.
        cases = [(0, 0, 0, 3 << 20), (16, 8, 25, 200 << 10)]
        sent = 0
        for up, down, delay, size in cases:
            check(ask(f"shape {up} {down} {delay}") == "ok", f"shape {up} {down} {delay} not accepted")
            payload = os.urandom(size)
            t0 = time.monotonic()
            back = exchange(port, payload)
            elapsed = time.monotonic() - t0
            check(got[-1] == payload, f"{size} bytes up arrived changed")
            check(back == payload[::-1], f"{size} bytes down arrived changed")
            sent += size
            want = {"up": sent, "down": sent, "connections": len(got)}
            counts = json.loads(ask("counts"))
            check(counts == want, f"counts {counts}, want {want}")
            # The handshake's round trip, the request's way up and the
            # answer's way down, each at its rate.
            floor = 4 * delay / 1000 + (size * 8 / (up * 1e6) if up else 0) + (size * 8 / (down * 1e6) if down else 0)
            check(elapsed >= 0.95 * floor,
                  f"shaped {up}/{down} Mbit/s {delay} ms: {elapsed:.3f} s, at least {floor:.3f} s")
        proxy.stdin.close()
        final = json.loads(proxy.stdout.readline())
        check(final["up"] == sent and final["down"] == sent, f"counts at exit {final}")
        check(proxy.wait(10) == 0, "proxy did not exit cleanly at end of input")
    finally:
        if proxy.poll() is None:
            proxy.kill()
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
