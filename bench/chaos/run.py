#!/usr/bin/env python3
"""Convergence under faults, end to end.

Runs the chaos driver (tests/chaos/chaos.py: three daemons, one share, a
fault-injecting proxy, hub crashes and daemon kills) over several seeds and
reports the time from the end of the faults until every device holds the
same tree: median, p90, p99 and maximum. Then, once, it keeps the hub down
for a while with one device still editing and counts the requests that
reach the proxy per minute, to show the clients back off rather than spin.

usage: bench/chaos/run.py [--build DIR] [--seeds N] [--first-seed S]
                          [--seconds S] [--rescan N] [--hub-down SECONDS]
Each run's own output goes to --out (default: a temporary directory).
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
driver = os.path.join(here, "..", "..", "tests", "chaos", "chaos.py")


def pct(xs, p):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    return xs[min(len(xs) - 1, max(0, math.ceil(p / 100.0 * len(xs)) - 1))]


def run(a, seed, extra, out):
    cmd = [sys.executable, driver, "--varnix", os.path.join(a.build, "src/cli/varnix"),
           "--hub", os.path.join(a.build, "src/hub/varnix-hub"), "--seed", str(seed), "--seconds", str(a.seconds),
           "--rescan", str(a.rescan)] + extra
    t0 = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True)
    with open(os.path.join(out, "seed-%d.log" % seed), "w") as f:
        f.write(p.stdout + p.stderr)
    res = None
    for line in p.stdout.splitlines():
        if line.startswith("CHAOS-RESULT "):
            res = json.loads(line[len("CHAOS-RESULT "):])
    if res is None:
        res = {"seed": seed, "ok": False}
    res["wall"] = round(time.monotonic() - t0, 1)
    if (res.get("converge_seconds") or 0) > a.explain_above:
        # Show what the slowest device's daemon did after the faults ended.
        lines = p.stdout.splitlines()
        at = [i for i, l in enumerate(lines) if l.startswith("last tree to change")]
        for l in lines[at[0]:at[0] + 40] if at else []:
            if l.startswith("stats:"):
                break
            print("    | " + l, flush=True)
    if not res.get("ok"):
        fails = [l for l in p.stdout.splitlines() if l.startswith("FAIL")]
        print("  seed %d FAILED: %s" % (seed, "; ".join(fails)[:2000]), flush=True)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--first-seed", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=20, help="workload length of each run")
    ap.add_argument("--rescan", type=int, default=2, help="rescan_seconds of every device (0: the default, 60 s)")
    ap.add_argument("--hub-down", type=int, default=60, help="seconds the hub stays down in the back-off run")
    ap.add_argument("--out", default=None)
    ap.add_argument("--explain-above", type=float, default=5.0,
                    help="show the slowest daemon's log for runs that took longer to converge")
    a = ap.parse_args()
    out = a.out or tempfile.mkdtemp(prefix="varnix-chaos-bench-")
    os.makedirs(out, exist_ok=True)
    print("chaos bench: %d seeds from %d, %d s of faults each, rescan_seconds=%d, logs in %s" %
          (a.seeds, a.first_seed, a.seconds, a.rescan, out), flush=True)
    results = []
    for seed in range(a.first_seed, a.first_seed + a.seeds):
        r = run(a, seed, [], out)
        results.append(r)
        print("  seed %d: ok=%s converge=%ss files=%s conflict_copies=%s faults=%s wall=%ss" %
              (seed, r.get("ok"), r.get("converge_seconds"), r.get("files"), r.get("conflict_copies"),
               r.get("faults"), r["wall"]), flush=True)
    conv = [r["converge_seconds"] for r in results if r.get("converge_seconds") is not None]
    failed = [r["seed"] for r in results if not r.get("ok")]
    print("convergence after the faults end over %d seeds (%d converged): median %.2f s, p90 %.2f s, "
          "p99 %.2f s, max %.2f s; failed seeds: %s" %
          (len(results), len(conv), pct(conv, 50), pct(conv, 90), pct(conv, 99), max(conv or [float("nan")]),
           failed or "none"), flush=True)
    if a.hub_down > 0:
        seed = a.first_seed + a.seeds
        r = run(a, seed, ["--hub-down-seconds", str(a.hub_down)], out)
        print("hub down %s s (seed %d): %s requests reached the proxy = %s per minute for 3 devices "
              "(%s event-stream reconnects), %s edits meanwhile; converged %s s after the hub came back" %
              (r.get("down_seconds"), seed, r.get("down_requests"), r.get("down_per_minute"),
               r.get("down_event_requests"), r.get("down_edits"), r.get("after_down_converge_seconds")), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
