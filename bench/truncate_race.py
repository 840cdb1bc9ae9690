#!/usr/bin/python3
"""Truncate-then-write against the helper: a writer truncates a snapshot file and writes it again
at once, every 120 ms (longer than the quiet time), while four readers fetch it; counts the
replies by kind (a 200 that is empty or holds part of a version is the fault the one-version
rule must prevent). Run inside a network namespace of its own (port 47313), as
    unshare -n bash -c "ip link set lo up && bench/truncate_race.py HELPER SECONDS SIZE"
"""
import os, socket, subprocess, sys, tempfile, threading, time
helper, seconds, size = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
d = tempfile.mkdtemp()
path = os.path.join(d, "PlayerModel.dat")
open(path, "wb").write(b"a" * size)
os.utime(path, (time.time() - 3600,) * 2)
env = dict(os.environ, MIREL_SNAPSHOTS=d)
p = subprocess.Popen([helper], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", 47313), timeout=1).close(); break
    except OSError:
        time.sleep(0.1)
stop = threading.Event()
saves = 0
def writer():
    global saves
    v = 0
    while not stop.is_set():
        time.sleep(0.12)  # longer than the quiet time: the old time looks quiet
        v = (v + 1) % 26
        fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
        os.write(fd, bytes([0x61 + v]) * size)
        os.close(fd)
        saves += 1
counts = {"200 whole": 0, "200 empty": 0, "200 short/mixed": 0, "503": 0, "other": 0}
lock = threading.Lock()
def reader():
    req = b"GET /v1/file/PlayerModel.dat HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nOrigin: http://localhost:4173\r\n\r\n"
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", 47313), timeout=10)
            s.sendall(req); data = b""
            while True:
                part = s.recv(1 << 20)
                if not part: break
                data += part
            s.close()
        except OSError:
            k = "other"
        else:
            head, _, body = data.partition(b"\r\n\r\n")
            st = head.split(b" ", 2)[1] if b" " in head else b""
            if st == b"200":
                k = "200 whole" if len(body) == size and body.count(body[:1]) == size else ("200 empty" if not body else "200 short/mixed")
            elif st == b"503":
                k = "503"
            else:
                k = "other"
        with lock:
            counts[k] += 1
ts = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(4)]
for t in ts: t.start()
time.sleep(seconds); stop.set()
for t in ts: t.join()
p.terminate(); p.wait()
print(f"{size} B file, {seconds:.0f} s, {saves} truncate+write saves:", counts)
