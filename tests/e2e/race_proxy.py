#!/usr/bin/env python3
"""Forwards HTTP requests to a real hub. Before it forwards the first
POST /v1/push it runs a command (another device pushing to the same share),
so that push meets a head that moved after the client read it: the hub's
own conflict answer, made deterministic.

usage: race_proxy.py UPSTREAM_URL COMMAND [ARG...]
Prints the port it listens on, then serves until killed."""

import http.client
import http.server
import subprocess
import sys
import threading
import urllib.parse

upstream = urllib.parse.urlsplit(sys.argv[1])
command = sys.argv[2:]
fired = threading.Lock()
state = {"fired": False}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if self.command == "POST" and self.path.startswith("/v1/push"):
            with fired:
                if not state["fired"]:
                    state["fired"] = True
                    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    if done.returncode != 0:
                        sys.stderr.write("race command failed: %s\n" % done.stderr.decode())
        conn = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in ("content-length", "connection", "transfer-encoding", "date", "server"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        conn.close()

    do_GET = forward
    do_POST = forward
    do_PUT = forward


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
