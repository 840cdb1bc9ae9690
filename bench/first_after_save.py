#!/usr/bin/python3
"""What a file request costs right after a save, and what the next one costs, against the helper;
and the memory its kept file copies hold. Each round saves the file anew (new bytes, its time
set an hour back so that it counts as quiet at once), then times three GETs of it one after the
other (connect to last byte): a helper that keeps copies reads the first two (and makes the copy
after the second) and sends the third from the copy. Run inside a network namespace of its own (port 47313), as
    unshare -n bash -c "ip link set lo up && bench/first_after_save.py HELPER ROUNDS SIZE"
Prints the medians and the 90th percentiles, in microseconds, then the kept copies: how many
the helper holds (unnamed files in its cache folder, or memory files), and their bytes (from
/proc/PID/fd), and the change of Shmem in /proc/meminfo since before the helper started.
"""
import os, socket, statistics, subprocess, sys, tempfile, time

helper, rounds, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
NAME = "PlayerHeroesModel.dat"
d = tempfile.mkdtemp()
path = os.path.join(d, NAME)


def save():
    with open(path + ".new", "wb") as f:
        f.write(os.urandom(size))
    os.utime(path + ".new", (time.time() - 3600,) * 2)
    os.replace(path + ".new", path)  # as the game saves: a new file renamed over the old one


def shmem_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Shmem:"):
                return int(line.split()[1])
    return 0


def get():
    req = (f"GET /v1/file/{NAME} HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nOrigin: http://localhost:4173\r\n"
           "Connection: close\r\n\r\n").encode()
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", 47313), timeout=10) as s:
        s.sendall(req)
        n = 0
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            n += len(chunk)
    us = (time.perf_counter() - t0) * 1e6
    if n < size:
        raise RuntimeError(f"short reply: {n} bytes")
    return us


def copies(pid):
    count = held = 0
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
            if "memfd:mirel-file-copy" in target or ("/mirel-helper/" in target and target.endswith("(deleted)")):
                count += 1
                held += os.stat(os.path.join(fds, fd)).st_blocks * 512
        except OSError:
            pass
    return count, held


save()
shmem0 = shmem_kib()
p = subprocess.Popen([helper], env=dict(os.environ, MIREL_SNAPSHOTS=d), stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", 47313), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    get()
    times = [[], [], []]
    for _ in range(rounds):
        save()
        for t in times:
            t.append(get())
    q = lambda xs: (statistics.median(xs), statistics.quantiles(xs, n=10)[-1])
    for label, t in zip(("first after a save", "the second", "the third"), times):
        print(f"{label + ':':<20} p50 %.0f us, p90 %.0f us" % q(t))
    n, held = copies(p.pid)
    print(f"kept copies: {n}, {held / 1024:.0f} KiB; Shmem +{shmem_kib() - shmem0} KiB")
finally:
    p.terminate()
    p.wait()
