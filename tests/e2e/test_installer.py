# Builds: windows
"""MirelHelperSetup.exe and the uninstaller it writes, under Wine, for a user whose profile folder
holds a space and non-ASCII letters.

The cases run in order on one prefix: the first takes the "before" picture of HKEY_CURRENT_USER
and of the folders setup writes into, and the removal cases compare against it.
"""

import json
import os
import signal
import subprocess
import time

import harness
from harness import case

ARGS = harness.parse_args()

SETUP = os.path.join(ARGS.build_dir, "MirelHelperSetup.exe")
with open(os.path.join(ARGS.build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
    CACHE = f.read()
if "MIREL_INSTALLER:BOOL=OFF" in CACHE:
    harness.skip("configured without the setup program (MIREL_INSTALLER=OFF)")
SITE_HOST = next(line.split("=", 1)[1] for line in CACHE.splitlines()
                 if line.startswith("MIREL_SITE_HOST:"))

# Wine names the profile folder after $USER when it makes the prefix. HOME is where it links the
# profile's Documents, Desktop and so on: a folder of the test's own, not the developer's.
USER = "Zoë Ödegaard"
os.environ["USER"] = os.environ["LOGNAME"] = USER
os.environ["HOME"] = os.path.join(harness.tmpdir(), "home")
os.makedirs(os.environ["HOME"])
# winemenubuilder would turn the Start-menu shortcut into a desktop entry under HOME.
ENV = {"WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}

PX = harness.prefix(ARGS.build_dir)
TRAY_CLASS = "MirelHelperTray"  # tray/win_tray.h
CAPTION = "Mirel Helper Uninstall"
SETUP_CAPTION = "Mirel Helper Setup"
FINISH_CAPTION = "Mirel Helper Setup "   # from the install on: NSIS adds a blank and an empty word
# Pictures of the finish page and the balloon, kept to be looked at.
SCREENSHOT_DIR = os.path.join(ARGS.build_dir, "screenshots")

WIN_PROFILE = "C:\\users\\" + USER
WIN_DIR = WIN_PROFILE + r"\AppData\Local\Programs\Mirel Helper"
WIN_EXE = WIN_DIR + r"\MirelHelper.exe"
WIN_UNINSTALLER = WIN_DIR + r"\Uninstall.exe"
# The bare helper as a player first ran it, from Downloads.
WIN_DOWNLOADED = WIN_PROFILE + r"\Downloads\MirelHelper-0.8.0.exe"
PROFILE = os.path.join(PX.path, "drive_c", "users", USER)
PROGRAMS = os.path.join(PROFILE, "AppData", "Local", "Programs")   # the install folder's parent
DIR = os.path.join(PROGRAMS, "Mirel Helper")
START_MENU = os.path.join(PROFILE, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                          "Programs")
SHORTCUT = os.path.join(START_MENU, "Mirel Helper.lnk")

HKCU = "HKEY_CURRENT_USER"
UNINSTALL_KEY = HKCU + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall\MirelHelper"
RUN_KEY = HKCU + r"\Software\Microsoft\Windows\CurrentVersion\Run"
CLASSES_KEY = HKCU + r"\Software\Classes"
LINK_KEY = CLASSES_KEY + r"\mirelhelper"
LINK_COMMAND_KEY = LINK_KEY + r"\shell\open\command"

# Wine's own settings, which it writes while programs run (such as the mouse parameters of the
# session), whatever the program; and those of its console host, which it writes when a console
# program (the recorder that stands in for the browser) first gets a console.
WINE_KEYS = (HKCU + r"\Software\Wine", HKCU + r"\Console")
SESSION_MANAGER = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Session Manager"

STATUS = b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n\r\n"
BEFORE = {}
TIMES = {}  # seconds that setup and the uninstaller took, for the record


# ---- The registry, read through reg export (UTF-16, so every letter arrives intact) ------------

def _unquote(text, at):
    """The quoted string of a .reg line starting at text[at] == '"': (string, index after it)."""
    out, i = [], at + 1
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
        out.append(text[i])
        i += 1
    return "".join(out), i + 1


def export(key):
    """{key path: {value name: data as written in a .reg file}} of the key and everything below
    it; string data unquoted. None when the key does not exist."""
    path = os.path.join(harness.tmpdir(), "export.reg")
    if os.path.exists(path):
        os.remove(path)
    if PX.run("reg", "export", key, PX.winpath(path), "/y").returncode != 0:
        return None
    with open(path, "rb") as f:
        text = f.read().decode("utf-16")
    keys, current = {}, None
    for line in text.replace("\r\n", "\n").replace("\\\n  ", "").split("\n"):
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], {})
        elif line.startswith(("@=", '"')) and current is not None:
            name, at = ("", 1) if line.startswith("@") else _unquote(line, 0)
            data = line[at + 1:]
            current[name] = _unquote(data, 0)[0] if data.startswith('"') else data
    return keys


def values(key):
    """The key's own values, or None when it does not exist."""
    keys = export(key)
    return None if keys is None else keys.get(key, {})


def without_wine_keys(dump):
    return {k: v for k, v in dump.items()
            if not any(k == w or k.startswith(w + "\\") for w in WINE_KEYS)}


def listing(folder):
    """Every file and folder below `folder`, relative to it; None when it does not exist."""
    if not os.path.isdir(folder):
        return None
    found = []
    for parent, dirs, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(parent, n), folder) for n in dirs + files]
    return sorted(found)


def picture():
    return {"hkcu": without_wine_keys(export(HKCU)), "programs": listing(PROGRAMS),
            "start menu": listing(START_MENU)}


def assert_same_picture(want, what):
    got = picture()
    for part in want:
        if part == "hkcu":
            w, g = want[part], got[part]
            diff = {k: (w.get(k), g.get(k)) for k in set(w) | set(g) if w.get(k) != g.get(k)}
            assert not diff, f"{what}: HKCU differs (key: (before, after)): {diff}"
        else:
            assert got[part] == want[part], f"{what}: {part}: {want[part]} before, {got[part]} after"


# ---- Running setup, the uninstaller and the installed helper ------------------------------------

def setup(*args):
    t0 = time.monotonic()
    cp = PX.run(SETUP, *args, env=ENV, timeout=300)
    return cp, time.monotonic() - t0


def uninstall(*args):
    """Runs the uninstaller as the list of installed apps does, by its Windows path. It hands over
    to a copy of itself in the temporary folder and ends at once; its exit status is returned."""
    return PX.run(WIN_UNINSTALLER, *args, env=ENV, timeout=120).returncode


def wait_removed(timeout=120):
    """Waits until the uninstaller's last step, the removal of its entry, is done."""
    gone = harness.wait_until(lambda: values(UNINSTALL_KEY) is None and not os.path.exists(
        os.path.join(DIR, "Uninstall.exe")), timeout, 0.25)
    assert gone, "the uninstaller did not finish"


def helper_pids():
    """Windows process ids of the running installed helper."""
    cp = PX.run(PX.fixture("boxreader"), "pids", WIN_EXE)
    return [int(x) for x in cp.stdout.split()]


def serving():
    try:
        return harness.request(STATUS).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


def sign_in_entry():
    return (values(RUN_KEY) or {}).get("Mirel Helper")


def x11(*cmd):
    env = dict(os.environ, **harness.Display.get().env())
    return subprocess.run(list(cmd), env=env, capture_output=True, timeout=60)


def screenshot(name):
    os.makedirs(SCREENSHOT_DIR, exist_ok=True)
    path = os.path.join(SCREENSHOT_DIR, name + ".png")
    x11("import", "-window", "root", path)
    return path


def balloon(wait_ms):
    """The balloon that the notification area shows, {"rect", "text"}, or None."""
    cp = PX.run(PX.fixture("traytool"), "balloon", str(wait_ms), timeout=wait_ms / 1000 + 60)
    return json.loads(cp.stdout) if cp.returncode == 0 else None


def assert_installed_helper_owns_the_sign_in_entry():
    """The sign-in entry is the one that the installed helper's menu shows ticked: the quoted path
    of the running executable, which the helper also writes, as it finds it, into its link
    command."""
    link = values(LINK_COMMAND_KEY) or {}
    assert link.get("", "").endswith(' "%1"'), link
    assert sign_in_entry() == link[""][:-len(' "%1"')] == f'"{WIN_EXE}"', (sign_in_entry(), link)


def stop_installed_helpers():
    """WM_CLOSE to the installed helper's windows until it has ended: the port accepts before the
    tray has made its window, so a request sent too early finds no window to take it."""
    def ended():
        pids = helper_pids()
        for pid in pids:
            PX.run(PX.fixture("boxreader"), "close", str(pid))
        return not pids
    assert harness.wait_until(ended, 120, 2), "the helper did not end"
    assert harness.wait_until(harness.port_free, 70, 0.2), "the port stayed taken"


class InstalledHelper(harness.Helper):
    """The installed MirelHelper.exe, started by its Windows path as the Start-menu shortcut
    starts it, so that what it writes names that path."""

    def __init__(self):
        super().__init__(ARGS, start=False)
        self.exe = self.winexe = WIN_EXE
        self.start()


def assert_installed():
    assert sorted(os.listdir(DIR)) == ["MirelHelper.exe", "Uninstall.exe"], os.listdir(DIR)
    with open(os.path.join(DIR, "MirelHelper.exe"), "rb") as f, open(ARGS.binary, "rb") as g:
        assert f.read() == g.read(), "the installed executable is not the built one"
    # The shortcut's link target (its LinkInfo holds the local path, in the ANSI code page).
    with open(SHORTCUT, "rb") as f:
        lnk = f.read()
    assert lnk[:4] == b"\x4c\x00\x00\x00", "not a shell link"
    assert b"MirelHelper.exe" in lnk, lnk
    v = values(UNINSTALL_KEY)
    assert v is not None, "no Uninstall entry"
    size = int(v.pop("EstimatedSize").split(":")[1], 16)
    assert 300 <= size <= 2000, f"EstimatedSize {size} KiB"
    assert v == {
        "DisplayName": "Mirel Helper",
        "DisplayVersion": "0.8.0",
        "Publisher": "Vantoria",
        "DisplayIcon": WIN_EXE + ",0",
        "InstallLocation": WIN_DIR,
        "UninstallString": f'"{WIN_UNINSTALLER}"',
        "QuietUninstallString": f'"{WIN_UNINSTALLER}" /S',
        "NoModify": "dword:00000001",
        "NoRepair": "dword:00000001",
        # Notes of what setup and the helper it starts create, so that the uninstaller removes
        # no more: a fresh prefix has neither HKCU's Uninstall and Classes keys nor the
        # Programs folder.
        "CreatedUninstallKey": "dword:00000001",
        "CreatedParentFolder": WIN_PROFILE + r"\AppData\Local\Programs",
        "CreatedClassesKey": "dword:00000001",
    }, v


# ---- Cases --------------------------------------------------------------------------------------

@case
def unknown_options_install_nothing():
    BEFORE.update(picture())
    assert BEFORE["programs"] is None, BEFORE["programs"]
    # Windows always has the user's half of HKEY_CLASSES_ROOT; a fresh Wine prefix gets it when
    # something first writes there (here the helper's link registration).
    assert CLASSES_KEY not in BEFORE["hkcu"], "the fresh prefix has HKCU\\Software\\Classes"
    for args, word in ((["/S", "/bogus"], "/bogus"),
                       (["/S", "/silent"], "/silent"),
                       (["/s", "/NOSTART", "extra"], "extra")):
        cp, _ = setup(*args)
        assert cp.returncode == 2, (args, cp.returncode)
        assert f"Unknown option: {word}" in cp.stderr and "Nothing was installed" in cp.stderr, \
            (args, cp.stderr)
    assert_same_picture(BEFORE, "after refused runs")


@case
def the_welcome_page_shows_the_helpers_own_picture():
    want = open(os.path.join(harness.ROOT, "assets", "icon", "mirel-wizard.bmp"), "rb").read()
    temp = os.path.join(PROFILE, "Temp")

    def shown():
        # The pages load the picture from the file that setup unpacks for them.
        for name in listing(temp) or []:
            if name.endswith("modern-wizard.bmp"):
                with open(os.path.join(temp, name), "rb") as f:
                    if f.read() == want:
                        return True
        return False

    run = PX.run(SETUP, env=ENV, wait=False)
    try:
        assert harness.wait_until(shown, 60, 0.25), \
            f"no welcome page with the picture of assets/icon: {listing(temp)}"
        page = PX.read_box(SETUP_CAPTION, wait=30)
        assert page is not None, "no setup window"
        for words in ("hands your Invokers: Titan Legacy roster", "to the Vantoria roster page",
                      "Setup will install Mirel Helper 0.8.0 for you alone, in\r\n" + WIN_DIR):
            assert words in page["text"], page
        screenshot("setup-welcome")
    finally:
        # Closing the window cancels setup on its first page.
        for pid in PX.run(PX.fixture("boxreader"), "pids", PX.winpath(SETUP)).stdout.split():
            PX.run(PX.fixture("boxreader"), "close", pid)
        run.wait(60)
    assert_same_picture(BEFORE, "after the cancelled setup")


@case
def silent_install_starts_the_installed_helper():
    cp, TIMES["install"] = setup("/S")
    assert cp.returncode == 0, (cp.returncode, cp.stderr)
    assert_installed()
    assert harness.wait_until(serving, 60, 0.25), "the installed helper does not answer"
    r = harness.get("/v1/status")
    assert r.status == 200 and r.json()["version"] == "0.8.0", r
    # The helper that setup started registered the link with the installed path.
    assert values(LINK_COMMAND_KEY) == {"": f'"{WIN_EXE}" "%1"'}, values(LINK_COMMAND_KEY)
    assert len(helper_pids()) == 1, helper_pids()
    # Start at sign-in is on, for the installed copy.
    assert_installed_helper_owns_the_sign_in_entry()
    # Setup started it with its flag: the icon says where it is.
    b = balloon(30000)
    assert b is not None and "On Windows 11 it may sit under ^" in b["text"], b
    stop_installed_helpers()


@case
def the_finish_page_offers_sign_in_and_the_site_and_takes_over_a_downloaded_copy():
    # An older version installed, whose player first ran the bare helper from Downloads and
    # turned on its start at sign-in there.
    assert PX.reg("add", UNINSTALL_KEY, "/v", "DisplayVersion", "/d", "0.7.9", "/f").returncode == 0
    assert PX.reg("add", RUN_KEY, "/v", "Mirel Helper", "/d", f'"{WIN_DOWNLOADED}"', "/f").returncode == 0
    # The browser, as Wine's shell finds it (under the machine's classes): a recorder.
    record = os.path.join(harness.tmpdir(), "opened.txt")
    command = '"%s" "%%1"' % PX.winpath(PX.fixture("recorder"))
    assert PX.reg("add", r"HKEY_LOCAL_MACHINE\Software\Classes\https\shell\open\command", "/ve",
                  "/d", command, "/f").returncode == 0
    run = PX.run(SETUP, env=dict(ENV, MIREL_RECORD_FILE=PX.winpath(record)), wait=False)
    try:
        page = PX.read_box(SETUP_CAPTION, wait=60)
        assert page is not None, "no setup window"
        assert f"Setup will replace Mirel Helper 0.7.9, installed in\r\n{WIN_DIR}\r\nwith version 0.8.0." \
            in page["text"], page
        screenshot("setup-welcome-upgrade")
        assert PX.press_ok(SETUP_CAPTION) == 1   # Next: installs, then shows the finish page
        # The page's own boxes and texts are made a moment after its Finish button: it counts as
        # shown once they are all there.
        boxes = {"Start Mirel Helper when I sign in", "Open Vantoria"}
        hint = "On Windows 11 its icon may sit under ^"
        def finish_page():
            box = PX.read_box(FINISH_CAPTION, wait=5)
            whole = box and "&Finish" in box["buttons"] and boxes <= set(box["buttons"]) and hint in box["text"]
            return box if whole else None
        finish = harness.wait_until(finish_page, 120, 0.5)
        assert finish, PX.read_box(FINISH_CAPTION)
        time.sleep(1)   # the page has painted
        screenshot("setup-finish")
        # Nothing acts before Finish: the entry still names the downloaded copy.
        assert sign_in_entry() == f'"{WIN_DOWNLOADED}"', sign_in_entry()
        assert not helper_pids()
        # The site's box ticked; the sign-in box as it came.
        assert PX.run(PX.fixture("boxreader"), "click", FINISH_CAPTION, "Open Vantoria").stdout.strip() == "1"
        assert PX.press_ok(FINISH_CAPTION) == 1   # Finish
        assert run.wait(60) == 0, run.returncode
    finally:
        if run.poll() is None:
            run.kill()
    assert harness.wait_until(serving, 60, 0.25), "the installed helper does not answer"
    assert_installed_helper_owns_the_sign_in_entry()
    assert values(UNINSTALL_KEY)["DisplayVersion"] == "0.8.0"
    b = balloon(30000)
    assert b is not None, "no balloon after the finish page"
    screenshot("setup-balloon")
    assert harness.wait_until(lambda: os.path.exists(record), 30), "the roster page was not opened"
    time.sleep(1)
    with open(record, encoding="utf-8") as f:
        assert f.read() == f"https://{SITE_HOST}/invokers/?sync=helper#roster\n"
    stop_installed_helpers()


@case
def silent_upgrades_keep_the_players_sign_in_choice():
    # Turned off: /NOSIGNIN removes the entry, and a later upgrade leaves it off.
    assert sign_in_entry() == f'"{WIN_EXE}"'
    cp, _ = setup("/S", "/NOSIGNIN", "/NOSTART")
    assert cp.returncode == 0, cp.stderr
    assert sign_in_entry() is None
    cp, _ = setup("/S", "/NOSTART")
    assert cp.returncode == 0, cp.stderr
    assert sign_in_entry() is None, "an upgrade turned start at sign-in on again"
    # On for a copy in Downloads, as its own menu writes it: the installed copy takes it over.
    for downloaded in (f'"{WIN_DOWNLOADED}"', '"C:\\Temp\\MIRELHELPER-0.8.0 (1).EXE"'):
        assert PX.reg("add", RUN_KEY, "/v", "Mirel Helper", "/d", downloaded, "/f").returncode == 0
        cp, _ = setup("/S", "/NOSTART")
        assert cp.returncode == 0, cp.stderr
        assert sign_in_entry() == f'"{WIN_EXE}"', (downloaded, sign_in_entry())
    # Another program's entry under that name is no copy of the helper: neither taken over nor
    # removed by /NOSIGNIN.
    foreign = '"C:\\Tools\\Other.exe" --tray'
    assert PX.reg("add", RUN_KEY, "/v", "Mirel Helper", "/d", foreign, "/f").returncode == 0
    cp, _ = setup("/S", "/NOSIGNIN", "/NOSTART")
    assert cp.returncode == 0, cp.stderr
    assert sign_in_entry() == foreign, sign_in_entry()
    # On again, for the cases that follow.
    cp, _ = setup("/S", "/NOSTART")
    assert cp.returncode == 0, cp.stderr
    assert sign_in_entry() == foreign, "an upgrade took over another program's entry"
    assert PX.reg("add", RUN_KEY, "/v", "Mirel Helper", "/d", f'"{WIN_EXE}"', "/f").returncode == 0


@case
def upgrade_closes_the_running_helper_and_starts_the_new_one():
    # An older build in place: the same program with bytes appended, which Windows ignores.
    with open(os.path.join(DIR, "MirelHelper.exe"), "ab") as f:
        f.write(b"older build")
    old = InstalledHelper()
    old.wait_ready(60)
    old_pid = old.windows_pid()
    assert serving()
    cp, TIMES["upgrade"] = setup("/S")
    assert cp.returncode == 0, (cp.returncode, cp.stderr)
    assert old.wait_exit(60) == 0, f"old helper: exit status {old.returncode}"
    assert_installed()   # the build's bytes again, and nothing else in the folder
    assert harness.wait_until(serving, 60, 0.25), "the new helper does not answer"
    pids = helper_pids()
    assert len(pids) == 1 and pids[0] != old_pid, (pids, old_pid)
    stop_installed_helpers()


@case
def a_helper_that_does_not_close_stops_setup_and_uninstaller():
    with open(os.path.join(DIR, "MirelHelper.exe"), "ab") as f:
        f.write(b"older build")
    out = os.path.join(harness.tmpdir(), "deaf.out")
    with open(out, "wb") as o:
        deaf = PX.run(PX.fixture("deaftray"), TRAY_CLASS, wait=False, stdout=o)
    try:
        def ready():
            with open(out, "rb") as f:
                return f.read().startswith(b"ready")
        assert harness.wait_until(ready, 60), "the stand-in window did not appear"
        before = picture()
        cp, _ = setup("/S")
        assert cp.returncode == 2, cp.returncode
        assert "did not close" in cp.stderr and "Task Manager" in cp.stderr \
            and "Nothing was changed" in cp.stderr, cp.stderr
        with open(os.path.join(DIR, "MirelHelper.exe"), "rb") as f:
            assert f.read().endswith(b"older build"), "setup replaced the executable"
        assert_same_picture(before, "after the refused upgrade")

        assert uninstall("/S") == 0
        box = PX.read_box(CAPTION, wait=60)
        assert box is not None and "did not close" in box["text"], box
        assert PX.press_ok(CAPTION) == 1
        # The refusing copy ends once the box is gone; the folder and the entry stay.
        assert harness.wait_until(lambda: PX.count_boxes(CAPTION) == 0, 30)
        assert_same_picture(before, "after the refused uninstall")
        assert values(UNINSTALL_KEY) is not None
    finally:
        deaf.kill()
        deaf.wait()
    deaf_exe = PX.winpath(PX.fixture("deaftray"))
    assert harness.wait_until(
        lambda: not PX.run(PX.fixture("boxreader"), "pids", deaf_exe).stdout.strip(), 60)
    cp, _ = setup("/S", "/NOSTART")   # the build's bytes back in place
    assert cp.returncode == 0, cp.stderr


@case
def a_helper_that_wakes_after_setup_gave_up_keeps_running():
    helper = InstalledHelper()
    helper.wait_ready(60)
    assert harness.wait_until(lambda: PX.run(PX.fixture("traytool"), "window").stdout.strip() == "1", 60)
    # Hung: the whole process stopped, window thread and server alike.
    os.kill(helper.proc.pid, signal.SIGSTOP)
    try:
        assert not harness.request(STATUS, timeout=3), "the stopped helper still answers"
        cp, took = setup("/S")
        assert cp.returncode == 2, (cp.returncode, cp.stderr)
        assert "did not close" in cp.stderr and "Task Manager" in cp.stderr, cp.stderr
        print(f"  setup gave up after {took:.1f} s", flush=True)
    finally:
        os.kill(helper.proc.pid, signal.SIGCONT)
    # It wakes and finds setup's request, too late to be honoured.
    assert harness.wait_until(serving, 60, 0.25), "the woken helper does not answer"
    time.sleep(5)
    assert helper.running and serving(), f"the woken helper ended: {helper.returncode}"
    assert PX.run(PX.fixture("traytool"), "window").stdout.strip() == "1", "its tray window went"
    # A request in time is still honoured.
    cp, _ = setup("/S", "/NOSTART")
    assert cp.returncode == 0, cp.stderr
    assert helper.wait_exit(60) == 0, helper.returncode


@case
def uninstall_after_sign_in_removes_everything_setup_and_helper_wrote():
    helper = InstalledHelper()
    helper.wait_ready(60)
    # Turned on the way the menu item does it: the quoted path of the running executable.
    assert PX.reg("add", RUN_KEY, "/v", "Mirel Helper", "/d", f'"{WIN_EXE}"', "/f").returncode == 0
    assert values(RUN_KEY).get("Mirel Helper") == f'"{WIN_EXE}"'
    assert values(LINK_COMMAND_KEY) == {"": f'"{WIN_EXE}" "%1"'}

    # An unknown option is refused with a box, and nothing is removed.
    assert uninstall("/S", "/bogus") == 0
    box = PX.read_box(CAPTION, wait=60)
    assert box is not None and "Unknown option: /bogus" in box["text"], box
    assert PX.press_ok(CAPTION) == 1
    assert harness.wait_until(lambda: PX.count_boxes(CAPTION) == 0, 30)
    assert helper.running and os.path.exists(SHORTCUT) and values(UNINSTALL_KEY) is not None

    t0 = time.monotonic()
    assert uninstall("/S") == 0
    wait_removed()
    TIMES["uninstall"] = time.monotonic() - t0
    assert helper.wait_exit(60) == 0, f"helper: exit status {helper.returncode}"
    assert not os.path.exists(DIR) and not os.path.exists(SHORTCUT)
    assert_same_picture(BEFORE, "after install, upgrade and removal")


@case
def uninstall_keeps_what_names_another_copy_or_the_player_made():
    # Options in any case: a window would hold the run until its timeout.
    cp, _ = setup("/s", "/NoStart")
    assert cp.returncode == 0, cp.stderr
    other = r'"C:\Games\Mirel Helper\MirelHelper.exe"'
    assert PX.reg("add", RUN_KEY, "/v", "Mirel Helper", "/d", other, "/f").returncode == 0
    assert PX.reg("add", LINK_COMMAND_KEY, "/ve", "/d", other + ' "%1"', "/f").returncode == 0
    with open(os.path.join(DIR, "notes.txt"), "w") as f:
        f.write("mine")
    assert uninstall("/s") == 0
    wait_removed()
    assert values(RUN_KEY).get("Mirel Helper") == other
    assert values(LINK_COMMAND_KEY) == {"": other + ' "%1"'}
    assert sorted(os.listdir(DIR)) == ["notes.txt"], os.listdir(DIR)
    assert not os.path.exists(SHORTCUT)
    # Back to the picture of the start once the player's things are gone too.
    assert PX.reg("delete", RUN_KEY, "/v", "Mirel Helper", "/f").returncode == 0
    assert PX.reg("delete", CLASSES_KEY, "/f").returncode == 0
    os.remove(os.path.join(DIR, "notes.txt"))
    os.rmdir(DIR)
    os.rmdir(PROGRAMS)
    assert_same_picture(BEFORE, "after removal beside the player's files")


@case
def uninstall_keeps_a_classes_key_that_was_there_before():
    # As on Windows, which always has it (made as a parent, so that it holds no value either).
    assert PX.reg("add", CLASSES_KEY + r"\made", "/f").returncode == 0
    assert PX.reg("delete", CLASSES_KEY + r"\made", "/f").returncode == 0
    cp, _ = setup("/S", "/NOSTART")
    assert cp.returncode == 0, cp.stderr
    assert "CreatedClassesKey" not in values(UNINSTALL_KEY)
    # The link registration that the installed helper writes at its start.
    assert PX.reg("add", LINK_COMMAND_KEY, "/ve", "/d", f'"{WIN_EXE}" "%1"', "/f").returncode == 0
    assert uninstall("/S") == 0
    wait_removed()
    assert export(CLASSES_KEY) == {CLASSES_KEY: {}}, export(CLASSES_KEY)
    assert PX.reg("delete", CLASSES_KEY, "/f").returncode == 0
    assert_same_picture(BEFORE, "after removal")


@case
def the_folder_option_in_lower_case():
    # A folder without blanks: Wine would quote the argument, and "/D=" takes no quotes.
    win_dir = r"C:\Games\MirelHelper"
    games = os.path.join(PX.path, "drive_c", "Games")
    # /NOSIGNIN in lower case, on a first install: no sign-in entry.
    cp, _ = setup("/s", "/nostart", "/nosignin", "/d=" + win_dir)
    assert cp.returncode == 0, cp.stderr
    assert sign_in_entry() is None, sign_in_entry()
    assert sorted(os.listdir(os.path.join(games, "MirelHelper"))) == ["MirelHelper.exe", "Uninstall.exe"]
    assert values(UNINSTALL_KEY)["InstallLocation"] == win_dir, values(UNINSTALL_KEY)
    assert PX.run(win_dir + r"\Uninstall.exe", "/S", env=ENV, timeout=120).returncode == 0
    assert harness.wait_until(lambda: values(UNINSTALL_KEY) is None, 120, 0.25), "not removed"
    assert not os.path.exists(games), listing(games)   # setup made it, so it goes too
    assert_same_picture(BEFORE, "after removal from another folder")


@case
def the_uninstallers_copy_goes_at_the_next_start():
    # Requests of earlier uninstalls are dropped, so that one uninstall's stands alone.
    PX.reg("delete", SESSION_MANAGER, "/v", "PendingFileRenameOperations", "/f")
    cp, _ = setup("/S", "/NOSTART")
    assert cp.returncode == 0, cp.stderr
    assert uninstall("/S") == 0
    wait_removed()
    temp = os.path.join(PROFILE, "Temp")
    copies = [n for n in listing(temp) or [] if n.startswith("~nsu") and n.endswith("Un.exe")]
    assert copies, listing(temp)
    for copy in copies:
        assert harness.wait_until(lambda: not PX.run(PX.fixture("boxreader"), "pids", PX.winpath(
            os.path.join(temp, copy))).stdout.strip(), 60), "the uninstaller's copy did not end"
    # The next start of the system (here of the Wine prefix) deletes what is marked for it.
    subprocess.run([harness.WINE, "wineboot", "-r"], env=PX.env(), timeout=300,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    left = [n for n in listing(temp) or [] if n.startswith("~nsu")]
    assert not left, f"left in the temporary folder: {left}"
    # Figures for the record, not checked: how long the steps took.
    times = ", ".join(f"{k} {v:.1f} s" for k, v in TIMES.items())
    print(f"setup program {os.path.getsize(SETUP)} bytes; under Wine: {times}", flush=True)


harness.run()
