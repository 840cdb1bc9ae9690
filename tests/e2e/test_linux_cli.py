# Builds: native
"""The native helper as a Linux program: its command line, start banner, request log, the search
for the game's folder in Wine and Proton prefixes, and the per-user installation."""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile

import harness
from harness import case

ARGS = harness.parse_args()

DEV = "http://localhost:4173"
PARTS = ("AppData", "LocalLow", "Hit_Zone", "Invokers", "aggregate_snapshots")
BANNER_END = "Ctrl+C ends it."
CANNOT_LAUNCH = "Mirel Helper can't start Invokers: Titan Legacy from here"


def q(text):
    """A path as the banner writes it: bare, or quoted with \\xNN for every byte that is not
    printable ASCII (as the request log quotes what a client sends)."""
    raw = text.encode()
    if raw and all(0x20 < b < 0x7f and b not in b'"\\' for b in raw):
        return text
    out = ""
    for b in raw:
        out += "\\" + chr(b) if b in b'"\\' else chr(b) if 0x20 <= b < 0x7f else "\\x%02x" % b
    return '"' + out + '"'


def run(argv, env=None, timeout=60):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([ARGS.binary] + argv, env=full, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def wait_banner(h):
    assert harness.wait_until(lambda: BANNER_END in h.stderr or not h.running, 60), h.stderr
    assert h.running, h.stderr
    return h.stderr


def status_path():
    r = harness.get("/v1/status", origin=DEV)
    assert r.status == 200, r
    return r.json()["path"]


@case
def command_line_table():
    usage = run(["--help"]).stdout
    assert usage.startswith("Usage: mirel-helper [OPTION]...\n"), usage
    for option in ("--snapshots DIR", "--log-requests", "--install-user", "--uninstall-user",
                   "--help", "--version"):
        assert option in usage, option
    rows = [
        # (arguments, exit status, stdout, the one stderr line; None: nothing on stderr)
        (["--help"], 0, usage, None),
        (["-h", "--log-requests"], 0, usage, None),
        (["--version"], 0, "Mirel Helper 0.8.0\n", None),
        (["--snapshots"], 2, "", "mirel-helper: option --snapshots needs a folder (see mirel-helper --help)"),
        (["--snapshots="], 2, "", "mirel-helper: option --snapshots needs a folder, not an empty text "
                                  "(see mirel-helper --help)"),
        (["--bogus"], 2, "", "mirel-helper: unknown option '--bogus' (see mirel-helper --help)"),
        (["--bogus", "--help"], 2, "", "mirel-helper: unknown option '--bogus' (see mirel-helper --help)"),
        (["serve"], 2, "", "mirel-helper: unexpected argument 'serve' (see mirel-helper --help)"),
        (["--install-user", "--log-requests"], 2, "",
         "mirel-helper: --install-user takes no other option (--log-requests) (see mirel-helper --help)"),
        (["--install-user", "--uninstall-user"], 2, "",
         "mirel-helper: options --install-user and --uninstall-user exclude each other "
         "(see mirel-helper --help)"),
    ]
    for argv, rc, out, err in rows:
        cp = run(argv)
        assert (cp.returncode, cp.stdout) == (rc, out), (argv, cp)
        assert cp.stderr == ("" if err is None else err + "\n"), (argv, cp.stderr)
        # Nothing started: the port stays free.
        assert harness.port_free(), argv


@case
def banner_and_the_option_winning_over_the_variable():
    tmp = harness.tmpdir()
    by_variable = os.path.join(tmp, "by variable")
    by_option = os.path.join(tmp, "by option Zo\u00eb")
    os.makedirs(by_option)
    h = harness.Helper(ARGS, env={"MIREL_SNAPSHOTS": by_variable},
                       argv=["--snapshots", by_option, "--no-tray"])
    h.wait_ready()
    banner = wait_banner(h)
    origins = " ".join(["https://vantoria.example", "https://www.vantoria.example",
                        "http://localhost:4173", "http://127.0.0.1:4173"])
    want = (f"Mirel Helper 0.8.0\n"
            f"  serving   http://127.0.0.1:47313 (and http://localhost:47313)\n"
            f"  snapshots {q(by_option)} (exists)\n"
            f"            set by --snapshots\n"
            f"  origins   {origins}\n"
            f"  requests  not logged (--log-requests logs them)\n"
            f"  tray      none, --no-tray\n"
            f"{BANNER_END}\n")
    assert banner == want, f"\n{banner}"
    assert status_path() == by_option
    assert h.stop() == 0

    h = harness.Helper(ARGS, env={"MIREL_SNAPSHOTS": by_variable})
    h.wait_ready()
    assert f"  snapshots {q(by_variable)} (does not exist yet)\n            set by MIREL_SNAPSHOTS\n" \
        in wait_banner(h), h.stderr
    assert status_path() == by_variable
    h.proc.send_signal(signal.SIGINT)
    assert h.wait_exit(60) == 0

    # A relative folder is the one under the working folder at the start, shown as a real path;
    # a file is not taken for a folder.
    with open(os.path.join(tmp, "a file"), "w") as f:
        f.write("not a folder")
    here = os.getcwd()
    os.chdir(tmp)
    try:
        h = harness.Helper(ARGS, argv=["--snapshots", "a file"])
        h.wait_ready()
    finally:
        os.chdir(here)
    assert f"  snapshots {q(os.path.join(tmp, 'a file'))} (not a folder)\n" in wait_banner(h), h.stderr
    assert status_path() == os.path.join(tmp, "a file")
    assert h.stop() == 0


def make_snapshots(prefix, user, saved_ns=None):
    folder = os.path.join(prefix, "drive_c", "users", user, *PARTS)
    os.makedirs(folder, exist_ok=True)
    if saved_ns is not None:
        path = os.path.join(folder, "PlayerHeroesModel.dat")
        with open(path, "wb") as f:
            f.write(b"heroes")
        os.utime(path, ns=(saved_ns, saved_ns))
    return folder


@case
def finds_the_newest_game_folder_in_wine_and_proton_prefixes():
    home = os.path.join(harness.tmpdir(), "home Zo\u00eb")
    steam = os.path.join(home, ".local", "share", "Steam")
    library = os.path.join(harness.tmpdir(), "SD card", "Steam Library")
    os.makedirs(os.path.join(steam, "steamapps"))
    with open(os.path.join(steam, "steamapps", "libraryfolders.vdf"), "w") as f:
        f.write('"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n\t"1"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n}\n'
                % (steam, library))
    os.makedirs(os.path.join(home, ".steam"))
    os.symlink(steam, os.path.join(home, ".steam", "steam"))
    env = {"HOME": home, "USER": "zo\u00eb", "WINEPREFIX": "", "MIREL_SNAPSHOTS": ""}

    # Nothing yet: the Wine prefix's own folder, shown as a real path.
    fallback = os.path.join(home, ".wine", "drive_c", "users", "zo\u00eb", *PARTS)
    h = harness.Helper(ARGS, env=env)
    h.wait_ready()
    assert f"  snapshots {q(fallback)} (does not exist yet)\n            no game folder found" in wait_banner(h), h.stderr
    assert status_path() == fallback
    assert h.stop() == 0

    make_snapshots(os.path.join(home, ".wine"), "zo\u00eb", 1_600_000_000_000_000_000)
    make_snapshots(os.path.join(steam, "steamapps", "compatdata", "111", "pfx"), "steamuser")
    newest = make_snapshots(os.path.join(library, "steamapps", "compatdata", "1234", "pfx"), "steamuser",
                            1_700_000_000_000_000_000)
    h = harness.Helper(ARGS, env=env)
    h.wait_ready()
    banner = wait_banner(h)
    assert f"  snapshots {q(newest)} (exists)\n" \
           f"            found in the Proton prefix of Steam app 1234 in {q(library)}\n" \
           f"            (the newest roster of 3 found; the others:\n" in banner, banner
    assert status_path() == newest
    r = harness.get("/v1/file/PlayerHeroesModel.dat", origin=DEV)
    assert (r.status, r.body) == (200, b"heroes"), r
    assert h.stop() == 0


def steam_home(libraries=()):
    """A home with native Steam whose libraryfolders.vdf lists Steam's own folder and
    `libraries`; (home, Steam's folder)."""
    home = tempfile.mkdtemp(dir=harness.tmpdir(), prefix="home ")
    steam = os.path.join(home, ".local", "share", "Steam")
    os.makedirs(os.path.join(steam, "steamapps", "compatdata"))
    entries = "".join('\t"%d"\n\t{\n\t\t"path"\t\t"%s"\n\t}\n' % (i, p)
                      for i, p in enumerate((steam,) + tuple(libraries)))
    with open(os.path.join(steam, "steamapps", "libraryfolders.vdf"), "w") as f:
        f.write('"libraryfolders"\n{\n' + entries + "}\n")
    return home, steam


def stand_in_openers(xdg_status):
    """A PATH whose xdg-open (ending with `xdg_status`) and gio record their arguments; the
    PATH and a function that gives the recorded lines."""
    bin_dir = tempfile.mkdtemp(dir=harness.tmpdir(), prefix="openers-")
    record = os.path.join(bin_dir, "record")
    for name, status in (("xdg-open", xdg_status), ("gio", 0)):
        with open(os.path.join(bin_dir, name), "w") as f:
            f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit %d\n' % (name, record, status))
        os.chmod(os.path.join(bin_dir, name), 0o755)

    def recorded():
        if not os.path.exists(record):
            return []
        with open(record, encoding="utf-8") as f:
            return f.read().splitlines()
    return bin_dir + os.pathsep + os.environ["PATH"], recorded


@case
def launch_under_proton_opens_the_steam_game():
    home, steam = steam_home()
    for xdg_status, want in ((0, ["xdg-open steam://rungameid/1234"]),
                             # Outside a desktop the generic xdg-open cannot open the link.
                             (3, ["xdg-open steam://rungameid/1234", "gio open steam://rungameid/1234"])):
        path, recorded = stand_in_openers(xdg_status)
        env = {"HOME": home, "USER": "player", "WINEPREFIX": "", "MIREL_SNAPSHOTS": "", "PATH": path}
        h = harness.Helper(ARGS, env=env)
        h.wait_ready()
        wait_banner(h)
        if xdg_status == 0:
            # Nothing found yet: nothing to start, and the 404 says what is true.
            r = harness.get("/v1/status", origin=DEV)
            assert r.json()["launcher"] is False, r
            r = harness.get("/v1/launch-game", method="POST", origin=DEV)
            assert (r.status, r.json()) == (404, {"error": CANNOT_LAUNCH}), r
            # The game's first start makes its folder in its Proton prefix: the next search
            # finds it, says so, and the launch follows it.
            folder = make_snapshots(os.path.join(steam, "steamapps", "compatdata", "1234", "pfx"), "steamuser")
            launcher = harness.wait_until(
                lambda: harness.get("/v1/status", origin=DEV).json()["launcher"] or None, 60)
            assert launcher, h.stderr
            assert harness.wait_until(lambda: "snapshots now" in h.stderr, 30), h.stderr
            assert f"mirel-helper: snapshots now {q(folder)}, found in the Proton prefix of Steam app 1234 " \
                   f"in {q(steam)}\n" in h.stderr, h.stderr
        r = harness.get("/v1/launch-game", method="POST", origin=DEV)
        assert (r.status, r.body) == (200, b'{"ok":true}'), r
        assert harness.wait_until(lambda: recorded() == want or None, 60), (recorded(), h.stderr)
        assert h.stop() == 0

    # The same folder named by --snapshots: nothing tells which game it belongs to.
    path, recorded = stand_in_openers(0)
    h = harness.Helper(ARGS, env={"PATH": path}, argv=["--snapshots", folder])
    h.wait_ready()
    r = harness.get("/v1/launch-game", method="POST", origin=DEV)
    assert (r.status, r.json()) == (404, {"error": CANNOT_LAUNCH}), r
    assert harness.get("/v1/status", origin=DEV).json()["launcher"] is False
    assert h.stop() == 0
    assert recorded() == []


@case
def launch_without_an_opener_is_refused():
    # A Proton prefix is found, but neither xdg-open nor gio is there to start Steam's link.
    home, steam = steam_home()
    make_snapshots(os.path.join(steam, "steamapps", "compatdata", "1234", "pfx"), "steamuser")
    bare = tempfile.mkdtemp(dir=harness.tmpdir(), prefix="bare-path-")
    h = harness.Helper(ARGS, env={"HOME": home, "USER": "player", "WINEPREFIX": "", "MIREL_SNAPSHOTS": "",
                                  "PATH": bare})
    h.wait_ready()
    wait_banner(h)
    assert harness.get("/v1/status", origin=DEV).json()["launcher"] is False
    r = harness.get("/v1/launch-game", method="POST", origin=DEV)
    assert (r.status, r.json()) == (404, {"error": CANNOT_LAUNCH}), r
    assert h.stop() == 0


@case
def another_users_prefix_in_a_shared_library_is_passed_over():
    # The player's Steam lists a games folder that every user may write to. Another user made a
    # Proton prefix there, with a roster dated 2099 and the snapshot files linked to the player's
    # private files. (Running as root, the fixture gives that prefix to another uid; otherwise it
    # is the player's, but open to every user, which is passed over all the same.)
    shared = tempfile.mkdtemp(dir=harness.tmpdir(), prefix="shared games ")
    os.chmod(shared, 0o1777)
    home, steam = steam_home([shared])
    own = make_snapshots(os.path.join(steam, "steamapps", "compatdata", "1234", "pfx"), "steamuser",
                         1_700_000_000_000_000_000)
    with open(os.path.join(own, "PlayerModel.dat"), "wb") as f:
        f.write(b"the player's own")
    secret = os.path.join(home, "private.dat")
    with open(secret, "wb") as f:
        f.write(b"private bytes")
    os.chmod(secret, 0o600)
    app = os.path.join(shared, "steamapps", "compatdata", "999")
    planted = make_snapshots(os.path.join(app, "pfx"), "steamuser", 4_070_908_800_000_000_000)  # 2099
    os.symlink(secret, os.path.join(planted, "PlayerModel.dat"))
    if os.geteuid() == 0:
        for root, dirs, files in os.walk(os.path.join(shared, "steamapps")):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, 12345, 12345)
        culprit, why = os.path.join(shared, "steamapps", "compatdata", "999"), "belongs to another user (uid 12345)"
    else:
        os.chmod(os.path.join(app, "pfx"), 0o777)
        culprit, why = os.path.join(app, "pfx"), "may be written by every user"

    h = harness.Helper(ARGS, env={"HOME": home, "USER": "player", "WINEPREFIX": "", "MIREL_SNAPSHOTS": ""})
    h.wait_ready()
    banner = wait_banner(h)
    assert f"  snapshots {q(own)} (exists)\n" in banner, banner
    assert f"            passed over {q(planted)} in the Proton prefix of Steam app 999 in {q(shared)}:\n" \
           f"             {q(culprit)} {why}\n" in banner, banner
    assert status_path() == own
    r = harness.get("/v1/file/PlayerModel.dat", origin=DEV)
    assert (r.status, r.body) == (200, b"the player's own"), r
    assert h.stop() == 0


@case
def a_prefix_swapped_after_discovery_is_passed_over_at_its_next_use():
    """In a Steam library whose compatdata every user may write to, another user links
    compatdata/1 to the player's prefix, later renames the player's prefix away and makes their
    own in its place, and gives a file of the player's a second name in the player's folder."""
    if os.geteuid() != 0:
        return  # needs root, to give folders to another uid
    shared = tempfile.mkdtemp(dir=harness.tmpdir(), prefix="shared games ")
    os.chmod(shared, 0o755)
    home, steam = steam_home([shared])
    compat = os.path.join(shared, "steamapps", "compatdata")
    os.makedirs(compat)
    os.chmod(compat, 0o1777)
    real = os.path.join(compat, "2357570")
    own = make_snapshots(os.path.join(real, "pfx"), "steamuser", 1_700_000_000_000_000_000)
    with open(os.path.join(own, "PlayerModel.dat"), "wb") as f:
        f.write(b"the player's own")
    os.symlink("2357570", os.path.join(compat, "1"))
    os.lchown(os.path.join(compat, "1"), 12345, 12345)

    h = harness.Helper(ARGS, env={"HOME": home, "USER": "player", "WINEPREFIX": "", "MIREL_SNAPSHOTS": ""})
    h.wait_ready()
    banner = wait_banner(h)
    assert "Steam app 2357570" in banner and "Steam app 1 " not in banner, banner
    assert status_path() == own

    # The swap: the player's prefix renamed away, another user's made in its place.
    os.rename(real, os.path.join(compat, "moved"))
    theirs = make_snapshots(os.path.join(real, "pfx"), "steamuser", 4_070_908_800_000_000_000)  # 2099
    with open(os.path.join(theirs, "PlayerModel.dat"), "wb") as f:
        f.write(b"planted")
    for root, dirs, files in os.walk(real):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.lchown(name, 12345, 12345)
    r = harness.get("/v1/file/PlayerModel.dat", origin=DEV)
    assert r.body != b"planted", r
    record = harness.get("/v1/status", origin=DEV).json()
    assert record["path"] != theirs and record["saved"] != 4_070_908_800_000, record

    # A second name for a private file of the player's, in the folder now in use: refused.
    moved = record["path"]
    secret = os.path.join(home, "private.dat")
    with open(secret, "wb") as f:
        f.write(b"private bytes")
    os.remove(os.path.join(moved, "PlayerModel.dat"))
    os.link(secret, os.path.join(moved, "PlayerModel.dat"))
    r = harness.get("/v1/file/PlayerModel.dat", origin=DEV)
    assert r.status == 404 and b"private" not in r.body, r
    assert h.stop() == 0


@case
def banner_passes_no_terminal_escape_from_folder_names():
    home = tempfile.mkdtemp(dir=harness.tmpdir(), prefix="home ")
    name = "x\x1b]0;owned\x07\x1b[2J"
    folder = make_snapshots(os.path.join(home, ".wine"), name, 1_700_000_000_000_000_000)
    h = harness.Helper(ARGS, env={"HOME": home, "USER": "player", "WINEPREFIX": "", "MIREL_SNAPSHOTS": ""})
    h.wait_ready()
    banner = wait_banner(h)
    assert "\x1b" not in banner and "\x07" not in banner, repr(banner)
    assert f"  snapshots {q(folder)} (exists)\n" in banner, banner
    assert "\\x1b]0;owned\\x07\\x1b[2J" in banner, banner
    assert status_path() == folder
    assert h.stop() == 0


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*) in \d+\.\d ms$")


@case
def request_log_says_what_became_of_each_request():
    folder = os.path.join(harness.tmpdir(), "logged")
    os.makedirs(folder)
    with open(os.path.join(folder, "PlayerModel.dat"), "wb") as f:
        f.write(b"file-bytes-never-logged")
    h = harness.Helper(ARGS, argv=["--log-requests", "--snapshots", folder])
    h.wait_ready()
    assert "  requests  logged below\n" in wait_banner(h)
    start = len(h.stderr)
    assert harness.get("/v1/status", origin=DEV).status == 200
    assert harness.get("/v1/file/PlayerModel.dat", origin=DEV).status == 200
    assert harness.get("/v1/status", origin="http://localhost:4174").status == 403
    assert harness.get("/v1/status", host="rebound.example:47313", origin=DEV).status == 403
    assert harness.get("/v1/file/PlayerModel.dat", body=b"body-never-logged",
                       headers=[("Content-Length", "17")]).status == 403
    lines = harness.wait_until(lambda: (lambda ls: ls if len(ls) >= 5 else None)(
        h.stderr[start:].splitlines()), 60)
    assert lines is not None, h.stderr
    got = []
    for line in lines:
        m = LOG_LINE.match(line)
        assert m, line
        got.append(m.group(1))
    assert got == [
        "GET /v1/status origin=http://localhost:4173 host=127.0.0.1:47313 -> 200",
        "GET /v1/file/PlayerModel.dat origin=http://localhost:4173 host=127.0.0.1:47313 -> 200",
        "GET /v1/status origin=http://localhost:4174 host=127.0.0.1:47313 -> 403 "
        "(this site may not use Mirel Helper)",
        "GET /v1/status origin=http://localhost:4173 host=rebound.example:47313 -> 403 (wrong host)",
        "GET /v1/file/PlayerModel.dat origin=- host=127.0.0.1:47313 -> 403 (open Vantoria to use Mirel Helper)",
    ], "\n".join(lines)
    assert "never-logged" not in h.stderr
    assert h.stop() == 0


@case
def request_log_that_nobody_reads_stops_no_reply():
    """stderr is a pipe that nobody reads. Once the pipe and the log's queue are full, the log
    drops lines instead of holding replies; when the pipe is read again, a line says how many
    were dropped, and every request is accounted for."""
    requests = 1000
    path = "/v1/file/" + "x" * 1500  # long lines fill the pipe after some 40 requests
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([ARGS.binary, "--log-requests", "--snapshots", harness.tmpdir()],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end)
    os.close(write_end)
    try:
        assert harness.wait_until(harness.can_connect, 60), "the helper does not accept"
        for i in range(requests):
            r = harness.get(path, origin=DEV)
            assert r.status == 404, f"request {i}: {r.status}"
        out = b""
        dropped = None
        while dropped is None:
            assert select.select([read_end], [], [], 60)[0], out[-2000:]
            chunk = os.read(read_end, 65536)
            assert chunk, out[-2000:]
            out += chunk
            m = re.search(rb" (\d+) request log lines dropped: [^\n]*\n", out)
            dropped = int(m.group(1)) if m else None
        logged = out.count(b" -> 404 (unknown file) in ")
        assert dropped > 0 and logged + dropped == requests, (logged, dropped)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        os.close(read_end)
    assert proc.returncode == 0, proc.returncode


@case
def refused_start_says_one_true_thing_and_ends_with_1():
    with harness.hold_port():
        cp = run([])
        assert cp.returncode == 1, cp
        # Another program holds the port (here this script's python): it is named, with what
        # ends it, in one line.
        name = os.path.basename(os.path.realpath(sys.executable))
        pid = os.getpid()
        assert cp.stderr == f"mirel-helper: cannot start: port 47313 is in use by {name} (process id {pid}); " \
                            f"end that program (kill {pid}), then start Mirel Helper again\n", cp.stderr
        # A link start stays silent: the running copy serves the page that opened the link.
        cp = run(["mirelhelper://start"])
        assert (cp.returncode, cp.stdout, cp.stderr) == (0, "", ""), cp
    h = harness.Helper(ARGS, argv=["--snapshots", harness.tmpdir()])
    h.wait_ready()
    cp = run([])
    assert (cp.returncode, cp.stderr) == (
        1, f"mirel-helper: Mirel Helper is already running (process id {h.proc.pid}) and serves "
           f"http://127.0.0.1:47313; this copy ends\n"), cp
    assert h.stop() == 0


@case
def port_held_by_another_users_helper_names_that_user():
    """A second user of the machine is told that the port is another user's, by name, and never
    that the helper is already running (which would send them to another user's helper)."""
    if os.geteuid() != 0:
        return  # needs root, to start the first helper as uid 65534
    folder = tempfile.mkdtemp(dir="/tmp", prefix="mirel-nobody-")
    os.chmod(folder, 0o755)
    binary = os.path.join(folder, "mirel-helper")
    shutil.copy2(ARGS.binary, binary)
    theirs = subprocess.Popen(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary, "--no-tray",
         "--snapshots", folder], env={"PATH": "/usr/bin:/bin", "HOME": folder}, cwd="/",
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        assert harness.wait_until(harness.can_connect, 60), "the other user's helper did not start"
        cp = run([])
        assert (cp.returncode, cp.stderr) == (
            1, "mirel-helper: cannot start: port 47313 is in use by a program of the user nobody (perhaps their "
               "own Mirel Helper); only one user at a time can run Mirel Helper here\n"), cp
    finally:
        theirs.kill()
        theirs.wait(60)
        shutil.rmtree(folder, ignore_errors=True)


# ---- Installation for one user ---------------------------------------------------------------

def tree(root):
    """{relative path: bytes, or "->target" for a link, or None for a folder} under root."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            out[os.path.relpath(p, root)] = ("->" + os.readlink(p)) if os.path.islink(p) else None
        for f in filenames:
            p = os.path.join(dirpath, f)
            if os.path.islink(p):
                out[os.path.relpath(p, root)] = "->" + os.readlink(p)
            else:
                with open(p, "rb") as fh:
                    out[os.path.relpath(p, root)] = fh.read()
    return out


def verify_unit(unit, home):
    runtime = os.path.join(harness.tmpdir(), "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    # systemd-analyze needs a runtime folder in user mode; no user bus or session is asked for.
    cp = subprocess.run(["systemd-analyze", "verify", "--user", unit], capture_output=True, text=True,
                        env=dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime), timeout=120)
    assert cp.returncode == 0 and cp.stderr.strip() == "", cp


def exec_value_of(entry_text):
    return re.search(r"^Exec=(.*)$", entry_text, re.M).group(1)


@case
def install_and_uninstall_for_one_user():
    for tool in ("systemd-analyze", "desktop-file-validate"):
        assert shutil.which(tool), f"{tool} is missing (scripts/install-deps.sh installs it)"
    base = harness.tmpdir()
    home = os.path.join(base, "player home")
    config = os.path.join(home, "my config")   # XDG_CONFIG_HOME
    data = os.path.join(home, "my data")       # XDG_DATA_HOME
    os.makedirs(os.path.join(config, "systemd"))
    os.makedirs(os.path.join(data, "applications"))
    with open(os.path.join(data, "applications", "other.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Other\nExec=other %U\nMimeType=text/x-other;\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Added Associations]\ntext/x-other=other.desktop;\n")
    # The binary where a player may keep it: blanks, non-ASCII and the characters that the two
    # formats give a meaning to.
    where = os.path.join(base, "Zo\u00eb & co", "50% $HOME `x`;bin")
    os.makedirs(where)
    binary = os.path.join(where, "mirel-helper")
    shutil.copy2(ARGS.binary, binary)
    runtime = os.path.join(base, "runtime of install")
    os.makedirs(runtime, mode=0o700)
    # No user session to reach: installing and uninstalling call systemctl --user, which must
    # not touch the session of whoever runs the tests.
    env = {"HOME": home, "XDG_CONFIG_HOME": config, "XDG_DATA_HOME": data, "XDG_RUNTIME_DIR": runtime,
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(runtime, "no-bus")}
    before = tree(home)

    cp = subprocess.run([binary, "--install-user"], env=dict(os.environ, **env), capture_output=True,
                        text=True, timeout=120)
    assert cp.returncode == 0, cp
    assert cp.stdout.endswith("To start it now and at every login:\n"
                              "  systemctl --user enable --now mirel-helper.service\n"), cp.stdout
    unit = os.path.join(config, "systemd", "user", "mirel-helper.service")
    entry = os.path.join(data, "applications", "mirel-helper.desktop")
    with open(unit, encoding="utf-8") as f:
        unit_text = f.read()
    assert 'ExecStart="%s"\n' % binary.replace("%", "%%") in unit_text, unit_text
    verify_unit(unit, home)
    cp_valid = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=60)
    assert cp_valid.returncode == 0 and cp_valid.stdout.strip() == "", cp_valid
    with open(entry, encoding="utf-8") as f:
        entry_text = f.read()
    assert "MimeType=x-scheme-handler/mirelhelper;\n" in entry_text, entry_text
    assert f"  {entry}  (opens mirelhelper: links)\n" in cp.stdout, cp.stdout
    assert "NOT registered" not in cp.stdout, cp.stdout
    # The application menu's entry: shown, and it starts the helper with --start.
    menu = os.path.join(data, "applications", "mirel-helper-start.desktop")
    assert f"  {menu}  (\"Mirel Helper\" in the application menu)\n" in cp.stdout, cp.stdout
    cp_valid = subprocess.run(["desktop-file-validate", menu], capture_output=True, text=True, timeout=60)
    assert cp_valid.returncode == 0 and cp_valid.stdout.strip() == "", cp_valid
    with open(menu, encoding="utf-8") as f:
        menu_text = f.read()
    assert "NoDisplay" not in menu_text and "\nName=Mirel Helper\n" in menu_text, menu_text
    assert exec_value_of(menu_text) == exec_value_of(entry_text)[:-2] + "--start", menu_text
    # The Exec value, unescaped as a desktop reads it, is the binary as one argument, then %u.
    exec_value = exec_value_of(entry_text)
    unescaped = exec_value.replace("\\\\", "\\")
    m = re.fullmatch(r'"((?:[^"\\]|\\.)*)" %u', unescaped)
    assert m, exec_value
    assert re.sub(r"\\(.)", r"\1", m.group(1)).replace("%%", "%") == binary, exec_value
    for size in (16, 24, 32, 48, 64, 256):
        icon = os.path.join(data, "icons", "hicolor", f"{size}x{size}", "apps", "mirel-helper.png")
        with open(icon, "rb") as f:
            head = f.read(24)
        assert head[:8] == b"\x89PNG\r\n\x1a\n", icon
        assert int.from_bytes(head[16:20], "big") == size, icon
    # The desktop's tools made the link scheme ours. (xdg-mime's own query cannot read folders
    # with blanks in their names, so the files are read here.)
    with open(os.path.join(config, "mimeapps.list"), encoding="utf-8") as f:
        assert "x-scheme-handler/mirelhelper=mirel-helper.desktop" in f.read()
    with open(os.path.join(data, "applications", "mimeinfo.cache"), encoding="utf-8") as f:
        assert "x-scheme-handler/mirelhelper=mirel-helper.desktop;" in f.read()

    # Installing again changes nothing that uninstalling cannot take back.
    again = subprocess.run([binary, "--install-user"], env=dict(os.environ, **env), capture_output=True,
                           text=True, timeout=120)
    assert again.returncode == 0, again
    # Enabled without a user session: the link that `systemctl --user enable` would make.
    wants = os.path.join(config, "systemd", "user", "default.target.wants")
    os.makedirs(wants)
    os.symlink(unit, os.path.join(wants, "mirel-helper.service"))

    cp = subprocess.run([binary, "--uninstall-user"], env=dict(os.environ, **env), capture_output=True,
                        text=True, timeout=120)
    assert cp.returncode == 0, cp
    assert not os.path.lexists(os.path.join(wants, "mirel-helper.service"))
    if os.path.isdir(wants):
        os.rmdir(wants)  # made above, as systemctl would; `systemctl --user disable` may remove it
    after = tree(home)
    # The desktop's cache of which entry opens which type is shared: another application's line
    # may have come into it since installing made it, so it stays, made afresh without ours.
    cache = after.pop(os.path.join("my data", "applications", "mimeinfo.cache"))
    assert b"text/x-other=other.desktop;" in cache and b"mirelhelper" not in cache, cache
    assert after == before, (sorted(set(after) ^ set(before)),
                             {k: (before.get(k), after.get(k)) for k in after if before.get(k) != after.get(k)})

    # Uninstalling twice is harmless.
    cp = subprocess.run([binary, "--uninstall-user"], env=dict(os.environ, **env), capture_output=True,
                        text=True, timeout=120)
    assert cp.returncode == 0 and "Nothing of Mirel Helper was installed" in cp.stdout, cp
    again = tree(home)
    assert again.pop(os.path.join("my data", "applications", "mimeinfo.cache")) == cache
    assert again == before


@case
def installed_links_open_with_xdg_open_and_gio_open():
    # A plain path, as most players have: Exec names it bare, which the generic xdg-open (no
    # known desktop) can run as well as gio open.
    base = harness.tmpdir()
    home = os.path.join(base, "plainhome")
    where = os.path.join(base, "plain-bin")
    os.makedirs(where)
    binary = os.path.join(where, "mirel-helper")
    shutil.copy2(ARGS.binary, binary)
    runtime = os.path.join(base, "plainruntime")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME="", XDG_DATA_HOME="", XDG_RUNTIME_DIR=runtime,
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(runtime, "no-bus"))
    env.pop("XDG_CURRENT_DESKTOP", None)
    applications = os.path.join(home, ".local", "share", "applications")
    os.makedirs(applications)
    # A link planted where installing puts its temporary file: it must not be written through.
    victim = os.path.join(base, "victim")
    with open(victim, "w") as f:
        f.write("untouched")
    os.symlink(victim, os.path.join(applications, "mirel-helper.desktop.mirel-new"))

    cp = subprocess.run([binary, "--install-user"], env=env, capture_output=True, text=True, timeout=120)
    assert cp.returncode == 0, cp
    with open(victim) as f:
        assert f.read() == "untouched"
    with open(os.path.join(applications, "mirel-helper.desktop"), encoding="utf-8") as f:
        assert f"\nExec={binary} %u\n" in f.read()

    # The program that the links start: a stand-in that records its arguments.
    record = os.path.join(base, "links")
    with open(binary, "w") as f:
        f.write('#!/bin/sh\necho "$*" >> "%s"\n' % record)
    for argv, extra in ((["xdg-open", "mirelhelper://by-xdg-open"], {"DISPLAY": ":97"}),
                        (["gio", "open", "mirelhelper://by-gio"], {})):
        cp = subprocess.run(argv, env=dict(env, **extra), capture_output=True, text=True, timeout=60)
        assert cp.returncode == 0, (argv, cp)
    assert harness.wait_until(lambda: os.path.exists(record) and len(open(record).read().splitlines()) == 2, 30)
    with open(record) as f:
        assert sorted(f.read().splitlines()) == ["mirelhelper://by-gio", "mirelhelper://by-xdg-open"]


def stand_in_systemctl(status):
    """A PATH of a systemctl (ending with `status`) that records its arguments, and nothing else;
    the PATH and the record file."""
    bin_dir = tempfile.mkdtemp(dir=harness.tmpdir(), prefix="systemctl-")
    record = os.path.join(bin_dir, "record")
    with open(os.path.join(bin_dir, "systemctl"), "w") as f:
        f.write('#!/bin/sh\necho "$*" >> "%s"\nexit %d\n' % (record, status))
    os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
    return bin_dir, record


@case
def without_xdg_utils_install_says_links_are_not_registered():
    home = os.path.join(harness.tmpdir(), "home without tools")
    os.makedirs(home)
    path, _ = stand_in_systemctl(0)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME="", XDG_DATA_HOME="", PATH=path)
    cp = subprocess.run([ARGS.binary, "--install-user"], env=env, capture_output=True, text=True, timeout=60)
    assert cp.returncode == 0, cp
    entry = os.path.join(home, ".local", "share", "applications", "mirel-helper.desktop")
    assert f"  {entry}\n" in cp.stdout and "(opens mirelhelper: links)" not in cp.stdout, cp.stdout
    assert "mirelhelper: links are NOT registered (xdg-mime was not found), so the site's start link " \
           "cannot start Mirel Helper.\nInstall xdg-utils and desktop-file-utils" in cp.stdout, cp.stdout
    cp = subprocess.run([ARGS.binary, "--uninstall-user"], env=env, capture_output=True, text=True, timeout=60)
    assert cp.returncode == 0, cp


@case
def start_goes_through_the_user_unit_where_it_is_installed():
    base = harness.tmpdir()
    home = os.path.join(base, "starthome")
    os.makedirs(home)
    where = os.path.join(base, "start-bin")
    binary = os.path.join(where, os.path.basename(ARGS.binary))
    env = {"HOME": home, "XDG_CONFIG_HOME": "", "XDG_DATA_HOME": ""}

    # Nothing installed: --start serves by itself.
    path, record = stand_in_systemctl(0)
    h = harness.Helper(ARGS, env=dict(env, PATH=path), argv=["--start", "--no-tray"], copy_to=where)
    h.wait_ready()
    assert h.stop() == 0
    assert not os.path.exists(record)

    cp = subprocess.run([binary, "--install-user"], env=dict(os.environ, **env, PATH=path), capture_output=True,
                        text=True, timeout=60)
    assert cp.returncode == 0, cp
    os.remove(record)  # install's daemon-reload
    # Installed: the user's systemd starts the unit, and this copy ends at once.
    cp = subprocess.run([binary, "--start"], env=dict(os.environ, **env, PATH=path), capture_output=True,
                        text=True, timeout=60)
    assert (cp.returncode, cp.stderr) == (0, ""), cp
    with open(record) as f:
        assert f.read() == "--user start mirel-helper.service\n"
    assert harness.port_free()

    # A systemd that cannot start it (no user session): this copy serves.
    path, record = stand_in_systemctl(1)
    h = harness.Helper(ARGS, env=dict(env, PATH=path), argv=["--start", "--no-tray"], copy_to=where)
    h.wait_ready()
    assert h.stop() == 0
    with open(record) as f:
        assert f.read() == "--user start mirel-helper.service\n"


@case
def install_refuses_a_path_that_systemd_cannot_start():
    home = os.path.join(harness.tmpdir(), "home2")
    os.makedirs(home)
    where = os.path.join(harness.tmpdir(), 'say "hi"')
    os.makedirs(where)
    binary = os.path.join(where, "mirel-helper")
    shutil.copy2(ARGS.binary, binary)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME="", XDG_DATA_HOME="relative/ignored")
    cp = subprocess.run([binary, "--install-user"], env=env, capture_output=True, text=True, timeout=60)
    assert cp.returncode == 1, cp
    assert cp.stderr.startswith("mirel-helper: systemd cannot start a program whose path holds"), cp.stderr
    assert os.listdir(home) == [], os.listdir(home)


harness.run()
