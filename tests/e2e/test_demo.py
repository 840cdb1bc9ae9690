# Builds: native
"""The native helper's demo (--demo): the sample snapshots with the launcher installed, a launch
that runs the game, whose end saves the roster ("processing", then "ready" 15 s later). The
game's 60 s are cut short with the test-only MIREL_DEMO_GAME_SECONDS."""

import os
import time

import harness
from harness import case

ARGS = harness.parse_args()

DEV = "http://localhost:4173"
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "snapshots")
FILES = ("PlayerHeroesModel.dat", "PlayerAnimasModel.dat", "PlayerModel.dat", "PlayerRelicsModel.dat")
ROSTER_TIME_MS = 1_767_268_800_000  # 2026-01-01 12:00:00 UTC, the samples' roster time


def status():
    r = harness.get("/v1/status", origin=DEV)
    assert r.status == 200, r
    return r.json()


def tree_samples():
    out = {}
    for name in FILES:
        path = os.path.join(SAMPLES, name)
        with open(path, "rb") as f:
            out[name] = (f.read(), os.stat(path).st_mtime_ns)
    return out


@case
def launch_runs_the_game_whose_end_saves_the_roster():
    before = tree_samples()
    tmp = harness.tmpdir()
    h = harness.Helper(ARGS, argv=["--demo"], env={"MIREL_DEMO_GAME_SECONDS": "3", "TMPDIR": tmp,
                                                   "MIREL_SNAPSHOTS": "/elsewhere"})
    h.wait_ready()
    assert harness.wait_until(lambda: "Ctrl+C ends it." in h.stderr, 60), h.stderr
    assert h.stderr.startswith("Mirel Helper 0.8.0 (demo)\n"), h.stderr
    assert "a launch runs the game for 3 s" in h.stderr, h.stderr
    assert "  tray      none in the demo\n" in h.stderr, h.stderr

    s = status()
    folder = s["path"]
    assert os.path.dirname(folder) == tmp and os.path.basename(folder).startswith("mirel-helper-demo-"), s
    assert (s["found"], s["saved"], s["state"], s["game"], s["launcher"]) == \
        (True, ROSTER_TIME_MS, "ready", "stopped", True), s
    # The files served are the samples, byte for byte.
    for name in FILES:
        r = harness.get("/v1/file/" + name, origin=DEV)
        assert (r.status, r.body) == (200, before[name][0]), (name, r)

    r = harness.get("/v1/launch-game", method="POST", origin=DEV)
    assert (r.status, r.body) == (200, b'{"ok":true}'), r
    assert status()["game"] == "running"
    # A launch while it runs leaves it alone.
    r = harness.get("/v1/launch-game", method="POST", origin=DEV)
    assert (r.status, r.body) == (200, b'{"ok":true}'), r

    # Its end is its save: stopped and processing, seen together.
    ended = harness.wait_until(lambda: (lambda s: s if s["game"] == "stopped" else None)(status()), 30)
    assert ended, h.stderr
    assert ended["state"] == "processing" and ended["saved"] > ROSTER_TIME_MS, ended
    saved_at = ended["saved"] / 1000
    ready = harness.wait_until(lambda: (lambda s: s if s["state"] == "ready" else None)(status()), 40)
    assert ready and ready["saved"] == ended["saved"], (ready, ended)
    assert time.time() >= saved_at + 15, "ready before the save had settled"
    for name in FILES:
        r = harness.get("/v1/file/" + name, origin=DEV)
        assert (r.status, r.body) == (200, before[name][0]), (name, r)

    # The tree's samples were never touched; the demo's folder goes with the helper.
    assert tree_samples() == before
    assert h.stop() == 0
    assert not os.path.exists(folder), os.listdir(folder)


@case
def demo_takes_no_snapshot_folder():
    r = harness.Helper(ARGS, argv=["--demo", "--snapshots", "/x"])
    assert r.wait_exit() == 2, r.stderr
    assert r.stderr == "mirel-helper: options --demo and --snapshots exclude each other " \
                       "(see mirel-helper --help)\n", r.stderr


harness.run()
