#!/usr/bin/python3
"""The helper's API in real browsers: Debian's chromium, driven headless by playwright-core, and
Debian's firefox-esr, driven headless by puppeteer-core over WebDriver BiDi (tests/browser), load
the reference page (examples/client, built on the client module) from the allowed development
origins, from another origin, as a public site and under a host name rebound to 127.0.0.1,
against this build's helper serving a snapshot folder whose roster is ready; and, where the
helper has its event stream, three tabs that share one stream while a save is followed. The
client module's connection (one stream for all tabs, its hand-over, a helper that starts late,
no redirects, the loopback permission and the page's Connect button) runs in both browsers
against a stand-in helper, and the module's own tests (its diagnosis, its looks and polling with
fake timers, and its type declaration checked by the TypeScript compiler) run in the same
Node.js test run.

Under Wine the launcher's URL scheme is registered with a handler that records what it is asked
to open, so the tests also see whether a launch request took effect.

Usage: test_browser.py --kind native|windows --binary PATH --build-dir DIR
"""

import glob
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import harness
from harness import case

ARGS = harness.parse_args()

CHROMIUM = "/usr/bin/chromium"
FIREFOX = "/usr/bin/firefox-esr"
NODE_MODULES = os.path.join(harness.ROOT, "node_modules")
NODE_PACKAGES = ("playwright-core", "puppeteer-core", "typescript")
SCHEME_KEYS = (r"HKCU\Software\Classes\invokers-titan-legacy",
               # Wine's shell looks for a scheme's handler among the machine's classes only.
               r"HKLM\Software\Classes\invokers-titan-legacy")


def check_tools():
    """The browsers, Node.js and the npm packages: ./test.sh installs them. Elsewhere their absence
    skips the test, except in CI, where it must not pass unnoticed."""
    missing = [what for what, there in (
        (CHROMIUM + " (scripts/install-deps.sh)", os.path.exists(CHROMIUM)),
        (FIREFOX + " (scripts/install-deps.sh)", os.path.exists(FIREFOX)),
        ("node (scripts/install-deps.sh)", shutil.which("node")),
        *((f"{name} (scripts/install-node-deps.sh)", os.path.isdir(os.path.join(NODE_MODULES, name)))
          for name in NODE_PACKAGES),
    ) if not there]
    if missing:
        if os.environ.get("CI"):
            print("missing: " + ", ".join(missing), flush=True)
            sys.exit(1)
        harness.skip("missing: " + ", ".join(missing))


def snapshot_folder():
    """The four snapshot files: every byte value, one file large enough to take many reads, and
    times with a fraction of a millisecond. The roster files were saved a minute ago, so the
    state is "ready"."""
    folder = os.path.join(harness.tmpdir(), "Zo\u00eb \u00d6degaard", "snapshots")
    os.makedirs(folder)
    rng = random.Random(47313)
    now_ns = time.time_ns()
    files = {
        "PlayerHeroesModel.dat": (bytes(range(256)) * 20, 60.0004),
        "PlayerAnimasModel.dat": (b"\x00\r\n\x1a\xff" * 163, 75.25),
        "PlayerModel.dat": (rng.randbytes(300_000), 62.5),
        "PlayerRelicsModel.dat": (rng.randbytes(777), 26 * 3600.0),
    }
    for name, (data, age_s) in files.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        t = now_ns - int(age_s * 1e9) + 123_456  # 0.123456 ms past a whole millisecond
        os.utime(path, ns=(t, t))
    return folder


@case
def reference_page_in_chromium_and_firefox():
    check_tools()
    folder = snapshot_folder()
    env = {"MIREL_SNAPSHOTS": folder}
    browser_env = {
        "MIREL_BROWSER_SNAPSHOTS": folder,
        "MIREL_BROWSER_FOLDER": folder,
        "MIREL_BROWSER_PLATFORM": "windows" if ARGS.windows else "linux",
        "MIREL_BROWSER_LAUNCHER": "missing",
        "MIREL_BROWSER_ARTIFACTS": os.path.join(ARGS.build_dir, "browser"),
        "PYTHON": sys.executable,
    }
    if ARGS.windows:
        p = harness.prefix(ARGS.build_dir)
        record = os.path.join(harness.tmpdir(), "launches.txt")
        command = '"%s" "%%1"' % p.winpath(p.fixture("recorder"))
        for key in SCHEME_KEYS:
            for args in (("/v", "URL Protocol", "/d", ""), ("/ve", "/d", "URL:Invokers")):
                cp = p.reg("add", key, *args, "/f")
                assert cp.returncode == 0, cp
            cp = p.reg("add", key + r"\shell\open\command", "/ve", "/d", command, "/f")
            assert cp.returncode == 0, cp
        env = {"MIREL_SNAPSHOTS": p.winpath(folder), "MIREL_RECORD_FILE": p.winpath(record)}
        browser_env.update(MIREL_BROWSER_FOLDER=p.winpath(folder), MIREL_BROWSER_LAUNCHER="installed",
                           MIREL_BROWSER_RECORD=record)
    os.makedirs(browser_env["MIREL_BROWSER_ARTIFACTS"], exist_ok=True)

    helper = harness.Helper(ARGS, env=env)
    helper.wait_ready(60)
    tests = sorted(glob.glob(os.path.join(harness.ROOT, "tests", "browser", "*.test.mjs")))
    # Node and the browsers it starts run in a process group of their own, so that a run past its
    # bound ends with all of them.
    node = subprocess.Popen(["node", "--test", *tests], cwd=harness.ROOT,
                            env=dict(os.environ, **browser_env), start_new_session=True)
    try:
        returncode = node.wait(timeout=1500)
    finally:
        if node.poll() is None:
            os.killpg(node.pid, signal.SIGKILL)
            node.wait()
    assert helper.running, f"the helper ended during the browser tests: {helper.stderr!r}"
    assert returncode == 0, f"browser tests failed (node exited with {returncode})"


harness.run()
