#!/usr/bin/env python3
"""Reading history: `varnix diff` of two snapshots of a --files-file share
and `varnix show` of one file, beside `git diff` / `git show` on the same
two versions of the same tree in the same run. The second version changes,
adds and deletes --edits files each, spread over the tree. A real hub on
loopback; each command runs --runs times and the median wall time counts,
with the peak memory (RSS) of one run. Then the history grows to
--snapshots snapshots (a few files edited in each) and `varnix log --stat`
walks it all: its peak memory stays that of a diff (two manifests held),
whatever the number of snapshots.

usage: bench/cli/history_vs_git.py [--build DIR] [--files N] [--edits N] [--runs N] [--snapshots N]"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon"))
from live_bench import Env, make_tree  # noqa: E402


def measure(cmd, env=None, cwd=None, runs=5):
    """Median wall seconds over runs, and the output of the last run."""
    walls, out = [], b""
    for _ in range(runs):
        t = time.monotonic()
        r = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True)
        walls.append(time.monotonic() - t)
        if r.returncode != 0:
            sys.exit(f"{' '.join(cmd)}: {r.stderr.decode().strip()}")
        out = r.stdout
    return statistics.median(walls), out


def run_rss(cmd, env=None, cwd=None):
    """Peak RSS in MiB of one run (wait4 sees the child's own usage)."""
    pid = os.fork()
    if pid == 0:
        if cwd:
            os.chdir(cwd)
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execvpe(cmd[0], cmd, env or os.environ)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{' '.join(cmd)}: exit status {status}")
    return usage.ru_maxrss / 1024


def path_of(i):
    """make_tree's path of file i (100 per directory)."""
    return os.path.join(f"d{i // 10000}", f"s{(i // 100) % 100}", f"f{i}.txt")


def edit(root, files, edits):
    """Changes, adds and deletes `edits` files each, spread over the tree
    (make_tree's layout: d*/s*/f<i>.txt, 100 per directory). The first
    file changed is d0/s0/f0.txt."""
    step = files // (3 * edits)
    for k in range(edits):
        i = 3 * k * step
        with open(os.path.join(root, path_of(i)), "a") as f:
            f.write("edited\n")
        j = i + step
        os.remove(os.path.join(root, path_of(j)))
        with open(os.path.join(root, os.path.dirname(path_of(j)), f"new{j}.txt"), "w") as f:
            f.write(f"new {j}\n")


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True, check=True).stdout


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--edits", type=int, default=100)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--snapshots", type=int, default=10)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="varnix-history-")
    env = Env(os.path.abspath(a.build), tmp)
    try:
        env.join("a")
        src, repo = os.path.join(tmp, "tree"), os.path.join(tmp, "repo")
        make_tree(src, a.files)
        env.run("a", "publish", src, "big")
        env.run("a", "mount", "big", src)
        shutil.copytree(src, repo, ignore=shutil.ignore_patterns(".varnix"))
        git(repo, "init", "-q")
        git(repo, "add", "-A")
        git(repo, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "one")
        for root in (src, repo):
            edit(root, a.files, a.edits)
        shown = "d0/s0/f0.txt"
        env.run("a", "mount", "big", src)
        git(repo, "add", "-A")
        git(repo, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "two")
        ids = [line.split()[0] for line in env.run("a", "log", "big").splitlines()]
        new, old = ids[0], ids[1]
        print(f"{a.files} files, {a.edits} changed + {a.edits} added + {a.edits} deleted; {a.runs} runs, median")

        dev = env.env("a")
        pairs = [
            ("diff", [env.varnix, "diff", "big", old, new], ["git", "diff", "--no-renames", "--name-status", "HEAD~1", "HEAD"]),
            ("diff --stat", [env.varnix, "diff", "--stat", "big", old, new], ["git", "diff", "--no-renames", "--stat", "HEAD~1", "HEAD"]),
            ("show", [env.varnix, "show", "big", new, shown], ["git", "show", "HEAD:" + shown]),
        ]
        for label, mine, theirs in pairs:
            vt, vout = measure(mine, env=dev, runs=a.runs)
            gt, gout = measure(theirs, cwd=repo, runs=a.runs)
            vrss, grss = run_rss(mine, env=dev), run_rss(theirs, cwd=repo)
            if label == "show" and vout != gout:
                sys.exit("varnix show and git show disagree")
            if label == "diff" and len(vout.splitlines()) != len(gout.splitlines()):
                sys.exit(f"varnix diff lists {len(vout.splitlines())} paths, git {len(gout.splitlines())}")
            print(f"{label:12s} varnix {vt * 1000:8.1f} ms {vrss:6.1f} MiB | git {gt * 1000:8.1f} ms "
                  f"{grss:6.1f} MiB | varnix/git {vt / gt:5.2f}")

        for n in range(2, a.snapshots):
            for k in range(10):
                with open(os.path.join(src, path_of(k * (a.files // 10) + 1)), "a") as f:
                    f.write(f"snapshot {n}\n")
            env.run("a", "mount", "big", src)
        count = len(env.run("a", "log", "big").splitlines())
        cmd = [env.varnix, "log", "--stat", "big"]
        lt, _ = measure(cmd, env=dev, runs=1)
        print(f"log --stat   {count} snapshots: {lt * 1000:.1f} ms ({lt * 1000 / count:.1f} ms a snapshot), "
              f"{run_rss(cmd, env=dev):.1f} MiB")
    finally:
        env.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
