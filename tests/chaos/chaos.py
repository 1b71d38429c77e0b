#!/usr/bin/env python3
"""Three devices with their daemons on one share, through a fault-injecting
proxy to a real hub, under a seeded random workload with hub crashes and
daemon kills. Afterwards the faults stop, the devices must converge, and no
written content may be lost.

Every content the workload writes is unique. The driver records each
placement of a content at a path, and each time a device removes a content
from a path (overwrite, delete or rename away) together with the exact bytes
it removed: deletes and renames first move the file out of the mount
atomically, replacing overwrites swap the new file in atomically, and
in-place overwrites read through the same descriptor they write. Renames
never take a content back to a path it held before, so every placement is a
change that any three-way merge must see. A content may only be missing from the converged tree when each of its placements was
removed that way by some device, that is, by a user who saw it. Anything
else must be found at one of its paths or in a conflict copy.

usage: chaos.py --varnix BIN --hub BIN [--seed N] [--seconds S] ...
The environment variables VARNIX_CHAOS_SEED and VARNIX_CHAOS_SECONDS take
precedence over the defaults (not over explicit flags), for replay.
"""

import argparse
import ctypes
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# Tests run from the build tree; leave the source tree as it is.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fault_proxy import FaultProxy  # noqa: E402

libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2
PR_SET_PDEATHSIG = 1
CONFLICT_RE = re.compile(r"\.conflict-[^/]*-\d+(-\d+)?(\.[^/]*)?$")


def renameat2(src, dst, flags):
    if libc.renameat2(AT_FDCWD, os.fsencode(src), AT_FDCWD, os.fsencode(dst), flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), src)


def die_with_parent():
    # Children must not outlive a driver that crashed or was killed by ctest.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def now():
    return time.monotonic()


class Log:
    def __init__(self, path):
        self.f = open(path, "w")
        self.t0 = now()
        self.lock = threading.Lock()

    def __call__(self, *parts):
        line = "%8.3f %s" % (now() - self.t0, " ".join(str(p) for p in parts))
        with self.lock:
            self.f.write(line + "\n")
            self.f.flush()
        return line


class Hub:
    def __init__(self, binary, data, logpath):
        self.binary, self.data, self.logpath = binary, data, logpath
        self.proc = None
        self.address = "127.0.0.1:0"

    def start(self, timeout=30):
        err = open(self.logpath, "a")
        for attempt in range(100):
            self.proc = subprocess.Popen([self.binary, "serve", "--listen", self.address, "--data", self.data],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                         preexec_fn=die_with_parent)
            line = self.proc.stdout.readline().decode()
            if line.startswith("varnix-hub listening on "):
                self.address = line.split()[-1]
                # Drain whatever else it prints so the pipe never fills.
                threading.Thread(target=self.proc.stdout.read, daemon=True).start()
                return
            self.proc.wait()
            # The port may stay busy for a moment after a kill.
            time.sleep(0.1)
        raise RuntimeError("varnix-hub did not start; see %s" % self.logpath)

    def url(self):
        return "http://" + self.address

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def up(self):
        return self.proc is not None

    def admin(self, *args):
        out = subprocess.run([self.binary, *args, "--data", self.data], capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("varnix-hub %s: %s" % (args[0], out.stderr))
        return out.stdout.strip()


class Device:
    def __init__(self, name, varnix, work):
        self.name, self.varnix = name, varnix
        self.xdg = os.path.join(work, name + "-config")
        self.root = os.path.join(work, name + "-mount")
        self.scratch = os.path.join(work, name + "-scratch")
        self.logpath = os.path.join(work, name + "-daemon.log")
        for d in (self.xdg, self.scratch):
            os.makedirs(d, exist_ok=True)
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.xdg)
        self.daemon = None

    def run(self, *args, check=True):
        out = subprocess.run([self.varnix, *args], env=self.env, capture_output=True, text=True, timeout=120)
        if check and out.returncode != 0:
            raise RuntimeError("%s: varnix %s failed (%d): %s" % (self.name, " ".join(args), out.returncode,
                                                                  out.stderr))
        return out

    def settings(self, rescan):
        os.makedirs(os.path.join(self.xdg, "varnix"), exist_ok=True)
        with open(os.path.join(self.xdg, "varnix", "config.toml"), "w") as f:
            f.write("[sync]\nrescan_seconds = %d\n" % rescan)

    def start(self):
        log = open(self.logpath, "a")
        log.write("%s === varnix start (driver)\n" % time.strftime("%Y/%m/%d %H:%M:%S"))
        log.flush()
        self.daemon = subprocess.Popen([self.varnix, "start"], env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=log, preexec_fn=die_with_parent)

    def kill(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        self.daemon = None

    def stop(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(30)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.daemon = None

    def synced(self):
        out = self.run("status", "--json", check=False)
        if out.returncode != 0:
            return False
        try:
            j = json.loads(out.stdout)
        except ValueError:
            return False
        return bool(j.get("live")) and bool(j.get("mounts")) and all("last_sync_unix" in m for m in j["mounts"])


def tree(root):
    """Relative path -> bytes of every regular file, .varnix/ and the
    engine's temporary files left out; None when the tree changed under the
    walk."""
    out = {}
    try:
        for d, dirs, files in os.walk(root):
            rel_d = os.path.relpath(d, root)
            if rel_d == ".":
                dirs[:] = [x for x in dirs if x != ".varnix"]
                files = [x for x in files if x != ".varnix"]
            for f in files:
                # The engine's own temporary files are never synced; one left
                # by a killed daemon is removed by a later start once stale.
                if f.startswith(".varnix-tmp-"):
                    continue
                p = os.path.join(d, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                with open(p, "rb") as fh:
                    out[os.path.normpath(os.path.join(rel_d, f))] = fh.read()
    except OSError:
        return None
    return out


class Ledger:
    """What the workload did to contents, in driver time."""

    def __init__(self, log):
        self.log = log
        self.placed = {}      # bytes -> {path: [times]}
        self.removed = {}     # bytes -> {path: [(time, device, how)]}
        self.written = []     # every content written, in order
        self.void = []        # in-place writes whose file was replaced under them

    def place(self, dev, path, data, how):
        self.placed.setdefault(data, {}).setdefault(path, []).append(now())
        self.log("PLACE", dev, how, path, repr(data))

    def remove(self, dev, path, data, how):
        if data is None:
            return
        self.removed.setdefault(data, {}).setdefault(path, []).append((now(), dev, how))
        self.log("REMOVE", dev, how, path, repr(data))


class Chaos:
    def __init__(self, a):
        self.a = a
        self.seed = a.seed
        self.rng = random.Random(a.seed)
        self.work = tempfile.mkdtemp(prefix="varnix-chaos-")
        self.log = Log(os.path.join(self.work, "ops.log"))
        self.ledger = Ledger(self.log)
        self.counter = 0
        self.paths = ["a.txt", "b.txt", "c.md", "notes/n1.txt", "notes/n2.txt", "notes/n3.txt",
                      "src/deep/x.txt", "src/deep/y.txt", "src/z.txt", ".hidden", "no-ext", "src/w.txt",
                      "moved/m1.txt", "moved/m2.txt", "moved/m3.txt", "moved/deep/m4.txt"]
        self.stats = {"write": 0, "concurrent": 0, "delete": 0, "rename": 0, "daemon-kill": 0, "hub-kill": 0,
                      "skipped": 0}
        self.pending = []  # (time, what, device)
        self.failures = []

    def say(self, *parts):
        line = " ".join(str(p) for p in parts)
        print(line, flush=True)
        self.log("#", line)

    # ---- set-up -------------------------------------------------------------

    def setup(self):
        a = self.a
        self.hub = Hub(a.hub, os.path.join(self.work, "hub-data"), os.path.join(self.work, "hub.log"))
        self.hub.start()
        self.proxy = FaultProxy(self.hub.url(), self.seed ^ 0x5EED, p503=a.p503, pdrop_req=a.pdrop_req,
                                pdrop_resp=a.pdrop_resp).start()
        self.devices = [Device(n, a.varnix, self.work) for n in ("dev1", "dev2", "dev3")]
        token = lambda: self.hub.admin("token", "--principal", "alice")
        for d in self.devices:
            d.run("join", self.proxy.url(), token())
            d.settings(a.rescan)
        first = self.devices[0]
        os.makedirs(first.root)
        for i, p in enumerate(self.paths[:4]):
            self.write_raw(first, p, self.content(first, p))
        first.run("publish", first.root, "team")
        for d in self.devices:
            d.run("mount", "team", d.root)
        for d in self.devices:
            d.start()
        deadline = now() + 120
        while not all(d.synced() for d in self.devices):
            if now() > deadline:
                raise RuntimeError("daemons did not report a first sync within 120 s")
            time.sleep(0.5)

    def content(self, dev, path):
        self.counter += 1
        return ("varnix-chaos seed=%d dev=%s n=%d first-path=%s\n" % (self.seed, dev.name, self.counter,
                                                                     path)).encode()

    # ---- file operations with exact knowledge of what they removed ----------

    def write_raw(self, dev, rel, data):
        path = os.path.join(dev.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.ledger.written.append(data)
        self.ledger.place(dev.name, rel, data, "seed")

    def write(self, dev, rel):
        data = self.content(dev, rel)
        path = os.path.join(dev.root, rel)
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if self.rng.random() < 0.5:
                self.write_replace(dev, rel, path, data)
            else:
                self.write_in_place(dev, rel, path, data)
        except OSError as e:
            # A pull removed the directory under us, or the like: nothing
            # changed that the ledger must know of.
            self.stats["skipped"] += 1
            self.log("SKIP", dev.name, "write", rel, e)
            return
        self.ledger.written.append(data)
        self.stats["write"] += 1

    def write_replace(self, dev, rel, path, data):
        # As editors save: a new file swapped in atomically; the swapped-out
        # file is exactly what the user replaced.
        tmp = os.path.join(dev.scratch, "w%d" % self.counter)
        with open(tmp, "wb") as f:
            f.write(data)
        try:
            renameat2(tmp, path, RENAME_NOREPLACE)
            self.ledger.place(dev.name, rel, data, "create")
            return
        except FileExistsError:
            pass
        renameat2(tmp, path, RENAME_EXCHANGE)
        with open(tmp, "rb") as f:
            old = f.read()
        os.unlink(tmp)
        self.ledger.remove(dev.name, rel, old, "replace")
        self.ledger.place(dev.name, rel, data, "replace")

    def write_in_place(self, dev, rel, path, data):
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
            old = None
        except FileExistsError:
            fd = os.open(path, os.O_RDWR)
            old = b""
            while True:
                b = os.read(fd, 65536)
                if not b:
                    break
                old += b
        try:
            os.ftruncate(fd, 0)
            os.pwrite(fd, data, 0)
            ino = os.fstat(fd).st_ino
            # The engine replaces files by swapping inodes; when ours is not
            # at the path any more, this write never reached the mount.
            live = False
            for _ in range(3):
                try:
                    if os.stat(path).st_ino == ino:
                        live = True
                        break
                except FileNotFoundError:
                    pass
                time.sleep(0.1)
        finally:
            os.close(fd)
        if not live:
            self.ledger.void.append(data)
            self.log("VOID", dev.name, rel, repr(data))
            return
        self.ledger.remove(dev.name, rel, old, "overwrite")
        self.ledger.place(dev.name, rel, data, "in-place")

    def take_out(self, dev, rel, why):
        """Moves the file out of the mount in one step; gives its bytes."""
        path = os.path.join(dev.root, rel)
        if not os.path.isfile(path) or os.path.islink(path):
            return None
        self.counter += 1
        held = os.path.join(dev.scratch, "t%d" % self.counter)
        try:
            os.rename(path, held)
        except OSError:
            return None
        with open(held, "rb") as f:
            data = f.read()
        os.unlink(held)
        self.ledger.remove(dev.name, rel, data, why)
        return data

    def delete(self, dev, rel):
        if self.take_out(dev, rel, "delete") is None:
            self.stats["skipped"] += 1
            return
        self.stats["delete"] += 1

    def rename(self, dev, rel, to):
        data = self.take_out(dev, rel, "rename->" + to)
        if data is None:
            self.stats["skipped"] += 1
            return
        # Never back to a path this content held before: a device whose base
        # still has it there sees no change at all (A, B, A), so a delete made
        # meanwhile by another device rightly wins, and the ledger could not
        # tell that apart from a loss.
        been = self.ledger.placed.get(data, {})
        if to in been:
            free = [p for p in self.paths if p not in been and not os.path.exists(os.path.join(dev.root, p))]
            to = free[self.rng.randrange(len(free))] if free else "moved/r%d.txt" % self.counter
            self.log("RENAME-RETARGET", dev.name, rel, to)
        self.counter += 1
        tmp = os.path.join(dev.scratch, "r%d" % self.counter)
        with open(tmp, "wb") as f:
            f.write(data)
        dest = os.path.join(dev.root, to)
        try:
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            renameat2(tmp, dest, RENAME_NOREPLACE)
        except OSError as e:
            # The destination appeared meanwhile: the rename became a delete.
            os.unlink(tmp)
            self.log("RENAME-LOST-DEST", dev.name, rel, to, e)
            self.stats["delete"] += 1
            return
        self.ledger.place(dev.name, to, data, "rename<-" + rel)
        self.stats["rename"] += 1

    # ---- the workload -------------------------------------------------------

    def due(self):
        t = now()
        keep = []
        for when, what, d in self.pending:
            if when > t:
                keep.append((when, what, d))
            elif what == "hub":
                self.hub.start()
                self.proxy.set_hub_down(False)
                self.log("HUB-UP")
            else:
                d.start()
                self.log("DAEMON-UP", d.name)
        self.pending = keep

    def step(self):
        rng = self.rng
        x = rng.random()
        dev = rng.choice(self.devices)
        rel = rng.choice(self.paths)
        if x < 0.40:
            self.log("OP write", dev.name, rel)
            self.write(dev, rel)
        elif x < 0.52:
            devs = rng.sample(self.devices, rng.choice((2, 3)))
            self.log("OP concurrent", rel, [d.name for d in devs])
            self.stats["concurrent"] += 1
            for d in devs:
                self.write(d, rel)
        elif x < 0.64:
            self.log("OP delete", dev.name, rel)
            self.delete(dev, rel)
        elif x < 0.76:
            # Rename an existing file to a free name when there is one; the
            # choice stays a function of the seed and of this device's tree.
            have = [p for p in self.paths if os.path.isfile(os.path.join(dev.root, p))]
            free = [p for p in self.paths if p not in have]
            rel = have[rng.randrange(len(have))] if have else rel
            to = free[rng.randrange(len(free))] if free else rng.choice(self.paths)
            self.log("OP rename", dev.name, rel, to)
            if rel == to or os.path.exists(os.path.join(dev.root, to)):
                self.stats["skipped"] += 1
            else:
                self.rename(dev, rel, to)
        elif x < 0.80:
            self.kill_daemon(dev)
        elif x < 0.82:
            self.kill_hub()

    def kill_daemon(self, dev):
        if dev.daemon is not None:
            self.log("OP kill-daemon", dev.name)
            dev.kill()
            self.stats["daemon-kill"] += 1
            self.pending.append((now() + self.rng.uniform(0.5, 3.0), "daemon", dev))

    def kill_hub(self):
        if self.hub.up():
            self.log("OP kill-hub")
            self.proxy.set_hub_down(True)
            self.hub.kill()
            self.stats["hub-kill"] += 1
            self.pending.append((now() + self.rng.uniform(0.5, 4.0), "hub", None))

    def workload(self):
        self.proxy.set_faults(True)
        start = now()
        end = start + self.a.seconds
        # At least one hub crash and one daemon kill in every run, however short.
        forced = sorted([(start + self.rng.uniform(0.3, 0.6) * self.a.seconds, "hub"),
                         (start + self.rng.uniform(0.2, 0.8) * self.a.seconds, "daemon")])
        while now() < end:
            self.due()
            while forced and forced[0][0] <= now():
                if forced.pop(0)[1] == "hub":
                    self.kill_hub()
                else:
                    live = [d for d in self.devices if d.daemon is not None]
                    if live:
                        self.kill_daemon(self.rng.choice(live))
            self.step()
            time.sleep(self.rng.uniform(0.02, 0.35))
        # Everything comes back; the faults stop.
        for _, what, d in self.pending:
            if what == "hub":
                self.hub.start()
                self.proxy.set_hub_down(False)
            else:
                d.start()
        self.pending = []
        self.proxy.set_faults(False)
        self.faults_end = now()
        self.faults_end_wall = time.time()
        self.log("FAULTS-END")

    def wait_converged(self, since, limit):
        """Seconds from `since` until the trees became equal for good, or None
        when they were not equal and stable within `limit` seconds."""
        # Long enough for every device to run a rescan with nothing to do.
        rescan = self.a.rescan if self.a.rescan > 0 else 60
        window = min(2 * rescan + 1.0, 6.0)
        streak_start, last = None, None
        deadline = since + limit
        prev = [None] * len(self.devices)
        self.changed = [since] * len(self.devices)
        while now() < deadline:
            ts = [tree(d.root) for d in self.devices]
            t = now()
            for i, x in enumerate(ts):
                if x is not None and x != prev[i]:
                    if prev[i] is not None:
                        self.changed[i] = t
                    prev[i] = x
            if all(x is not None for x in ts) and ts[0] == ts[1] == ts[2]:
                if last != ts[0]:
                    streak_start, last = t, ts[0]
                elif t - streak_start >= window:
                    return streak_start - since, last
            else:
                streak_start, last = None, None
            time.sleep(0.1)
        return None, None

    # ---- the verdict --------------------------------------------------------

    def check(self, final):
        led = self.ledger
        where = {}
        for p, data in final.items():
            where.setdefault(data, []).append(p)
        known = set(led.placed) | set(led.void)
        for p, data in sorted(final.items()):
            if data in known:
                continue
            # An in-place write can be read half done (an empty file at least);
            # the engine syncing that is no fault of its own.
            if any(k.startswith(data) for k in led.placed):
                self.log("TORN", p, repr(data))
                continue
            self.failures.append("unknown content at %s: %r" % (p, data[:120]))
        for data in led.written + [d for d in led.placed if d not in led.written]:
            paths = where.get(data, [])
            places = led.placed.get(data, {})
            if paths:
                for p in paths:
                    if p not in places and not CONFLICT_RE.search(os.path.basename(p)) and data not in led.void:
                        self.failures.append("content %r found at %s, where no one put it (placed at %s)" %
                                             (data, p, sorted(places)))
                continue
            if data in led.void:
                continue
            # Missing: only fine when a device that saw it removed it from
            # every path it was placed at, after its last placement there.
            removed = led.removed.get(data, {})
            unaccounted = [p for p, ts in places.items()
                           if not removed.get(p) or max(r[0] for r in removed[p]) < max(ts)]
            if unaccounted:
                self.failures.append("LOST content %r: placed at %s, not removed by any device from %s, and "
                                     "found nowhere" % (data, sorted(places), unaccounted))

    def conflict_noise(self, final):
        """Conflict copies that keep nothing a user could miss: a content some
        device had already replaced or removed after seeing it, or one that
        is also present under another name. Reported, not failed."""
        led = self.ledger
        superseded = duplicate = 0
        for p, data in final.items():
            if not CONFLICT_RE.search(os.path.basename(p)):
                continue
            if sum(1 for x in final.values() if x == data) > 1:
                duplicate += 1
            elif data in led.removed and all(data in led.removed and q in led.removed[data]
                                             for q in led.placed.get(data, {})):
                superseded += 1
        return {"conflict_copies_of_superseded": superseded, "conflict_copies_duplicate": duplicate}

    def fresh_mount(self, expect):
        """A new device, straight to the hub, mounts the share: the head must
        name a complete snapshot holding the converged tree."""
        got = None
        for attempt in range(3):
            fresh = Device("fresh%d" % attempt, self.a.varnix, self.work)
            fresh.run("join", self.hub.url(), self.hub.admin("token", "--principal", "alice"))
            fresh.run("mount", "team", fresh.root)
            got = tree(fresh.root)
            if got == expect:
                return True, got
            time.sleep(3)
            expect = tree(self.devices[0].root)
        return False, got

    def evidence(self, needle):
        out = []
        for path in [os.path.join(self.work, "ops.log")] + [d.logpath for d in self.devices]:
            with open(path, errors="replace") as f:
                for line in f:
                    if needle in line:
                        out.append("%s: %s" % (os.path.basename(path), line.rstrip()))
        return out

    def run(self):
        a = self.a
        self.say("chaos: seed=%d seconds=%d rescan=%d workdir=%s (replay: VARNIX_CHAOS_SEED=%d "
                 "VARNIX_CHAOS_SECONDS=%d)" % (self.seed, a.seconds, a.rescan, self.work, self.seed, a.seconds))
        result = {"seed": self.seed, "seconds": a.seconds}
        try:
            self.setup()
            self.workload()
            conv, final = self.wait_converged(self.faults_end, a.converge_limit)
            result.update(stats=self.stats, faults=self.proxy.fault_counts(), void_writes=len(self.ledger.void))
            if conv is None:
                trees = [tree(d.root) for d in self.devices]
                self.failures.append("devices did not converge within %d s after the faults ended" %
                                     a.converge_limit)
                for d, t in zip(self.devices, trees):
                    self.say("  %s: %s" % (d.name, sorted((t or {}).items())))
                for d in self.devices:
                    self.say("  %s last log lines:" % d.name)
                    with open(d.logpath, errors="replace") as f:
                        for line in f.readlines()[-15:]:
                            self.say("    " + line.rstrip())
            else:
                result["converge_seconds"] = round(conv, 3)
                result["files"] = len(final)
                result["conflict_copies"] = sum(1 for p in final if CONFLICT_RE.search(os.path.basename(p)))
                self.say("converged %.2f s after the faults ended: %d files, %d conflict copies" %
                         (conv, len(final), result["conflict_copies"]))
                # Which device caught up last, and what its daemon said meanwhile.
                i = max(range(len(self.devices)), key=lambda k: self.changed[k])
                lag = self.devices[i]
                result["last_to_converge"] = lag.name
                self.say("last tree to change: %s, %.2f s after the faults ended; its daemon since then:" %
                         (lag.name, self.changed[i] - self.faults_end))
                stamp = time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(self.faults_end_wall - 1))
                with open(lag.logpath, errors="replace") as f:
                    for line in f:
                        if line[:19] >= stamp:
                            self.say("    " + line.rstrip())
                self.check(final)
                result.update(self.conflict_noise(final))
                ok, got = self.fresh_mount(final)
                if not ok:
                    self.failures.append("a fresh device mounting the hub's head got a different tree: %s" %
                                         sorted((got or {}).items()))
                if a.hub_down_seconds > 0:
                    result.update(self.hub_down(a.hub_down_seconds))
        except Exception as e:  # noqa: BLE001 - any crash of the driver is a failure with the seed
            self.failures.append("driver error: %r" % e)
        finally:
            for d in getattr(self, "devices", []):
                d.stop()
            if hasattr(self, "hub"):
                self.hub.stop()
            if hasattr(self, "proxy"):
                self.proxy.stop()
        result["ok"] = not self.failures
        self.say("stats: %s" % json.dumps(result.get("stats", {})))
        self.say("faults injected: %s" % json.dumps(result.get("faults", {})))
        print("CHAOS-RESULT " + json.dumps(result), flush=True)
        if self.failures:
            for f in self.failures:
                self.say("FAIL (seed %d): %s" % (self.seed, f))
                m = re.search(r"n=(\d+) ", f)
                if m:
                    for line in self.evidence("n=%s " % m.group(1))[:40]:
                        self.say("    " + line)
            self.say("FAILED: seed=%d; replay with VARNIX_CHAOS_SEED=%d VARNIX_CHAOS_SECONDS=%d; logs kept in %s" %
                     (self.seed, self.seed, a.seconds, self.work))
            return 1
        if not a.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        self.say("ok: seed=%d" % self.seed)
        return 0

    def hub_down(self, seconds):
        """The hub stays down for `seconds` while one device keeps editing:
        how many requests reach the proxy per minute then."""
        self.say("hub down for %d s" % seconds)
        self.proxy.set_hub_down(True)
        self.hub.kill()
        start = now()
        dev = self.devices[0]
        n = 0
        while now() - start < seconds:
            n += 1
            self.write(dev, "down-%d.txt" % (n % 3))
            time.sleep(5)
        end = now()
        total = self.proxy.count(start, end, hub_down=True)
        kinds = {}
        with self.proxy.lock:
            for r in self.proxy.requests:
                if start <= r[0] < end and r[3] and r[1] != "CUT":
                    k = r[1] + " " + r[2].split("?")[0].split("/v1/blob/")[0]
                    kinds[k] = kinds.get(k, 0) + 1
        events = kinds.get("GET /v1/events", 0)
        self.say("  requests while the hub was down, by kind: %s" % json.dumps(kinds))
        self.hub.start()
        self.proxy.set_hub_down(False)
        back = now()
        conv, final = self.wait_converged(back, self.a.converge_limit)
        if final is not None:
            # The edits made while the hub was down must have arrived too.
            self.check(final)
        per_min = total * 60.0 / (end - start)
        self.say("hub down %.1f s: %d requests reached the proxy (%.1f/min for 3 devices, %d of them event "
                 "stream reconnects), %d edits; converged %s s after it came back" %
                 (end - start, total, per_min, events, n, None if conv is None else round(conv, 2)))
        if conv is None:
            self.failures.append("no convergence after the hub came back")
        return {"down_seconds": round(end - start, 1), "down_requests": total, "down_per_minute": round(per_min, 1),
                "down_event_requests": events, "down_edits": n, "down_kinds": kinds,
                "after_down_converge_seconds": None if conv is None else round(conv, 3)}


def main():
    env_seed = os.environ.get("VARNIX_CHAOS_SEED")
    env_secs = os.environ.get("VARNIX_CHAOS_SECONDS")
    p = argparse.ArgumentParser()
    p.add_argument("--varnix", required=True)
    p.add_argument("--hub", required=True)
    p.add_argument("--seed", type=int, default=int(env_seed) if env_seed else None)
    p.add_argument("--seconds", type=int, default=int(env_secs) if env_secs else 40)
    p.add_argument("--rescan", type=int, default=2, help="rescan_seconds of every device")
    p.add_argument("--converge-limit", type=int, default=90)
    p.add_argument("--p503", type=float, default=0.06)
    p.add_argument("--pdrop-req", type=float, default=0.05)
    p.add_argument("--pdrop-resp", type=float, default=0.05)
    p.add_argument("--hub-down-seconds", type=int, default=0)
    p.add_argument("--keep", action="store_true", help="keep the work directory after a pass")
    a = p.parse_args()
    if a.seed is None:
        a.seed = random.SystemRandom().randrange(1, 2**31)
    sys.exit(Chaos(a).run())


if __name__ == "__main__":
    main()
