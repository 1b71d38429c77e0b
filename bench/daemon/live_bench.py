#!/usr/bin/env python3
"""End-to-end daemon benchmarks on loopback.

1. Edit-to-arrival latency: two daemons through a local hub, 50 edits of a
   file three levels deep on one side, the time until each edit's bytes are
   on the other side (the watcher's 300 ms quiet period included), in
   mounts of several sizes (--latency-files; the 10-file mount is the
   reference).
2. Idle CPU: one daemon watching a mount of N files (default 100,000) for
   60 s once its first sync is done.
3. Syncs of that mount with nothing changed (rescan_sync_bench, built
   beside varnix): the first after a restart, then warm; and warm
   `git status` on the same tree as the reference.

usage: bench/daemon/live_bench.py [--build DIR] [--files N] [--edits N] [--idle SECONDS]
                                  [--latency-files N,N,...] [--big-files N]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def wait_for(pred, limit=60.0, step=0.005):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Env:
    def __init__(self, build, tmp):
        self.varnix = os.path.join(build, "src/cli/varnix")
        self.hubbin = os.path.join(build, "src/hub/varnix-hub")
        self.tmp = tmp
        self.procs = []
        out = open(os.path.join(tmp, "hub.out"), "w+")
        self.hub = subprocess.Popen([self.hubbin, "serve", "--listen", "127.0.0.1:0", "--data",
                                     os.path.join(tmp, "hub")], stdout=out, stderr=subprocess.DEVNULL)
        self.procs.append(self.hub)
        wait_for(lambda: "listening on" in open(out.name).read(), 30)
        addr = open(out.name).read().split("listening on ")[1].split()[0]
        self.url = "http://" + addr

    def env(self, dev):
        e = dict(os.environ)
        e["XDG_CONFIG_HOME"] = os.path.join(self.tmp, dev)
        return e

    def run(self, dev, *args):
        r = subprocess.run([self.varnix, *args], env=self.env(dev), capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"varnix {' '.join(args)} ({dev}): {r.stderr.strip()}")
        return r.stdout

    def join(self, dev, url=None):
        token = subprocess.run([self.hubbin, "token", "--data", os.path.join(self.tmp, "hub"), "--principal", "bench"],
                               capture_output=True, text=True, check=True).stdout.strip()
        self.run(dev, "join", url or self.url, token)

    def settings(self, dev, text):
        d = os.path.join(self.tmp, dev, "varnix")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "config.toml"), "w") as f:
            f.write(text)

    def start(self, dev):
        log = open(os.path.join(self.tmp, dev + ".log"), "w")
        p = subprocess.Popen([self.varnix, "start"], env=self.env(dev), stdout=log, stderr=log)
        self.procs.append(p)
        sock = os.path.join(self.tmp, dev, "varnix", "control.sock")
        wait_for(lambda: os.path.exists(sock), 30)
        return p

    def status(self, dev):
        return json.loads(self.run(dev, "status", "--json"))

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()


def synced(env, dev):
    s = env.status(dev)
    return s["live"] and s["mounts"] and all(m.get("last_sync_unix", 0) > 0 for m in s["mounts"])


def make_tree(root, files, big_files=0, big_mib=64):
    """files small files three levels deep (d*/s*/f*.txt), plus big_files
    files of big_mib MiB at the top."""
    per_dir = 100
    for i in range(files):
        d = os.path.join(root, f"d{i // (per_dir * 100)}", f"s{(i // per_dir) % 100}")
        if i % per_dir == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.txt"), "w") as f:
            f.write(f"file {i}\n")
    for i in range(big_files):
        with open(os.path.join(root, f"big{i}.bin"), "wb") as f:
            for _ in range(big_mib):
                f.write(os.urandom(1 << 20))


EDITED = os.path.join("d0", "s0", "f0.txt")


def timed_edit(src, dst, body, limit=60.0):
    """Writes body into a file three levels deep (of make_tree's) in src and
    waits until the same file in dst holds it: the seconds that took, or
    None when it never arrived."""
    t0 = time.monotonic()
    with open(os.path.join(src, EDITED), "w") as f:
        f.write(body)
    target = os.path.join(dst, EDITED)

    def arrived():
        try:
            with open(target) as f:
                return f.read() == body
        except OSError:
            return False

    if not wait_for(arrived, limit, 0.002):
        return None
    return time.monotonic() - t0


def p95(times):
    s = sorted(times)
    return s[min(len(s) - 1, int(round(0.95 * len(s))) - 1)]


def latency(env, edits, files, big_files=0):
    """Edit-to-arrival of a file three levels deep in a mount of `files`
    files, between two daemons."""
    tag = f"lat{files}"
    a_dir = os.path.join(env.tmp, tag + "-a")
    b_dir = os.path.join(env.tmp, tag + "-b")
    make_tree(a_dir, max(files, 1), big_files)
    for dev in (tag + "a", tag + "b"):
        env.join(dev)
        env.settings(dev, "[sync]\nrescan_seconds = 3600\n")
    env.run(tag + "a", "publish", a_dir, tag)
    env.run(tag + "a", "mount", tag, a_dir)
    env.run(tag + "b", "mount", tag, b_dir)
    pa = env.start(tag + "a")
    pb = env.start(tag + "b")
    wait_for(lambda: synced(env, tag + "a") and synced(env, tag + "b"), 600, 0.1)
    times = []
    for i in range(edits):
        took = timed_edit(a_dir, b_dir, f"edit {i} {time.time_ns()}\n")
        if took is None:
            sys.exit(f"edit {i} never arrived")
        times.append(took)
        time.sleep(0.3)
    times.sort()
    extra = f" and {big_files} files of 64 MiB" if big_files else ""
    print(f"edit-to-arrival in a mount of {files} files{extra}, over {edits} edits: median "
          f"{statistics.median(times) * 1000:.0f} ms, p95 {p95(times) * 1000:.0f} ms, min {times[0] * 1000:.0f} ms, "
          f"max {times[-1] * 1000:.0f} ms")
    for p in (pa, pb):
        p.send_signal(signal.SIGTERM)
        p.wait(60)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu_seconds(pid):
    """CPU time of the process's live threads from the scheduler, in
    nanoseconds: clock ticks cannot tell an idle daemon's few milliseconds
    apart. Threads that ended are not counted, so only for spans in which
    none does."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def idle(env, build, files, seconds):
    src = os.path.join(env.tmp, "big")
    make_tree(src, files)
    env.join("c")
    env.settings("c", "[sync]\nrescan_seconds = 3600\n")
    t0 = time.monotonic()
    env.run("c", "publish", src, "big")
    env.run("c", "mount", "big", src)
    print(f"publish of {files} files: {time.monotonic() - t0:.1f} s")
    p = env.start("c")
    t0 = time.monotonic()
    wait_for(lambda: synced(env, "c"), 600, 0.5)
    print(f"first daemon sync of {files} files: {time.monotonic() - t0:.1f} s")
    # The daemon writes its stat cache 2 s and gives memory back 10 s after
    # a sync: that settling is shown apart from the idle time after it.
    time.sleep(2)
    c0, w0 = cpu_seconds(p.pid), time.monotonic()
    time.sleep(13)
    cs, ws = cpu_seconds(p.pid), time.monotonic()
    print(f"settling after the sync, {ws - w0:.0f} s: {cs - c0:.2f} CPU-s")
    e0 = thread_cpu_seconds(p.pid)
    time.sleep(seconds)
    c1, w1 = cpu_seconds(p.pid), time.monotonic()
    e1 = thread_cpu_seconds(p.pid)
    print(f"idle daemon CPU over {w1 - ws:.0f} s with {files} files: {100 * (e1 - e0) / (w1 - ws):.3f} % of one core, "
          f"{e1 - e0:.3f} CPU-s ({c1 - cs:.2f} CPU-s in clock ticks); RSS {rss_mib(p.pid):.1f} MiB")
    print(f"  counting the settling: {100 * (c1 - c0) / (w1 - w0):.2f} % over {w1 - w0:.0f} s")
    p.send_signal(signal.SIGTERM)
    p.wait(60)
    tool = os.path.join(build, "bench/daemon/rescan_sync_bench")
    r = subprocess.run([tool, "6"], env=env.env("c"), capture_output=True, text=True)
    print(r.stdout.strip() or r.stderr.strip())
    git_status(src)


def git_status(tree):
    """The reference for a sync with nothing changed: warm `git status`."""
    git = ["git", "-C", tree, "-c", "user.name=bench", "-c", "user.email=bench@localhost"]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-qm", "bench"], check=True)
    times = []
    for _ in range(6):
        t0 = time.monotonic()
        subprocess.run(git + ["status", "--porcelain"], check=True, capture_output=True)
        times.append(time.monotonic() - t0)
    times = sorted(times[1:])
    print(f"reference, warm git status on the same tree: median {statistics.median(times) * 1000:.0f} ms "
          f"over {len(times)} runs")
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--edits", type=int, default=50)
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--latency-files", default="10,20000",
                    help="comma-separated mount sizes for the edit-to-arrival runs")
    ap.add_argument("--big-files", type=int, default=0,
                    help="64 MiB files added to the largest latency mount")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tmp = tempfile.mkdtemp(prefix="varnix-bench-")
    env = Env(build, tmp)
    try:
        sizes = [int(n) for n in a.latency_files.split(",") if n]
        for n in sizes:
            latency(env, a.edits, n, a.big_files if n == max(sizes) else 0)
        if a.files > 0:
            idle(env, build, a.files, a.idle)
    finally:
        env.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
