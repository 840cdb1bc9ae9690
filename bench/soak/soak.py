#!/usr/bin/python3
"""Soak run of the helper: hours of a page's polling while the game saves, with a correctness
oracle on every reply, and the faults of a player's PC as named scenarios.

Runs either build: the native helper, or MirelHelper.exe under Wine (a prefix and a virtual
display of its own, from the end-to-end harness). At once:

- a stand-in game saves the four snapshot files the ways a game does: rewritten in place (in
  pieces, or in one write), written to a temporary name and renamed over, truncated and grown
  again, truncated and written again at once, and now and then paused half-way through a write
  for a while. Every version has bytes of
  its own, so a reply tells which version it holds, or that it holds a mix;
- several tabs poll the status every 2 s, fetch the four files whenever `saved` changes, and now
  and then ask for a launch;
- bursts of hostile clients: slow request heads, file replies never read, floods of connections,
  garbage;
- the game's process (a program named Invokers.exe) starts and stops;
- a sampler records the helper's resident memory, threads and descriptors (under Wine also its
  handles, through tests/fixtures/soakprobe.cpp) every few seconds.

The oracle checks every reply: it agrees with docs/openapi.yaml; a file's bytes are exactly one
version that the game wrote and its X-File-Modified is not newer than that version's time;
`saved`, `found`, `state` and `game` agree with what the game and its process did while the
request was under way; and no tab request goes unanswered or fails because of the hostile
clients. Each violation is written with the request, the reply and the versions around it.

Usage (as root; the run gets network, PID and mount namespaces of its own):

    bench/soak/soak.py --kind native|windows --binary PATH --build-dir DIR
                       [--minutes M] [--faults all|none|NAME,...] [--out DIR] [--writer METHOD]

--writer truncate_write has the game save only by truncating and writing at once (the summary's
violations then count as "truncated" each reply that held an empty or cut-short file).

Writes DIR/samples.jsonl, DIR/violations.jsonl, DIR/faults.jsonl and DIR/summary.json, and
prints the summary. Exit status 0 when no violation was found and every fault scenario passed.
The test suite runs it for 2 minutes (tests/e2e/test_soak.py) and runs each fault scenario
(tests/e2e/test_faults.py).
"""

import argparse
import collections
import errno
import fcntl
import functools
import json
import math
import os
import random
import resource
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402  the Wine prefix, the display, the helper's start and stop
import contract  # noqa: E402  docs/openapi.yaml

ORIGIN = "http://localhost:4173"
FILES = ("PlayerHeroesModel.dat", "PlayerAnimasModel.dat", "PlayerModel.dat", "PlayerRelicsModel.dat")
ROSTER = FILES[:2]
# Typical sizes; every version varies around them.
BASE_SIZES = {"PlayerHeroesModel.dat": 768 * 1024, "PlayerAnimasModel.dat": 160 * 1024,
              "PlayerModel.dat": 4 * 1024 * 1024, "PlayerRelicsModel.dat": 48 * 1024}
SETTLE_MS = 15_000
# A state of a file that stood on disk unchanged this long counts as one that existed there:
# the shortest quiet time after which a reader may take a file for saved.
QUIET_SECONDS = 0.1
MAGIC = b"MIRELSOAK"
TAB_TIMEOUT = 45.0  # longer than the 30 s pause scenario: a paused helper answers afterwards
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# Processes named like the game show in every native helper's process list on this machine;
# end-to-end tests that expect "stopped" hold this lock shared, so a stand-in runs only under it
# held exclusively.
GAME_LOCK = "/tmp/mirel-e2e-game-process.lock"

_NS_MARK = "MIREL_SOAK_NAMESPACES"
# Starts a program without the capabilities that let root read past file permissions.
DROP_CAPS = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]


def now():
    return time.time()


def log(msg):
    sys.stdout.write(f"[{time.strftime('%H:%M:%S')}] {msg}\n")
    sys.stdout.flush()


# ---- Namespaces --------------------------------------------------------------------------------

def enter_namespaces():
    """Re-executes the script with network, PID and mount namespaces of its own: only loopback,
    and a /proc that shows only this run's processes, so that stand-ins of the game run by other
    tests on the machine do not show in the native helper's process list."""
    if os.environ.get(_NS_MARK) == str(os.getpid()):
        os.environ[harness._ISOLATED_MARK] = str(os.getpid())
        return
    cmd = [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    inner = ["bash", "-c",
             f'ip link set lo up && mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs '
             f'/tmp/.X11-unix && export {_NS_MARK}=$$ && exec "$@"', "soak"] + cmd
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "-n", "-p", "-f", "-m", "--mount-proc"] + inner)


# ---- The stand-in game's files ------------------------------------------------------------------

@functools.lru_cache(maxsize=48)
def content(name, version, size):
    """The bytes of one version: a header naming file and version, then bytes of its own."""
    index = FILES.index(name)
    head = MAGIC + struct.pack("<BIH", index, version, 0) + b"\0" * 1
    body = random.Random(index * 1_000_003 + version).randbytes(max(0, size - len(head)))
    return (head + body)[:size]


def identify(name, data):
    """The version whose bytes `data` are, or None with why not."""
    if len(data) < 16 or not data.startswith(MAGIC):
        return None, f"no version header ({len(data)} bytes: {data[:16].hex()})"
    index, version, _ = struct.unpack("<BIH", data[len(MAGIC):len(MAGIC) + 7])
    if index != FILES.index(name):
        return None, f"header of another file ({index})"
    return version, None


class Version:
    __slots__ = ("number", "size", "started", "done", "mtime_ns", "method", "before", "states")

    def __init__(self, number, size, method, before):
        self.number, self.size, self.method = number, size, method
        self.before = before  # (version, size) of what the file held when this save began
        self.started = now()
        self.done = None
        self.mtime_ns = None
        # The file's states on the way to this version: [new bytes written, truncated first,
        # stood from, stood until, modification time].
        self.states = []

    def state_bytes(self, name, state):
        written, truncated = state[0], state[1]
        data = content(name, self.number, self.size)[:written]
        if truncated or self.before is None:
            return data
        old = content(name, *self.before)
        return data + old[written:]

    def describe(self):
        return {"version": self.number, "size": self.size, "method": self.method,
                "started": self.started, "done": self.done, "mtime_ns": self.mtime_ns}


class Game:
    """Writes the snapshot files and records every change of their modification times."""

    METHODS = ("in_place", "in_place_one_write", "rename", "truncate_grow", "truncate_write", "in_place_paused")

    def __init__(self, folder, rng):
        self.folder = folder
        self.rng = rng
        self.lock = threading.RLock()
        self.versions = {n: {} for n in FILES}
        self.current = {n: None for n in FILES}  # the last complete version of each file
        self.counter = {n: 0 for n in FILES}
        # Per file: (t0, t1, mtime_ns or None) for every change, in order.
        self.events = {n: [] for n in FILES}
        self.saves = 0
        self.saves_by_method = collections.Counter()
        self.rapid_bursts = True
        self.stop = threading.Event()
        self.paused = threading.Event()
        self.thread = None

    def path(self, name):
        return os.path.join(self.folder, name)

    def only(self, method):
        """Saves only with `method` from now on, and never in rapid bursts."""
        self.METHODS = (method,)
        self.rapid_bursts = False

    def _record(self, name, t0):
        try:
            m = os.stat(self.path(name)).st_mtime_ns
        except OSError:
            m = None
        self.events[name].append((t0, now(), m))
        if len(self.events[name]) > 4000:
            del self.events[name][:1000]
        return m

    def _state(self, v, name, t0, written, truncated):
        """Records a write of a save made in steps: the state it left on disk (None: the version
        itself, complete), which stands until the next write begins."""
        m = self._record(name, t0)
        if v.states:
            v.states[-1][3] = t0
        if written is not None:
            v.states.append([written, truncated, now(), None, m])
        return m

    def torn_state(self, name, data, t_send, t_recv):
        """The state on the way to a version that `data` shows, if one stood on disk unchanged for
        QUIET_SECONDS or more while the request was under way: a reader cannot tell such a state,
        the game stopped half-way for a while, from a finished save. None otherwise."""
        with self.lock:
            versions = list(self.versions[name].values())
        for v in versions:
            for st in v.states:
                until = st[3] if st[3] is not None else now()
                if until - st[2] < QUIET_SECONDS or st[2] > t_recv or until < t_send:
                    continue
                if v.state_bytes(name, st) == data:
                    return v, st
        return None

    def is_prefix(self, name, data):
        """Whether `data` is empty or the start (not the whole) of a version the game wrote."""
        if not data:
            return True
        with self.lock:
            versions = list(self.versions[name].values())
        return any(len(data) < v.size and content(name, v.number, v.size).startswith(data) for v in versions)

    def record_change(self, name, t0):
        """For a change made outside save() (a fault): records the file's time now."""
        with self.lock:
            return self._record(name, t0)

    def save(self, name, method=None):
        with self.lock:
            method = method or self.rng.choice(self.METHODS)
            self.counter[name] += 1
            base = BASE_SIZES[name]
            size = self.rng.randrange(base // 2, base * 3 // 2)
            cur = self.current[name]
            v = Version(self.counter[name], size, method, (cur.number, cur.size) if cur else None)
            self.versions[name][v.number] = v
            if len(self.versions[name]) > 400:
                # Versions are forgotten only long after a reply could still show them (a
                # request may wait out a paused helper), never the one the file holds.
                old = [k for k, o in self.versions[name].items()
                       if o.done is not None and o.done < now() - 3 * TAB_TIMEOUT and o is not cur]
                for k in old:
                    del self.versions[name][k]
            data = content(name, v.number, size)
            path = self.path(name)
            os.makedirs(self.folder, exist_ok=True)
            if method == "rename":
                tmp = path + ".tmp"
                with open(tmp, "wb") as f:
                    f.write(data)
                t0 = now()
                os.replace(tmp, path)
                v.mtime_ns = self._record(name, t0)
            elif method == "truncate_write":
                # As a program that opens the file anew and writes it whole (fopen "wb",
                # CREATE_ALWAYS): truncated, then written at once, right after a quiet spell whose
                # time a reader would take for the version's.
                t0 = now()
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    self._state(v, name, t0, 0, True)
                    t0 = now()
                    os.write(fd, data)
                    self._state(v, name, t0, None, True)
                finally:
                    os.close(fd)
                v.mtime_ns = self.events[name][-1][2]
            elif method == "truncate_grow":
                t0 = now()
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    self._state(v, name, t0, 0, True)
                    step = max(4096, size // 4)
                    for off in range(0, size, step):
                        t0 = now()
                        os.pwrite(fd, data[off:off + step], off)
                        self._state(v, name, t0, min(size, off + step), True)
                        time.sleep(0.02)
                finally:
                    os.close(fd)
                v.mtime_ns = self.events[name][-1][2]
            else:
                t0 = now()
                fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
                try:
                    if method == "in_place_one_write":
                        os.pwrite(fd, data, 0)
                        self._record(name, t0)
                    else:
                        pieces = 6
                        step = max(4096, (size + pieces - 1) // pieces)
                        pause_at = self.rng.randrange(1, pieces) * step if method == "in_place_paused" else -1
                        for off in range(0, size, step):
                            if off == pause_at:
                                time.sleep(self.rng.uniform(0.5, 2.5))  # mid-write for a while
                            t0 = now()
                            os.pwrite(fd, data[off:off + step], off)
                            self._state(v, name, t0, min(size, off + step), False)
                            time.sleep(0.005)
                    t0 = now()
                    os.ftruncate(fd, size)
                    self._state(v, name, t0, None, False)
                finally:
                    os.close(fd)
                v.mtime_ns = self.events[name][-1][2]
            v.done = now()
            if v.states and v.states[-1][3] is None:
                v.states[-1][3] = v.done
            self.current[name] = v
            self.saves += 1
            self.saves_by_method[method] += 1
            return v

    def save_all(self, method="rename"):
        for name in FILES:
            self.save(name, method)

    def rapid(self, seconds=6.0):
        """Rewrites two files in place again and again, each with one write, every 20 ms: the
        pace at which a half-written file is most likely to be read."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.stop.is_set() and not self.paused.is_set():
            for name in ("PlayerHeroesModel.dat", "PlayerModel.dat"):
                self.save(name, "in_place_one_write")
            time.sleep(0.02)

    def run(self):
        while not self.stop.is_set():
            if not self.paused.is_set() and self.rapid_bursts and self.rng.random() < 0.5:
                self.rapid()
            elif not self.paused.is_set():
                # A save touches one or more files, roster files most often.
                names = [n for n in FILES if self.rng.random() < (0.6 if n in ROSTER else 0.35)]
                for name in names or [self.rng.choice(FILES)]:
                    if self.stop.is_set() or self.paused.is_set():
                        break
                    self.save(name)
            # Now and then the game stays quiet long enough for the roster to turn "ready".
            quiet = self.rng.choice((1.0, 2.0, 3.0, 4.0, 18.0))
            self.stop.wait(quiet)

    def start(self):
        self.thread = threading.Thread(target=self.run, daemon=True, name="game")
        self.thread.start()

    def halt(self):
        """Stops saving and waits for a save under way to end."""
        self.paused.set()
        with self.lock:
            pass

    def values_during(self, name, t_send, t_recv):
        """Every modification time (None: no file) that `name` had between the two instants."""
        with self.lock:
            ev = list(self.events[name])
        before = None
        seen = set()
        for t0, t1, m in ev:
            if t1 < t_send:
                before = m
            elif t0 <= t_recv:
                seen.add(m)
        seen.add(before)
        return seen

    def versions_around(self, name, t_send, t_recv, margin=5.0):
        with self.lock:
            return [v.describe() for v in self.versions[name].values()
                    if (v.done or now()) >= t_send - margin and v.started <= t_recv + margin]


# ---- The game's process -------------------------------------------------------------------------

class GameProcess:
    """A program named Invokers.exe that starts and stops: /bin/sleep under that name natively,
    the sleeper fixture under Wine. Records (t0, t1, running) for every change."""

    def __init__(self, kind, build_dir, folder):
        self.kind = kind
        self.build_dir = build_dir
        self.path = os.path.join(folder, "Invokers.exe")
        os.makedirs(folder, exist_ok=True)
        if kind == "windows":
            shutil.copy2(os.path.join(build_dir, "fixtures", "sleeper.exe"), self.path)
        else:
            shutil.copy2("/bin/sleep", self.path)
        self.proc = None
        self.events = [(0.0, 0.0, False)]
        self.lock_file = None
        self.starts = 0
        # Under Wine the Windows process shows a little after the Unix one starts, and goes a
        # little after it is killed: a change counts as under way this much longer.
        self.settle = 4.0 if kind == "windows" else 0.3

    def _lock(self, timeout):
        if self.lock_file is not None:
            return True
        f = open(GAME_LOCK, "a")
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self.lock_file = f
                return True
            except OSError:
                if time.monotonic() >= deadline:
                    f.close()
                    return False
                time.sleep(0.5)

    def _unlock(self):
        if self.lock_file is not None:
            self.lock_file.close()
            self.lock_file = None

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, lock_timeout=60.0):
        if self.running:
            return True
        if not self._lock(lock_timeout):
            return False
        t0 = now()
        # The change is recorded as under way before the process exists: a tab's reply checked
        # while Popen returns may already see it running.
        self.events.append((t0, math.inf, True))
        try:
            if self.kind == "windows":
                self.proc = harness.prefix(self.build_dir).run(self.path, "3600", wait=False)
            else:
                self.proc = subprocess.Popen([self.path, "3600"], stdin=subprocess.DEVNULL)
        finally:
            self.events[-1] = (t0, now() + self.settle, True)
        self.starts += 1
        return True

    def stop(self, keep_lock=False):
        if self.proc is None:
            if not keep_lock:
                self._unlock()
            return
        t0 = now()
        self.events.append((t0, math.inf, False))  # under way from before the kill (see start)
        self.proc.kill()
        self.proc.wait()
        self.proc = None
        self.events[-1] = (t0, now() + self.settle, False)
        if self.kind == "windows":
            # The Windows process may outlive the killed Unix launcher for a moment.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self._wine_game_pids():
                time.sleep(0.1)
            for pid in self._wine_game_pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if not keep_lock:
            self._unlock()

    def _wine_game_pids(self):
        pids = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"Invokers.exe" in f.read():
                        pids.append(int(pid))
            except OSError:
                pass
        return pids

    def values_during(self, t_send, t_recv):
        before = False
        seen = set()
        for t0, t1, running in self.events:
            if t1 < t_send:
                before = running
            elif t0 <= t_recv:
                seen.add(running)
        seen.add(before)
        return seen


# ---- Talking to the helper ----------------------------------------------------------------------

class Reply:
    def __init__(self, status=None, headers=None, body=b"", error=None, raw=b""):
        self.status, self.headers, self.body, self.error, self.raw = status, headers, body, error, raw

    def describe(self):
        if self.error:
            return {"error": self.error}
        return {"status": self.status, "headers": self.headers.items() if self.headers else [],
                "body_bytes": len(self.body),
                "body_head": self.body[:120].decode("latin-1") if self.headers and
                self.headers.get("Content-Type") == "application/json" else self.body[:32].hex()}


def http(method, path, origin=ORIGIN, timeout=TAB_TIMEOUT):
    """One request on its own connection; the reply, or a Reply with `error` set."""
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1:47313"]
    if origin:
        lines.append(f"Origin: {origin}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode()
    deadline = time.monotonic() + timeout
    chunks = []
    try:
        with harness.connect(timeout=timeout) as s:
            s.sendall(raw)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return Reply(error=f"no complete reply within {timeout:.0f} s",
                                 raw=b"".join(chunks)[:300])
                s.settimeout(left)
                data = s.recv(1 << 20)
                if not data:
                    break
                chunks.append(data)
    except socket.timeout:
        return Reply(error=f"no complete reply within {timeout:.0f} s", raw=b"".join(chunks)[:300])
    except OSError as e:
        return Reply(error=f"{type(e).__name__}: {e}", raw=b"".join(chunks)[:300])
    data = b"".join(chunks)
    try:
        r = harness.Response(data)
    except AssertionError as e:
        return Reply(error=str(e), raw=data[:300])
    if "Content-Length" in r.headers and int(r.headers["Content-Length"]) != len(r.body):
        return Reply(error=f"reply cut short: {len(r.body)} of {r.headers['Content-Length']} bytes",
                     raw=data[:300])
    return Reply(r.status, r.headers, r.body, raw=data)


# ---- The oracle ---------------------------------------------------------------------------------

class Oracle:
    def __init__(self, soak):
        self.soak = soak
        self.lock = threading.Lock()
        self.violations = collections.Counter()
        self.out = open(os.path.join(soak.out, "violations.jsonl"), "a")
        self.requests = collections.Counter()
        self.kept = []  # the first violations, for the summary

    def violation(self, kind, method, path, t_send, t_recv, reply, detail, versions=None):
        entry = {"kind": kind, "detail": detail, "phase": self.soak.phase,
                 "request": {"method": method, "path": path, "sent": t_send, "received": t_recv},
                 "reply": reply.describe(), "versions": versions}
        with self.lock:
            self.violations[kind] += 1
            if sum(self.violations.values()) <= 1000:  # the first thousand in full, then counted
                self.out.write(json.dumps(entry) + "\n")
                self.out.flush()
            if len(self.kept) < 20:
                self.kept.append(entry)
        log(f"VIOLATION {kind}: {method} {path}: {detail}")

    def check(self, who, method, path, t_send, t_recv, reply):
        """Checks one reply to a tab; True when it needs nothing more from the caller."""
        soak = self.soak
        with self.lock:
            self.requests[who] += 1
        if reply.error:
            if soak.tolerate_unanswered(t_send, t_recv):
                return
            self.violation("unanswered", method, path, t_send, t_recv, reply, reply.error)
            return
        with self.lock:
            self.requests["answered"] += 1
        try:
            contract.check(method, path, ORIGIN, reply)
        except AssertionError as e:
            self.violation("contract", method, path, t_send, t_recv, reply, str(e))
        if path == "/v1/status":
            self.check_status(method, path, t_send, t_recv, reply)
        elif path.startswith("/v1/file/"):
            self.check_file(method, path, t_send, t_recv, reply)
        elif path == "/v1/launch-game":
            if reply.status not in (200, 404):
                self.violation("failed", method, path, t_send, t_recv, reply, "launch failed")

    def check_status(self, method, path, t_send, t_recv, reply):
        soak = self.soak
        if reply.status != 200:
            if not soak.tolerate_failure(t_send, t_recv):
                self.violation("failed", method, path, t_send, t_recv, reply, f"status {reply.status}")
            return
        try:
            rec = json.loads(reply.body)
        except ValueError:
            return  # the contract check reported it
        game = soak.game
        heroes = game.values_during(ROSTER[0], t_send, t_recv)
        animas = game.values_during(ROSTER[1], t_send, t_recv)
        allowed = set()
        for a in heroes:
            for b in animas:
                m = max((x for x in (a, b) if x is not None), default=None)
                allowed.add(None if m is None else m // 1_000_000)
        saved = rec.get("saved")
        around = {n: [e for e in game.events[n] if e[1] >= t_send - 3 and e[0] <= t_recv + 3]
                  for n in ROSTER}
        if saved not in allowed:
            self.violation("saved", method, path, t_send, t_recv, reply,
                           f"saved {saved}, the roster files' times then allow {sorted(allowed, key=str)}",
                           around)
        if rec.get("found") != (saved is not None):
            self.violation("found", method, path, t_send, t_recv, reply, "found disagrees with saved")
        state = rec.get("state")
        if saved is None:
            want = {"missing"}
        else:
            lo_off, hi_off = soak.clock_offsets(t_send, t_recv)
            age_lo = (t_send + lo_off) * 1000 - saved - 2
            age_hi = (t_recv + hi_off) * 1000 - saved + 2
            if age_hi < SETTLE_MS:
                want = {"processing"}
            elif age_lo >= SETTLE_MS:
                want = {"ready"}
            else:
                want = {"processing", "ready"}
        if state not in want:
            self.violation("state", method, path, t_send, t_recv, reply,
                           f"state {state!r}, saved {saved}, wanted {sorted(want)}", around)
        running = soak.proc.values_during(t_send, t_recv)
        want_game = {"running" if r else "stopped" for r in running}
        if rec.get("game") not in want_game:
            self.violation("game", method, path, t_send, t_recv, reply,
                           f"game {rec.get('game')!r}, the process was {sorted(want_game)}",
                           soak.proc.events[-4:])

    def check_file(self, method, path, t_send, t_recv, reply):
        soak = self.soak
        name = path[len("/v1/file/"):]
        around = soak.game.versions_around(name, t_send, t_recv)
        if reply.status == 200:
            version, why = identify(name, reply.body)
            v = soak.game.versions[name].get(version) if version is not None else None
            if v is None and why is None:
                why = f"version {version} is not one the game wrote (or was forgotten)"
            if v is not None and reply.body != content(name, v.number, v.size):
                why = (f"bytes of version {v.number} ({v.size} bytes) mixed with others "
                       f"({len(reply.body)} bytes)")
                v = None
            if why:
                torn = soak.game.torn_state(name, reply.body, t_send, t_recv)
                if torn is None:
                    # Empty or the start of a version: a truncate read as if it were a version
                    # (counted apart from mixes of two versions).
                    kind = "truncated" if soak.game.is_prefix(name, reply.body) else "mixed"
                    self.violation(kind, method, path, t_send, t_recv, reply, why, around)
                    return
                tv, st = torn
                modified = reply.headers.get("X-File-Modified")
                if modified is not None and st[4] is not None and int(modified) > st[4] // 1_000_000:
                    self.violation("modified", method, path, t_send, t_recv, reply,
                                   f"X-File-Modified {modified} is newer than the time {st[4] // 1_000_000} "
                                   f"of the half-written state of version {tv.number} it holds", around)
                with self.lock:
                    self.requests["torn"] += 1
                return
            modified = reply.headers.get("X-File-Modified")
            if v.mtime_ns is None:
                # Served while the game was finishing that very version: its time is recorded
                # when the save under way ends.
                with soak.game.lock:
                    pass
            if modified is not None and v.mtime_ns is not None and int(modified) > v.mtime_ns // 1_000_000:
                self.violation("modified", method, path, t_send, t_recv, reply,
                               f"X-File-Modified {modified} is newer than version {v.number}'s time "
                               f"{v.mtime_ns // 1_000_000}", around)
            with self.lock:
                self.requests["file bytes"] += len(reply.body)
            return
        text = ""
        try:
            text = json.loads(reply.body).get("error", "")
        except ValueError:
            pass
        if reply.status == 503 and "is being written" in text:
            return
        if reply.status in (404, 503) and soak.tolerate_failure(t_send, t_recv, name):
            return
        kind = "failed"
        self.violation(kind, method, path, t_send, t_recv, reply, f"{reply.status} {text!r}", around)


# ---- Tabs ---------------------------------------------------------------------------------------

class Tab(threading.Thread):
    def __init__(self, soak, number):
        super().__init__(daemon=True, name=f"tab{number}")
        self.soak = soak
        self.number = number
        self.rng = random.Random(number * 7919)
        self.last_saved = object()

    def ask(self, method, path):
        t0 = now()
        r = http(method, path)
        t1 = now()
        self.soak.oracle.check("tab", method, path, t0, t1, r)
        return r

    def run(self):
        soak = self.soak
        time.sleep(self.rng.uniform(0, 2))
        while not soak.stopping.is_set():
            started = time.monotonic()
            r = self.ask("GET", "/v1/status")
            if r.status == 200:
                try:
                    saved = json.loads(r.body).get("saved")
                except ValueError:
                    saved = None
                if saved != self.last_saved:
                    self.last_saved = saved
                    for name in FILES:
                        self.ask("GET", "/v1/file/" + name)
            if self.rng.random() < 0.02:
                self.ask("POST", "/v1/launch-game")
            soak.stopping.wait(max(0.0, 2.0 - (time.monotonic() - started)))


# ---- Hostile clients ----------------------------------------------------------------------------

class Hostile(threading.Thread):
    """Bursts of hostile clients, one kind at a time, with quiet spells between them."""

    def __init__(self, soak, scale):
        super().__init__(daemon=True, name="hostile")
        self.soak = soak
        self.scale = scale
        self.rng = random.Random(4242)
        self.bursts = collections.Counter()
        self.connections = 0
        self.replies = 0
        self.active = threading.Event()  # set while a burst runs

    def _open(self, n):
        socks = []
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect((harness.HOST, harness.PORT))
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            socks.append(s)
        self.connections += len(socks)
        return socks

    @staticmethod
    def _close(socks):
        for s in socks:
            harness.close_with_reset(s)

    def slow_heads(self):
        socks = self._open(int(300 * self.scale))
        deadline = time.monotonic() + 8
        head = b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nX-Slow: "
        sent = {s: 0 for s in socks}
        while time.monotonic() < deadline and not self.soak.stopping.is_set():
            for s in socks:
                try:
                    if sent[s] == 0:
                        s.send(head)
                    else:
                        s.send(b"a")
                    sent[s] += 1
                except OSError:
                    pass
            time.sleep(1)
        self._close(socks)

    def unread_replies(self):
        socks = []
        for _ in range(int(24 * self.scale)):
            try:
                s = socket.create_connection((harness.HOST, harness.PORT), timeout=5)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                name = self.rng.choice(FILES)
                s.sendall(f"GET /v1/file/{name} HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n"
                          f"Origin: {ORIGIN}\r\n\r\n".encode())
                socks.append(s)
            except OSError:
                pass
        self.connections += len(socks)
        self.soak.stopping.wait(15)
        self._close(socks)

    def flood(self):
        socks = self._open(int(900 * self.scale))
        self.soak.stopping.wait(4)
        self._close(socks)

    def garbage(self):
        for _ in range(int(150 * self.scale)):
            if self.soak.stopping.is_set():
                break
            n = self.rng.choice((1, 20, 300, 5000, 70000))
            junk = self.rng.randbytes(n)
            if self.rng.random() < 0.5:
                junk += b"\r\n\r\n"
            try:
                with harness.connect(timeout=10) as s:
                    self.connections += 1
                    try:
                        s.sendall(junk)
                        s.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    s.settimeout(10)
                    data = s.recv(4096)
                    if data:
                        self.replies += 1
            except OSError:
                pass

    def run(self):
        kinds = [self.slow_heads, self.unread_replies, self.flood, self.garbage]
        self.soak.stopping.wait(10)
        while not self.soak.stopping.is_set():
            if not self.soak.hostile_paused.is_set():
                kind = self.rng.choice(kinds)
                self.active.set()
                self.soak.hostile_since = now()
                try:
                    kind()
                finally:
                    self.soak.hostile_until = now()
                    self.active.clear()
                self.bursts[kind.__name__] += 1
            self.soak.stopping.wait(self.rng.uniform(5, 20))


# ---- Sampling -----------------------------------------------------------------------------------

def unix_figures(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = int(v.split()[0])
    fds = sockets = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        fds += 1
        try:
            sockets += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return {"rss_kib": out["VmRSS"], "threads": out["Threads"], "fds": fds, "sockets": sockets}


class Sampler(threading.Thread):
    def __init__(self, soak, every):
        super().__init__(daemon=True, name="sampler")
        self.soak = soak
        self.every = every
        self.samples = []
        self.out = open(os.path.join(soak.out, "samples.jsonl"), "a")

    def sample(self):
        soak = self.soak
        s = {"t": now(), "phase": soak.phase}
        try:
            s.update(unix_figures(soak.helper_unix_pid()))
        except (OSError, TypeError, KeyError, ValueError):
            return None
        if soak.kind == "windows":
            counts = soak.windows_counts()
            if counts:
                s.update(counts)
        return s

    def run(self):
        while not self.soak.stopping.is_set():
            s = self.sample()
            if s:
                self.samples.append(s)
                self.out.write(json.dumps(s) + "\n")
                self.out.flush()
            self.soak.stopping.wait(self.every)


def slope_per_hour(samples, key):
    pts = [(s["t"], s[key]) for s in samples if key in s]
    if len(pts) < 3:
        return None
    n = len(pts)
    mt = sum(t for t, _ in pts) / n
    mv = sum(v for _, v in pts) / n
    den = sum((t - mt) ** 2 for t, _ in pts)
    if den == 0:
        return None
    return sum((t - mt) * (v - mv) for t, v in pts) / den * 3600


# ---- The run ------------------------------------------------------------------------------------

class Soak:
    def __init__(self, args, out):
        self.args = args
        self.kind = args.kind
        self.out = out
        os.makedirs(out, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="mirel-soak-")
        self.folder = os.path.join(self.work, "snapshots")
        self.rng = random.Random(args.seed)
        self.game = Game(self.folder, random.Random(args.seed + 1))
        if getattr(args, "writer", "all") != "all":
            self.game.only(args.writer)
        self.proc = GameProcess(self.kind, args.build_dir, os.path.join(self.work, "programs"))
        self.oracle = Oracle(self)
        self.stopping = threading.Event()
        self.hostile_paused = threading.Event()
        self.hostile_since = 0.0
        self.hostile_until = 0.0
        self.phase = "start"
        # Spells in which a fault may make file or status replies fail or go unanswered:
        # (from, to, names or None for all).
        self.fault_spells = []
        self.clock_spells = []  # (from, to, offset seconds of the helper's clock)
        self.helper = None
        self.clock_file = os.path.join(self.work, "clock-offset")
        with open(self.clock_file, "w") as f:
            f.write("+0\n")
        self._unix_pid = None
        self._win_pid = None
        self.helper_starts = 0

    # -- the helper --

    def helper_env(self):
        folder = self.folder
        if self.kind == "windows":
            folder = harness.WinePrefix.winpath(folder)
        return {"MIREL_SNAPSHOTS": folder}

    def start_helper(self, fake_clock=False, nofile=None):
        env = self.helper_env()
        if fake_clock:
            env.update({"LD_PRELOAD": FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE": self.clock_file,
                        "FAKETIME_CACHE_DURATION": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                        # Setting the clock leaves the files' times as they were.
                        "NO_FAKE_STAT": "1"})
        h = harness.Helper(self.args, env=env, start=False)
        self._wrap(h)
        h.start()
        self.helper = h
        self._unix_pid = None
        self._win_pid = None
        h.wait_ready(120)
        self.helper_starts += 1
        return h

    def _wrap(self, h):
        """Starts the helper (wine64 for the Windows build) under setpriv without the capabilities
        that pass over file permissions: it runs as root here, and a player's program cannot read
        a file that its permissions deny, so neither may the helper."""
        drop = DROP_CAPS
        if self.kind == "native":
            orig = h.exe

            def start():
                out = open(h._out_path, "wb")
                err = open(h._err_path, "wb")
                env = dict(os.environ)
                env.update({k: str(v) for k, v in h.extra_env.items()})
                h.proc = subprocess.Popen(drop + [orig] + h.argv, env=env, stdout=out, stderr=err,
                                          stdin=subprocess.DEVNULL)
                out.close()
                err.close()
                h.started_at = time.monotonic()
                harness._live_helpers.append(h)
                return h
            h.start = start
        else:
            p = h.prefix

            def start():
                out = open(h._out_path, "wb")
                err = open(h._err_path, "wb")
                h.proc = subprocess.Popen(drop + [harness.WINE, h.exe] + h.argv, env=p.env(h.extra_env),
                                          stdout=out, stderr=err, stdin=subprocess.DEVNULL)
                out.close()
                err.close()
                h.started_at = time.monotonic()
                harness._live_helpers.append(h)
                return h
            h.start = start

    def stop_helper(self):
        if self.helper is not None:
            rc = self.helper.stop(60)
            self.helper = None
            return rc
        return None

    def helper_unix_pid(self):
        if self.helper is None or not self.helper.running:
            return None
        if self.kind == "native":
            return self.helper.proc.pid
        if self._unix_pid is None or not os.path.exists(f"/proc/{self._unix_pid}"):
            self._unix_pid = None
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = f.read().split(b"\0")
                except OSError:
                    continue
                if any(a.endswith(b"MirelHelper.exe") for a in argv[:2]) and b"setpriv" not in argv[0]:
                    self._unix_pid = int(pid)
                    break
        return self._unix_pid

    def windows_counts(self):
        if self._win_pid is None:
            self._win_pid = self.helper.windows_pid()
        if self._win_pid is None:
            return None
        p = harness.prefix(self.args.build_dir)
        try:
            cp = p.run(p.fixture("soakprobe"), "counts", str(self._win_pid), timeout=60)
        except subprocess.TimeoutExpired:
            return None
        parts = cp.stdout.split()
        if cp.returncode != 0 or len(parts) != 3:
            return None
        return {"handles": int(parts[0]), "win_threads": int(parts[1]), "working_set_kib": int(parts[2])}

    # -- what the oracle forgives during faults --

    def tolerate_failure(self, t_send, t_recv, name=None):
        for a, b, names in self.fault_spells:
            if t_send <= b and t_recv >= a and (names is None or name is None or name in names):
                return True
        return False

    def tolerate_unanswered(self, t_send, t_recv):
        for a, b, names in self.fault_spells:
            if names is None and t_send <= b and t_recv >= a:
                return True
        return False

    def clock_offsets(self, t_send, t_recv):
        """The lowest and highest offset of the helper's clock while the request was under way
        (the fake clock takes up to a second to notice a change)."""
        lo, hi = t_send - 2.0, t_recv + 2.0
        offs = set()
        covered = False
        for a, b, off in self.clock_spells:
            if lo <= b and hi >= a:
                offs.add(off)
                covered = covered or (a <= lo and hi <= b)
        if not covered:
            offs.add(0.0)
        return min(offs), max(offs)

    # -- the whole run --

    def begin(self):
        self.game.save_all()
        if self.kind == "windows":
            # Under Wine the server process opens files for the program: it too runs without the
            # capabilities that pass over file permissions.
            p = harness.prefix(self.args.build_dir)
            subprocess.run([harness.WINESERVER, "-k"], env=p.env(), timeout=60)
            subprocess.run([harness.WINESERVER, "-w"], env=p.env(), timeout=60)
            subprocess.run(DROP_CAPS + [harness.WINESERVER, "-p"], env=p.env(), timeout=60)
        self.start_helper()
        self.game.start()
        self.sampler = Sampler(self, 10.0 if self.kind == "windows" else 3.0)
        self.sampler.start()
        self.tabs = [Tab(self, i) for i in range(self.args.tabs)]
        for t in self.tabs:
            t.start()

    def end(self):
        self.stopping.set()
        self.game.stop.set()
        for t in self.tabs:
            t.join(TAB_TIMEOUT + 10)
        self.proc.stop()
        rc = self.stop_helper()
        return rc

    def soak(self, seconds):
        self.phase = "soak"
        hostile = Hostile(self, 1.0 if self.kind == "native" else 0.4)
        hostile.start()
        started = now()
        next_game = started + 15
        while now() < started + seconds:
            if now() >= next_game:
                if self.proc.running:
                    self.proc.stop()
                    next_game = now() + self.rng.uniform(10, 40)
                else:
                    self.proc.start(lock_timeout=30)
                    next_game = now() + self.rng.uniform(10, 30)
            if self.helper is None or not self.helper.running:
                self.oracle.violation("helper ended", "-", "-", now(), now(), Reply(error="exit"),
                                      f"the helper ended with {self.helper.returncode}")
                break
            time.sleep(0.5)
        self.hostile_paused.set()
        while hostile.active.is_set():
            time.sleep(0.2)
        self.proc.stop()
        return hostile


def run_faults(soak, names):
    import faults
    results = []
    with open(os.path.join(soak.out, "faults.jsonl"), "a") as out:
        for name in names:
            fn = faults.SCENARIOS[name]
            if soak.kind not in fn.builds:
                continue
            soak.phase = name
            log(f"fault {name}")
            t0 = now()
            try:
                detail = fn(soak)
                ok, why = True, detail
            except AssertionError as e:
                ok, why = False, str(e)
            except Exception as e:  # a broken scenario is a failed one
                ok, why = False, f"{type(e).__name__}: {e}"
            res = {"fault": name, "ok": ok, "outcome": why, "seconds": round(now() - t0, 1)}
            log(f"fault {name}: {'ok' if ok else 'FAILED'}: {why}")
            results.append(res)
            out.write(json.dumps(res) + "\n")
            out.flush()
            soak.phase = "between faults"
    return results


def figures(samples):
    """First and last sample, extremes, and the slope per hour fitted (least squares) to the
    samples after the warm-up (the first tenth of the run, at most 5 minutes), in which buffers
    and threads reach their working level."""
    keys = [k for k in ("rss_kib", "threads", "fds", "sockets", "handles", "working_set_kib")
            if any(k in s for s in samples)]
    res = {}
    if not samples:
        return res
    t0, t1 = samples[0]["t"], samples[-1]["t"]
    warm = t0 + min(300.0, (t1 - t0) / 10)
    for k in keys:
        pts = [s for s in samples if k in s]
        if not pts:
            continue
        res[k] = {"start": pts[0][k], "end": pts[-1][k], "min": min(s[k] for s in pts),
                  "max": max(s[k] for s in pts),
                  "slope_per_hour": slope_per_hour([s for s in pts if s["t"] >= warm], k)}
    return res


def main():
    enter_namespaces()
    p = argparse.ArgumentParser()
    p.add_argument("--kind", choices=["native", "windows"], required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("--build-dir", required=True)
    p.add_argument("--minutes", type=float, default=2.0)
    p.add_argument("--faults", default="none")
    p.add_argument("--tabs", type=int, default=6)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--out", default=None)
    p.add_argument("--writer", default="all", choices=("all",) + Game.METHODS,
                   help="the game saves only this way (and never in rapid bursts); all: every way")
    a = p.parse_args()
    args = harness.Args(a.kind, a.binary, a.build_dir)
    args.seed, args.tabs, args.writer = a.seed, a.tabs, a.writer
    harness._args = args
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    out = a.out or tempfile.mkdtemp(prefix="mirel-soak-out-")
    sys.path.insert(0, HERE)
    import faults
    names = [] if a.faults == "none" else (list(faults.SCENARIOS) if a.faults == "all" else a.faults.split(","))
    for n in names:
        if n not in faults.SCENARIOS:
            p.error(f"unknown fault {n}; known: {', '.join(faults.SCENARIOS)}")

    soak = Soak(args, out)
    log(f"{a.kind} soak for {a.minutes} min, faults: {','.join(names) or 'none'}; output in {out}")
    t_start = now()
    # The commit checked out when the soak began (the binary was built from it just before).
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    soak.begin()
    hostile = None
    if a.minutes > 0:
        hostile = soak.soak(a.minutes * 60)
    soak_samples = list(soak.sampler.samples)
    fault_results = run_faults(soak, names) if names else []
    rc = soak.end()
    summary = {
        "build": a.kind, "minutes": a.minutes, "started": t_start, "ended": now(),
        "commit": commit,
        "tab_requests": soak.oracle.requests["tab"],
        "answered": soak.oracle.requests["answered"],
        "file_bytes": soak.oracle.requests["file bytes"],
        # Half-written states served that had stood on disk unchanged QUIET_SECONDS or more.
        "served_half_written_states_that_stood": soak.oracle.requests["torn"],
        "game_saves": soak.game.saves,
        "game_saves_by_method": dict(soak.game.saves_by_method), "game_starts": soak.proc.starts,
        "hostile_bursts": dict(hostile.bursts) if hostile else {},
        "hostile_connections": hostile.connections if hostile else 0,
        "violations": dict(soak.oracle.violations),
        "first_violations": soak.oracle.kept[:5],
        "resources": figures(soak_samples),
        "samples": len(soak_samples),
        "faults": fault_results,
        "helper_exit": rc,
        "load_average": os.getloadavg(),
    }
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print(json.dumps({k: v for k, v in summary.items() if k != "first_violations"}, indent=1))
    ok = not soak.oracle.violations and all(r["ok"] for r in fault_results)
    shutil.rmtree(soak.work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
