#!/usr/bin/env python3
"""An HTTP proxy between varnix devices and a hub that injects faults.

At seeded random it answers 503 without forwarding, closes the connection
before forwarding (dropped request), forwards and then closes without
answering (dropped response), and cuts the long-lived GET /v1/events stream
after a random time. Faults can be switched on and off while it runs; every
request that reaches the proxy is counted, with the hub's up/down state the
driver last set, so a driver can tell how hard clients knock on a dead hub.

Run standalone: fault_proxy.py UPSTREAM_URL [SEED]; prints the port, serves
until killed, with faults on.
"""

import http.client
import http.server
import random
import socket
import sys
import threading
import time
import urllib.parse

HOP_HEADERS = ("connection", "keep-alive", "transfer-encoding", "content-length", "date", "server", "host")


class FaultProxy:
    def __init__(self, upstream_url, seed, p503=0.06, pdrop_req=0.05, pdrop_resp=0.05, stream_cut=(1.0, 8.0)):
        u = urllib.parse.urlsplit(upstream_url)
        self.host, self.port_up = u.hostname, u.port
        self.rng = random.Random(seed)
        self.rng_lock = threading.Lock()
        self.p503, self.pdrop_req, self.pdrop_resp, self.stream_cut = p503, pdrop_req, pdrop_resp, stream_cut
        self.faults = False
        self.hub_down = False
        self.lock = threading.Lock()
        # (monotonic time, method, path, hub_down, fault or "") per request.
        self.requests = []
        self.streams = set()
        self.timers = set()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def handle_one_request(self):
                try:
                    super().handle_one_request()
                except (ConnectionError, socket.timeout, OSError):
                    self.close_connection = True

            def forward(self):
                proxy._serve(self)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def set_faults(self, on):
        with self.lock:
            self.faults = on
            timers = list(self.timers) if not on else []
        # Streams opened under faults keep no pending cut once they stop.
        for t in timers:
            t.cancel()

    def set_hub_down(self, down):
        with self.lock:
            self.hub_down = down

    def cut_streams(self):
        """Closes every open event stream now (used when faults stop, so no
        stream stays half-dead across the switch)."""
        with self.lock:
            socks = list(self.streams)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def count(self, since, until=None, hub_down=None):
        with self.lock:
            return sum(1 for r in self.requests
                       if r[1] != "CUT" and r[0] >= since and (until is None or r[0] < until)
                       and (hub_down is None or r[3] == hub_down))

    def fault_counts(self):
        out = {}
        with self.lock:
            for r in self.requests:
                if r[4]:
                    out[r[4]] = out.get(r[4], 0) + 1
        return out

    def _roll(self, is_stream):
        with self.rng_lock:
            x = self.rng.random()
            cut = self.rng.uniform(*self.stream_cut)
        if x < self.p503:
            return "503", cut
        if x < self.p503 + self.pdrop_req:
            return "drop-request", cut
        if not is_stream and x < self.p503 + self.pdrop_req + self.pdrop_resp:
            return "drop-response", cut
        return "", cut

    def _read_body(self, h):
        if h.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(h.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while h.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += h.rfile.read(size)
                h.rfile.readline()
        length = int(h.headers.get("Content-Length") or 0)
        return h.rfile.read(length) if length else None

    def _serve(self, h):
        body = self._read_body(h)
        is_stream = h.command == "GET" and h.path.startswith("/v1/events")
        with self.lock:
            faults, down = self.faults, self.hub_down
        fault, cut_after = self._roll(is_stream) if faults else ("", None)
        with self.lock:
            self.requests.append((time.monotonic(), h.command, h.path, down, fault))
        if fault == "503":
            payload = b'{"error":"injected fault"}'
            h.send_response(503)
            h.send_header("Content-Type", "application/json")
            h.send_header("Content-Length", str(len(payload)))
            h.end_headers()
            h.wfile.write(payload)
            return
        if fault == "drop-request":
            h.close_connection = True
            return
        headers = {k: v for k, v in h.headers.items() if k.lower() not in HOP_HEADERS}
        try:
            conn = http.client.HTTPConnection(self.host, self.port_up, timeout=None if is_stream else 60)
            conn.request(h.command, h.path, body=body, headers=headers)
            # The connection hands its socket to a response that ends by
            # closing it, so keep it here for cutting the stream.
            upstream = conn.sock
            resp = conn.getresponse()
        except (OSError, http.client.HTTPException):
            # The hub is down or died mid-request: the client sees a closed
            # connection, as it would without a proxy.
            h.close_connection = True
            return
        try:
            if is_stream:
                self._stream(h, conn, upstream, resp, cut_after)
                return
            data = resp.read()
        except (OSError, http.client.HTTPException):
            h.close_connection = True
            return
        finally:
            if not is_stream:
                conn.close()
        if fault == "drop-response":
            h.close_connection = True
            return
        h.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in HOP_HEADERS:
                h.send_header(k, v)
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)

    def _stream(self, h, conn, upstream, resp, cut_after):
        """Relays the event stream as it arrives; the body is delimited by
        closing the connection, so a cut looks like the hub ending it."""
        h.close_connection = True
        h.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in HOP_HEADERS:
                h.send_header(k, v)
        h.send_header("Connection", "close")
        h.end_headers()
        h.wfile.flush()
        with self.lock:
            self.streams.add(h.connection)
            self.streams.add(upstream)
        # A cut closes both sides at once, as a network failure would.
        timer = None
        if cut_after is not None:
            timer = threading.Timer(cut_after, self._cut, (h, upstream))
            timer.daemon = True
            with self.lock:
                if self.faults:
                    self.timers.add(timer)
                    timer.start()
                else:
                    timer = None
        try:
            while True:
                chunk = resp.read1(65536)
                if not chunk:
                    break
                h.wfile.write(chunk)
                h.wfile.flush()
        except (OSError, http.client.HTTPException, ValueError):
            pass
        finally:
            with self.lock:
                self.streams.discard(h.connection)
                self.streams.discard(upstream)
            if timer is not None:
                timer.cancel()
                with self.lock:
                    self.timers.discard(timer)
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def _cut(self, h, upstream):
        with self.lock:
            self.requests.append((time.monotonic(), "CUT", h.path, self.hub_down, "cut-stream"))
        for s in (h.connection, upstream):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


if __name__ == "__main__":
    p = FaultProxy(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    p.set_faults(True)
    print(p.port, flush=True)
    p.start()
    p.thread.join()
