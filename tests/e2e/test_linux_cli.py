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

import harness
from harness import case

ARGS = harness.parse_args()

DEV = "http://localhost:4173"
PARTS = ("AppData", "LocalLow", "Hit_Zone", "Invokers", "aggregate_snapshots")
BANNER_END = "Ctrl+C ends it."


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
            f"  snapshots {by_option} (exists)\n"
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
    assert f"  snapshots {by_variable} (does not exist yet)\n            set by MIREL_SNAPSHOTS\n" \
        in wait_banner(h), h.stderr
    assert status_path() == by_variable
    h.proc.send_signal(signal.SIGINT)
    assert h.wait_exit(60) == 0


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
    assert f"  snapshots {fallback} (does not exist yet)\n            no game folder found" in wait_banner(h), h.stderr
    assert status_path() == fallback
    assert h.stop() == 0

    make_snapshots(os.path.join(home, ".wine"), "zo\u00eb", 1_600_000_000_000_000_000)
    make_snapshots(os.path.join(steam, "steamapps", "compatdata", "111", "pfx"), "steamuser")
    newest = make_snapshots(os.path.join(library, "steamapps", "compatdata", "1234", "pfx"), "steamuser",
                            1_700_000_000_000_000_000)
    h = harness.Helper(ARGS, env=env)
    h.wait_ready()
    banner = wait_banner(h)
    assert f"  snapshots {newest} (exists)\n" \
           f"            found in the Proton prefix of Steam app 1234 in {library}\n" \
           f"            (the newest roster of 3 found; the others:\n" in banner, banner
    assert status_path() == newest
    r = harness.get("/v1/file/PlayerHeroesModel.dat", origin=DEV)
    assert (r.status, r.body) == (200, b"heroes"), r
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
def listen_failure_says_why_and_ends_with_1():
    with harness.hold_port():
        cp = run([])
        assert cp.returncode == 1, cp
        # The listen error, then what holds the port (here this script's python).
        assert cp.stderr.startswith("mirel-helper: couldn't start on port 47313"), cp.stderr
        assert str(os.getpid()) in cp.stderr, cp.stderr
        # A link start stays silent: the running copy serves the page that opened the link.
        cp = run(["mirelhelper://start"])
        assert (cp.returncode, cp.stdout, cp.stderr) == (0, "", ""), cp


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
    # The Exec value, unescaped as a desktop reads it, is the binary as one argument, then %u.
    exec_value = re.search(r"^Exec=(.*)$", entry_text, re.M).group(1)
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
    assert after == before, (sorted(set(after) ^ set(before)),
                             {k: (before.get(k), after.get(k)) for k in after if before.get(k) != after.get(k)})

    # Uninstalling twice is harmless.
    cp = subprocess.run([binary, "--uninstall-user"], env=dict(os.environ, **env), capture_output=True,
                        text=True, timeout=120)
    assert cp.returncode == 0 and "Nothing of Mirel Helper was installed" in cp.stdout, cp
    assert tree(home) == before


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
