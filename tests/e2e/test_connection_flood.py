#!/usr/bin/python3
"""A flood of connections that never finish their requests, on both builds (the Windows build
under Wine): half send nothing at all, half send the start of a head and then a byte a second.

While they are all open, the helper must not give each a thread of its own nor grow with their
number: its thread count and resident memory (read from /proc, for the Windows build from the
Unix process that runs MirelHelper.exe) stay near their idle level. A page's status request made
in the middle of the flood is still answered, and the helper still serves once the flood is gone.

Loopback only (the harness runs the script in a network namespace of its own); bounded in
connections and time.

Usage: test_connection_flood.py --kind native|windows --binary PATH --build-dir DIR
"""

import errno
import os
import resource
import selectors
import signal
import socket
import time

import harness
from harness import case

ARGS = harness.parse_args()

FLOOD = 3000
ORIGIN = "http://localhost:4173"
SLOW_START = b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nX-Slow: "
# Above the idle level, what the flood may add: the threads that serve the page's requests,
# and a few bytes per connection held. A thread per connection would add thousands of threads
# and tens of megabytes.
THREAD_MARGIN = 32
RSS_MARGIN_KIB = 16 * 1024



def unix_pid(helper):
    """The Unix process that runs the helper: natively the one started; under Wine the process
    whose command line names the executable."""
    if ARGS.native:
        return helper.proc.pid
    base = os.path.basename(helper.exe).encode()
    # Other Wine prefixes on the machine may run a helper too: only this script's counts.
    mark = b"WINEPREFIX=" + harness.prefix().path.encode()

    def find():
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.endswith(base) for a in argv[:2]) and mark in environ:
                found.append(int(pid))
        return found[0] if len(found) == 1 else None
    return harness.wait_until(find, 30)


def settle(pid, seconds):
    """The figures once the thread count has stayed the same for 3 seconds (at most `seconds`):
    a serving thread leaves a little while after its last request."""
    deadline = time.monotonic() + seconds
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        threads, _ = harness.proc_status(pid)
        if threads != last:
            last, since = threads, time.monotonic()
        elif time.monotonic() - since >= 3.0:
            break
        time.sleep(0.1)
    return harness.proc_status(pid)



@case
def idle_and_slow_connections_get_no_thread_each_and_a_page_is_still_answered():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < FLOOD + 256:
        harness.skip(f"descriptor hard limit {hard} is below what {FLOOD} connections need")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    h = harness.Helper(ARGS)
    h.wait_ready()
    pid = unix_pid(h)
    assert pid, "no process runs the helper"
    assert harness.get("/v1/status", origin=ORIGIN, timeout=30).status == 200
    idle_threads, idle_rss = settle(pid, 20)

    sel = selectors.DefaultSelector()
    socks = []
    slow = set()
    peak_threads, peak_rss = idle_threads, idle_rss
    answered = None
    try:
        for k in range(FLOOD):
            s = socket.socket()
            s.setblocking(False)
            if s.connect_ex((harness.HOST, harness.PORT)) not in (0, errno.EINPROGRESS):
                s.close()
                continue
            socks.append(s)
            if k % 2:
                slow.add(s)
                sel.register(s, selectors.EVENT_WRITE)
        # Every connection has been made (or waits in the listen queue); the slow ones send
        # their first bytes as soon as they are connected, then a byte a second.
        next_byte = {}
        deadline = time.monotonic() + 60
        while len(next_byte) < len(slow) and time.monotonic() < deadline:
            for key, _ in sel.select(0.05):
                sel.unregister(key.fileobj)
                try:
                    key.fileobj.send(SLOW_START)
                except OSError:
                    pass
                next_byte[key.fileobj] = time.monotonic() + 1.0
            t, r = harness.proc_status(pid)
            peak_threads, peak_rss = max(peak_threads, t), max(peak_rss, r)

        # A page asks for the status in the middle of the flood.
        t0 = time.monotonic()
        # Under Wine every accept and close is a round trip to the wineserver: the queue of
        # connections ahead of this one takes a while to pass there.
        r = harness.get("/v1/status", origin=ORIGIN, timeout=150)
        answered = (r.status, time.monotonic() - t0)

        # The flood goes on for a while longer: past the 5-second head deadline, so that the
        # helper has dropped and taken connections in turn.
        end = time.monotonic() + 7
        while time.monotonic() < end:
            now = time.monotonic()
            for s, due in next_byte.items():
                if now >= due:
                    next_byte[s] = now + 1.0
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
            t, r = harness.proc_status(pid)
            peak_threads, peak_rss = max(peak_threads, t), max(peak_rss, r)
            time.sleep(0.1)
    finally:
        sel.close()
        for s in socks:
            harness.close_with_reset(s)

    print(f"  {len(socks)} connections ({len(slow)} slow); status answered {answered}")
    print(f"  threads idle {idle_threads}, peak {peak_threads}; "
          f"VmRSS idle {idle_rss} KiB, peak {peak_rss} KiB")
    assert answered is not None and answered[0] == 200, answered
    assert peak_threads <= idle_threads + THREAD_MARGIN, \
        f"threads: {peak_threads} at the peak, {idle_threads} idle"
    assert peak_rss <= idle_rss + RSS_MARGIN_KIB, f"VmRSS: {peak_rss} KiB at the peak, {idle_rss} KiB idle"
    # Once the flood has gone, the helper serves as before.
    r = harness.wait_until(lambda: harness.get("/v1/status", origin=ORIGIN, timeout=30), 60)
    assert r and r.status == 200, r
    assert h.running, "the helper ended"
    assert h.stop() == 0


@case
def a_page_queued_behind_a_burst_at_the_cap_is_served():
    """The helper is paused while more slow heads than it may hold, and then a page's request,
    queue up: resumed, it takes them in one burst, before any had a wait for its bytes. The
    page's whole request takes the place of a slow head instead of being refused. Natively only:
    there accept waits for a connection's first bytes, so a head that is not whole is no page's."""
    if not ARGS.native:
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1500 + 256:
        harness.skip(f"descriptor hard limit {hard} is below what 1500 connections need")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    h = harness.Helper(ARGS)
    h.wait_ready()
    socks = []
    os.kill(h.proc.pid, signal.SIGSTOP)
    try:
        # More than the 1,024 connections the helper holds at once.
        for _ in range(1500):
            s = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
            s.sendall(SLOW_START)
            socks.append(s)
        page = socket.create_connection((harness.HOST, harness.PORT), timeout=30)
        socks.append(page)
        page.sendall(b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nOrigin: " +
                     ORIGIN.encode() + b"\r\n\r\n")
    finally:
        os.kill(h.proc.pid, signal.SIGCONT)
    try:
        page.settimeout(60)
        head = page.recv(64)
        assert head.startswith(b"HTTP/1.1 200 "), head
    finally:
        for s in socks:
            harness.close_with_reset(s)
    assert h.stop() == 0


harness.run()
