#!/usr/bin/python3
# Builds: native
"""The native helper under hostile load: a thousand connections that send their request heads a
byte at a time and never finish them, while a page keeps asking for the status and the files.

Checks that every slow connection is dropped, without a reply, at its 5-second deadline; that
the status and file requests are answered all along; and that the helper's thread count and
memory come back to their idle level once the slow connections are gone. The helper is started
with a descriptor soft limit of 512, which a thousand connections would pass: it must raise its
own limit to the hard limit.

Loopback only (the harness runs the script in a network namespace of its own); bounded in
connections, bytes and time (about a minute in all).

Usage: test_hostile_load.py --kind native|windows --binary PATH --build-dir DIR
"""

import os
import resource
import selectors
import socket
import statistics
import threading
import time

import harness
from harness import case

ARGS = harness.parse_args()

SLOW_CONNECTIONS = 1000
HEADER_DEADLINE = 5.0
# How late a drop may come: the server starts its clock when its connection thread first reads,
# which under a burst of a thousand connections on a busy machine is a little after connect.
LATE_ALLOWANCE = 1.5
ORIGIN = "http://localhost:4173"
# What a slow client sends first; then one more byte of the header value every second.
SLOW_START = b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nX-Slow: "
FILE_BYTES = 256 * 1024
# Large enough that a read buffer kept after the load would show in the helper's memory.
LARGE_FILE_BYTES = 2 * 1024 * 1024
# Above the idle level, what the helper may still hold once the load has gone: allocator arenas
# that the burst's threads created keep a page or two each.
RSS_MARGIN_KIB = 1536



def settle(pid, seconds):
    """Waits until the thread count has stayed the same for 3 seconds (at most `seconds`): idle
    connection threads end a little while after their last connection."""
    deadline = time.monotonic() + seconds
    last = None
    stable_since = time.monotonic()
    while time.monotonic() < deadline:
        threads, rss = harness.proc_status(pid)
        if threads != last:
            last, stable_since = threads, time.monotonic()
        elif time.monotonic() - stable_since >= 3.0:
            break
        time.sleep(0.1)
    return harness.proc_status(pid)


def back_to(pid, threads, rss_kib, seconds):
    """Waits until the helper has at most `threads` threads and `rss_kib` resident (at most
    `seconds`); gives the last figures seen."""
    deadline = time.monotonic() + seconds
    while True:
        now_threads, now_rss = harness.proc_status(pid)
        if (now_threads <= threads and now_rss <= rss_kib) or time.monotonic() >= deadline:
            return now_threads, now_rss
        time.sleep(0.2)



class PageRequests(threading.Thread):
    """Status and file requests one after another, as a page would make them, until told to stop."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.answered = 0
        self.failures = []
        self.slowest = 0.0

    def run(self):
        paths = ["/v1/status", "/v1/file/PlayerModel.dat", "/v1/file/PlayerHeroesModel.dat"]
        i = 0
        while not self.stop.is_set() and len(self.failures) < 5:
            path = paths[i % len(paths)]
            i += 1
            t0 = time.monotonic()
            try:
                r = harness.get(path, origin=ORIGIN, timeout=30.0)
            except (OSError, AssertionError) as e:
                self.failures.append(f"{path}: {e!r}")
                continue
            took = time.monotonic() - t0
            self.slowest = max(self.slowest, took)
            want = 200
            if r.status != want:
                self.failures.append(f"{path}: status {r.status}")
            elif path.endswith("/PlayerModel.dat") and len(r.body) != FILE_BYTES:
                self.failures.append(f"{path}: {len(r.body)} bytes")
            elif path.endswith("/PlayerHeroesModel.dat") and len(r.body) != LARGE_FILE_BYTES:
                self.failures.append(f"{path}: {len(r.body)} bytes")
            else:
                self.answered += 1
            time.sleep(0.02)


@case
def slow_heads_are_dropped_at_their_deadline_while_requests_are_answered():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < SLOW_CONNECTIONS + 256:
        harness.skip(f"descriptor hard limit {hard} is below what {SLOW_CONNECTIONS} connections need")

    folder = os.path.join(harness.tmpdir(), "snapshots")
    os.makedirs(folder)
    for name, size in (("PlayerHeroesModel.dat", LARGE_FILE_BYTES), ("PlayerAnimasModel.dat", 1000),
                       ("PlayerModel.dat", FILE_BYTES), ("PlayerRelicsModel.dat", 10)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes([i % 251 for i in range(size)]))

    # The helper inherits a low soft limit; this script then takes what it needs.
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(512, hard), hard))
    h = harness.Helper(ARGS, env={"MIREL_SNAPSHOTS": folder})
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    h.wait_ready()
    pid = h.proc.pid

    # Idle level: after a few requests of each kind, once their threads have ended.
    for path in ("/v1/status", "/v1/file/PlayerModel.dat", "/v1/file/PlayerHeroesModel.dat") * 3:
        assert harness.get(path, origin=ORIGIN).status == 200
    idle_threads, idle_rss = settle(pid, 15)

    page = PageRequests()
    page.start()

    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [connect started at, next byte due, closed at or None]
    refused = 0
    try:
        for k in range(SLOW_CONNECTIONS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # Taken before connecting: the helper's clock cannot start earlier than this, while
            # a time taken after connect returns may already be late by however long this
            # script was held up in between.
            started = time.monotonic()
            try:
                s.settimeout(5)
                s.connect((harness.HOST, harness.PORT))
                s.sendall(SLOW_START)
            except OSError:
                refused += 1
                s.close()
                continue
            now = time.monotonic()
            s.setblocking(False)
            conns[s] = [started, now + 1.0 + (k % 100) / 100.0, None]
            sel.register(s, selectors.EVENT_READ)

        replied = []
        peak_threads, peak_rss = harness.proc_status(pid)
        last_connect = max((c[0] for c in conns.values()), default=time.monotonic())
        end = last_connect + HEADER_DEADLINE + LATE_ALLOWANCE + 3.0
        open_count = len(conns)
        next_sample = 0.0
        while open_count and time.monotonic() < end:
            for key, _ in sel.select(timeout=0.05):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except (ConnectionResetError, OSError):
                    data = b""
                conns[s][2] = time.monotonic()
                if data:
                    replied.append(data[:80])
                sel.unregister(s)
                harness.close_with_reset(s)
                open_count -= 1
            now = time.monotonic()
            for s, c in conns.items():
                if c[2] is None and now >= c[1]:
                    c[1] = now + 1.0
                    try:
                        s.send(b"a")
                    except OSError:
                        pass  # dropped: the read above will see it
            if now >= next_sample:
                threads, rss = harness.proc_status(pid)
                peak_threads, peak_rss = max(peak_threads, threads), max(peak_rss, rss)
                next_sample = now + 0.25
    finally:
        page.stop.set()
        page.join(10)
        for s, c in conns.items():
            if c[2] is None:
                harness.close_with_reset(s)
        sel.close()

    lives = sorted(c[2] - c[0] for c in conns.values() if c[2] is not None)
    still_open = sum(1 for c in conns.values() if c[2] is None)
    after_threads, after_rss = back_to(pid, idle_threads, idle_rss + RSS_MARGIN_KIB, 20)
    print(f"  {len(conns)} slow connections ({refused} refused); dropped after "
          f"{lives[0]:.2f}..{lives[-1]:.2f} s (median {statistics.median(lives):.2f} s)"
          if lives else f"  {len(conns)} slow connections, none dropped")
    print(f"  page requests answered: {page.answered}, slowest {page.slowest:.2f} s")
    print(f"  threads idle {idle_threads}, peak {peak_threads}, after {after_threads}; "
          f"VmRSS idle {idle_rss} KiB, peak {peak_rss} KiB, after {after_rss} KiB")

    assert refused == 0, f"{refused} connections refused"
    assert still_open == 0, f"{still_open} slow connections still open at the end"
    assert not replied, f"slow connections got replies: {replied[:3]}"
    early = [t for t in lives if t < HEADER_DEADLINE - 0.05]
    late = [t for t in lives if t > HEADER_DEADLINE + LATE_ALLOWANCE]
    assert not early, f"{len(early)} dropped before the deadline, first after {early[0]:.2f} s"
    assert not late, f"{len(late)} dropped late, the last after {late[-1]:.2f} s"
    assert not page.failures, f"page requests failed: {page.failures}"
    assert page.answered >= 20, f"only {page.answered} page requests answered"
    assert after_threads <= idle_threads, f"threads: {after_threads} after, {idle_threads} idle"
    assert after_rss <= idle_rss + RSS_MARGIN_KIB, f"VmRSS: {after_rss} KiB after, {idle_rss} KiB idle"
    assert h.running, "the helper ended"
    assert h.stop() == 0


harness.run()
