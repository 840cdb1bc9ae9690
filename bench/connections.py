#!/usr/bin/python3
"""Threads and memory of the helper while thousands of connections are open at once.

For each count, a fresh helper gets that many connections, each of which sends one byte of a
request head and then nothing more (a hostile local program, or a browser that stalls). While they
are held, the helper's thread count and resident memory are sampled from /proc; the peaks are
printed, with the address space it reserved (VmSize) and whether a normal status request was
answered while the connections were held. Runs the native helper and, with --exe,
MirelHelper.exe under Wine (a prefix and a virtual display of its own).

Started by bench/run.sh inside a network namespace of its own (only loopback), as root. The
Windows build is measured only where Wine and Xvfb are installed (the test packages).

Usage: connections.py --helper PATH [--exe MirelHelper.exe] [--counts 3000,15000] [--hold S]
"""

import argparse
import errno
import os
import resource
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import time

HOST = "127.0.0.1"
PORT = 47313
STATUS = b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n\r\n"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def status_fields(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Threads", "VmRSS", "VmSize"):
                out[k] = int(v.split()[0])
    return out


def can_connect():
    try:
        with socket.create_connection((HOST, PORT), timeout=1.0):
            return True
    except OSError:
        return False


def port_free():
    with socket.socket() as s:
        try:
            s.bind((HOST, PORT))
            return True
        except OSError:
            return False


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def status_answered(timeout):
    """Whether a status request is answered within `timeout`, and how long it took."""
    t0 = time.monotonic()
    try:
        with socket.create_connection((HOST, PORT), timeout=timeout) as s:
            s.sendall(STATUS)
            s.settimeout(max(0.1, timeout - (time.monotonic() - t0)))
            data = s.recv(64)
            return data.startswith(b"HTTP/1.1 200"), time.monotonic() - t0
    except OSError:
        return False, time.monotonic() - t0


def close_with_reset(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


class NativeHelper:
    name = "native"

    def __init__(self, binary):
        self.binary = binary

    def start(self):
        self.proc = subprocess.Popen([self.binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.proc.pid

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class WineHelper:
    name = "windows (Wine)"

    def __init__(self, exe):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
        import harness  # the test harness's Wine prefix and virtual display
        self.prefix = harness.prefix()
        self.exe = exe

    def start(self):
        self.proc = self.prefix.run(self.exe, wait=False)
        # The Unix process that runs the program: its command line names the executable.
        base = os.path.basename(self.exe)
        mark = b"WINEPREFIX=" + self.prefix.path.encode()
        found = []

        def find():
            found.clear()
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
                # Other Wine prefixes on the machine may run a helper too.
                if any(a.endswith(base.encode()) for a in argv[:2]) and mark in environ:
                    found.append(int(pid))
            return len(found) == 1
        wait_for(find, 30)
        return found[0] if found else self.proc.pid

    def stop(self):
        self.prefix.kill()
        self.proc.wait()


def measure(helper, count, hold):
    if not wait_for(port_free, 90):
        raise RuntimeError("port 47313 stays taken")
    pid = helper.start()
    if not wait_for(can_connect, 60):
        helper.stop()
        raise RuntimeError("the helper did not start")
    time.sleep(1.0)
    idle = status_fields(pid)
    sel = selectors.DefaultSelector()
    socks = []
    peak = dict(idle)

    def sample():
        try:
            now = status_fields(pid)
        except OSError:
            return
        for k, v in now.items():
            peak[k] = max(peak[k], v)

    try:
        next_sample = 0.0
        for _ in range(count):
            s = socket.socket()
            s.setblocking(False)
            rc = s.connect_ex((HOST, PORT))
            if rc not in (0, errno.EINPROGRESS):
                s.close()
                continue
            socks.append(s)
            sel.register(s, selectors.EVENT_WRITE)
            for key, _ in sel.select(0):
                sel.unregister(key.fileobj)
                try:
                    key.fileobj.send(b"G")
                except OSError:
                    pass
            if time.monotonic() >= next_sample:
                sample()
                next_sample = time.monotonic() + 0.1
        end = time.monotonic() + hold
        while time.monotonic() < end:
            for key, _ in sel.select(0.05):
                sel.unregister(key.fileobj)
                try:
                    key.fileobj.send(b"G")
                except OSError:
                    pass
            sample()
        answered, took = status_answered(hold + 60)
        sample()
    finally:
        sel.close()
        for s in socks:
            close_with_reset(s)
        helper.stop()
    return idle, peak, answered, took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--exe")
    ap.add_argument("--counts", default="3000,15000")
    ap.add_argument("--hold", type=float, default=6.0, help="seconds the connections are held")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    counts = [int(c) for c in a.counts.split(",")]
    helpers = [NativeHelper(a.helper)]
    if a.exe and os.path.exists(a.exe):
        if os.path.exists("/usr/lib/wine/wine64") and shutil.which("Xvfb"):
            helpers.append(WineHelper(a.exe))
        else:
            log("Wine or Xvfb is not installed (scripts/install-deps.sh test): MirelHelper.exe not measured")
    print("Connections held at once (each sends one byte, then nothing):")
    print(f"  {'build':<16}{'connections':>12}{'threads':>10}{'VmRSS MiB':>11}{'VmSize MiB':>12}"
          f"   status request")
    for helper in helpers:
        for count in counts:
            if count + 100 > hard:
                log(f"skipping {count}: descriptor limit {hard}")
                continue
            log(f"{helper.name}: {count} connections ...")
            idle, peak, answered, took = measure(helper, count, a.hold)
            print(f"  {helper.name:<16}{count:>12}{peak['Threads']:>10}{peak['VmRSS'] / 1024:>11.1f}"
                  f"{peak['VmSize'] / 1024:>12.0f}   "
                  + (f"answered after {took:.1f} s" if answered else f"not answered within {took:.0f} s"),
                  flush=True)
            print(f"  {'':<16}{'(idle)':>12}{idle['Threads']:>10}{idle['VmRSS'] / 1024:>11.1f}"
                  f"{idle['VmSize'] / 1024:>12.0f}", flush=True)


if __name__ == "__main__":
    main()
