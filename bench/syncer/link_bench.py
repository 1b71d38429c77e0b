#!/usr/bin/env python3
"""Sync over a modelled network link: a local hub and real daemons, each
device reaching the hub through its own link (shaping_proxy.py: a rate each
way and a one-way delay), and what passes the links counted.

Cases (--cases, all by default):
  edit     one small edit (a few bytes in a file three levels deep) between
           two daemons, in mounts of each --files size (the one of --big-at
           files with --big-files files of --big-mib MiB beside), repeated --edits
           times: edit-to-arrival time, and the bytes both devices' links
           carried for the edit, up and down, counted from one quiet moment
           (no byte on either link for --quiet seconds) to the next. The
           reference is the same edit in a --ref-files mount.
  bigedit  a one-byte edit in the middle of a --big-edit-mib MiB file between
           two daemons over the same links: bytes on the wire, beside
           `rsync --no-whole-file` pulling the same change from an rsync
           daemon over the same kind of link (rsync's own --stats).
  clone    the first `varnix mount` on a new device of a share of
           --clone-mib MiB in --clone-files files over a --clone-rate link,
           beside `rsync -a` from an rsync daemon over the same kind of link.
The links carry setup (publish, the daemons' first syncs) unshaped; shaping
starts when a measurement does. Bytes on the wire are TCP payload; the
hub's 8-byte event-stream heartbeat (every 15 s) may fall into an edit.

usage: bench/syncer/link_bench.py [--quick] [--cases edit,bigedit,clone] [--build DIR] ...
       (--help lists every parameter; --quick is small trees for a smoke run)
"""
import argparse
import grp
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon"))
from live_bench import Env, make_tree, p95, synced, timed_edit, wait_for  # noqa: E402

# Issue-sized defaults, and the small trees of --quick.
FULL = dict(files="20000,100000", ref_files=10, big_at=100000, big_files=2, big_mib=64, edits=20, quiet=2.0,
            big_edit_mib=256, clone_mib=256, clone_files=2500)
QUICK = dict(files="500", ref_files=10, big_at=500, big_files=2, big_mib=2, edits=3, quiet=1.0,
             big_edit_mib=8, clone_mib=8, clone_files=100)


class Link:
    """One device's link to a server on loopback: a shaping proxy process."""

    def __init__(self, env, upstream_port):
        proxy = os.path.join(HERE, "shaping_proxy.py")
        self.proc = subprocess.Popen([sys.executable, proxy, f"127.0.0.1:{upstream_port}"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        env.procs.append(self.proc)
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def shape(self, up, down, delay):
        if self.ask(f"shape {up} {down} {delay}") != "ok":
            sys.exit("shaping proxy refused to shape")

    def counts(self):
        return json.loads(self.ask("counts"))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def quiet(links, seconds, limit=600):
    """Waits until no byte has passed any of the links for `seconds`, and
    gives the total (up, down) they carried until then."""
    last, since, end = None, 0.0, time.monotonic() + limit
    while time.monotonic() < end:
        now = [link.counts() for link in links]
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return sum(c["up"] for c in now), sum(c["down"] for c in now)
        time.sleep(0.1)
    sys.exit(f"the links never went quiet for {seconds} s")


def kb(n):
    return f"{n / 1000:.1f} kB" if n < 10**6 else f"{n / 1e6:.2f} MB"


def ratio(x, ref):
    return f"{x / ref:.2f}x" if ref else "n/a"


def flip_middle_byte(path):
    with open(path, "r+b") as f:
        f.seek(0, os.SEEK_END)
        f.seek(f.tell() // 2)
        c = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([c[0] ^ 0x5A]))
        return f.tell() - 1, c[0] ^ 0x5A


def two_devices(env, a, tag, src, dst):
    """Two daemons on a new share made of src, each through its own link;
    once both have synced, shapes the links and gives them and the daemons."""
    settings = "[sync]\nrescan_seconds = 3600\n" + ("[transfer]\ncompress = true\n" if a.compress else "")
    links = []
    for dev in (tag + "a", tag + "b"):
        links.append(Link(env, env.hub_port))
        env.join(dev, links[-1].url)
        env.settings(dev, settings)
    env.run(tag + "a", "publish", src, tag)
    env.run(tag + "a", "mount", tag, src)
    env.run(tag + "b", "mount", tag, dst)
    daemons = [env.start(tag + "a"), env.start(tag + "b")]
    if not wait_for(lambda: synced(env, tag + "a") and synced(env, tag + "b"), 3600, 0.5):
        sys.exit(f"{tag}: the daemons never finished their first sync")
    for link in links:
        link.shape(a.up_rate, a.rate, a.delay)
    return links, daemons


def stop(daemons, links):
    for p in daemons:
        p.send_signal(signal.SIGTERM)
        p.wait(120)
    for link in links:
        link.close()


def edit_case(env, a, files, big_files):
    """Edits a file three levels deep on one device until the other holds
    it; gives the times and the per-edit (up, down) bytes of both links."""
    tag = f"edit{files}"
    src, dst = os.path.join(env.tmp, tag + "-a"), os.path.join(env.tmp, tag + "-b")
    make_tree(src, max(files, 1), big_files, a.big_mib)
    links, daemons = two_devices(env, a, tag, src, dst)
    times, wire = [], []
    before = quiet(links, a.quiet)
    for i in range(a.edits):
        took = timed_edit(src, dst, f"edit {i} {time.time_ns()}\n", 600)
        if took is None:
            sys.exit(f"{tag}: edit {i} never arrived")
        times.append(took)
        after = quiet(links, a.quiet)
        wire.append((after[0] - before[0], after[1] - before[1]))
        before = after
    stop(daemons, links)
    return times, wire


def run_edits(env, a):
    sizes = [int(n) for n in a.files.split(",") if n]
    print(f"edit: {a.edits} edits of a file three levels deep; each device through its own link of "
          f"{a.up_rate} Mbit/s up, {a.rate} Mbit/s down, {a.delay} ms one-way", flush=True)
    ref = None
    for n in [a.ref_files] + sizes:
        big = a.big_files if n == a.big_at else 0
        times, wire = edit_case(env, a, n, big)
        up = statistics.median(w[0] for w in wire)
        down = statistics.median(w[1] for w in wire)
        med = statistics.median(times)
        extra = f" + {big} files of {a.big_mib} MiB" if big else ""
        print(f"  {n}-file mount{extra}: edit-to-arrival median {med * 1000:.0f} ms, p95 {p95(times) * 1000:.0f} ms "
              f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}); on the wire per edit, both devices "
              f"(median): {kb(up)} up + {kb(down)} down = {kb(up + down)}, max {kb(max(u + d for u, d in wire))}",
              flush=True)
        if ref is None:
            ref = (med, up + down)
        else:
            print(f"    beside the {a.ref_files}-file mount: time {ratio(med, ref[0])}, "
                  f"bytes {ratio(up + down, ref[1])}", flush=True)


class RsyncDaemon:
    """`rsync --daemon` on loopback serving read-only modules."""

    def __init__(self, env):
        modules = {"big": os.path.join(env.tmp, "rsync-big"), "clone": os.path.join(env.tmp, "clone-src")}
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = os.path.join(env.tmp, "rsyncd.conf")
        with open(conf, "w") as f:
            f.write(f"port = {self.port}\naddress = 127.0.0.1\nuse chroot = false\n"
                    f"uid = {pwd.getpwuid(os.getuid()).pw_name}\ngid = {grp.getgrgid(os.getgid()).gr_name}\n"
                    f"log file = {os.path.join(env.tmp, 'rsyncd.log')}\n")
            for name, path in modules.items():
                f.write(f"[{name}]\npath = {path}\nread only = true\n")
        env.procs.append(subprocess.Popen(["rsync", "--daemon", "--no-detach", f"--config={conf}"]))

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return True
            except OSError:
                return False

        if not wait_for(up, 30, 0.05):
            sys.exit("rsync daemon did not start")


def rsync_pull(link, module, dst, *flags):
    """rsync from the daemon through the link; gives (seconds, sent,
    received) by rsync's own count."""
    t0 = time.monotonic()
    out = subprocess.run(["rsync", "-a", "--stats", *flags, f"rsync://127.0.0.1:{link.port}/{module}/", dst + "/"],
                         check=True, capture_output=True, text=True).stdout
    took = time.monotonic() - t0
    sent, recv = (int(re.search(rf"Total bytes {w}: ([\d,]+)", out).group(1).replace(",", ""))
                  for w in ("sent", "received"))
    return took, sent, recv


def run_bigedit(env, a, rsyncd):
    tag = "bigedit"
    src, dst = os.path.join(env.tmp, tag + "-a"), os.path.join(env.tmp, tag + "-b")
    rsrc, rdst = os.path.join(env.tmp, "rsync-big"), os.path.join(env.tmp, "rsync-big-dst")
    for d in (src, rsrc, rdst):
        os.makedirs(d)
    big = os.path.join(src, "big.bin")
    with open(big, "wb") as f:
        for _ in range(a.big_edit_mib):
            f.write(os.urandom(1 << 20))
    for d in (rsrc, rdst):
        shutil.copy2(big, d)
    links, daemons = two_devices(env, a, tag, src, dst)
    before = quiet(links, a.quiet)
    t0 = time.monotonic()
    at, value = flip_middle_byte(big)

    def arrived():
        try:
            with open(os.path.join(dst, "big.bin"), "rb") as f:
                f.seek(at)
                return f.read(1) == bytes([value])
        except OSError:
            return False

    if not wait_for(arrived, 600, 0.01):
        sys.exit("bigedit: the edit never arrived")
    took = time.monotonic() - t0
    after = quiet(links, a.quiet)
    up, down = after[0] - before[0], after[1] - before[1]
    stop(daemons, links)
    if not same_files(src, dst):
        sys.exit("bigedit: the receiver's file differs from the sender's")

    flip_middle_byte(os.path.join(rsrc, "big.bin"))
    link = Link(env, rsyncd.port)
    link.shape(a.up_rate, a.rate, a.delay)
    rtook, sent, recv = rsync_pull(link, "big", rdst, "--no-whole-file")
    wire = link.counts()
    link.close()
    print(f"bigedit: one-byte edit in the middle of a {a.big_edit_mib} MiB file, each device through its own link of "
          f"{a.up_rate} Mbit/s up, {a.rate} Mbit/s down, {a.delay} ms one-way{' (compress on)' if a.compress else ''}\n"
          f"  varnix, both devices: {kb(up)} up + {kb(down)} down = {kb(up + down)} on the wire; arrived after "
          f"{took:.2f} s\n"
          f"  rsync --no-whole-file from an rsync daemon over the same kind of link: {kb(sent)} sent + "
          f"{kb(recv)} received = {kb(sent + recv)} (the link counted {kb(wire['up'] + wire['down'])}); {rtook:.2f} s\n"
          f"    varnix beside rsync: bytes {ratio(up + down, sent + recv)}, time {ratio(took, rtook)}", flush=True)
    for d in (src, dst, rsrc, rdst):
        shutil.rmtree(d, ignore_errors=True)


def make_random_tree(root, mib, files):
    """files files of random bytes, mib MiB in all, three levels deep."""
    size = (mib << 20) // files
    for i in range(files):
        d = os.path.join(root, f"d{i // 500}", f"s{(i // 50) % 10}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.bin"), "wb") as f:
            f.write(os.urandom(size))


def same_files(src, dst):
    """Every file of src is in dst with the same bytes."""
    for dirpath, _, names in os.walk(src):
        for n in names:
            p = os.path.join(dirpath, n)
            q = os.path.join(dst, os.path.relpath(p, src))
            try:
                with open(p, "rb") as f, open(q, "rb") as g:
                    while True:
                        x, y = f.read(1 << 20), g.read(1 << 20)
                        if x != y:
                            return False
                        if not x:
                            break
            except OSError:
                return False
    return True


def run_clone(env, a, rsyncd):
    src, dst, rdst = (os.path.join(env.tmp, n) for n in ("clone-src", "clone-dst", "clone-rsync-dst"))
    make_random_tree(src, a.clone_mib, a.clone_files)
    env.join("clonepub")
    env.run("clonepub", "publish", src, "clone")
    link = Link(env, env.hub_port)
    link.shape(a.clone_rate, a.clone_rate, a.clone_delay)
    env.join("clonenew", link.url)
    if a.compress:
        env.settings("clonenew", "[transfer]\ncompress = true\n")
    start = link.counts()
    t0 = time.monotonic()
    env.run("clonenew", "mount", "clone", dst)
    took = time.monotonic() - t0
    wire = link.counts()
    link.close()
    up, down = wire["up"] - start["up"], wire["down"] - start["down"]
    if not same_files(src, dst):
        sys.exit("clone: the new device's tree differs from the share's")

    rlink = Link(env, rsyncd.port)
    rlink.shape(a.clone_rate, a.clone_rate, a.clone_delay)
    rtook, sent, recv = rsync_pull(rlink, "clone", rdst)
    rwire = rlink.counts()
    rlink.close()
    print(f"clone: first mount of {a.clone_mib} MiB in {a.clone_files} files on a new device over a link of "
          f"{a.clone_rate} Mbit/s each way, {a.clone_delay} ms one-way{' (compress on)' if a.compress else ''}\n"
          f"  varnix mount: {took:.2f} s, {kb(up)} up + {kb(down)} down on the wire\n"
          f"  rsync -a from an rsync daemon over the same kind of link: {rtook:.2f} s, {kb(sent)} sent + {kb(recv)} "
          f"received (the link counted {kb(rwire['up'] + rwire['down'])})\n"
          f"    varnix beside rsync: time {ratio(took, rtook)}, bytes {ratio(up + down, sent + recv)}", flush=True)
    for d in (src, dst, rdst):
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description="Sync over a modelled network link (see the script's header).")
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--quick", action="store_true", help="small trees and few edits: a smoke run of every case")
    ap.add_argument("--cases", default="edit,bigedit,clone", help="comma-separated: edit, bigedit, clone")
    ap.add_argument("--files", help=f"edit: comma-separated mount sizes (default {FULL['files']})")
    ap.add_argument("--ref-files", type=int, help=f"edit: size of the reference mount (default {FULL['ref_files']})")
    ap.add_argument("--big-at", type=int, help=f"edit: the mount size with big files too (default {FULL['big_at']})")
    ap.add_argument("--big-files", type=int, help=f"edit: big files in that mount (default {FULL['big_files']})")
    ap.add_argument("--big-mib", type=int, help=f"edit: size of each big file in MiB (default {FULL['big_mib']})")
    ap.add_argument("--edits", type=int, help=f"edit: edits per mount (default {FULL['edits']})")
    ap.add_argument("--quiet", type=float,
                    help=f"seconds without a byte on the links that end an edit (default {FULL['quiet']})")
    ap.add_argument("--rate", type=float, default=20,
                    help="edit, bigedit: link rate in Mbit/s, hub to device (0: no limit)")
    ap.add_argument("--up-rate", type=float, help="edit, bigedit: link rate in Mbit/s, device to hub (default --rate)")
    ap.add_argument("--delay", type=float, default=20, help="edit, bigedit: one-way delay in ms")
    ap.add_argument("--big-edit-mib", type=int, help=f"bigedit: file size in MiB (default {FULL['big_edit_mib']})")
    ap.add_argument("--clone-mib", type=int, help=f"clone: share size in MiB (default {FULL['clone_mib']})")
    ap.add_argument("--clone-files", type=int, help=f"clone: files in the share (default {FULL['clone_files']})")
    ap.add_argument("--clone-rate", type=float, default=100, help="clone: link rate in Mbit/s each way")
    ap.add_argument("--clone-delay", type=float, default=20, help="clone: one-way delay in ms")
    ap.add_argument("--compress", action="store_true", help="transfer compression on for the devices")
    a = ap.parse_args()
    for k, v in (QUICK if a.quick else FULL).items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    if a.up_rate is None:
        a.up_rate = a.rate
    cases = set(a.cases.split(","))
    if cases - {"edit", "bigedit", "clone"}:
        sys.exit(f"unknown case in --cases {a.cases}")
    command = shlex.join(["bench/syncer/link_bench.py"] + sys.argv[1:])
    print(f"command: {command}", flush=True)

    tmp = tempfile.mkdtemp(prefix="varnix-link-")
    env = Env(os.path.abspath(a.build), tmp)
    env.hub_port = int(env.url.rsplit(":", 1)[1])
    try:
        rsyncd = RsyncDaemon(env) if cases & {"bigedit", "clone"} else None
        runs = {"edit": lambda: run_edits(env, a), "bigedit": lambda: run_bigedit(env, a, rsyncd),
                "clone": lambda: run_clone(env, a, rsyncd)}
        for name, run in runs.items():
            if name in cases:
                t0 = time.monotonic()
                run()
                print(f"  ({name}: {time.monotonic() - t0:.0f} s with its setup)", flush=True)
    finally:
        env.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"command: {command}")


if __name__ == "__main__":
    main()
