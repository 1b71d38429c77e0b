#!/usr/bin/env python3
"""A TCP proxy that stands for a device's network link to the hub.

Each direction is a serial line of a given rate followed by a fixed one-way
delay, shared by every connection through the proxy: bytes read at time t
leave the line once the bytes before them have (at rate), and arrive after
the delay. A new connection's first bytes also wait one round trip, as the
TCP handshake over such a link would make them. Each connection holds at
most about two bandwidth-delay products in flight; the rest waits in the
sender's socket, so memory stays bounded whatever passes.

It counts the bytes it delivers each way (TCP payload; headers of TCP and
IP are not counted) and the connections it accepted.

usage: shaping_proxy.py UPSTREAM_HOST:PORT [--up MBIT] [--down MBIT] [--delay MS]

It prints the port it listens on (loopback), then answers one line per
command read from standard input:
  counts                    {"up": N, "down": N, "connections": N}
  shape UP DOWN DELAY       ok  (Mbit/s device to upstream and back, 0 for
                            no limit; one-way delay in ms), from now on
At the end of input or on SIGTERM it prints the counts and exits.
"""

import argparse
import asyncio
import json
import signal
import sys

CHUNK = 16384


class Line:
    """One direction of the link."""

    def __init__(self, mbit, delay_ms):
        self.free_at = 0.0
        self.bytes = 0
        self.shape(mbit, delay_ms)

    def shape(self, mbit, delay_ms):
        self.rate = mbit * 1e6 / 8
        self.delay = delay_ms / 1000
        # What one connection may have in flight: enough to fill the line
        # through the delay, and a line's worth again as its queue.
        self.window = 4 * CHUNK + (int(2 * self.rate * self.delay) if self.rate else 4 << 20)

    def arrival(self, n, now):
        """When n bytes read now reach the far end."""
        self.free_at = max(now, self.free_at) + (n / self.rate if self.rate else 0)
        return self.free_at + self.delay


class Proxy:
    def __init__(self, upstream, up_mbit, down_mbit, delay_ms):
        self.upstream = upstream
        self.up = Line(up_mbit, delay_ms)
        self.down = Line(down_mbit, delay_ms)
        self.connections = 0

    def counts(self):
        return {"up": self.up.bytes, "down": self.down.bytes, "connections": self.connections}

    def shape(self, up_mbit, down_mbit, delay_ms):
        self.up.shape(up_mbit, delay_ms)
        self.down.shape(down_mbit, delay_ms)

    async def serve(self, creader, cwriter):
        self.connections += 1
        try:
            ureader, uwriter = await asyncio.open_connection(*self.upstream)
        except OSError:
            cwriter.close()
            return
        await asyncio.sleep(2 * self.up.delay)
        tasks = [asyncio.create_task(pump(creader, uwriter, self.up)),
                 asyncio.create_task(pump(ureader, cwriter, self.down))]
        try:
            await asyncio.gather(*tasks)
        except (OSError, asyncio.IncompleteReadError):
            pass
        except asyncio.CancelledError:
            # The proxy is closing with the connection open: end it quietly.
            pass
        finally:
            for t in tasks:
                t.cancel()
            for w in (cwriter, uwriter):
                w.close()


async def pump(reader, writer, line):
    """Moves one direction of a connection through the line until the
    sender closes it, then closes it towards the receiver too."""
    loop = asyncio.get_running_loop()
    pending = asyncio.Queue()
    room = asyncio.Event()
    held = 0

    async def deliver():
        nonlocal held
        try:
            while (item := await pending.get()) is not None:
                at, data = item
                if at > loop.time():
                    await asyncio.sleep(at - loop.time())
                writer.write(data)
                await writer.drain()
                line.bytes += len(data)
                held -= len(data)
                room.set()
            if writer.can_write_eof():
                writer.write_eof()
        finally:
            room.set()

    task = asyncio.create_task(deliver())
    try:
        while data := await reader.read(CHUNK):
            held += len(data)
            pending.put_nowait((line.arrival(len(data), loop.time()), data))
            while held >= line.window and not task.done():
                room.clear()
                await room.wait()
            if task.done():
                break
    except BaseException:
        task.cancel()
        raise
    pending.put_nowait(None)
    await task


async def commands(proxy):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while line := await reader.readline():
        words = line.decode().split()
        if words == ["counts"]:
            print(json.dumps(proxy.counts()), flush=True)
        elif len(words) == 4 and words[0] == "shape":
            proxy.shape(*(float(w) for w in words[1:]))
            print("ok", flush=True)
        elif words:
            print(json.dumps({"error": "unknown command"}), flush=True)


async def main():
    ap = argparse.ArgumentParser(description="TCP proxy that models a network link")
    ap.add_argument("upstream", help="HOST:PORT to forward to")
    ap.add_argument("--up", type=float, default=0, help="Mbit/s from device to upstream, 0 for no limit")
    ap.add_argument("--down", type=float, default=0, help="Mbit/s from upstream to device, 0 for no limit")
    ap.add_argument("--delay", type=float, default=0, help="one-way delay in ms")
    a = ap.parse_args()
    host, port = a.upstream.rsplit(":", 1)
    proxy = Proxy((host, int(port)), a.up, a.down, a.delay)
    server = await asyncio.start_server(proxy.serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.create_task(commands(proxy))
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.cancel)
    try:
        await stop
    except asyncio.CancelledError:
        pass
    print(json.dumps(proxy.counts()), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
