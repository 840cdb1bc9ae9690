#!/usr/bin/python3
"""Game integration from the outside: whether the game runs ("game" in the status record),
whether its launcher is registered ("launcher"), and the launch endpoint that opens the
launcher's link.

Under Wine: real processes started from a stand-in program copied under the game's name and
near misses of it, the launcher's URL scheme added and removed with `reg` while the helper runs,
and a handler for the scheme that records what the shell handed it. Natively the process list
comes from /proc (a copy of /bin/sleep under the game's name); there is no registry, so the
launcher cases are Windows only.

Usage: test_game.py --kind native|windows --binary PATH --build-dir DIR
"""

import fcntl
import os
import shutil
import subprocess
import time

import harness
from harness import case

ARGS = harness.parse_args()
os.environ.pop("MIREL_SNAPSHOTS", None)

ORIGIN = "http://localhost:4173"
SCHEME = "invokers-titan-legacy"
USER_KEY = r"HKCU\Software\Classes" + "\\" + SCHEME
MACHINE_KEY = r"HKLM\Software\Classes" + "\\" + SCHEME
NOT_INSTALLED = b'{"error":"Invokers: Titan Legacy isn\'t installed on this PC"}'


def status():
    r = harness.get("/v1/status", origin=ORIGIN)
    assert r.status == 200, r
    return r.json()


def start_helper(env=None):
    h = harness.Helper(ARGS, env=env)
    h.wait_ready(60)
    return h


def settled(member, want, timeout=60):
    """Polls the status until `member` reads `want`; the last value seen otherwise."""
    seen = []

    def check():
        seen.append(status()[member])
        return seen[-1] == want

    harness.wait_until(check, timeout, 0.2)
    return seen[-1]


# Processes named like the game show in the process list of every native helper on this
# machine (Wine's included: they are Linux processes too). test_api.py holds this lock shared
# while its native helper reports "stopped"; stand-ins of the game run only under it exclusively.
GAME_LOCK = "/tmp/mirel-e2e-game-process.lock"


class Programs:
    """Stand-in programs started under chosen file names, ended by end()."""

    def __init__(self):
        self.folder = os.path.join(harness.tmpdir(), f"programs-{time.monotonic_ns()}")
        os.makedirs(self.folder)
        self.procs = []
        self.lock = open(GAME_LOCK, "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)

    def start(self, name, uid=None):
        """Starts the stand-in as `name`; natively, as the user `uid` when given."""
        path = os.path.join(self.folder, name)
        if ARGS.windows:
            shutil.copy2(harness.prefix(ARGS.build_dir).fixture("sleeper"), path)
            proc = harness.prefix(ARGS.build_dir).run(path, "600", wait=False)
        else:
            shutil.copy2("/bin/sleep", path)
            os.chmod(self.folder, 0o755)
            os.chmod(os.path.dirname(self.folder), 0o755)
            user = [] if uid is None else ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
            proc = subprocess.Popen(user + [path, "600"])
        self.procs.append((path, proc))
        return path

    def start_zombie(self, name):
        """Natively: the stand-in as the child of a process that never reaps it, once it has
        exited. Returns the zombie's process id."""
        path = os.path.join(self.folder, name)
        shutil.copy2("/bin/sleep", path)
        parent = subprocess.Popen(
            ["python3", "-c", "import os, sys, time\n"
             "pid = os.fork()\n"
             "if pid == 0: os.execv(sys.argv[1], [sys.argv[1], '0'])\n"
             "print(pid, flush=True)\n"
             "time.sleep(600)\n", path], stdout=subprocess.PIPE)
        self.procs.append((path, parent))
        pid = int(parent.stdout.readline())

        def dead():
            with open(f"/proc/{pid}/status") as f:
                return any(line.startswith("State:\tZ") for line in f)
        assert harness.wait_until(dead, 30), "the stand-in did not become a zombie"
        return pid

    def running(self, path):
        """True once the process started from `path` is in the system's process list."""
        if ARGS.windows:
            p = harness.prefix(ARGS.build_dir)
            cp = p.run(p.fixture("boxreader"), "pids", p.winpath(path))
            return bool(cp.stdout.split())
        return any(proc.poll() is None for q, proc in self.procs if q == path)

    def end(self):
        for _, proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if ARGS.windows:
            # Killing wine64 leaves the Windows process behind: end it by name as well.
            for path, _ in self.procs:
                harness.prefix(ARGS.build_dir).run("taskkill", "/f", "/im", os.path.basename(path))
        self.procs = []

    def close(self):
        self.end()
        self.lock.close()


@case
def game_process_by_name():
    start_helper()
    progs = Programs()
    try:
        assert status()["game"] == "stopped"
        # Near misses run for a while, and the game still reads as stopped.
        misses = [progs.start(n) for n in ("InvokersLauncher.exe", "xInvokers.exe", "Invokers2.exe")]
        for path in misses:
            assert harness.wait_until(lambda: progs.running(path), 30), path
        for _ in range(3):
            assert status()["game"] == "stopped"
            time.sleep(0.3)
        progs.end()

        # The name in any letter case, also with KELVIN SIGN for the k, reads as running.
        for name in ("Invokers.exe", "INVOKERS.EXE", "Invo\u212aers.exe"):
            progs.start(name)
            assert settled("game", "running") == "running", name
            progs.end()
            assert settled("game", "stopped") == "stopped", name
    finally:
        progs.close()


@case
def only_the_players_own_live_game_counts():
    """Natively: a stand-in of another user (uid 65534), and one that has exited but was never
    reaped, are not the player's game; the player's own is."""
    if ARGS.windows:
        return  # Wine runs every program as the one user of its prefix
    start_helper()
    progs = Programs()
    try:
        other = progs.start("Invokers.exe", uid=65534)
        assert harness.wait_until(lambda: progs.running(other), 30)
        progs.start_zombie("INVOKERS.EXE")
        for _ in range(3):
            assert status()["game"] == "stopped"
            time.sleep(0.3)
        progs.start("invokers.exe")
        assert settled("game", "running") == "running"
    finally:
        progs.close()


def add_scheme(key, command=None):
    p = harness.prefix(ARGS.build_dir)
    cp = p.reg("add", key, "/v", "URL Protocol", "/d", "", "/f")
    assert cp.returncode == 0, cp
    if command is not None:
        cp = p.reg("add", key + r"\shell\open\command", "/ve", "/d", command, "/f")
        assert cp.returncode == 0, cp


def delete_scheme(key):
    harness.prefix(ARGS.build_dir).reg("delete", key, "/f")


def launcher_follows_the_registry():
    start_helper()
    assert status()["launcher"] is False
    for key in (USER_KEY, MACHINE_KEY):
        add_scheme(key)
        assert settled("launcher", True) is True, key
        delete_scheme(key)
        assert settled("launcher", False) is False, key


def launch_opens_the_launcher_link():
    p = harness.prefix(ARGS.build_dir)
    record = os.path.join(harness.tmpdir(), "opened.txt")
    command = '"%s" "%%1"' % p.winpath(p.fixture("recorder"))
    start_helper({"MIREL_RECORD_FILE": p.winpath(record)})

    def recorded():
        return open(record, encoding="utf-8").read() if os.path.exists(record) else ""

    # No launcher: the 404, and nothing is opened.
    r = harness.get("/v1/launch-game", method="POST", origin=ORIGIN)
    assert (r.status, r.body) == (404, NOT_INSTALLED), r
    time.sleep(2)
    assert recorded() == "", recorded()

    # Registered for the user (Wine's shell finds the handler under the machine's classes
    # only, so it goes there too), and the game already running: the link is opened once.
    add_scheme(USER_KEY, command)
    add_scheme(MACHINE_KEY, command)
    progs = Programs()
    try:
        progs.start("Invokers.exe")
        assert settled("game", "running") == "running"
        r = harness.get("/v1/launch-game", method="POST", origin=ORIGIN)
        assert (r.status, r.body) == (200, b'{"ok":true}'), r
        assert harness.wait_until(recorded, 30), "the handler was not started"
        time.sleep(1)
        assert recorded() == SCHEME + "://\n", recorded()
    finally:
        progs.close()
        delete_scheme(USER_KEY)
        delete_scheme(MACHINE_KEY)


# The registry exists only on Windows (natively the launcher always reads as missing, which
# test_api.py checks).
if ARGS.windows:
    case(launcher_follows_the_registry)
    case(launch_opens_the_launcher_link)
harness.run()
