#!/usr/bin/python3
"""Only the player's own programs: requests made by another user of the computer (uid 65534,
through setpriv) get 403 with the own-user text, for every method, while the helper's own
user is served beside them. Natively the request log says why. Under Wine the TCP table names no
process for a connection made outside Wine, so the helper cannot tell its user: it serves as
before and says so once in its diagnostics.

Usage: test_other_user.py --kind native|windows --binary PATH --build-dir DIR
"""

import fcntl
import json
import os
import subprocess
import sys

import harness
from harness import case

ARGS = harness.parse_args()
os.environ.pop("MIREL_SNAPSHOTS", None)

if ARGS.native:
    # The status reads the game as stopped only while no stand-in of test_game.py runs.
    _game_lock = open("/tmp/mirel-e2e-game-process.lock", "a")
    fcntl.flock(_game_lock, fcntl.LOCK_SH)

ORIGIN = "http://localhost:4173"
OTHER_USER = b'{"error":"request from another user of this computer"}'
NOBODY = 65534

# The requests of a page, with the preflight: (name, method, path).
REQUESTS = [
    ("status", "GET", "/v1/status"),
    ("file", "GET", "/v1/file/PlayerModel.dat"),
    ("launch", "POST", "/v1/launch-game"),
    ("preflight", "OPTIONS", "/v1/status"),
]

# Sends each request on a connection of its own, as whatever user runs it, and prints the
# replies as JSON: [[status, body], ...].
CLIENT = r"""
import json, socket, sys
out = []
for method, path, origin in json.loads(sys.argv[1]):
    s = socket.create_connection(("127.0.0.1", 47313), timeout=30)
    s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:47313\r\nOrigin: {origin}\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    out.append([int(head.split(b" ")[1]) if head else 0, body.decode("latin-1")])
print(json.dumps(out))
"""


def replies(uid=None):
    """{name: (status, body)} of REQUESTS, sent by a process of `uid` (None: this one's user)."""
    user = [] if uid is None else ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
    wanted = [[method, path, ORIGIN] for _, method, path in REQUESTS]
    cp = subprocess.run(user + [sys.executable, "-c", CLIENT, json.dumps(wanted)], capture_output=True,
                        timeout=120, cwd="/")
    assert cp.returncode == 0, cp
    got = json.loads(cp.stdout)
    return {name: (status, body.encode("latin-1")) for (name, _, _), (status, body) in zip(REQUESTS, got)}


def start_with_snapshots(argv=()):
    folder = os.path.join(harness.tmpdir(), f"snapshots-{len(os.listdir(harness.tmpdir()))}")
    os.makedirs(folder)
    with open(os.path.join(folder, "PlayerModel.dat"), "wb") as f:
        f.write(b"the player's roster")
    path = harness.prefix(ARGS.build_dir).winpath(folder) if ARGS.windows else folder
    h = harness.Helper(ARGS, env={"MIREL_SNAPSHOTS": path}, argv=argv)
    h.wait_ready(60)
    return h


@case
def another_users_requests_are_refused():
    start_with_snapshots(["--log-requests"] if ARGS.native else [])
    other = replies(NOBODY)
    own = replies()
    print("as uid 65534:", {k: v[0] for k, v in other.items()})
    print("as the helper's user:", {k: v[0] for k, v in own.items()})

    # The player's own requests, beside them: served as always.
    assert own["status"][0] == 200, own
    assert own["file"] == (200, b"the player's roster"), own
    assert own["launch"][0] == 404, own  # no launcher here
    assert own["preflight"] == (204, b""), own

    if ARGS.native:
        for name, (status, body) in other.items():
            assert (status, body) == (403, OTHER_USER), (name, status, body)
    else:
        # Wine: a Linux process's connection has no Windows owner process. Served as before.
        assert other["status"][0] == 200, other
        assert other["file"][0] == 200, other


@case
def the_request_log_says_why():
    if ARGS.windows:
        return  # the request log is the native build's
    h = start_with_snapshots(["--log-requests"])
    replies(NOBODY)
    want = "-> 403 (request from another user of this computer (uid 65534))"
    assert harness.wait_until(lambda: h.stderr.count(want) == len(REQUESTS), 30), h.stderr


harness.run()
