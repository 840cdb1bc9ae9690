# Builds: native
"""The Linux tray: the native helper's StatusNotifierItem and its dbusmenu, on a private session
bus (a dbus-daemon of this script) with a test watcher (status_watcher.py), read and clicked
over D-Bus as a panel would. The desktop's opener is a recording stand-in on PATH.
"""

import os
import shutil
import subprocess
import sys
import time


import harness
from harness import case

ARGS = harness.parse_args()
try:
    import dbus
    import dbus.mainloop.glib
    from gi.repository import GLib
except ImportError as e:
    print(f"python3-dbus and python3-gi are needed: {e}", file=sys.stderr)
    sys.exit(1)

HERE = os.path.dirname(os.path.abspath(__file__))
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
SITE_URL = "https://vantoria.example/invokers/?sync=helper#roster"
GAME_SITE_URL = "https://invokers.example/"
ROSTER = ("PlayerHeroesModel.dat", "PlayerAnimasModel.dat")

RUNNING = "● Mirel Helper is running"
GAME_ON = "● Invokers: Titan Legacy is running"
GAME_OFF = "○ Invokers: Titan Legacy isn't running"
GET = "Get Invokers: Titan Legacy…"
READY = "✓ Ready to sync"
PROCESSING = "◌ Processing: the game is saving your roster…"
MISSING = "Game roster files not found: open the game"
SITE = "Open Vantoria"
QUIT = "Quit Mirel Helper"
LOGIN = "Start when I sign in"
SEP = "---"

TMP = harness.tmpdir()


# ---- The private bus, the watcher, the opener ------------------------------------------------

def start_bus():
    d = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = d.stdout.readline().strip()
    assert address, "dbus-daemon gave no address"
    harness._cleanups.append(lambda: (d.terminate(), d.wait()))
    return address


BUS_ADDRESS = start_bus()
os.environ["DBUS_SESSION_BUS_ADDRESS"] = BUS_ADDRESS
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
BUS = dbus.bus.BusConnection(BUS_ADDRESS)
RECORD = os.path.join(TMP, "registrations")


class Watcher:
    def __init__(self, record=RECORD, address=None):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address or BUS_ADDRESS)
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "status_watcher.py"), record],
                                     stdout=subprocess.PIPE, text=True, env=env)
        assert self.proc.stdout.readline().strip() == "ready", "the test watcher did not start"
        harness._cleanups.append(self.stop)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def registrations(record=RECORD):
    try:
        with open(record) as f:
            return [line.split() for line in f if line.strip()]
    except FileNotFoundError:
        return []


# The openers record their name and arguments, one call a line; xdg-open fails (as Debian's
# generic one does outside a desktop it knows) while XDG_FAILS exists.
OPENED = os.path.join(TMP, "opened")
XDG_FAILS = os.path.join(TMP, "xdg-open-fails")
BIN = os.path.join(TMP, "bin")
os.makedirs(BIN)
for name, tail in (("xdg-open", f'[ -e "{XDG_FAILS}" ] && exit 4\n'), ("gio", "")):
    with open(os.path.join(BIN, name), "w") as f:
        f.write(f'#!/bin/sh\nprintf "{name} %s\\n" "$*" >> "{OPENED}"\n{tail}exit 0\n')
    os.chmod(os.path.join(BIN, name), 0o755)


def opened():
    try:
        with open(OPENED) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def pump(seconds=0.0):
    """Lets the GLib loop deliver signals for a while."""
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while True:
        while ctx.pending():
            ctx.iteration(False)
        if time.monotonic() >= deadline:
            return
        time.sleep(0.02)


# ---- The helper ------------------------------------------------------------------------------

def home():
    h = os.path.join(TMP, f"home-{time.monotonic_ns()}")
    os.makedirs(os.path.join(h, "run"), mode=0o700)
    return h


def start_helper(snapshots, argv=(), env=None, home_dir=None):
    h = home_dir or home()
    e = {"PATH": BIN + ":/usr/bin:/bin", "HOME": h, "XDG_CONFIG_HOME": os.path.join(h, ".config"),
         "XDG_DATA_HOME": os.path.join(h, ".local/share"), "XDG_RUNTIME_DIR": os.path.join(h, "run"),
         "MIREL_SNAPSHOTS": snapshots, "DBUS_SESSION_BUS_ADDRESS": BUS_ADDRESS}
    e.update(env or {})
    helper = harness.Helper(ARGS, env=e, argv=argv)
    helper.home = h
    helper.wait_ready()
    assert harness.wait_until(lambda: "Ctrl+C ends it." in helper.stderr, 30), helper.stderr
    return helper


def banner_tray(helper):
    return next((l.split(None, 1)[1] for l in helper.stderr.splitlines() if l.startswith("  tray ")), None)


def item_name(helper):
    return f"org.kde.StatusNotifierItem-{helper.proc.pid}-1"


def item(helper):
    return BUS.get_object(item_name(helper), "/StatusNotifierItem", introspect=False)


def menu(helper):
    obj = item(helper)
    path = obj.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return BUS.get_object(item_name(helper), path, introspect=False)


def layout(helper):
    """The visible entries, as the host shows them: (label, enabled, toggle-state or None)."""
    revision, (root, props, children) = menu(helper).GetLayout(0, -1, dbus.Array([], signature="s"),
                                                             dbus_interface=MENU)
    rows = []
    for child in children:
        _, p, _ = child
        if not p.get("visible", True):
            continue
        if p.get("type") == "separator":
            rows.append(SEP)
            continue
        toggle = int(p["toggle-state"]) if p.get("toggle-type") == "checkmark" else None
        rows.append((str(p["label"]), bool(p.get("enabled", True)), toggle))
    return rows


def ids(helper):
    """Label -> dbusmenu id of every entry, hidden ones included."""
    _, (_, _, children) = menu(helper).GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    return {str(p.get("label", SEP)): int(i) for i, p, _ in children}


def expected(game, sync, saved=False, login=0):
    rows = [(RUNNING, False, None), (game, False, None), (sync, False, None)]
    if saved:
        rows.append("saved")
    rows += [SEP]
    if game == GAME_OFF:
        rows.append((GET, True, None))
    rows += [(SITE, True, None), SEP, (QUIT, True, None), (LOGIN, True, login)]
    return rows


def matches(rows, want):
    if len(rows) != len(want):
        return False
    for r, w in zip(rows, want):
        if w == "saved":
            if not (isinstance(r, tuple) and r[0].startswith("Game roster saved ") and r[1] is False):
                return False
        elif r != w:
            return False
    return True


def wait_layout(helper, want, timeout=30):
    got = harness.wait_until(lambda: matches(layout(helper), want) and layout(helper), timeout, 0.2)
    assert got, f"menu never became {want}; last {layout(helper)}"


def click(helper, label, done, timeout=20):
    """Sends "clicked" for the entry until `done` holds: a click that comes while the event task
    is busy (a refresh) is dropped, as on Windows."""
    target = ids(helper)[label]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        menu(helper).Event(target, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                           dbus_interface=MENU)
        if harness.wait_until(done, 2, 0.05):
            return
    raise AssertionError(f"clicking {label!r} had no effect")


def snapshot_dir(name, age=None):
    d = os.path.join(TMP, name)
    os.makedirs(d, exist_ok=True)
    if age is not None:
        for f in ROSTER:
            p = os.path.join(d, f)
            with open(p, "wb") as out:
                out.write(b"roster")
            t = time.time() - age
            os.utime(p, (t, t))
    return d


# ---- Cases -----------------------------------------------------------------------------------

@case
def registers_when_the_watcher_comes_later_and_again_after_it_restarts():
    before = len(registrations())
    h = start_helper(snapshot_dir("none"))
    assert banner_tray(h) == "none, no status notifier host (the icon appears when one starts)", h.stderr
    w = Watcher()
    assert harness.wait_until(lambda: len(registrations()) == before + 1, 30), "no registration"
    assert registrations()[-1][1] == item_name(h)
    w.stop()
    Watcher()
    assert harness.wait_until(lambda: len(registrations()) == before + 2, 30), "no registration after a restart"
    assert h.running
    assert h.stop() == 0


@case
def item_properties():
    h = start_helper(snapshot_dir("none"))
    assert banner_tray(h) == "shown by the status notifier host", h.stderr
    assert registrations()[-1][1] == item_name(h)
    props = item(h).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    for key, want in {"Id": "mirel-helper", "Title": "Mirel Helper", "Category": "ApplicationStatus",
                      "Status": "Active", "ItemIsMenu": True, "Menu": "/MenuBar"}.items():
        assert props[key] == want, (key, props[key])
    assert props["ToolTip"][2] == "Mirel Helper for vantoria.example", props["ToolTip"]
    sizes = []
    for w, hgt, data in props["IconPixmap"]:
        assert len(data) == w * hgt * 4, (w, hgt, len(data))
        # ARGB: the middle pixel of the round emblem is opaque, the corner transparent.
        mid = ((hgt // 2) * w + w // 2) * 4
        assert data[mid] == 255 and data[0] == 0, (w, data[mid], data[0])
        sizes.append(w)
    assert sizes == [16, 20, 24, 32, 48, 64], sizes
    m = menu(h).GetAll(MENU, dbus_interface=dbus.PROPERTIES_IFACE)
    assert m["Version"] == 3 and m["TextDirection"] == "ltr", m
    assert h.stop() == 0


@case
def menu_follows_the_game_and_the_roster_files():
    snaps = snapshot_dir("states")
    h = start_helper(snaps)
    wait_layout(h, expected(GAME_OFF, MISSING), 5)
    updates = []
    BUS.add_signal_receiver(lambda changed, removed: updates.append([int(i) for i, _ in changed]),
                            "ItemsPropertiesUpdated", MENU, item_name(h), "/MenuBar")
    snapshot_dir("states", age=60)
    wait_layout(h, expected(GAME_OFF, READY, saved=True))
    pump(0.5)
    entry = ids(h)
    assert any(entry[READY] in u for u in updates), updates
    game_dir = os.path.join(TMP, "game")
    os.makedirs(game_dir, exist_ok=True)
    shutil.copy("/bin/sleep", os.path.join(game_dir, "Invokers.exe"))
    game = subprocess.Popen([os.path.join(game_dir, "Invokers.exe"), "300"])
    try:
        wait_layout(h, expected(GAME_ON, READY, saved=True))
    finally:
        game.kill()
        game.wait()
    wait_layout(h, expected(GAME_OFF, READY, saved=True))
    # A save a moment ago; it stays "processing" for 15 s, longer than a refresh takes to come.
    snapshot_dir("states", age=0)
    wait_layout(h, expected(GAME_OFF, PROCESSING, saved=True), 12)
    assert h.stop() == 0


@case
def clicks_open_switch_the_login_start_and_quit():
    h = start_helper(snapshot_dir("none"))
    wait_layout(h, expected(GAME_OFF, MISSING, login=0), 5)
    n = len(opened())
    click(h, SITE, lambda: len(opened()) > n)
    assert opened()[n:] == [f"xdg-open {SITE_URL}"], opened()
    # Where xdg-open fails, gio opens it.
    n = len(opened())
    open(XDG_FAILS, "w").close()
    click(h, GET, lambda: len(opened()) > n + 1)
    os.unlink(XDG_FAILS)
    assert opened()[n:] == [f"xdg-open {GAME_SITE_URL}", f"gio open {GAME_SITE_URL}"], opened()

    link = os.path.join(h.home, ".config/systemd/user/default.target.wants/mirel-helper.service")
    unit = os.path.join(h.home, ".config/systemd/user/mirel-helper.service")
    click(h, LOGIN, lambda: os.path.islink(link))
    assert os.path.realpath(link) == os.path.realpath(unit)
    with open(unit) as f:
        assert f'ExecStart="{ARGS.binary}"' in f.read()
    wait_layout(h, expected(GAME_OFF, MISSING, login=1), 10)
    click(h, LOGIN, lambda: not os.path.lexists(link))
    assert os.path.exists(unit), "switching off removed the unit"
    wait_layout(h, expected(GAME_OFF, MISSING, login=0), 10)

    # Enabled outside the program (as systemctl --user enable does): a new start shows it checked.
    h.stop()
    os.makedirs(os.path.dirname(link), exist_ok=True)
    os.symlink(unit, link)
    h = start_helper(snapshot_dir("none"), home_dir=h.home)
    wait_layout(h, expected(GAME_OFF, MISSING, login=1), 5)

    name = item_name(h)
    click(h, QUIT, lambda: not h.running)
    assert h.wait_exit(30) == 0, h.returncode
    assert not BUS.name_has_owner(name), "the item stayed on the bus"


def peak_memory_kib(helper):
    with open(f"/proc/{helper.proc.pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))


@case
def refuses_a_call_that_asks_for_more_than_the_menu_has():
    # An AddressSanitizer build would keep freed memory in quarantine, which counts as the
    # helper's; without it the peak below is the helper's own.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    h = start_helper(snapshot_dir("none"), env={"ASAN_OPTIONS": asan})
    m = menu(h)
    _, (_, _, children) = m.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    every = list(range(len(children) + 1))  # the root and each entry, once
    none = dbus.Array([], signature="s")
    got = m.GetGroupProperties(dbus.Array(every, signature="i"), none, dbus_interface=MENU)
    assert [int(i) for i, _ in got] == every, got

    def refused(call):
        try:
            call()
        except dbus.DBusException as e:
            assert e.get_dbus_name() == "org.freedesktop.DBus.Error.LimitsExceeded", e
            assert e.get_dbus_message() == "the call asks for more than the menu has", e  # the helper's
            return
        raise AssertionError("the call was answered")

    refused(lambda: m.GetGroupProperties(dbus.Array(every + [1], signature="i"), none, dbus_interface=MENU))
    refused(lambda: m.GetGroupProperties(dbus.Array([1], signature="i"), dbus.Array(["label"] * 33, signature="s"),
                                         dbus_interface=MENU))
    quit_id = ids(h)[QUIT]
    events = [(dbus.Int32(quit_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))] * (len(every))
    refused(lambda: m.EventGroup(dbus.Array(events, signature="(isvu)"), dbus_interface=MENU))
    assert h.running, "a refused group of clicks was carried out"
    # A 16 MB message naming entry 1 four million times: refused before any reply is built; the
    # helper keeps its memory and its place on the bus.
    before = peak_memory_kib(h)
    huge = dbus.Array([1] * 4_000_000, signature="i")
    refused(lambda: m.GetGroupProperties(huge, none, dbus_interface=MENU, timeout=120))
    grown = peak_memory_kib(h) - before
    assert grown < 100 * 1024, f"the helper's peak memory grew by {grown} KiB"
    assert BUS.name_has_owner(item_name(h)), "the helper left the bus"
    assert matches(layout(h), expected(GAME_OFF, MISSING)), layout(h)
    assert h.stop() == 0


@case
def comes_back_when_the_bus_drops_it():
    path = os.path.join(TMP, "restartable-bus")
    address = "unix:path=" + path
    record = os.path.join(TMP, "registrations-restartable")

    def bus_daemon():
        if os.path.exists(path):
            os.unlink(path)  # left by a daemon that was killed
        d = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                              "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert d.stdout.readline().strip(), "dbus-daemon gave no address"
        harness._cleanups.append(lambda: (d.poll() is None and d.kill(), d.wait()))
        return d

    daemon = bus_daemon()
    watcher = Watcher(record, address)
    h = start_helper(snapshot_dir("none"), env={"DBUS_SESSION_BUS_ADDRESS": address})
    assert harness.wait_until(lambda: len(registrations(record)) == 1, 30), "no registration"
    first = registrations(record)[0][1]
    # The bus goes away under the helper and a new one comes at the same address.
    daemon.kill()
    daemon.wait()
    watcher.stop()
    daemon = bus_daemon()
    Watcher(record, address)
    assert harness.wait_until(lambda: len(registrations(record)) == 2, 30), \
        f"the helper did not come back to the bus: {h.stderr}"
    again = registrations(record)[1][1]
    assert again != first and again.startswith(f"org.kde.StatusNotifierItem-{h.proc.pid}-"), (first, again)
    bus = dbus.bus.BusConnection(address)
    obj = bus.get_object(again, "/MenuBar", introspect=False)
    _, (_, _, children) = obj.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    labels = [str(p.get("label", SEP)) for _, p, _ in children if p.get("visible", True)]
    assert labels[0] == RUNNING and QUIT in labels, labels
    assert h.running
    assert h.stop() == 0
    bus.close()


@case
def headless_without_a_bus_and_with_no_tray():
    run = os.path.join(TMP, "empty-run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    h = start_helper(snapshot_dir("none"), env={"DBUS_SESSION_BUS_ADDRESS": "", "XDG_RUNTIME_DIR": run})
    assert banner_tray(h) == "none, no session bus", h.stderr
    assert harness.get("/v1/status").status == 200
    assert h.stop() == 0
    h = start_helper(snapshot_dir("none"), argv=["--no-tray"])
    assert banner_tray(h) == "none, --no-tray", h.stderr
    assert not BUS.name_has_owner(item_name(h))
    assert h.stop() == 0


harness.run()
