#!/usr/bin/python3
"""Benchmarks the native helper against two peers doing the same job, in the same run, on loopback.

Started by bench/run.sh inside a network namespace of its own (only loopback), as root. The
peers: nginx, configured as a user would run it to send a file (one worker, sendfile and
tcp_nopush on, keep-alive off), serving the status bytes the helper sent and the same snapshot
files with the same headers; and a small Go net/http server (bench/gopeer) that does the
helper's work the plain way: a walk over /proc and the stats for every status request, a whole
read for every file request. Every request opens and closes its own connection (wrk with a Lua
script that sends "Connection: close"). For each cell (scenario and connections) the servers run
in turns, in an order that rotates from round to round, so that all of them see the same load;
the medians of the rounds (requests or MiB a second, p50 and p99 latency) and the ratios are
printed, with the targets.

Usage: bench.py --helper PATH --micro PATH --gopeer PATH [--exe MirelHelper.exe] [--rounds N]
                [--seconds S] [--only SCENARIO,...]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
HELPER_PORT = 47313
NGINX_PORT = 8080
GO_PORT = 8090
ORIGIN = "http://localhost:4173"
FILE_4M = "PlayerHeroesModel.dat"
FILE_64K = "PlayerModel.dat"
MICRO_REPETITIONS = 9

LUA = r"""
wrk.headers["Connection"] = "close"
wrk.headers["Host"] = "127.0.0.1:47313"
wrk.headers["Origin"] = "http://localhost:4173"
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'RESULT {"requests":%d,"duration_us":%d,"bytes":%d,"connect":%d,"read":%d,"write":%d,' ..
    '"status":%d,"timeout":%d,"p50_us":%d,"p99_us":%d,"mean_us":%f}\n',
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(50), latency:percentile(99), latency.mean))
end
"""


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---- Processes and /proc ---------------------------------------------------------------------

def proc_fields(pid, path, keys):
    out = {}
    with open(f"/proc/{pid}/{path}") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in keys:
                out[k] = int(v.split()[0])
    return out


def memory(pids):
    """Sums over the processes: RSS and PSS (smaps_rollup), VmHWM (status), in KiB."""
    total = {"Rss": 0, "Pss": 0, "VmHWM": 0}
    for pid in pids:
        total.update({k: total[k] + v for k, v in proc_fields(pid, "smaps_rollup", ("Rss", "Pss")).items()})
        total["VmHWM"] += proc_fields(pid, "status", ("VmHWM",))["VmHWM"]
    return total


def cpu_seconds(pids):
    """User and system CPU time the processes have used so far, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def reset_peak(pids):
    for pid in pids:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def connect_once(port):
    """True when a connection to the port is accepted; closes it with a reset (no TIME_WAIT)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.settimeout(1)
        s.connect((HOST, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def stop_process(proc, sig):
    """Asks a running process to stop with `sig`; kills it when it has not ended 10 s later."""
    if proc and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_accepting(port, proc, timeout=20.0):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        if proc.poll() is not None:
            raise RuntimeError(f"server on port {port} exited with {proc.returncode}")
        if connect_once(port):
            return
        time.sleep(0.002)
    raise RuntimeError(f"port {port} did not accept within {timeout} s")


def raw_get(port, path):
    """One GET with the benchmark's headers; (status line, headers list, body)."""
    req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nOrigin: {ORIGIN}\r\n"
           f"Connection: close\r\n\r\n").encode()
    with socket.create_connection((HOST, port), timeout=10) as s:
        s.sendall(req)
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:]]
    return lines[0], headers, body


# ---- The two servers -------------------------------------------------------------------------

class Helper:
    name = "helper"
    port = HELPER_PORT

    def __init__(self, binary, folder):
        self.binary, self.folder = binary, folder
        self.proc = None

    def start(self):
        env = dict(os.environ, MIREL_SNAPSHOTS=self.folder)
        self.proc = subprocess.Popen([self.binary], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        return self.proc

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        stop_process(self.proc, signal.SIGTERM)


class Nginx:
    name = "nginx"

    def __init__(self, root, port, status_headers, file_headers):
        self.port = port
        self.dir = os.path.join(root, f"nginx-{port}")
        os.makedirs(os.path.join(self.dir, "logs"), exist_ok=True)
        self.conf = os.path.join(self.dir, "nginx.conf")
        docs = os.path.join(root, "docroot")

        def adds(headers):
            return "".join(f'      add_header {k} "{v}" always;\n' for k, v in headers)

        with open(self.conf, "w") as f:
            f.write(f"""user root;
worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/logs/error.log crit;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  tcp_nopush on;
  server_tokens off;
  etag off;
  max_ranges 0;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen {HOST}:{port} backlog=4096;
    root {docs};
    location = /v1/status {{
      default_type application/json;
{adds(status_headers)}    }}
    location /v1/file/ {{
      default_type application/octet-stream;
{adds(file_headers)}    }}
  }}
}}
""")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["nginx", "-c", self.conf, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.proc

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def stop(self):
        stop_process(self.proc, signal.SIGQUIT)  # nginx's graceful stop


class GoPeer:
    name = "go"
    port = GO_PORT

    def __init__(self, binary, folder):
        self.binary, self.folder = binary, folder
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary, "-addr", f"{HOST}:{self.port}", "-dir", self.folder],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.proc

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        stop_process(self.proc, signal.SIGTERM)


# ---- Load ------------------------------------------------------------------------------------

def wrk(lua, port, path, conns, seconds):
    threads = min(conns, 2)
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--latency", "--timeout", "10s",
           "-s", lua, f"http://{HOST}:{port}{path}"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    for line in out.splitlines():
        if line.startswith("RESULT "):
            r = json.loads(line[7:])
            secs = r["duration_us"] / 1e6
            r["rps"] = r["requests"] / secs
            r["mib_s"] = r["bytes"] / secs / (1 << 20)
            return r
    raise RuntimeError(f"wrk gave no result: {out}")


def median(xs):
    return statistics.median(xs) if xs else float("nan")


# ---- The run ---------------------------------------------------------------------------------

def make_files(folder):
    os.makedirs(folder)
    sizes = {FILE_4M: 4 << 20, "PlayerAnimasModel.dat": 20 << 10, FILE_64K: 64 << 10,
             "PlayerRelicsModel.dat": 4 << 10}
    for name, size in sizes.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(size))
        t = time.time() - 3600
        os.utime(os.path.join(folder, name), (t, t))


def start_times(make, count):
    times = []
    for _ in range(count):
        server = make()
        t0 = time.monotonic()
        proc = server.start()
        wait_accepting(server.port, proc)
        times.append(time.monotonic() - t0)
        server.stop()
        time.sleep(0.05)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--micro", required=True)
    ap.add_argument("--gopeer", required=True)
    ap.add_argument("--exe")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--only", default="",
                    help="comma-separated scenarios (status, 404, file4m, file64k); skips the other "
                         "measurements (start, memory, microbenchmarks)")
    ap.add_argument("--with-micro", action="store_true",
                    help="with --only: run the microbenchmarks too")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="mirel-bench-")
    folder = os.path.join(root, "snapshots")
    make_files(folder)
    lua = os.path.join(root, "close.lua")
    with open(lua, "w") as f:
        f.write(LUA)

    helper = Helper(args.helper, folder)
    gopeer = GoPeer(args.gopeer, folder)
    nginx = None
    full = not args.only
    rows = []  # (metric, helper, peer, ratio text, target text, verdict)

    def row(metric, h, n, target=None, ratio=True, fmt="{:.0f}"):
        """`target` judges the ratio helper/peer, or with ratio=False the helper's own figure."""
        r = h / n if n else None
        verdict = ""
        if target is not None:
            ok = target(r if ratio else h)
            verdict = "ok" if ok else "MISSED"
        rows.append((metric, fmt.format(h), fmt.format(n) if n is not None else "-",
                     f"{r:.2f}" if r is not None else "-", target.__doc__ if target else "", verdict))

    # (name, key for --only, path at the helper, path at nginx, connection counts, peers)
    scenarios = [
        ("status", "status", "/v1/status", "/v1/status", (1, 8, 64), ("nginx", "go")),
        ("404", "404", "/v1/nothing", "/v1/status", (1, 8, 64), ("nginx",)),
        ("file 4 MiB", "file4m", "/v1/file/" + FILE_4M, "/v1/file/" + FILE_4M, (1, 8, 64), ("nginx", "go")),
        ("file 64 KiB", "file64k", "/v1/file/" + FILE_64K, "/v1/file/" + FILE_64K, (1, 8), ("nginx", "go")),
    ]
    if args.only:
        wanted = set(args.only.split(","))
        scenarios = [s for s in scenarios if s[1] in wanted]
    results = {}
    idle, peak, us, paired = {}, {}, {}, {}
    micro = full or args.with_micro
    start_h = start_n = None

    try:
        # What the helper sends, so that nginx can send the same.
        proc = helper.start()
        wait_accepting(HELPER_PORT, proc)
        status_line, status_headers, status_body = raw_get(HELPER_PORT, "/v1/status")
        _, file_headers, _ = raw_get(HELPER_PORT, "/v1/file/" + FILE_64K)
        helper.stop()
        assert status_line.startswith("HTTP/1.1 200"), status_line
        skip = {"content-type", "content-length", "date", "connection"}
        status_headers = [(k, v) for k, v in status_headers if k.lower() not in skip]
        file_headers = [(k, v) for k, v in file_headers if k.lower() not in skip]
        docroot = os.path.join(root, "docroot", "v1")
        shutil.copytree(folder, os.path.join(docroot, "file"))
        with open(os.path.join(docroot, "status"), "wb") as f:
            f.write(status_body)

        if full:
            # Start to accept, before the long-running servers hold their ports.
            log("start to accept ...")
            hs = start_times(lambda: Helper(args.helper, folder), 10)
            ns = start_times(lambda: Nginx(root, NGINX_PORT + 1, status_headers, file_headers), 10)
            start_h, start_n = median(hs) * 1000, median(ns) * 1000

        proc = helper.start()
        wait_accepting(HELPER_PORT, proc)
        nginx = Nginx(root, NGINX_PORT, status_headers, file_headers)
        wait_accepting(NGINX_PORT, nginx.start())
        wait_accepting(GO_PORT, gopeer.start())
        servers = {"helper": helper, "nginx": nginx, "go": gopeer}
        for server in servers.values():
            _, _, body = raw_get(server.port, "/v1/status")
            assert b'"game":"stopped"' in body, (server.name, body)
        if full:
            time.sleep(2.5)
            idle = {s.name: memory(s.pids()) for s in (helper, nginx)}

        for rnd in range(args.rounds):
            log(f"round {rnd + 1} of {args.rounds} ...")
            for name, _, hpath, npath, conns_list, peers in scenarios:
                for conns in conns_list:
                    order = [("helper", hpath)] + [(p, npath) for p in peers]
                    shift = rnd % len(order)
                    order = order[shift:] + order[:shift]
                    for who, path in order:
                        cpu0 = cpu_seconds(servers[who].pids())
                        r = wrk(lua, servers[who].port, path, conns, args.seconds)
                        r["cpu_us"] = (cpu_seconds(servers[who].pids()) - cpu0) * 1e6 / max(r["requests"], 1)
                        bad = r["connect"] + r["read"] + r["write"] + r["timeout"]
                        if name != "404":
                            bad += r["status"]
                        if bad:
                            log(f"  {who} {name} c={conns}: {bad} errors")
                        results.setdefault((name, conns, who), []).append(r)

        if full:
            log("peak memory under 64 concurrent 4 MiB requests ...")
            for server in (helper, nginx):
                reset_peak(server.pids())
                wrk(lua, server.port, "/v1/file/" + FILE_4M, 64, args.seconds + 2)
                peak[server.name] = memory(server.pids())["VmHWM"]

        if micro:
            log("microbenchmarks ...")
            env = dict(os.environ, MIREL_SNAPSHOTS=folder)
            # The helper and the microbenchmarks on one and the same core: the status request's
            # parts and the whole request are then timed on the same processor (on this machine a
            # walk over /proc costs a fifth more or less depending on the core it runs on), and the
            # client waits while the helper works, so the two never compete.
            core = str(os.cpu_count() - 1)
            def run_micro(prefix, pattern):
                out = json.loads(subprocess.run(
                    prefix + [args.micro, "--benchmark_format=json", "--benchmark_min_time=0.3",
                              f"--benchmark_filter={pattern}", f"--benchmark_repetitions={MICRO_REPETITIONS}",
                              "--benchmark_report_aggregates_only=true", "--benchmark_enable_random_interleaving=true"],
                    env=env, capture_output=True, text=True, timeout=900).stdout)
                # Medians of the repetitions, which run interleaved so that drift touches all alike.
                # Names keep their arguments ("FilePart_readTwice/3/0"), without "/real_time".
                return {b["run_name"].removesuffix("/real_time"): b for b in out["benchmarks"]
                        if b.get("aggregate_name") == "median" and "error_occurred" not in b}

            # The file reply's parts first, on any core (its read helpers need cores of their own),
            # then the status request's, pinned.
            medians = run_micro([], "FilePart|FileReply|FileCopy")
            subprocess.run(["taskset", "-a", "-p", "-c", core, str(helper.proc.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            medians.update(run_micro(["taskset", "-c", core], "-FilePart|FileReply|FileCopy"))
            us = {name: b["real_time"] for name, b in medians.items()}
            paired = medians.get("StatusPartsThenEndToEnd", {})
    finally:
        helper.stop()
        gopeer.stop()
        if nginx:
            nginx.stop()

    def get(name, conns, who, key):
        return median([r[key] for r in results[(name, conns, who)]])

    def at_least(x):
        def f(r):
            return r >= x
        f.__doc__ = f">= {x}"
        return f

    def at_most(x, unit=""):
        def f(r):
            return r <= x
        f.__doc__ = f"<= {x}{unit}"
        return f

    # Every cell: throughput, p50 and p99 of each server.
    cells = []
    for name, _, _, _, conns_list, peers in scenarios:
        unit, key = ("MiB/s", "mib_s") if name.startswith("file") else ("req/s", "rps")
        for conns in conns_list:
            line = [f"{name}, {conns} conn", unit]
            for who in ("helper", "nginx", "go"):
                if who == "helper" or who in peers:
                    line += [f"{get(name, conns, who, key):.0f}", f"{get(name, conns, who, 'p50_us') / 1000:.2f}",
                             f"{get(name, conns, who, 'p99_us') / 1000:.2f}", f"{get(name, conns, who, 'cpu_us'):.0f}"]
                else:
                    line += ["-", "-", "-", "-"]
            cells.append(line)

    names = {s[0] for s in scenarios}
    if "status" in names:
        for conns in (1, 8, 64):
            row(f"status req/s vs Go peer, {conns} conn", get("status", conns, "helper", "rps"),
                get("status", conns, "go", "rps"), at_least(1.5))
        for conns in (1, 8, 64):
            row(f"status req/s vs nginx static file, {conns} conn", get("status", conns, "helper", "rps"),
                get("status", conns, "nginx", "rps"))
        p99_1 = get("status", 1, "helper", "p99_us") / 1000
        row("status p99 ms: 64 conn vs 10 x 1 conn", get("status", 64, "helper", "p99_us") / 1000, 10 * p99_1,
            at_most(1.0), fmt="{:.2f}")
    if "404" in names:
        for conns in (1, 8, 64):
            row(f"404 req/s vs nginx status file, {conns} conn", get("404", conns, "helper", "rps"),
                get("404", conns, "nginx", "rps"), at_least(0.8))
    if "file 4 MiB" in names:
        for conns in (1, 8, 64):
            row(f"4 MiB file MiB/s vs nginx, {conns} conn", get("file 4 MiB", conns, "helper", "mib_s"),
                get("file 4 MiB", conns, "nginx", "mib_s"), at_least(1.0))
        # Readers past the file budget wait their turn: none is turned away.
        row("4 MiB file, 64 conn: replies other than 200 (all rounds)",
            sum(r["status"] for r in results[("file 4 MiB", 64, "helper")]), None, at_most(0), ratio=False)
        for conns in (1, 8):
            row(f"4 MiB file MiB/s vs Go peer, {conns} conn", get("file 4 MiB", conns, "helper", "mib_s"),
                get("file 4 MiB", conns, "go", "mib_s"))
    if "file 64 KiB" in names:
        for conns in (1, 8):
            row(f"64 KiB file MiB/s vs nginx, {conns} conn", get("file 64 KiB", conns, "helper", "mib_s"),
                get("file 64 KiB", conns, "nginx", "mib_s"))
    if full:
        row("idle RSS KiB (vs nginx)", idle["helper"]["Rss"], idle["nginx"]["Rss"])
        row("idle PSS KiB (vs nginx)", idle["helper"]["Pss"], idle["nginx"]["Pss"], at_most(2048, " KiB"),
            ratio=False)
        row("peak VmHWM KiB, 64 x 4 MiB (vs nginx)", peak["helper"], peak["nginx"],
            at_most(120 * 1024, " KiB"), ratio=False)
        row("start to accept ms (vs nginx)", start_h, start_n, at_most(0.5), fmt="{:.2f}")
        if args.exe and os.path.exists(args.exe):
            row("MirelHelper.exe bytes", os.path.getsize(args.exe), None, at_most(1_200_000, " bytes"),
                ratio=False)

    print(f"\nMirel Helper vs nginx {nginx_version()} (1 worker, sendfile, keep-alive off) and a Go "
          f"net/http peer: medians of {args.rounds} rounds of {args.seconds} s, every request on its "
          f"own connection; load average at the end {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores\n")
    print("(cpu: the server's own CPU time per request in microseconds, user and system, from /proc)")
    head = ["cell", "unit", "helper", "p50 ms", "p99 ms", "cpu", "nginx", "p50 ms", "p99 ms", "cpu",
            "go", "p50 ms", "p99 ms", "cpu"]
    widths = [max(len(str(c[i])) for c in cells + [head]) for i in range(len(head))]
    for c in [head] + cells:
        print("  ".join(f"{str(x):<{w}}" if i == 0 else f"{str(x):>{w}}" for i, (x, w) in enumerate(zip(c, widths))))
    print()
    w = max(len(r[0]) for r in rows)
    print(f"{'ratio':<{w}}  {'helper':>10}  {'peer':>10}  {'ratio':>6}  target")
    for m, h, n, r, t, v in rows:
        print(f"{m:<{w}}  {h:>10}  {n:>10}  {r:>6}  {t} {v}")
    if micro:
        parts = us.get("StatusParts")
        summed = (us.get("ProcessWalk_gameRunning", 0) + 2 * us.get("FileModified_rosterFiles", 0)
                  + us.get("LauncherInstalled", 0))
        e2e = us.get("StatusEndToEnd")
        print(f"\nstatus request, microseconds (Google Benchmark, bench/micro.cpp; medians of "
              f"{MICRO_REPETITIONS} interleaved repetitions):")
        print(f"  process walk (gameRunning)        {us.get('ProcessWalk_gameRunning', float('nan')):10.1f}")
        print(f"  walk visiting every name          {us.get('ProcessWalk_anyProcess_visitAll', float('nan')):10.1f}")
        print(f"  fileModified of both roster files {us.get('FileModified_rosterFiles', float('nan')):10.1f}")
        print(f"  launcherInstalled                 {us.get('LauncherInstalled', float('nan')):10.1f}")
        print(f"  sum of the parts (walk + 4 stats + launcher) {summed:10.1f}")
        print(f"  all parts as the endpoint calls them         {parts if parts else float('nan'):10.1f}")
        print(f"  the HTTP layer alone (a 404 over loopback)   {us.get('NotFoundEndToEnd', float('nan')):10.1f}")
        print(f"  end-to-end status request                    {e2e if e2e else float('nan'):10.1f}")
        print(f"  owner of the client's socket (netlink)       {us.get('PeerOwner_netlink', float('nan')):10.1f}")
        print(f"  the same from /proc/net/tcp (fallback)       {us.get('PeerOwner_procNetTcp', float('nan')):10.1f}")
        if paired:
            # The verdict comes from the two taken in turns: measured apart, each sees another
            # state of the machine.
            ratio = paired["ratio"]
            verdict = "ok" if ratio <= 1.2 else "MISSED"
            print(f"  taken in turns: parts {paired['parts_us']:.1f}, end to end {paired['end_to_end_us']:.1f}"
                  f"   ratio {ratio:.2f}, target <= 1.2 {verdict}")
        print_file_parts(us)
    shutil.rmtree(root, ignore_errors=True)


def print_file_parts(us):
    """The parts of a 4 MiB file reply (bench/micro.cpp, FilePart_*), in microseconds."""
    lines = [
        ("open (openRegularFile, with its fstat)", "FilePart_open"),
        ("fstat (fileVersion)", "FilePart_fstat"),
        ("first read, whole file + 1 byte, into a kept buffer", "FilePart_firstRead/0"),
        ("  the same into a buffer on huge pages", "FilePart_firstRead/1"),
        ("second read alone, 64 KiB chunks", "FilePart_secondRead/65536"),
        ("  256 KiB chunks", "FilePart_secondRead/262144"),
        ("  1 MiB chunks", "FilePart_secondRead/1048576"),
        ("compare alone, 64 KiB chunks hot in the cache", "FilePart_compare/65536"),
        ("  1 MiB chunks", "FilePart_compare/1048576"),
        ("second read from a mapping + compare", "FilePart_secondReadMapped/0"),
        ("  the mapping populated at once", "FilePart_secondReadMapped/1"),
        ("both reads + compare, on the caller alone", "FilePart_readTwice/0/0"),
        ("  with 1 helper thread", "FilePart_readTwice/1/0"),
        ("  with 2", "FilePart_readTwice/2/0"),
        ("  with 3", "FilePart_readTwice/3/0"),
        ("  with 5", "FilePart_readTwice/5/0"),
        ("  with 7", "FilePart_readTwice/7/0"),
        ("  with 3, the buffer on huge pages", "FilePart_readTwice/3/1"),
        ("the whole reply into a sink that drops it", "FileReply4MiB/0"),
        ("  sent from a kept copy (open, fstat, lookup)", "FileReply4MiB/1"),
        ("keeping a copy: 4 MiB into a sealed memory file", "FileCopy_keep4MiB/0"),
        ("  into an unnamed file in the cache folder", "FileCopy_keep4MiB/1"),
        ("owner of the client's socket (netlink)", "PeerOwner_netlink"),
        ("thread hand-off and back (condition variable)", "FilePart_threadHandOffRoundTrip"),
        ("send 4 MiB over loopback to a reading client", "FilePart_sendLoopback/0/0"),
        ("  with SO_SNDBUF 4 MiB", "FilePart_sendLoopback/4096/0"),
        ("  from a buffer on huge pages", "FilePart_sendLoopback/0/1"),
        ("  sendfile from the file (nginx's way)", "FilePart_sendLoopback/0/2"),
        ("  sendfile from a sealed memory copy", "FilePart_sendLoopback/0/3"),
        ("  sendfile from an unnamed copy in the cache folder", "FilePart_sendLoopback/0/4"),
    ]
    if "FileReply4MiB" in us:  # a build from before the copies: its one FileReply4MiB
        us = dict(us, **{"FileReply4MiB/0": us["FileReply4MiB"]})
    print("\n4 MiB file reply, its parts, microseconds (Google Benchmark, bench/micro.cpp; medians; "
          "the file in the page cache):")
    w = max(len(t) for t, _ in lines)
    for text, name in lines:
        print(f"  {text:<{w}}  {us.get(name, float('nan')):10.1f}")


def nginx_version():
    out = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr
    return out.strip().split("/")[-1]


if __name__ == "__main__":
    main()
