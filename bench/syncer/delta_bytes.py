#!/usr/bin/env python3
"""Bytes on the wire for one small edit (one line of a file three levels
deep) in a mount of many files, between two daemons (one that edits, one
that receives), each reaching a local hub through its own unshaped link of
link_bench.py (which counts what passes): once with
a hub that offers manifest deltas and once with one that plays an older
release (VARNIX_HUB_NO_DELTAS), in the same run. Everything both devices
send and receive from the edit until the receiver holds it, and for two
seconds after.

usage: bench/syncer/delta_bytes.py [--build DIR] [--files N]"""
import argparse
import os
import shutil
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "daemon"))
sys.path.insert(0, here)
from live_bench import Env, make_tree, synced, wait_for  # noqa: E402
from link_bench import Link  # noqa: E402


def one_edit(build, files, deltas):
    tmp = tempfile.mkdtemp(prefix="varnix-delta-")
    if deltas:
        os.environ.pop("VARNIX_HUB_NO_DELTAS", None)
    else:
        os.environ["VARNIX_HUB_NO_DELTAS"] = "1"
    env = Env(build, tmp)
    os.environ.pop("VARNIX_HUB_NO_DELTAS", None)
    try:
        hub_port = int(env.url.rsplit(":", 1)[1])
        src, dst = os.path.join(tmp, "a-proj"), os.path.join(tmp, "b-proj")
        make_tree(src, files)
        links = {}
        for dev in ("a", "b"):
            links[dev] = Link(env, hub_port)
            env.url = links[dev].url
            env.join(dev)
            env.settings(dev, "[sync]\nrescan_seconds = 3600\n")

        def counted():
            c = [links[d].counts() for d in ("a", "b")]
            return sum(x["up"] for x in c), sum(x["down"] for x in c)

        env.run("a", "publish", src, "wire")
        env.run("a", "mount", "wire", src)
        env.run("b", "mount", "wire", dst)
        env.start("a")
        env.start("b")
        wait_for(lambda: synced(env, "a") and synced(env, "b"), 600, 0.2)
        time.sleep(2)
        up0, down0 = counted()
        rel = None
        for d, _, names in os.walk(src):
            if names and os.path.relpath(d, src).count(os.sep) == 1 and not rel:
                rel = os.path.join(os.path.relpath(d, src), sorted(names)[0])
        with open(os.path.join(src, rel), "a") as f:
            f.write("one more line\n")
        want = open(os.path.join(src, rel), "rb").read()

        def arrived():
            try:
                with open(os.path.join(dst, rel), "rb") as f:
                    return f.read() == want
            except OSError:
                return False

        if not wait_for(arrived, 120, 0.05):
            sys.exit("the edit never arrived")
        time.sleep(2)
        up1, down1 = counted()
        return up1 - up0, down1 - down0
    finally:
        env.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--files", type=int, default=20000)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    full = one_edit(build, a.files, False)
    delta = one_edit(build, a.files, True)
    for name, (up, down) in (("whole manifests (hub without deltas)", full), ("manifest deltas", delta)):
        print(f"{name}, one-line edit, {a.files} files: {up / 1000:.1f} kB up, {down / 1000:.1f} kB down")
    print(f"deltas / whole: up {delta[0] / max(full[0], 1):.4f}, down {delta[1] / max(full[1], 1):.4f}, "
          f"total {(delta[0] + delta[1]) / max(full[0] + full[1], 1):.4f}")


if __name__ == "__main__":
    main()
