#!/usr/bin/env python3
"""Build over generated trees, side by side with b3sum in the same run.

b3sum runs on one thread and reads with read(2), as Build does (--no-mmap).

Tree 1: 10,000 files from 0 bytes to 8 MiB, 1 GiB in all (log-normal sizes).
Tree 2 (unless --skip-big): one 4 GiB file; reports Build's peak RSS.
Both are read once before timing so every run reads from the page cache.

usage: build_vs_b3sum.py BUILD_BENCH [--dir DIR] [--reps N] [--skip-big] [--keep]
"""
import argparse
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

GiB = 1 << 30
MiB = 1 << 20


def sizes_for(n, total, cap, rng):
    # Log-normal with a median of about 14 KiB: many small files, a few large.
    sz = [min(cap, int(math.exp(rng.gauss(math.log(total / n) - 2.0, 2.0)))) for _ in range(n)]
    for _ in range(4):
        scale = total / sum(sz)
        sz = [min(cap, int(s * scale)) for s in sz]
    for i in range(0, n, 100):  # one file in a hundred is empty
        sz[i] = 0
    sz[1] = cap
    sz[2] += total - sum(sz)  # exact total
    return sz


def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MiB)
            f.write(rng.randbytes(n))
            left -= n


def make_tree(root, rng):
    sizes = sizes_for(10000, GiB, 8 * MiB, rng)
    files = []
    for i, s in enumerate(sizes):
        d = os.path.join(root, "d%02d" % (i % 10), "s%d" % (i // 10 % 10))
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, "f%05d.bin" % i)
        write_random(p, s, rng)
        files.append(p)
    return files


def make_big(root, rng):
    os.makedirs(root, exist_ok=True)
    p = os.path.join(root, "big.bin")
    block = bytearray(rng.randbytes(64 * MiB))
    with open(p, "wb") as f:
        for i in range(64):
            block[0:8] = i.to_bytes(8, "little")
            f.write(block)
    return [p]


def warm(files):
    for p in files:
        with open(p, "rb") as f:
            while f.read(8 * MiB):
                pass


def run_b3sum(files):
    t0 = time.monotonic()
    c0 = os.times()
    for i in range(0, len(files), 2000):
        subprocess.run(["b3sum", "--num-threads", "1", "--no-mmap", "--no-names"] + files[i:i + 2000],
                       check=True, stdout=subprocess.DEVNULL)
    c1 = os.times()
    return time.monotonic() - t0, (c1.children_user - c0.children_user) + (c1.children_system - c0.children_system)


def run_build(bench, root):
    out = subprocess.run([bench, root], check=True, capture_output=True, text=True).stdout.strip()
    vals = dict(kv.split("=") for kv in out.split())
    return float(vals["wall_s"]), float(vals["cpu_s"]), float(vals["peak_rss_MiB"]), out, float(vals["warm_wall_s"])


def compare(bench, root, files, reps, label):
    warm(files)
    b3, bd = [], []
    for _ in range(reps):
        b3.append(run_b3sum(files))
        bd.append(run_build(bench, root))
    print("== %s" % label)
    print("  build line: %s" % bd[-1][3])
    bw = sorted(x[0] for x in bd)
    bc = sorted(x[1] for x in bd)
    sw = sorted(x[0] for x in b3)
    sc = sorted(x[1] for x in b3)
    print("  Build   wall min %.3fs median %.3fs | cpu min %.3fs" % (bw[0], bw[len(bw) // 2], bc[0]))
    print("  b3sum   wall min %.3fs median %.3fs | cpu min %.3fs" % (sw[0], sw[len(sw) // 2], sc[0]))
    print("  ratio Build/b3sum: wall(min) %.2fx  cpu(min) %.2fx" % (bw[0] / sw[0], bc[0] / sc[0]))
    ww = sorted(x[4] for x in bd)
    print("  warm Build (stat cache) wall min %.3fs: %.3fx the cold Build" % (ww[0], ww[0] / bw[0]))
    print("  Build peak RSS: %.1f MiB" % max(x[2] for x in bd))
    load = os.getloadavg()
    print("  load average during run: %.1f %.1f %.1f" % load)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_bench")
    ap.add_argument("--dir")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--skip-big", action="store_true")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    base = a.dir or tempfile.mkdtemp(prefix="varnix-build-bench-")
    rng = random.Random(20261216)
    try:
        tree = os.path.join(base, "tree")
        if os.path.isdir(tree):
            files = sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs)
        else:
            files = make_tree(tree, rng)
        compare(a.build_bench, tree, files, a.reps, "10,000 files, 1 GiB")
        if not a.skip_big:
            big = os.path.join(base, "big")
            bigfiles = [os.path.join(big, "big.bin")] if os.path.isdir(big) else make_big(big, rng)
            compare(a.build_bench, big, bigfiles, 1, "one 4 GiB file")
    finally:
        if not a.keep and not a.dir:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
