"""The faults of a player's PC, each a named scenario of the soak run (bench/soak/soak.py).

Each scenario runs while the stand-in game saves and the tabs poll (every reply still goes
through the oracle), makes its fault, checks what the helper answers meanwhile, undoes the
fault and checks that the helper recovers. It returns a line saying what happened, or raises
AssertionError saying what went wrong. `builds` names the builds where the fault exists.
"""

import contextlib
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import time

import harness
from soak import FILES, ROSTER, content, http, identify, log, now, unix_figures

SCENARIOS = {}
MISSING_SUFFIX = " not found. Is the game installed?"


def scenario(*builds):
    def register(fn):
        fn.builds = builds or ("native", "windows")
        SCENARIOS[fn.__name__] = fn
        return fn
    return register


def wait_for(predicate, timeout, interval=0.25):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def status(soak):
    t0 = now()
    r = http("GET", "/v1/status")
    soak.oracle.check("fault", "GET", "/v1/status", t0, now(), r)
    return json.loads(r.body) if r.status == 200 else None


def fetch(soak, name):
    t0 = now()
    r = http("GET", "/v1/file/" + name)
    soak.oracle.check("fault", "GET", "/v1/file/" + name, t0, now(), r)
    return r


def error_text(r):
    try:
        return json.loads(r.body).get("error", "")
    except (ValueError, AttributeError):
        return ""


def serves_current(soak, name):
    """The file is served, with the bytes of the game's last version of it."""
    r = fetch(soak, name)
    v = soak.game.current[name]
    return r.status == 200 and v is not None and r.body == content(name, v.number, v.size)


def refused_clearly(soak, name):
    """The file is answered with a 404 naming it, or a 503 that says to try again."""
    r = fetch(soak, name)
    if r.status == 404:
        assert error_text(r) == name + MISSING_SUFFIX, f"{name}: 404 {error_text(r)!r}"
        return "404"
    if r.status == 503:
        assert r.headers.get("Retry-After"), f"{name}: 503 without Retry-After"
        return "503"
    raise AssertionError(f"{name}: {r.describe()} while the file cannot be read")


@contextlib.contextmanager
def spell(soak, names=None):
    """While the fault lasts (and 2 s after), tab replies for `names` (None: any request) may
    fail or go unanswered without counting against the helper."""
    entry = [now(), float("inf"), None if names is None else set(names)]
    soak.fault_spells.append(entry)
    try:
        yield
    finally:
        entry[1] = now() + 2.0
        soak.fault_spells[soak.fault_spells.index(entry)] = tuple(entry)


@contextlib.contextmanager
def game_halted(soak):
    soak.game.halt()
    try:
        yield
    finally:
        soak.game.paused.clear()


def idle_level(soak, key="sockets", seconds=6):
    """The helper's lowest figure over a few seconds (connections of the tabs come and go)."""
    pid = soak.helper_unix_pid()
    seen = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        seen.append(unix_figures(pid)[key])
        time.sleep(0.2)
    return min(seen)


@scenario()
def folder_deleted_and_made_again(soak):
    game = soak.game
    with spell(soak, FILES), game_halted(soak):
        with game.lock:
            t0 = now()
            shutil.rmtree(game.folder)
            for n in FILES:
                game.record_change(n, t0)
        st = wait_for(lambda: (s := status(soak)) and s["state"] == "missing" and s, 30)
        assert st, "the status never said missing after the folder was deleted"
        assert st["found"] is False and st["saved"] is None, st
        answers = {refused_clearly(soak, n) for n in FILES}
        time.sleep(2)
        game.save_all("rename")
        back = wait_for(lambda: (s := status(soak)) and s["found"] and s, 30)
        assert back, "the status never found the files again"
        for n in FILES:
            assert wait_for(lambda: serves_current(soak, n), 30), f"{n} not served again"
    return f"status said missing, files {'/'.join(sorted(answers))}; all served again once made"


@scenario()
def file_unreadable(soak):
    game = soak.game
    name = "PlayerModel.dat"
    path = game.path(name)
    with spell(soak, [name]), game_halted(soak):
        os.chmod(path, 0)
        try:
            answers = {refused_clearly(soak, name) for _ in range(3)}
            assert status(soak) is not None, "the status failed while a file was unreadable"
        finally:
            os.chmod(path, 0o644)
        assert wait_for(lambda: serves_current(soak, name), 30), "not served once readable again"
    return f"permission denied: {'/'.join(sorted(answers))}, status unaffected; served again once readable"


@scenario("windows")
def file_locked_without_share_read(soak):
    game = soak.game
    name = "PlayerHeroesModel.dat"
    p = harness.prefix(soak.args.build_dir)
    out = os.path.join(soak.work, "lock.out")
    with spell(soak, [name]), game_halted(soak):
        with open(out, "wb") as f:
            holder = p.run(p.fixture("soakprobe"), "lock", p.winpath(game.path(name)), "120",
                           wait=False, stdout=f)
        try:
            assert wait_for(lambda: b"locked" in open(out, "rb").read(), 60), "the file was not locked"
            answers = {refused_clearly(soak, name) for _ in range(3)}
            assert status(soak) is not None, "the status failed while a file was locked"
        finally:
            holder.kill()
            holder.wait()
            p.run("taskkill", "/f", "/im", "soakprobe.exe")
        assert wait_for(lambda: serves_current(soak, name), 30), "not served once the lock was gone"
    return f"opened without share-read by another program: {'/'.join(sorted(answers))}; served again after"


def replace_entry(soak, names, make):
    game = soak.game
    with game.lock:
        t0 = now()
        for n in names:
            os.replace(game.path(n), game.path(n) + ".away")
            make(game.path(n), n)
            game.record_change(n, t0)


def restore_entry(soak, names):
    game = soak.game
    with game.lock:
        t0 = now()
        for n in names:
            p = game.path(n)
            if os.path.isdir(p) and not os.path.islink(p):
                os.rmdir(p)
            else:
                os.remove(p)
            os.replace(p + ".away", p)
            game.record_change(n, t0)


def entry_fault(soak, names, make, what):
    with spell(soak, names), game_halted(soak):
        replace_entry(soak, names, make)
        try:
            answers = {refused_clearly(soak, n) for n in names}
            assert status(soak) is not None, f"the status failed while a file was {what}"
        finally:
            restore_entry(soak, names)
        for n in names:
            assert wait_for(lambda: serves_current(soak, n), 30), f"{n} not served once restored"
    return answers


@scenario()
def file_replaced_by_folder(soak):
    names = ["PlayerModel.dat", "PlayerHeroesModel.dat"]
    answers = entry_fault(soak, names, lambda p, n: os.mkdir(p), "a folder")
    return f"{'/'.join(sorted(answers))}; the roster folder counted as saved by its own time; served again after"


@scenario()
def file_replaced_by_link_to_itself(soak):
    names = ["PlayerRelicsModel.dat", "PlayerAnimasModel.dat"]
    answers = entry_fault(soak, names, lambda p, n: os.symlink(n, p), "a link to itself")
    return f"{'/'.join(sorted(answers))}; status went on with the other roster file; served again after"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@scenario("native")
def no_descriptors_left(soak):
    pid = soak.helper_unix_pid()
    old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    with spell(soak):
        # The soft limit only (the helper raises its own to the hard limit when it starts), down
        # to the descriptors it holds: none is left for a new connection or file.
        limit = unix_figures(pid)["fds"]
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, old[1]))
        try:
            # Meanwhile a request is refused at once or answered (503, or 200 when a descriptor
            # came free), never left waiting without an answer; and no crash, no busy loop.
            answers = []
            c0, t0 = cpu_seconds(pid), time.monotonic()
            for _ in range(3):
                r = http("GET", "/v1/status", timeout=8)
                if r.error:
                    assert "within" not in r.error, f"a request waited without an answer: {r.error}"
                    answers.append("refused")
                else:
                    assert r.status in (200, 503), f"status {r.describe()} without descriptors"
                    answers.append(r.status)
                time.sleep(1)
            time.sleep(max(0.0, 8 - (time.monotonic() - t0)))
            cpu = cpu_seconds(pid) - c0
            wall = time.monotonic() - t0
            assert soak.helper.running, "the helper ended when it ran out of descriptors"
            assert cpu < wall * 0.5, f"the helper spun: {cpu:.1f} s of CPU in {wall:.1f} s without descriptors"
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
        back = wait_for(lambda: status(soak) is not None, 30)
        assert back, "the status was not answered once descriptors came back"
        assert wait_for(lambda: serves_current(soak, "PlayerRelicsModel.dat"), 30), "files not served after"
    return (f"limit {limit} descriptors, all in use: requests got {answers}; {cpu:.2f} s CPU in "
            f"{wall:.0f} s; served again once descriptors came back")


@scenario()
def clock_back_and_forward(soak):
    game = soak.game
    with spell(soak):  # the helper is started again, with the fake clock
        soak.stop_helper()
        soak.start_helper(fake_clock=True)
    try:
        assert status(soak) is not None, "the helper under the fake clock did not answer"

        def set_offset(seconds):
            with open(soak.clock_file, "w") as f:
                f.write(f"{seconds:+d}\n")

        set_offset(-3600)
        spell_entry = [now(), float("inf"), -3600]
        soak.clock_spells.append(spell_entry)
        seen = set()
        deadline = time.monotonic() + 25
        while time.monotonic() < deadline:
            s = status(soak)
            assert s is not None, "the status failed with the clock set back"
            seen.add(s["state"])
            time.sleep(1)
        set_offset(0)
        spell_entry[1] = now()
        soak.clock_spells[soak.clock_spells.index(spell_entry)] = tuple(spell_entry)
        # Forward again: once the game is quiet for 15 s the roster reads ready.
        with game_halted(soak):
            t0 = time.monotonic()
            ready = wait_for(lambda: (s := status(soak)) and s["state"] == "ready", 45, 1.0)
            took = time.monotonic() - t0
            assert ready, "state stuck in processing after the clock was set forward again"
    finally:
        with spell(soak):
            soak.stop_helper()
            soak.start_helper()
    return (f"an hour back for 25 s: state {sorted(seen)} (the files then lie in the future); "
            f"forward again: ready {took:.0f} s after the game's last save began to settle")


@scenario()
def helper_paused_30s(soak):
    pid = soak.helper_unix_pid()
    base = idle_level(soak)
    quitters = []
    with spell(soak):
        os.kill(pid, signal.SIGSTOP)
        try:
            # Clients that give up while the helper is paused: their connections wait in the
            # listener's queue, and must not stay once the helper runs again.
            for i in range(20):
                try:
                    s = harness.connect(timeout=5)
                    if i % 2:
                        s.sendall(b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n\r\n")
                    quitters.append(s)
                except OSError:
                    pass
            time.sleep(30)
            for s in quitters:
                harness.close_with_reset(s)
        finally:
            os.kill(pid, signal.SIGCONT)
        t0 = time.monotonic()
        r = http("GET", "/v1/status", timeout=60)
        first = time.monotonic() - t0
        assert r.status == 200, f"no status after the pause: {r.describe()}"
    settled = wait_for(lambda: unix_figures(pid)["sockets"] <= base + 2 and unix_figures(pid)["sockets"], 30)
    assert settled, f"sockets stayed above the idle {base}: {unix_figures(pid)['sockets']}"
    return f"paused 30 s: the first status after it took {first:.2f} s; open sockets back to {settled} (idle {base})"


@scenario()
def game_appearing_and_disappearing(soak):
    proc = soak.proc
    pid = soak.helper_unix_pid()
    # Natively every descriptor (a process walk that kept its folder open would show); under
    # Wine the sockets, and the handles below.
    key = "fds" if soak.kind == "native" else "sockets"
    base = idle_level(soak, key)
    base_handles = soak.windows_counts()["handles"] if soak.kind == "windows" else None
    flips = 0
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if not proc.start(lock_timeout=600):
                raise AssertionError("could not take the game-process lock")
            t = time.monotonic()
            while time.monotonic() < t + 0.5:
                status(soak)
                time.sleep(0.1)
            proc.stop(keep_lock=True)
            t = time.monotonic()
            while time.monotonic() < t + 0.5:
                status(soak)
                time.sleep(0.1)
            flips += 1
    finally:
        proc.stop()
    assert wait_for(lambda: (s := status(soak)) and s["game"] == "stopped", 30), "game stuck as running"
    after = wait_for(lambda: unix_figures(pid)[key] <= base + 2 and unix_figures(pid)[key], 30)
    assert after, f"{key} stayed above the idle {base}: {unix_figures(pid)[key]}"
    extra = ""
    if soak.kind == "windows":
        handles = wait_for(lambda: (c := soak.windows_counts()) and c["handles"] <= base_handles + 10
                           and c["handles"], 30)
        assert handles, f"handles stayed above {base_handles}: {soak.windows_counts()}"
        extra = f", handles {base_handles} -> {handles}"
    return f"{flips} starts and stops in 20 s, every status agreed; {key} {base} -> {after}{extra}"
