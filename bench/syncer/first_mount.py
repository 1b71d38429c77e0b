#!/usr/bin/env python3
"""First `varnix mount` of a share on a new device, with a real hub on
loopback, beside `rsync -a` and `cp -r` of the same tree in the same run:
a tree of --files files holding --mib MiB in all (sizes spread around the
mean, random bytes), and a share of --many small files (three levels deep).
Wall time of each whole command, and the CPU time the varnix client used.
Every copy starts from a warm page cache (the tree, or the hub's blobs,
were just written). Then `varnix mount` run again on a mount of --remount
files with nothing changed (a few seconds after it was mounted), beside a
warm `git status` of the same tree.

usage: bench/syncer/first_mount.py [--build DIR] [--files N] [--mib N] [--many N] [--remount N]"""
import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon"))
from live_bench import Env, git_status, make_tree  # noqa: E402


def make_sized_tree(root, files, total):
    """files files in 100-file directories two levels deep, sizes drawn
    around total/files, random bytes."""
    rng = random.Random(1)
    mean = total // files
    sizes = [rng.randint(0, 2 * mean) for _ in range(files)]
    scale = total / max(1, sum(sizes))
    for i, s in enumerate(sizes):
        d = os.path.join(root, f"d{i // 1000}", f"s{(i // 100) % 10}")
        if i % 100 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.bin"), "wb") as f:
            f.write(os.urandom(int(s * scale)))


def timed(cmd, env=None):
    """Wall seconds and the children's CPU seconds of one command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        sys.exit(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def same_tree(a, b):
    r = subprocess.run(["diff", "-r", "-q", "--exclude=.varnix", a, b], capture_output=True, text=True)
    return r.returncode == 0


def first_mount(env, label, src, tmp, share, references):
    env.run("a", "publish", src, share)
    dst = os.path.join(tmp, share + "-mount")
    wall, cpu = timed([env.varnix, "mount", share, dst], env.env("b"))
    if not same_tree(src, dst):
        sys.exit(f"{label}: the mount does not hold the share's tree")
    print(f"{label}: varnix mount {wall:.2f} s ({cpu:.2f} CPU-s client)")
    for name, cmd in references:
        out = os.path.join(tmp, share + "-" + name.split()[0])
        rwall, _ = timed(cmd(out))
        print(f"{label}: {name} {rwall:.2f} s; varnix mount / {name} = {wall / rwall:.2f}")
        shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(dst, ignore_errors=True)


def remount(env, files, tmp):
    """`varnix mount` again on a mount with nothing changed: the command a
    user runs to make sure, which should cost about what `git status` does."""
    src = os.path.join(tmp, "again")
    make_tree(src, files)
    env.run("a", "publish", src, "again")
    dst = os.path.join(tmp, "again-mount")
    timed([env.varnix, "mount", "again", dst], env.env("b"))
    # Files read within two seconds of their last change are read again
    # (their time stamp cannot tell a change made meanwhile): the re-run
    # that counts is one made after that, as a user makes it. The first
    # run after the wait reads them once more and keeps the result.
    time.sleep(2.5)
    times = sorted(timed([env.varnix, "mount", "again", dst], env.env("b"))[0] for _ in range(6))[1:]
    ours = statistics.median(times)
    print(f"{files} files: varnix mount again with nothing changed: median {ours * 1000:.0f} ms over {len(times)} runs")
    ref = git_status(dst)
    print(f"{files} files: varnix mount again / warm git status = {ours / ref:.2f}")


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--many", type=int, default=100000)
    ap.add_argument("--remount", type=int, default=20000)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="varnix-first-mount-")
    env = Env(os.path.abspath(a.build), tmp)
    try:
        env.join("a")
        env.join("b")
        if a.files > 0:
            src = os.path.join(tmp, "sized")
            make_sized_tree(src, a.files, a.mib << 20)
            first_mount(env, f"{a.files} files / {a.mib} MiB", src, tmp, "sized", [
                ("rsync -a", lambda out: ["rsync", "-a", src + "/", out + "/"]),
                ("cp -r", lambda out: ["cp", "-r", src, out]),
            ])
            shutil.rmtree(src, ignore_errors=True)
        if a.many > 0:
            src = os.path.join(tmp, "many")
            make_tree(src, a.many)
            first_mount(env, f"{a.many} small files", src, tmp, "many", [
                ("rsync -a", lambda out: ["rsync", "-a", src + "/", out + "/"]),
                ("cp -r", lambda out: ["cp", "-r", src, out]),
            ])
        if a.remount > 0:
            remount(env, a.remount, tmp)
    finally:
        env.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
