#!/usr/bin/env python3
"""The hub under load: embedded, one PostgreSQL node and two, in one run.

For each setup, against real varnix-hub processes and one throwaway
PostgreSQL cluster (fsync on, as a server would run it):
  own     --devices devices each push --pushes times to a share of its own,
          every push as the client makes it: /v1/have for the manifest and
          its chunks, one PUT per missing blob, /v1/push;
  race    --racers devices push --race-pushes times each to one share, each
          push one more file in the share's tree; a conflict tries again
          with a manifest made on the head it was told (the tree grows to
          racers x race-pushes files). Racer i is in group i % 2 and, on two
          nodes, goes through node i % 2.
Reports accepted pushes/s, push p99 (own: have + uploads + push), time until
a push is accepted p99 (race: first attempt until accepted), acceptances
per group and the longest run of one group in the share's history (while both
groups still had pushes to make), and the
PostgreSQL CPU and statements (pg_stat_statements) per accepted push;
with --big, the time of a push of one large file (PUT per 64 KiB chunk over
8 connections, then the push). Then
checks every share: a linear history holding every acknowledged push, the
same head on every node, and every blob downloading with its bytes.

usage: bench/hub/pg_load.py [--build DIR] [--devices N] [--pushes N]
           [--racers N] [--race-pushes N] [--chunks N] [--threads N]
           [--fsync on|off] [--setups embedded,pg-1,pg-2] [--big MiB] [--statements]
           [--keep DIR]
Needs PostgreSQL (initdb, pg_ctl, psql) and b3sum. As root, PostgreSQL runs
as the user postgres (or varnix-pg, created when missing).
"""
import argparse
import glob
import http.client
import json
import math
import os
import pwd
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))


def pct(xs, p):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    return xs[min(len(xs) - 1, max(0, math.ceil(p / 100.0 * len(xs)) - 1))]


def die(msg):
    print("error: " + msg, file=sys.stderr)
    sys.exit(1)


class Cluster:
    """A throwaway PostgreSQL cluster on a Unix socket."""

    def __init__(self, root, fsync):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not bins:
            die("PostgreSQL is not installed (no initdb)")
        self.bin = os.path.dirname(bins[-1])
        self.root = root
        self.user = None
        if os.geteuid() == 0:
            self.user = "postgres"
            try:
                pwd.getpwnam(self.user)
            except KeyError:
                self.user = "varnix-pg"
                try:
                    pwd.getpwnam(self.user)
                except KeyError:
                    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                    self.user], check=True)
        self.data = os.path.join(root, "data")
        self.sock = os.path.join(root, "sock")
        # The server's user must reach its directories below ours.
        os.makedirs(root)
        for d in (os.path.dirname(root), root):
            os.chmod(d, 0o755)
        for d in (self.data, self.sock):
            os.makedirs(d)
            if self.user:
                pw = pwd.getpwnam(self.user)
                os.chown(d, pw.pw_uid, pw.pw_gid)
        os.chmod(self.data, 0o700)
        self.run("initdb", "-D", self.data, "-U", "varnix", "--auth=trust", "-E", "UTF8", "--locale=C")
        opts = ("-c listen_addresses='' -k %s -c max_connections=300 -c fsync=%s "
                "-c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.track=top"
                % (self.sock, fsync))
        self.run("pg_ctl", "-D", self.data, "-l", os.path.join(self.sock, "server.log"), "-o", opts, "-w", "start")
        self.psql("template1", "CREATE EXTENSION pg_stat_statements")

    def run(self, prog, *args):
        cmd = [os.path.join(self.bin, prog)] + list(args)
        if self.user:
            cmd = ["runuser", "-u", self.user, "--"] + cmd
        p = subprocess.run(cmd, capture_output=True, text=True)
        if p.returncode != 0:
            die("%s failed: %s%s" % (prog, p.stdout, p.stderr))

    def url(self, db):
        return "postgresql:///%s?host=%s&user=varnix" % (db, self.sock)

    def psql(self, db, sql):
        p = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d",
                            self.url(db), "-c", sql], capture_output=True, text=True)
        if p.returncode != 0:
            die("psql: " + p.stderr)
        return p.stdout.strip()

    def cpu_seconds(self):
        """CPU of the server and every backend it ran, so far."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            pid = int(f.readline())
        tick = os.sysconf("SC_CLK_TCK")

        def stat(p, children):
            try:
                with open("/proc/%d/stat" % p) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                return 0
            t = int(fields[11]) + int(fields[12])
            if children:
                t += int(fields[13]) + int(fields[14])
            return t

        total = stat(pid, True)
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open("/proc/%s/stat" % d) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, IndexError, ValueError):
                    continue
                if ppid == pid:
                    total += stat(int(d), False)
        return total / tick

    def stop(self):
        self.run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")


class Hub:
    def __init__(self, binary, args, log):
        self.log = open(log, "w")
        self.p = subprocess.Popen([binary, "serve", "--listen", "127.0.0.1:0"] + args, stdout=self.log,
                                  stderr=subprocess.PIPE, text=True)
        for line in self.p.stderr:
            self.log.write(line)
            m = re.search(r"listening on (\S+):(\d+)", line)
            if m:
                self.port = int(m.group(2))
                break
        else:
            die("hub did not start; see " + log)
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.p.stderr:
            self.log.write(line)

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.p.terminate()
        self.p.wait()


class Conn:
    """One keep-alive connection of a device to a node."""

    def __init__(self, port, bearer):
        self.port = port
        self.auth = {"Authorization": "Bearer " + bearer}
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)

    def call(self, method, path, body=None, ctype="application/json"):
        headers = dict(self.auth)
        if body is not None:
            headers["Content-Type"] = ctype
        for attempt in range(2):
            try:
                self.c.request(method, path, body=body, headers=headers)
                r = self.c.getresponse()
                return r.status, r.read()
            except (http.client.HTTPException, ConnectionError):
                self.c.close()
                self.c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
                if attempt:
                    raise

    def json(self, method, path, body=None):
        status, data = self.call(method, path, None if body is None else json.dumps(body))
        if status // 100 != 2:
            raise RuntimeError("%s %s: %d %s" % (method, path, status, data[:300]))
        return json.loads(data)


class Blobs:
    """Every blob of the run, written once and hashed with b3sum."""

    def __init__(self, root):
        self.root = root
        self.bytes = {}
        self.n = 0

    def add_many(self, contents):
        paths = []
        for c in contents:
            p = os.path.join(self.root, "b%d" % self.n)
            self.n += 1
            with open(p, "wb") as f:
                f.write(c)
            paths.append(p)
        hashes = []
        for i in range(0, len(paths), 500):
            out = subprocess.run(["b3sum", "--no-names"] + paths[i:i + 500], capture_output=True, text=True,
                                 check=True).stdout.split()
            hashes += out
        for h, c in zip(hashes, contents):
            self.bytes[h] = c
        return hashes


def manifest(files):
    """A manifest of (path, [(chunk hash, size)]) in path order."""
    entries = []
    for path, chunks in sorted(files):
        entries.append('{"Path":%s,"Mode":420,"Size":%d,"Chunks":[%s]}'
                       % (json.dumps(path), sum(s for _, s in chunks), ",".join('"%s"' % h for h, _ in chunks)))
    return ('{"Entries":[%s]}' % ",".join(entries)).encode()


def plan(blobs, a, rng):
    """Per device: the pushes it makes (manifest hash, blobs to send)."""
    def device_pushes(name, count):
        chunks = [[rng.randbytes(a.chunk_size) for _ in range(a.chunks)] for _ in range(count)]
        flat = blobs.add_many([c for cs in chunks for c in cs])
        files, out, manifests = [], [], []
        for n in range(count):
            hs = flat[n * a.chunks:(n + 1) * a.chunks]
            files = files + [("%s/f%d" % (name, n), [(h, a.chunk_size) for h in hs])]
            manifests.append(manifest(files))
            out.append([h for _, cs in files for h, _ in cs])
        mh = blobs.add_many(manifests)
        return [(mh[n], out[n]) for n in range(count)]

    own = [device_pushes("own%d" % i, a.pushes) for i in range(a.devices)]
    # A racer's pushes each add one file to the share's tree; its manifest
    # is made at each attempt, on top of the head it was told.
    flat = blobs.add_many([rng.randbytes(a.chunk_size) for _ in range(a.racers * a.race_pushes)])
    race = [[("race%d/f%d" % (i, n), [(flat[i * a.race_pushes + n], a.chunk_size)]) for n in range(a.race_pushes)]
            for i in range(a.racers)]
    return own, race


def push_once(conn, share, parent, mh, chunks, blobs):
    """have, upload what is missing, push; the push's answer."""
    missing = conn.json("POST", "/v1/have", {"hashes": [mh] + chunks})["missing"] or []
    for h in missing:
        status, body = conn.call("PUT", "/v1/blob/" + h, blobs.bytes[h], "application/octet-stream")
        if status // 100 != 2:
            raise RuntimeError("PUT %s: %d %s" % (h, status, body[:200]))
    return conn.json("POST", "/v1/push", {"share": share, "parent": parent, "manifest_hash": mh})


def run_threads(fns):
    errors = []

    def wrap(f):
        try:
            f()
        except Exception as e:  # reported after the phase
            errors.append(repr(e))

    ts = [threading.Thread(target=wrap, args=(f,)) for f in fns]
    t0 = time.monotonic()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        die("a device failed: " + errors[0])
    return time.monotonic() - t0


def longest_run(groups):
    best, cur, last = 0, 0, None
    for g in groups:
        cur = cur + 1 if g == last else 1
        last = g
        best = max(best, cur)
    return best


class Setup:
    def __init__(self, name, a, work, cluster):
        self.name, self.a, self.cluster = name, a, cluster
        hub = os.path.join(a.build, "src/hub/varnix-hub")
        self.db = None
        common = ["--threads", str(a.threads)] if a.threads else []
        if name == "embedded":
            data = os.path.join(work, "embedded-data")
            self.admin = ["--data", data]
            self.nodes = [Hub(hub, ["--data", data] + common, os.path.join(work, name + ".log"))]
        else:
            self.db = "load_" + name.replace("-", "_")
            cluster.psql("postgres", "CREATE DATABASE " + self.db)
            url = cluster.url(self.db)
            self.admin = ["--store", url]
            count = 2 if name.startswith("pg-2") else 1
            self.nodes = [Hub(hub, ["--store", url] + common, os.path.join(work, "%s-%d.log" % (name, i)))
                          for i in range(count)]
        self.hub = hub
        self.work = work

    def admin_run(self, *args):
        p = subprocess.run([self.hub] + list(args) + self.admin, capture_output=True, text=True)
        if p.returncode != 0:
            die("varnix-hub %s: %s" % (" ".join(args), p.stderr))
        return p.stdout.strip()

    def join(self, name, node):
        token = self.admin_run("token")
        xdg = os.path.join(self.work, "%s-%s" % (self.name, name))
        env = dict(os.environ, XDG_CONFIG_HOME=xdg, HOME=xdg)
        p = subprocess.run([os.path.join(self.a.build, "src/cli/varnix"), "join", self.nodes[node].url(), token],
                           capture_output=True, text=True, env=env)
        if p.returncode != 0:
            die("varnix join: " + p.stderr)
        with open(os.path.join(xdg, "varnix", "daemon.toml")) as f:
            bearer = re.search(r'bearer\s*=\s*"([^"]+)"', f.read()).group(1)
        return bearer

    def pg_mark(self):
        if not self.db:
            return None
        self.cluster.psql(self.db, "SELECT pg_stat_statements_reset()")
        return self.cluster.cpu_seconds()

    def pg_since(self, mark):
        if not self.db:
            return None, None
        cpu = self.cluster.cpu_seconds() - mark
        calls = int(self.cluster.psql(self.db, "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements s "
                                      "JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = current_database() "
                                      "AND s.query NOT LIKE '%pg_stat_statements%'"))
        if self.a.statements:
            print(self.cluster.psql(self.db, "SELECT calls, round(total_exec_time), left(regexp_replace(query, '\\s+', ' ', 'g'), 110) "
                                    "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
                                    "WHERE d.datname = current_database() AND s.query NOT LIKE '%pg_stat_statements%' "
                                    "ORDER BY calls DESC"))
        return cpu, calls

    def stop(self):
        for n in self.nodes:
            n.stop()


def phase_own(s, blobs, own):
    a = s.a
    bearers = [s.join("own%d" % i, i % len(s.nodes)) for i in range(a.devices)]
    conns = [Conn(s.nodes[i % len(s.nodes)].port, bearers[i]) for i in range(a.devices)]
    for i, c in enumerate(conns):
        c.json("POST", "/v1/publish", {"share": "own%d" % i})
    lat, acked = [], {}
    lock = threading.Lock()

    def device(i):
        head = ""
        for mh, chunks in own[i]:
            t0 = time.monotonic()
            r = push_once(conns[i], "own%d" % i, head, mh, chunks, blobs)
            dt = time.monotonic() - t0
            if r.get("conflict"):
                raise RuntimeError("own share conflict")
            head = mh
            with lock:
                lat.append(dt)
                acked.setdefault("own%d" % i, []).append(mh)

    mark = s.pg_mark()
    wall = run_threads([lambda i=i: device(i) for i in range(a.devices)])
    cpu, calls = s.pg_since(mark)
    n = len(lat)
    return {"pushes_s": n / wall, "p99_ms": pct(lat, 99) * 1000, "pg_cpu_ms": cpu and cpu * 1000 / n,
            "stmts": calls and calls / n, "acked": acked, "bearer": bearers[0], "conns": conns}


def phase_race(s, blobs, race):
    a = s.a
    s.admin_run("share", "create", "race", "--legacy")
    bearers = [s.join("race%d" % i, i % len(s.nodes)) for i in range(a.racers)]
    conns = [Conn(s.nodes[i % len(s.nodes)].port, bearers[i]) for i in range(a.racers)]
    waits, acked, attempts = [], [], [0]
    lock = threading.Lock()
    files_of, owner = {"": []}, {}  # by manifest hash

    def device(i):
        head = ""
        for f in race[i]:
            t0 = time.monotonic()
            while True:
                with lock:
                    files = files_of[head] + [f]
                body = manifest(files)
                mh = subprocess.run(["b3sum", "--no-names"], input=body, capture_output=True,
                                    check=True).stdout.split()[0].decode()
                with lock:
                    files_of[mh], owner[mh], blobs.bytes[mh] = files, i, body
                    attempts[0] += 1
                r = push_once(conns[i], "race", head, mh, [h for _, cs in files for h, _ in cs], blobs)
                head = r["head"]
                if not r.get("conflict"):
                    break
            with lock:
                waits.append(time.monotonic() - t0)
                acked.append(mh)

    mark = s.pg_mark()
    wall = run_threads([lambda i=i: device(i) for i in range(a.racers)])
    cpu, calls = s.pg_since(mark)
    n = len(waits)
    # Acceptance order from the share's history: group of each snapshot's
    # device, oldest first.
    log = conns[0].json("GET", "/v1/log?share=race")["snapshots"] or []
    order = [owner[e["id"]] % 2 for e in reversed(log)]
    # Runs count only while both groups still had pushes to make: once one
    # group is done, the other wins the rest by default.
    left = [sum(len(race[i]) for i in range(a.racers) if i % 2 == g) for g in (0, 1)]
    contested = []
    for g in order:
        if 0 in left:
            break
        contested.append(g)
        left[g] -= 1
    return {"pushes_s": n / wall, "wait_p99_ms": pct(waits, 99) * 1000, "pg_cpu_ms": cpu and cpu * 1000 / n,
            "stmts": calls and calls / n, "attempts": attempts[0], "per_group": [order.count(0), order.count(1)],
            "longest": longest_run(contested), "order": "".join(map(str, order)), "acked": {"race": acked},
            "bearer": bearers[0]}


def phase_big(s, a, rng):
    """One device pushes one file of --big MiB in 64 KiB chunks, uploaded
    one per PUT over 8 connections; seconds from the first upload to the
    accepted push."""
    if not hasattr(phase_big, "plan"):
        chunks = [rng.randbytes(65536) for _ in range(a.big * 16)]
        big = Blobs(os.path.join(s.work, "big"))
        os.makedirs(big.root, exist_ok=True)
        hashes = big.add_many(chunks)
        mh = big.add_many([manifest([("big", [(h, 65536) for h in hashes])])])[0]
        phase_big.plan = (big, hashes, mh)
    big, hashes, mh = phase_big.plan
    bearer = s.join("big", 0)
    conns = [Conn(s.nodes[0].port, bearer) for _ in range(8)]
    conns[0].json("POST", "/v1/publish", {"share": "big"})
    mark = s.pg_mark()
    hub0 = s.nodes[0].cpu_seconds()
    t0 = time.monotonic()

    def upload(k):
        for h in hashes[k::8]:
            status, body = conns[k].call("PUT", "/v1/blob/" + h, big.bytes[h], "application/octet-stream")
            if status // 100 != 2:
                raise RuntimeError("PUT %s: %d" % (h, status))

    run_threads([lambda k=k: upload(k) for k in range(8)])
    status, body = conns[0].call("PUT", "/v1/blob/" + mh, big.bytes[mh], "application/octet-stream")
    r = conns[0].json("POST", "/v1/push", {"share": "big", "parent": "", "manifest_hash": mh})
    if r.get("conflict"):
        die("big push refused")
    secs = time.monotonic() - t0
    hub = s.nodes[0].cpu_seconds() - hub0
    cpu, calls = s.pg_since(mark)
    return {"secs": secs, "pg_cpu_s": cpu, "stmts": calls, "hub_cpu_s": hub}


def check(s, blobs, results):
    """Linear history with every acknowledged push, one head on every node,
    every named blob downloading with its bytes."""
    problems = []
    for r in results:
        conns = [Conn(n.port, r["bearer"]) for n in s.nodes]
        # The race share is legacy: any device reads it; own shares are read
        # with their owner's bearer.
        for share, acked in r["acked"].items():
            if share != "race":
                i = int(share[3:])
                conns = [Conn(n.port, r["own_bearers"][i]) for n in s.nodes]
            heads = {c.json("GET", "/v1/head?share=" + share)["head"] for c in conns}
            log = conns[0].json("GET", "/v1/log?share=" + share)["snapshots"] or []
            if len(heads) != 1 or (log and log[0]["id"] not in heads):
                problems.append("%s: nodes disagree on the head %s" % (share, heads))
            for newer, older in zip(log, log[1:] + [{"id": ""}]):
                if newer["parent"] != older["id"]:
                    problems.append("%s: %s does not follow %s" % (share, newer["id"], older["id"]))
            ids = {e["id"] for e in log}
            lost = [m for m in acked if m not in ids]
            if lost:
                problems.append("%s: %d acknowledged pushes missing" % (share, len(lost)))
            named = set()
            for mh in ids:
                named.add(mh)
                m = json.loads(blobs.bytes[mh])
                for e in m["Entries"]:
                    named.update(e["Chunks"] or [])
            for k, h in enumerate(sorted(named)):
                status, data = conns[k % len(conns)].call("GET", "/v1/blob/" + h)
                if status != 200 or data != blobs.bytes[h]:
                    problems.append("%s: blob %s: %d" % (share, h, status))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--devices", type=int, default=16)
    ap.add_argument("--pushes", type=int, default=5)
    ap.add_argument("--racers", type=int, default=10)
    ap.add_argument("--race-pushes", type=int, default=10)
    ap.add_argument("--chunks", type=int, default=1, help="new chunks per push")
    ap.add_argument("--chunk-size", type=int, default=16384)
    ap.add_argument("--threads", type=int, default=0, help="--threads of each hub node (0: its default)")
    ap.add_argument("--fsync", default="on", choices=["on", "off"])
    ap.add_argument("--setups", default="embedded,pg-1,pg-2")
    ap.add_argument("--keep", help="keep the run's files in this directory")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--big", type=int, default=0, help="MiB of a push of one large file (0: none)")
    ap.add_argument("--statements", action="store_true", help="list the statements PostgreSQL ran in each phase")
    a = ap.parse_args()
    for tool in ("b3sum",):
        if shutil.which(tool) is None:
            die(tool + " is not installed")
    work = a.keep or tempfile.mkdtemp(prefix="pg-load-")
    os.makedirs(work, exist_ok=True)
    blobs = Blobs(os.path.join(work, "blobs"))
    os.makedirs(blobs.root, exist_ok=True)
    own, race = plan(blobs, a, random.Random(a.seed))
    cluster = Cluster(os.path.join(work, "pg"), a.fsync) if any(x != "embedded" for x in a.setups.split(",")) \
        else None
    print("devices %d x %d pushes on own shares, %d racers x %d pushes on one share, %d new chunk(s) of %d bytes "
          "per push; PostgreSQL fsync=%s" % (a.devices, a.pushes, a.racers, a.race_pushes, a.chunks, a.chunk_size,
                                             a.fsync), flush=True)
    rows, ok, big_secs = [], True, {}
    rng = random.Random(a.seed + 1)
    try:
        for name in a.setups.split(","):
            s = Setup(name, a, work, cluster)
            try:
                o = phase_own(s, blobs, own)
                o["own_bearers"] = [c.auth["Authorization"][7:] for c in o.pop("conns")]
                r = phase_race(s, blobs, race)
                r["own_bearers"] = o["own_bearers"]
                problems = check(s, blobs, [o, r])
                b = phase_big(s, a, rng) if a.big else None
            finally:
                s.stop()
            rows.append((name, o, r, problems))
            ok = ok and not problems
            print("%-9s own %7.1f pushes/s p99 %6.0f ms | race %6.1f pushes/s wait p99 %7.0f ms attempts %d "
                  "groups %s longest run %d | pg per push: own %s ms CPU %s stmts, race %s ms CPU %s stmts | %s"
                  % (name, o["pushes_s"], o["p99_ms"], r["pushes_s"], r["wait_p99_ms"], r["attempts"],
                     r["per_group"], r["longest"], fmt(o["pg_cpu_ms"]), fmt(o["stmts"]), fmt(r["pg_cpu_ms"]),
                     fmt(r["stmts"]), "integrity ok" if not problems else "INTEGRITY: " + "; ".join(problems[:5])),
                  flush=True)
            print("          race order " + r["order"], flush=True)
            if b:
                print("          push of %d MiB: %.2f s, hub CPU %.2f s, PostgreSQL CPU %s s, %s statements"
                      % (a.big, b["secs"], b["hub_cpu_s"], fmt(b["pg_cpu_s"]), fmt(b["stmts"])), flush=True)
            big_secs[name] = b and b["secs"]
    finally:
        if cluster:
            cluster.stop()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    base = [x for x in rows if x[0] == "embedded"]
    if base:
        _, bo, br, _ = base[0]
        print("ratios against embedded:")
        for name, o, r, _ in rows:
            print("  %-9s own pushes/s %.2fx  push p99 %.2fx  race pushes/s %.2fx  wait p99 %.2fx  longest run %.2fx"
                  % (name, o["pushes_s"] / bo["pushes_s"], o["p99_ms"] / bo["p99_ms"], r["pushes_s"] / br["pushes_s"],
                     r["wait_p99_ms"] / br["wait_p99_ms"], r["longest"] / max(1, br["longest"])) +
                  ("  push of %d MiB %.2fx" % (a.big, big_secs[name] / big_secs["embedded"]) if a.big else ""))
    sys.exit(0 if ok else 1)


def fmt(x):
    return "-" if x is None else "%.1f" % x


if __name__ == "__main__":
    main()
