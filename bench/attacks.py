#!/usr/bin/python3
"""A page's requests while a local program attacks the helper.

Each scenario starts a fresh helper over a snapshot folder of four files, runs one attack for a
while and meanwhile plays the page: a status request every quarter second and, every second, the
four file requests. It prints the page's slowest and median status time, whether every file reply
was the whole file, and the helper's peak thread count. The attacks:
  lingering N   N connections that each send a status request with "Content-Length: 100" and no
                body, keep the socket 3 s after the helper's reply, then reconnect;
  malformed N   the same with a malformed head;
  fdlimit N     N idle connections to a helper whose descriptor hard limit is 1,024;
  unread N      N connections that each ask for a 4 MiB file (PlayerHeroesModel.dat, 4 MiB in this
                scenario) and never read the reply, each held 10 s, then made again;
  unreadfd N    the same against a helper whose descriptor hard limit is 256.
It also prints the slowest round of the page's four file requests and the helper's peak
descriptor count (natively).
Runs the native helper and, with --exe, MirelHelper.exe under Wine (see connections.py).

Started by bench/run.sh inside a network namespace of its own (only loopback), as root.

Usage: attacks.py --helper PATH [--exe MirelHelper.exe] [--only lingering:1500,malformed:1500]
                  [--seconds S]
"""

import argparse
import asyncio
import os
import resource
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import connections  # noqa: E402  (the helpers and the /proc readers)

HOST, PORT = connections.HOST, connections.PORT
FILES = {"PlayerModel.dat": 48 * 1024, "PlayerHeroesModel.dat": 512 * 1024,
         "PlayerAnimasModel.dat": 4 * 1024, "PlayerRelicsModel.dat": 64 * 1024}
LINGER_HEAD = (b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nContent-Length: 100\r\n\r\n")
MALFORMED_HEAD = b"GET /v1/status\r\nHost: 127.0.0.1:47313\r\n\r\n"
UNREAD_HEAD = (b"GET /v1/file/PlayerHeroesModel.dat HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n"
               b"Origin: http://localhost:4173\r\n\r\n")
UNREAD_BYTES = 4 << 20
SCENARIOS = "lingering:1500,lingering:4500,malformed:1500,fdlimit:3000,unread:1000,unreadfd:1000"


def request(path, timeout=30.0):
    """(status, body, seconds) of one GET, or (0, b"", seconds) when it failed."""
    t0 = time.monotonic()
    try:
        with socket.create_connection((HOST, PORT), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n"
                      f"Origin: http://localhost:4173\r\n\r\n".encode())
            data = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                data += part
    except OSError:
        return 0, b"", time.monotonic() - t0
    took = time.monotonic() - t0
    head, _, body = data.partition(b"\r\n\r\n")
    try:
        status = int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        status = 0
    return status, body, took


async def lingerer(head, stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        try:
            writer.write(head)
            await writer.drain()
            while await reader.read(65536):
                pass
            await asyncio.sleep(3.0)  # keeps the socket after the helper's close
        except OSError:
            pass
        finally:
            writer.transport.abort()


async def nonreader(stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        try:
            writer.transport.pause_reading()  # the reply is never read, not even into asyncio
            writer.write(UNREAD_HEAD)
            await writer.drain()
            try:
                await asyncio.wait_for(stop.wait(), 10.0)
            except asyncio.TimeoutError:
                pass
        except OSError:
            pass
        finally:
            writer.transport.abort()


async def idler(stop):
    try:
        reader, writer = await asyncio.open_connection(HOST, PORT)
    except OSError:
        return
    try:
        while not stop.is_set():
            await asyncio.sleep(0.5)
    finally:
        writer.transport.abort()


def attack(kind, count, stop, started):
    async def run():
        astop = asyncio.Event()

        async def watch():
            while not stop.is_set():
                await asyncio.sleep(0.05)
            astop.set()
        tasks = []
        for _ in range(count):
            if kind == "fdlimit":
                tasks.append(asyncio.create_task(idler(astop)))
            elif kind.startswith("unread"):
                tasks.append(asyncio.create_task(nonreader(astop)))
            else:
                tasks.append(asyncio.create_task(
                    lingerer(LINGER_HEAD if kind == "lingering" else MALFORMED_HEAD, astop)))
            if len(tasks) % 100 == 0:
                await asyncio.sleep(0)
        started.set()
        await watch()
        await asyncio.gather(*tasks, return_exceptions=True)
    asyncio.run(run())


def scenario(helper, kind, count, seconds, snapshots):
    # The unread attacks ask for a 4 MiB file: the heroes file is that large for them.
    sizes = {"PlayerHeroesModel.dat": UNREAD_BYTES} if kind.startswith("unread") else {}
    write_snapshots(snapshots, sizes)
    if not connections.wait_for(connections.port_free, 90):
        raise RuntimeError("port 47313 stays taken")
    os.environ["MIREL_SNAPSHOTS"] = snapshots
    limit = {"fdlimit": (1024, 1024), "unreadfd": (256, 256)}.get(kind)
    pid = helper.start(limit) if limit else helper.start()
    if not connections.wait_for(connections.can_connect, 60):
        helper.stop()
        raise RuntimeError("the helper did not start")
    time.sleep(1.0)
    stop, started = threading.Event(), threading.Event()
    attacker = threading.Thread(target=attack, args=(kind, count, stop, started))
    attacker.start()
    started.wait(60)
    time.sleep(2.0)  # the attack under way
    status_times, file_faults, files_asked, threads, fds, files_slowest = [], 0, 0, 0, 0, 0.0
    end = time.monotonic() + seconds
    next_files = 0.0
    try:
        while time.monotonic() < end:
            status, _, took = request("/v1/status")
            status_times.append(took if status == 200 else float("inf"))
            if time.monotonic() >= next_files:
                next_files = time.monotonic() + 1.0
                t0 = time.monotonic()
                for name, size in FILES.items():
                    files_asked += 1
                    status, body, _ = request("/v1/file/" + name)
                    if status != 200 or len(body) != sizes.get(name, size):
                        file_faults += 1
                files_slowest = max(files_slowest, time.monotonic() - t0)
            try:
                threads = max(threads, connections.status_fields(pid)["Threads"])
                fds = max(fds, len(os.listdir(f"/proc/{pid}/fd")))
            except OSError:
                pass
            time.sleep(0.25)
    finally:
        stop.set()
        attacker.join()
        helper.stop()
    return status_times, file_faults, files_asked, threads, fds, files_slowest


def write_snapshots(folder, sizes):
    """The four files, of their usual sizes or those in `sizes`, last written an hour ago."""
    for name, size in FILES.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(bytes([0x41 + len(name) % 26]) * sizes.get(name, size))
        old = time.time() - 3600
        os.utime(path, (old, old))


class LimitedNative(connections.NativeHelper):
    def start(self, limit=None):
        import subprocess
        pre = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit)) if limit else None
        self.proc = subprocess.Popen([self.binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=pre)
        return self.proc.pid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--exe")
    ap.add_argument("--only", default=SCENARIOS)
    ap.add_argument("--seconds", type=float, default=10.0)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    snapshots = tempfile.mkdtemp(prefix="mirel-attacks-")
    helpers = [LimitedNative(a.helper)]
    if a.exe and os.path.exists(a.exe):
        if os.path.exists("/usr/lib/wine/wine64") and shutil.which("Xvfb"):
            helpers.append(connections.WineHelper(a.exe))
        else:
            connections.log("Wine or Xvfb is not installed: MirelHelper.exe not measured")
    print("A page's requests while an attack runs (status every 0.25 s, the four files every second):")
    print(f"  {'build':<16}{'attack':<18}{'status max':>11}{'median':>9}{'files whole':>13}{'files max':>11}"
          f"{'threads':>9}{'fds':>6}")
    for helper in helpers:
        for item in a.only.split(","):
            kind, _, n = item.partition(":")
            count = int(n)
            if kind in ("fdlimit", "unreadfd") and not isinstance(helper, LimitedNative):
                continue  # Windows has no descriptor limit
            if count + 200 > hard:
                connections.log(f"skipping {item}: descriptor limit {hard}")
                continue
            connections.log(f"{helper.name}: {item} ...")
            times, faults, asked, threads, fds, files_max = scenario(helper, kind, count, a.seconds, snapshots)
            worst = max(times)
            print(f"  {helper.name:<16}{item:<18}"
                  + (f"{worst * 1000:>9.0f}ms" if worst != float("inf") else f"{'failed':>11}")
                  + f"{statistics.median(times) * 1000:>7.1f}ms{asked - faults:>7}/{asked:<5}"
                  + f"{files_max:>10.2f}s{threads:>9}{fds if isinstance(helper, LimitedNative) else '-':>6}",
                  flush=True)
    shutil.rmtree(snapshots, ignore_errors=True)


if __name__ == "__main__":
    main()
