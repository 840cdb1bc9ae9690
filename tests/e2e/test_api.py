#!/usr/bin/python3
"""The helper's API from the outside: the status record, the snapshot files and the launch
endpoint, against a snapshot folder whose files and times each case sets, on the native build
and on MirelHelper.exe under Wine.

Usage: test_api.py --kind native|windows --binary PATH --build-dir DIR
"""

import fcntl
import os
import time

import harness
from harness import case

ARGS = harness.parse_args()
# Every case decides for itself whether the helper sees an override.
os.environ.pop("MIREL_SNAPSHOTS", None)

if ARGS.native:
    # The native helper sees every process of the machine: wait while test_game.py runs
    # stand-ins named like the game, and keep it from starting them while this script expects
    # "game":"stopped". (Under Wine the process list is the prefix's own.)
    _game_lock = open("/tmp/mirel-e2e-game-process.lock", "a")
    fcntl.flock(_game_lock, fcntl.LOCK_SH)

ORIGIN = "http://localhost:4173"
PLATFORM = "windows" if ARGS.windows else "linux"
DEFAULT_DISPLAY = r"%USERPROFILE%\AppData\LocalLow\Hit_Zone\Invokers\aggregate_snapshots"
DEFAULT_PARTS = ("AppData", "LocalLow", "Hit_Zone", "Invokers", "aggregate_snapshots")
# Natively the game may be installed under Wine or Proton; the helper just cannot start it.
NOT_INSTALLED = (b'{"error":"Invokers: Titan Legacy isn\'t installed on this PC"}' if ARGS.windows
                 else b'{"error":"Mirel Helper can\'t start Invokers: Titan Legacy from here"}')
UNKNOWN_FILE = b'{"error":"unknown file"}'

_folders = 0


def fresh_folder():
    """An empty snapshot folder whose path holds blanks and non-ASCII letters."""
    global _folders
    _folders += 1
    path = os.path.join(harness.tmpdir(), f"Zo\u00eb \u00d6degaard {_folders}", "snapshots")
    os.makedirs(path)
    return path


def as_helper_path(unix_path):
    return harness.prefix(ARGS.build_dir).winpath(unix_path) if ARGS.windows else unix_path


def start(env):
    h = harness.Helper(ARGS, env=env)
    h.wait_ready(60)
    return h


def start_on(folder):
    return start({"MIREL_SNAPSHOTS": as_helper_path(folder)})


def json_text(text):
    """The JSON literal contents of a path: backslashes doubled, nothing else to escape here."""
    return text.replace("\\", "\\\\")


def status_body(path, saved=None, state="missing"):
    found = "false" if saved is None else "true"
    saved_text = "null" if saved is None else str(saved)
    return ('{"app":"Mirel Helper","found":%s,"game":"stopped","launcher":false,"path":"%s",'
            '"platform":"%s","saved":%s,"state":"%s","version":"0.8.0"}'
            % (found, json_text(path), PLATFORM, saved_text, state)).encode("utf-8")


def write(folder, name, data=b"", mtime_ns=None):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))
    return path


def status():
    r = harness.get("/v1/status", origin=ORIGIN)
    assert r.status == 200, r
    return r


def expect_status(want, path="/v1/status"):
    r = harness.get(path, origin=ORIGIN)
    assert r.status == 200, r
    assert r.headers["Content-Type"] == "application/json", r
    assert r.body == want, f"\n got {r.body!r}\nwant {want!r}"


@case
def fresh_system_default_folder_and_no_launcher():
    # No override (an empty one counts as none): the default folder. Windows: in the user's
    # profile, which Wine sets from the prefix, shown as a fixed text. Natively, with no Wine or
    # Proton prefix holding the game's folder, the Wine prefix's own, shown as it is.
    if ARGS.windows:
        users = os.path.join(harness.prefix(ARGS.build_dir).path, "drive_c", "users")
        homes = [d for d in os.listdir(users) if d.lower() != "public"]
        assert len(homes) == 1, homes
        home = os.path.join(users, homes[0])
        env = {"MIREL_SNAPSHOTS": ""}
        display = DEFAULT_DISPLAY
    else:
        unix_home = os.path.join(harness.tmpdir(), "home of Zo\u00eb")
        os.makedirs(unix_home)
        home = os.path.join(unix_home, ".wine", "drive_c", "users", "zo\u00eb")
        env = {"MIREL_SNAPSHOTS": "", "HOME": unix_home, "USER": "zo\u00eb", "WINEPREFIX": ""}
        display = os.path.join(home, *DEFAULT_PARTS)
    start(env)

    expect_status(status_body(display))

    r = harness.get("/v1/launch-game", method="POST", origin=ORIGIN)
    assert (r.status, r.body) == (404, NOT_INSTALLED), r

    # The same folder, once the game has saved there.
    folder = os.path.join(home, *DEFAULT_PARTS)
    os.makedirs(folder, exist_ok=True)
    saved_ns = 1_704_067_200_000_000_000  # 2024-01-01T00:00:00Z
    write(folder, "PlayerHeroesModel.dat", b"heroes", saved_ns)
    expect_status(status_body(display, 1_704_067_200_000, "ready"))
    r = harness.get("/v1/file/PlayerHeroesModel.dat", origin=ORIGIN)
    assert (r.status, r.body) == (200, b"heroes"), r


@case
def status_without_roster_files():
    folder = fresh_folder()
    write(folder, "PlayerModel.dat", b"player")
    write(folder, "PlayerRelicsModel.dat", b"relics")
    start_on(folder)
    want = status_body(as_helper_path(folder))
    expect_status(want)
    expect_status(want, "/v1/status?anything=1")
    # The files that are no roster files are served all the same.
    for name, data in (("PlayerModel.dat", b"player"), ("PlayerRelicsModel.dat", b"relics")):
        r = harness.get("/v1/file/" + name, origin=ORIGIN)
        assert (r.status, r.body) == (200, data), r


@case
def status_follows_roster_saves():
    folder = fresh_folder()
    start_on(folder)
    path = as_helper_path(folder)

    # A save 3 s ago is still settling; the fraction of a millisecond is dropped.
    now = time.time_ns()
    heroes_ns = now - 60_000_000_000
    animas_ns = (now - 3_000_000_000) // 1_000_000 * 1_000_000 + 999_999
    write(folder, "PlayerHeroesModel.dat", b"h", heroes_ns)
    write(folder, "PlayerAnimasModel.dat", b"a", animas_ns)
    expect_status(status_body(path, animas_ns // 1_000_000, "processing"))

    # 30 s later (moved into the past rather than waited for) it is ready.
    animas_ns -= 30_000_000_000
    os.utime(os.path.join(folder, "PlayerAnimasModel.dat"), ns=(animas_ns, animas_ns))
    expect_status(status_body(path, animas_ns // 1_000_000, "ready"))

    # The heroes file alone; then a folder in its place, which counts with its own time.
    os.remove(os.path.join(folder, "PlayerAnimasModel.dat"))
    expect_status(status_body(path, heroes_ns // 1_000_000, "ready"))
    os.remove(os.path.join(folder, "PlayerHeroesModel.dat"))
    expect_status(status_body(path))
    dir_ns = now - 20_000_000_000
    os.mkdir(os.path.join(folder, "PlayerHeroesModel.dat"))
    os.utime(os.path.join(folder, "PlayerHeroesModel.dat"), ns=(dir_ns, dir_ns))
    expect_status(status_body(path, dir_ns // 1_000_000, "ready"))

    # A roster file dated in the future is being written, as far as anyone can tell.
    future_ns = now + 60_000_000_000
    write(folder, "PlayerAnimasModel.dat", b"a", future_ns)
    expect_status(status_body(path, future_ns // 1_000_000, "processing"))


@case
def file_bytes_and_headers():
    folder = fresh_folder()
    data = bytes(range(256)) * 3 + b"\r\n\x00end"
    write(folder, "PlayerModel.dat", data, 1_704_067_200_000_000_000)  # 2024-01-01T00:00:00Z
    write(folder, "PlayerAnimasModel.dat", b"", 1_704_067_200_123_456_789)
    write(folder, "PlayerRelicsModel.dat", b"old", -500_000)  # 1969-12-31T23:59:59.9995Z
    start_on(folder)

    r = harness.get("/v1/file/PlayerModel.dat", origin=ORIGIN)
    assert r.status == 200, r
    assert r.body == data, r
    assert r.headers["Content-Type"] == "application/octet-stream", r
    assert r.headers["Content-Length"] == str(len(data)), r
    assert r.headers.get_all("X-File-Modified") == ["1704067200000"], r
    assert r.headers["Access-Control-Allow-Origin"] == ORIGIN, r
    assert r.headers["Access-Control-Expose-Headers"] == "X-File-Modified", r
    assert r.headers["Cache-Control"] == "no-store", r

    r = harness.get("/v1/file/PlayerAnimasModel.dat", origin=ORIGIN)
    assert r.status == 200, r
    assert (r.headers["Content-Length"], r.body) == ("0", b""), r
    assert r.headers["X-File-Modified"] == "1704067200123", r

    r = harness.get("/v1/file/PlayerRelicsModel.dat", origin=ORIGIN)
    assert (r.status, r.body) == (200, b"old"), r
    assert r.headers["X-File-Modified"] == "-1", r


@case
def files_that_are_not_served():
    folder = fresh_folder()
    write(folder, "PlayerModel.dat", b"player")
    # Decoys beside and above the folder, where a name that resolved would lead.
    write(os.path.dirname(folder), "PlayerModel.dat", b"outside")
    os.mkdir(os.path.join(folder, "PlayerAnimasModel.dat"))
    start_on(folder)

    for name in ("PlayerRelicsModel.dat", "PlayerAnimasModel.dat"):  # absent; a folder
        r = harness.get("/v1/file/" + name, origin=ORIGIN)
        want = ('{"error":"%s not found. Is the game installed?"}' % name).encode()
        assert (r.status, r.body) == (404, want), r
        assert "X-File-Modified" not in r.headers, r

    for target in ("/v1/file/playermodel.dat", "/v1/file/PLAYERMODEL.DAT", "/v1/file/",
                   "/v1/file/PlayerModel.dat/", "/v1/file/PlayerModel.dat.",
                   "/v1/file/%2E%2E%2FPlayerModel.dat", "/v1/file/..%2f..%2fPlayerModel.dat",
                   "/v1/file/.%2FPlayerModel.dat", "/v1/file/%5CPlayerModel.dat"):
        r = harness.get(target, origin=ORIGIN)
        assert (r.status, r.body) == (404, UNKNOWN_FILE), (target, r)


@case
def gate_on_the_wire():
    folder = fresh_folder()
    write(folder, "PlayerModel.dat", b"player")
    start_on(folder)

    r = harness.get("/v1/file/PlayerModel.dat", method="OPTIONS", origin=ORIGIN,
                    host="localhost:47313")
    assert (r.status, r.body) == (204, b""), r
    for name, value in (("Access-Control-Allow-Origin", ORIGIN), ("Vary", "Origin"),
                        ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                        ("Access-Control-Allow-Private-Network", "true"),
                        ("Access-Control-Expose-Headers", "X-File-Modified"),
                        ("Cache-Control", "no-store"), ("Connection", "close")):
        assert r.headers.get_all(name) == [value], (name, r)

    refusals = (
        dict(host="LOCALHOST:47313", origin=ORIGIN, want=b'{"error":"wrong host"}'),
        dict(host="127.0.0.1:47313", origin="http://localhost:4173/",
             want=b'{"error":"this site may not use Mirel Helper"}'),
        dict(host="127.0.0.1:47313", origin=None,
             want=b'{"error":"open Vantoria to use Mirel Helper"}'),
    )
    for c in refusals:
        r = harness.get("/v1/file/PlayerModel.dat", host=c["host"], origin=c["origin"])
        assert (r.status, r.body) == (403, c["want"]), (c, r)
        assert not [n for n in r.headers.names() if n.lower().startswith("access-control-")], r
        assert "Vary" not in r.headers, r


harness.run()
