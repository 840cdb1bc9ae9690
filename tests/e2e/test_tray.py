# Builds: windows
"""The tray icon and its menu, on the real MirelHelper.exe under Wine with Xvfb.

Without an XEMBED system tray on the display, Wine's explorer shows notification icons in a
small window of its own, "Wine System Tray"; the test clicks the icon there with xdotool.

Reading the open menu: Wine keeps a menu inside the process that made it, so another program
cannot read it (MN_GETHMENU gives a handle that GetMenuItemInfoW refuses). The helper therefore
runs with Wine's menu trace on (WINEDEBUG=trace+menu), which logs every item as Wine draws it:
its text, its state (grey, check) and its rectangle. The lines of the first drawing after a
click are exactly the menu the user sees. The fixture traytool gives the popup's position on
the screen, so that an item is picked by clicking on it.

The balloon that the icon shows when setup starts the helper (--installed) is a tooltip window
of Wine's notification area; traytool finds it and reads its text (WM_GETTEXT), and a picture of
it is kept as <build>/screenshots/tray-balloon.png.

Set MIREL_TRAY_SCREENSHOTS to a folder to keep a screenshot of the open menu in each state.
"""

import json
import os
import re
import shutil
import subprocess
import time

import harness
from harness import case

ARGS = harness.parse_args()

SHOTS = os.environ.get("MIREL_TRAY_SCREENSHOTS")
# Pictures that are always kept, to be looked at: the balloon.
SCREENSHOT_DIR = os.path.join(ARGS.build_dir, "screenshots")
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
LAUNCHER_KEY = r"HKCU\Software\Classes\invokers-titan-legacy"
ROSTER = ("PlayerHeroesModel.dat", "PlayerAnimasModel.dat")
SEP = "---"

RUNNING = "● Mirel Helper is running"
GAME_ON = "● Invokers: Titan Legacy is running"
GAME_OFF = "○ Invokers: Titan Legacy isn't running"
LAUNCH = "Launch Invokers: Titan Legacy"
GET = "Get Invokers: Titan Legacy…"
READY = "✓ Ready to sync"
PROCESSING = "◌ Processing: the game is saving your roster…"
MISSING = "Game roster files not found: open the game"
SITE = "Open Vantoria"
QUIT = "Quit Mirel Helper"
LOGIN = "Start when I sign in to Windows"


def x11(*cmd):
    env = dict(os.environ, **harness.Display.get().env())
    return subprocess.run(list(cmd), env=env, capture_output=True, timeout=60)


def traytool(*args):
    p = harness.prefix(ARGS.build_dir)
    return p.run(p.fixture("traytool"), *args)


def screenshot(name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        x11("import", "-window", "root", os.path.join(SHOTS, name + ".png"))


# ---- The icon ---------------------------------------------------------------------------------

def tray_window():
    """(x, y, width, height) of Wine's visible tray window, or None."""
    out = x11("xdotool", "search", "--onlyvisible", "--name", "^Wine System Tray$").stdout.split()
    if not out:
        return None
    geo = x11("xdotool", "getwindowgeometry", "--shell", out[0]).stdout.decode()
    g = dict(line.split("=", 1) for line in geo.split() if "=" in line)
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def pixels(x, y, w, h):
    """The RGB pixels of a screen rectangle, row by row."""
    ppm = x11("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "ppm:-").stdout
    # P6 header: magic, width, height and maximum value, each ended by one white-space byte.
    m = re.match(rb"P6\s+\d+\s+\d+\s+\d+\s", ppm)
    data = ppm[m.end():] if m else b""
    return [tuple(data[i:i + 3]) for i in range(0, len(data) - len(data) % 3, 3)]


def icon_spot():
    """The screen point at the middle of the helper's icon (the tray's first slot), once the
    icon shows an image; None otherwise."""
    win = tray_window()
    if not win:
        return None
    x, y, _, h = win
    # The first slot is h pixels square; a blank one is all one colour.
    px = pixels(x, y, h, h)
    if len(set(px)) < 8:
        return None
    return x + h // 2, y + h // 2


def wait_icon(timeout=60):
    spot = harness.wait_until(icon_spot, timeout, 0.3)
    assert spot, "the tray icon did not appear"
    return spot


# ---- The menu ---------------------------------------------------------------------------------

DRAW = re.compile(r"draw_menu_item \{ ID=0x[0-9a-f]+(?P<rest>.*)\}\s*$")
RECT = re.compile(r"draw_menu_item rect=\((-?\d+),(-?\d+)\)-\((-?\d+),(-?\d+)\)")


def wine_text(s):
    """Undoes Wine's debugstr_w: \\XXXX for a UTF-16 unit, \\n \\r \\t \\" \\\\."""
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            n = s[i + 1]
            if n in "nrt":
                out.append({"n": "\n", "r": "\r", "t": "\t"}[n])
                i += 2
                continue
            if n in "\\\"":
                out.append(n)
                i += 2
                continue
            m = re.match(r"[0-9a-fA-F]{4}", s[i + 1:i + 5])
            if m:
                out.append(chr(int(m.group(0), 16)))
                i += 5
                continue
        out.append(c)
        i += 1
    return "".join(out).encode("utf-16", "surrogatepass").decode("utf-16")


class Menu:
    def __init__(self, rect, items):
        self.rect = rect      # the popup on the screen: left, top, right, bottom
        self.items = items    # [{"text", "grey", "checked", "separator", "rect"}]

    def lines(self):
        """The menu as a user reads it: "---" for a separator, "(title)" when greyed,
        "[x] title" when checked."""
        out = []
        for it in self.items:
            if it["separator"]:
                out.append(SEP)
            else:
                t = it["text"]
                out.append(f"[x] {t}" if it["checked"] else f"({t})" if it["grey"] else t)
        return out

    def item(self, text):
        for it in self.items:
            if it["text"] == text:
                return it
        raise AssertionError(f"no item {text!r} in {self.lines()}")


def first_drawing(trace):
    """The items of the first complete drawing of a menu in a piece of the trace."""
    items, pending = [], None
    for line in trace.splitlines():
        m = DRAW.search(line)
        if m:
            rest = m.group("rest")
            text = re.search(r'Text=L"((?:[^"\\]|\\.)*)"', rest)
            state = re.search(r"State=([a-z+0-9x]+)", rest)
            states = state.group(1).split("+") if state else []
            pending = {"text": wine_text(text.group(1)) if text else "",
                       "separator": "fType=sep" in rest,
                       "grey": "grey" in states or "dis" in states,
                       "checked": "check" in states}
            continue
        m = RECT.search(line)
        if m and pending is not None:
            pending["rect"] = tuple(int(v) for v in m.groups())
            # A drawing runs from the top down; an item drawn again (a highlight) ends it.
            if items and pending["rect"][1] <= items[-1]["rect"][1]:
                break
            items.append(pending)
            pending = None
    return items


def open_menu(helper, button=1, shot=None):
    """Clicks the icon with `button` (1 left, 3 right) and returns the menu that opened."""
    x, y = wait_icon()
    start = len(helper.stderr)
    x11("xdotool", "mousemove", str(x), str(y), "click", str(button))
    cp = traytool("menu", "8000")
    assert cp.returncode == 0, f"no menu opened on button {button}"
    rect = tuple(int(v) for v in re.search(r'"rect":\[([-\d,]+)\]', cp.stdout).group(1).split(","))
    # Wait until the drawing is in the trace and no longer grows.
    last = None
    for _ in range(50):
        items = first_drawing(helper.stderr[start:])
        if items and items == last:
            break
        last = items
        time.sleep(0.2)
    assert last, "the menu opened but was not drawn"
    if shot:
        screenshot(shot)
    return Menu(rect, last)


def close_menu():
    x11("xdotool", "key", "Escape")
    assert harness.wait_until(lambda: traytool("menu", "0").returncode != 0, 30), \
        "the menu did not close"


def read_menu(helper, button=1, shot=None):
    m = open_menu(helper, button, shot)
    close_menu()
    return m


def pick(helper, text):
    """Opens the menu and clicks the item with this title."""
    m = open_menu(helper)
    it = m.item(text)
    left, top = m.rect[0], m.rect[1]
    l, t, r, b = it["rect"]
    # Item rectangles are counted inside the popup's 3-pixel margin.
    x11("xdotool", "mousemove", str(left + 3 + (l + r) // 2), str(top + 3 + (t + b) // 2),
        "click", "1")
    assert harness.wait_until(lambda: traytool("menu", "0").returncode != 0, 30), \
        "the menu stayed open after the pick"


def pick_until(helper, text, done, timeout=10, tries=3):
    """Picks the item until done() holds. A pick that lands while the helper refreshes its
    lines is dropped by design; it had no effect, so picking again is safe."""
    for _ in range(tries):
        pick(helper, text)
        if harness.wait_until(done, timeout):
            return
    raise AssertionError(f"picking {text!r} {tries} times had no effect")


def wait_menu(helper, predicate, timeout=60):
    """Reads the menu until predicate(lines) holds; returns (lines, seconds it took)."""
    t0 = time.monotonic()
    last = None
    while time.monotonic() - t0 < timeout:
        last = read_menu(helper).lines()
        if predicate(last):
            return last, time.monotonic() - t0
        time.sleep(0.5)
    raise AssertionError(f"menu never reached the wanted state; last: {last}")


# ---- Helpers -----------------------------------------------------------------------------------

def start_helper(snapshots, argv=()):
    h = harness.Helper(ARGS, env={"MIREL_SNAPSHOTS": snapshots, "WINEDEBUG": "-all,trace+menu"},
                       argv=argv)
    h.wait_ready(60)
    assert harness.wait_until(lambda: traytool("window").stdout.strip() == "1", 60), \
        "the tray window was not created"
    wait_icon()
    return h


def snapshot_dir(name):
    d = os.path.join(harness.tmpdir(), name)
    os.makedirs(d, exist_ok=True)
    return d


def saved_text(mtime):
    """The saved line for a modification time, in the local zone that Wine takes from Unix."""
    t = time.localtime(mtime)
    months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
    hour = t.tm_hour % 12 or 12
    half = "AM" if t.tm_hour < 12 else "PM"
    return f"Game roster saved {months[t.tm_mon - 1]} {t.tm_mday}, {t.tm_year} {hour}:{t.tm_min:02d} {half}"


def menu_of(game, launch, sync, saved=None, login=False):
    lines = [f"({RUNNING})", f"({game})", f"({sync})"]
    if saved:
        lines.append(f"({saved})")
    lines.append(SEP)
    if launch:
        lines.append(launch)
    lines += [SITE, SEP, QUIT, f"[x] {LOGIN}" if login else LOGIN]
    return lines


def stop(h):
    assert h.stop() == 0


# ---- Cases -------------------------------------------------------------------------------------

@case
def icon_shows_and_both_buttons_open_the_menu():
    h = start_helper(snapshot_dir("empty"))
    want = menu_of(GAME_OFF, GET, MISSING)
    left = read_menu(h, 1, shot="menu-nothing")
    assert left.lines() == want, left.lines()
    right = read_menu(h, 3)
    assert right.lines() == want, right.lines()
    # The menu unfolds upwards from the pointer: the screen's top clips it here, so only its
    # left edge is at the pointer.
    x, _ = wait_icon()
    assert left.rect[0] == x, (left.rect, x)
    stop(h)


@case
def game_start_hides_launch_and_its_end_brings_it_back():
    p = harness.prefix(ARGS.build_dir)
    game_dir = os.path.join(harness.tmpdir(), "game")
    os.makedirs(game_dir, exist_ok=True)
    game_exe = os.path.join(game_dir, "Invokers.exe")
    shutil.copy(p.fixture("sleeper"), game_exe)
    assert p.reg("add", LAUNCHER_KEY, "/ve", "/d", "URL:invokers", "/f").returncode == 0
    try:
        h = start_helper(snapshot_dir("game"))
        lines = read_menu(h).lines()
        assert lines == menu_of(GAME_OFF, LAUNCH, MISSING), lines
        game = p.run(game_exe, wait=False)
        try:
            lines, took = wait_menu(h, lambda l: f"({GAME_ON})" in l)
            print(f"  game line turned {took:.1f} s after the game started")
            assert lines == menu_of(GAME_ON, None, MISSING), lines
            assert read_menu(h, shot="menu-game-running").lines() == lines
        finally:
            game.kill()
            game.wait()
        lines, took = wait_menu(h, lambda l: f"({GAME_OFF})" in l)
        print(f"  launch item back {took:.1f} s after the game ended")
        assert lines == menu_of(GAME_OFF, LAUNCH, MISSING), lines
        stop(h)
    finally:
        p.reg("delete", LAUNCHER_KEY, "/f")


@case
def roster_files_turn_the_sync_and_saved_lines():
    snaps = snapshot_dir("roster")
    h = start_helper(snaps)
    lines = read_menu(h).lines()
    assert lines == menu_of(GAME_OFF, GET, MISSING), lines

    # A roster dated ahead of the clock stays "processing" however slow the test runs.
    for name in ROSTER:
        with open(os.path.join(snaps, name), "wb") as f:
            f.write(b"roster")
    ahead = time.time() + 3600
    os.utime(os.path.join(snaps, ROSTER[0]), (ahead, ahead))
    lines, _ = wait_menu(h, lambda l: f"({PROCESSING})" in l)
    assert lines == menu_of(GAME_OFF, GET, PROCESSING, saved_text(ahead)), lines

    # Settled: both files a minute old.
    settled = time.time() - 60
    for name in ROSTER:
        os.utime(os.path.join(snaps, name), (settled, settled))
    lines, _ = wait_menu(h, lambda l: f"({READY})" in l)
    assert lines == menu_of(GAME_OFF, GET, READY, saved_text(settled)), lines
    read_menu(h, shot="menu-ready")

    # Gone again: the saved line leaves the menu.
    for name in ROSTER:
        os.remove(os.path.join(snaps, name))
    lines, _ = wait_menu(h, lambda l: f"({MISSING})" in l)
    assert lines == menu_of(GAME_OFF, GET, MISSING), lines
    stop(h)


@case
def sign_in_item_writes_and_removes_the_run_value():
    p = harness.prefix(ARGS.build_dir)
    p.reg("delete", RUN_KEY, "/v", "Mirel Helper", "/f")
    h = start_helper(snapshot_dir("signin"))
    want = '"' + h.winexe + '"'
    pick_until(h, LOGIN, lambda: p.reg_value(RUN_KEY, "Mirel Helper") == want)
    lines = read_menu(h, shot="menu-sign-in").lines()
    assert lines[-1] == f"[x] {LOGIN}", lines
    pick_until(h, LOGIN, lambda: p.reg_value(RUN_KEY, "Mirel Helper") is None)
    lines = read_menu(h).lines()
    assert lines[-1] == LOGIN, lines
    stop(h)


def balloon(wait_ms):
    """The balloon that the notification area shows, {"rect", "text"}, or None."""
    cp = traytool("balloon", str(wait_ms))
    return json.loads(cp.stdout) if cp.returncode == 0 else None


@case
def started_by_setup_the_icon_shows_one_balloon():
    # Started as usual: no balloon.
    h = start_helper(snapshot_dir("plain"))
    assert balloon(4000) is None, "a balloon without --installed"
    stop(h)
    assert harness.wait_until(lambda: tray_window() is None, 30)

    # Started as setup starts the installed copy.
    h = start_helper(snapshot_dir("installed"), argv=["--installed"])
    b = balloon(30000)
    assert b is not None, "no balloon with --installed"
    for words in ("here by the clock", "On Windows 11 it may sit under ^", "drag it onto the taskbar",
                  "Settings → Personalization → Taskbar → Other system tray icons"):
        assert words in b["text"], b
    # Wine shows it next to its tray window.
    os.makedirs(SCREENSHOT_DIR, exist_ok=True)
    x11("import", "-window", "root", "-crop", "1000x160+0+0", os.path.join(SCREENSHOT_DIR, "tray-balloon.png"))
    screenshot("balloon")
    # The menu works as ever while it shows.
    assert read_menu(h).lines() == menu_of(GAME_OFF, GET, MISSING)
    # Once: a notification area that restarts gets the icon back, without the balloon.
    assert harness.wait_until(lambda: balloon(0) is None, 60), "the balloon never went"
    assert traytool("forget-icon").stdout.strip() == "1"
    assert harness.wait_until(lambda: tray_window() is None, 30), "the icon was not removed"
    assert traytool("taskbar-created").returncode == 0
    wait_icon()
    assert balloon(4000) is None, "the balloon came again with the icon"
    stop(h)


@case
def quit_removes_the_icon_and_exits_0():
    h = start_helper(snapshot_dir("quit"))
    pick_until(h, QUIT, lambda: not h.running)
    assert h.wait_exit(20) == 0, h.returncode
    assert tray_window() is None, "the icon stayed after Quit"


@case
def polite_close_of_the_tray_window_exits_0():
    h = start_helper(snapshot_dir("close"))
    assert traytool("close").stdout.strip() == "1"
    assert h.wait_exit(20) == 0, h.returncode
    assert tray_window() is None, "the icon stayed after the window closed"


@case
def icon_comes_back_when_the_notification_area_restarts():
    h = start_helper(snapshot_dir("restart"))
    assert traytool("forget-icon").stdout.strip() == "1"
    assert harness.wait_until(lambda: tray_window() is None, 30), "the icon was not removed"
    assert traytool("taskbar-created").returncode == 0
    wait_icon()
    lines = read_menu(h).lines()
    assert lines == menu_of(GAME_OFF, GET, MISSING), lines
    stop(h)


harness.run()
