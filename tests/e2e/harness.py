"""End-to-end test harness for Mirel Helper (python3 standard library only).

Every tests/e2e/test_*.py script imports this module (the script's own folder is on sys.path)
and is run by CTest as

    python3 test_x.py --kind native|windows --binary PATH --build-dir DIR

Exit status: 0 when every case passed, 1 when one failed, 77 when the script was skipped.

Typical script:

    import harness
    from harness import case

    ARGS = harness.parse_args()

    @case
    def status_answers():
        folder = harness.tmpdir()
        if ARGS.windows:
            folder = harness.prefix().winpath(folder)
        h = harness.Helper(ARGS, env={"MIREL_SNAPSHOTS": folder})
        h.wait_ready()
        r = harness.get("/v1/status", origin="http://localhost:4173")
        assert r.status == 200, r
        assert h.stop() == 0

    harness.run()

What it offers:

parse_args() -> Args(kind, binary, build_dir, windows, native)
    Reads the three options. Before that the script re-executes itself in network and PID
    namespaces of its own (`unshare -n -m -p -f --mount-proc`, lo up): by hand as well as under
    CTest, which ./test.sh starts in a private namespace but which runs two scripts at once. So
    port 47313 never clashes with a helper, a test or a Wine prefix of anyone else, and no
    script sees another's stand-in game (each Windows script has a Wine prefix of its own too).
skip(reason)
    Prints the reason and exits 77 (CTest reports the test as skipped).
tmpdir()
    A temporary folder of the script, removed at exit.

Display.get() -> Display
    One Xvfb server for the whole script (display number picked by Xvfb via -displayfd, screen
    1280x800x24), started on first use and stopped at exit. .name is ":N"; .env() gives
    {"DISPLAY": ":N"}.

prefix() -> WinePrefix
    The script's Wine prefix: a fresh one in a temporary folder, made on first use (wineboot -i,
    about 12 s) with a persistent wineserver, removed at exit (wineserver -k first). Methods:
      .env(extra=None)           environment for a Wine process: the Unix environment (which Wine
                                 hands on to Windows programs), WINEPREFIX, WINEDEBUG=-all,
                                 WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY, a UTF-8 locale
                                 (so that non-ASCII arguments and paths cross intact), + extra
      .run(exe, *args, env=None, wait=True, timeout=60, cwd=None)
                                 wait=True: CompletedProcess with text stdout/stderr (UTF-8)
                                 wait=False: a Popen (output discarded unless stdout=/stderr=
                                 give files)
                                 exe may be a Unix path of a .exe or the name of a Wine program
                                 such as "reg" or "taskkill"
      .reg(*args)                `wine64 reg ...` as CompletedProcess (add/query/delete); its
                                 output is decoded from code page 437, in which reg.exe writes
                                 to a pipe
      .reg_query(key)            {value name: (type, data)} of the key's own values, the default
                                 value under the name "" ; None when the key does not exist
      .reg_value(key, name="")   the data of one value, or None when the key or value is missing
      .winpath(unix_path)        "Z:\\..." for a Unix path
      .fixture(name)             Unix path of build-dir/fixtures/<name>.exe
      .read_box(caption, wait=10)  the open message box (#32770) with that caption, read by
                                 fixtures/boxreader.exe: {"caption", "text", "buttons", "icon",
                                 "owned", "pid"}; None when none appeared in time
      .count_boxes(caption)      how many such boxes are open
      .press_ok(caption)         clicks their OK buttons; returns how many
      .kill()                    ends every process of the prefix (also done at exit)

Helper(args, env=None, argv=(), copy_to=None, start=True)
    Starts the built helper: natively the binary, for Windows MirelHelper.exe under the prefix
    and the display. env is added to the environment (paths in it must be Windows paths for the
    Windows build: prefix().winpath()); argv are the helper's arguments. With
    copy_to (a Unix folder, created when missing) the executable is copied there and started from
    the copy, e.g. copy_to=tmp/"Zoë Ödegaard/Mirel Helper". Attributes and methods:
      .exe                       the Unix path that was started
      .winexe                    for Windows: its "Z:\\..." path
      .wait_ready(timeout=60)    polls until 127.0.0.1:47313 accepts; raises AssertionError on
                                 timeout or when the helper exits first
      .wait_exit(timeout=60)     the exit status, or None when still running at the timeout
      .returncode                the exit status, None while running
      .running                   True while the process runs
      .stop(timeout=60)          native: SIGTERM; Windows: WM_CLOSE to the helper's top-level
                                 windows (the polite close that taskkill without /f sends), sent
                                 again every 2 s since the tray makes its window only after the
                                 port accepts; if it has not ended within the timeout, it is
                                 killed. Returns the exit status (-9 when it had to be killed).
      .kill()                    ends it at once
      .stdout, .stderr           what it wrote so far (text)
      .windows_pid()             Windows only: the process id inside Wine, or None
      .windows()                 Windows only: [(class, visible, title)] of its top-level windows

connect(host="127.0.0.1", port=47313, family=AF_INET, timeout=30.0) -> socket
    A connected socket that ends with a reset when closed (SO_LINGER 1, 0); use it for your own
    connections to the helper.
port_free() -> bool: the helper could claim the port now (nothing listens on it; for the Windows
    build also no TIME_WAIT remnant, which Wine's bind refuses).
hold_port(port=47313) -> context manager holding a listening IPv4 loopback socket (another
    program that owns the port).
request(raw, timeout=30.0, host="127.0.0.1", port=47313, family=AF_INET) -> bytes
    Sends raw bytes on a fresh TCP connection and returns everything received until the server
    closes it or the timeout passes. A refused connection raises ConnectionRefusedError. The
    client ends the connection with a reset (see connect()), so that the server's end is not
    left in TIME_WAIT, which would keep the next helper under Wine from binding the port for a
    minute.
get(path, method="GET", host="127.0.0.1:47313", origin=None, headers=(), body=b"", timeout=30.0,
    contract=True) -> Response(status, reason, headers, body, raw). host=None sends no Host
    header. headers is a sequence of (name, value). Every reply is checked against the API contract,
    docs/openapi.yaml (contract.py): a reply that breaks it fails the test, which is how the
    document and the helper are kept in step; contract=False leaves out that check for a request
    the contract does not speak of. Response.headers is case-insensitive and multi-valued:
    h["content-type"] (first value, KeyError when absent), h.get(name, default=None),
    h.get_all(name) -> list, `name in h`, h.items() in order. Response.json() decodes the body.
can_connect(host, port, family) -> bool
wait_until(predicate, timeout=30, interval=0.1) -> the first truthy value of predicate(), or
    None at the timeout.

@case registers a test function; run() runs the registered cases in order, prints
"ok   <name>" or "FAIL <name>" with the failure text, ends the helpers a case left running (and
waits until the port is free again), and exits 1 when any case failed, otherwise 0.
"""

import argparse
import atexit
import contextlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

HOST = "127.0.0.1"
PORT = 47313
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("WINESERVER", "/usr/lib/wine/wineserver")

_ISOLATED_MARK = "MIREL_E2E_ISOLATED"
_args = None  # what parse_args() read


# ---- Arguments, skipping, isolation ----------------------------------------------------------

class Args:
    def __init__(self, kind, binary, build_dir):
        self.kind = kind
        self.binary = os.path.abspath(binary)
        self.build_dir = os.path.abspath(build_dir)

    @property
    def windows(self):
        return self.kind == "windows"

    @property
    def native(self):
        return self.kind == "native"

    def __repr__(self):
        return f"Args(kind={self.kind!r}, binary={self.binary!r}, build_dir={self.build_dir!r})"


def script_builds(path):
    """The builds a script runs on, from its "# Builds: ..." line (tests/CMakeLists.txt registers
    it for those only); both when it has none."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("# Builds:"):
                return line.split(":", 1)[1].split()
    return ["native", "windows"]


def skip(reason):
    print(f"SKIP: {reason}", flush=True)
    sys.exit(77)


def _namespaces():
    """The network and PID namespaces this process is in, as the kernel names them."""
    return ",".join(os.readlink(f"/proc/self/ns/{kind}") for kind in ("net", "pid"))


def _ensure_isolated():
    """Re-executes the script in network and PID namespaces of its own, with only loopback up
    and a /proc that shows only the script's own processes.

    Also done under CTest (which ./test.sh already starts in a private namespace): CTest runs
    scripts side by side, and each must have port 47313 to itself, and see no stand-in game of
    another script (the native helper finds the game in /proc) nor have one of its own seen.

    In the new PID namespace bash stays as process 1 and runs the script as its child: bash
    reaps the processes orphaned there (a game the helper launched, a daemon that forked), so no
    zombie lingers in /proc. When unshare is killed (a CTest timeout) the namespace's first
    process is killed with it, and with it every process of the script."""
    if os.environ.get(_ISOLATED_MARK) == _namespaces():
        return
    env = dict(os.environ)
    cmd = [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    unshare = ["unshare"] if os.geteuid() == 0 else ["unshare", "-r"]
    full = unshare + ["-n", "-m", "-p", "-f", "--mount-proc", "--kill-child"]
    if subprocess.run(full + ["true"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode == 0:
        unshare = full
    elif subprocess.run(unshare + ["-n", "true"], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0:
        print("warning: cannot enter a private PID namespace; other scripts' processes are seen",
              file=sys.stderr)
        unshare = unshare + ["-n"]
    else:
        print("warning: cannot enter a private network namespace; running in the current one",
              file=sys.stderr)
        return
    # The mark names the namespaces the script runs in, read there.
    inner = ["bash", "-c",
             f'ip link set lo up && export {_ISOLATED_MARK}=$(readlink /proc/self/ns/net),'
             f'$(readlink /proc/self/ns/pid) && "$@"; exit $?', "isolated"] + cmd
    try:
        sys.stdout.flush()
        os.execvpe(unshare[0], unshare + inner, env)
    except OSError as e:
        print(f"warning: cannot enter a private network namespace ({e}); "
              f"running in the current one", file=sys.stderr)


def parse_args(argv=None):
    _ensure_isolated()
    p = argparse.ArgumentParser()
    p.add_argument("--kind", choices=["native", "windows"], required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("--build-dir", required=True)
    a = p.parse_args(argv)
    args = Args(a.kind, a.binary, a.build_dir)
    builds = script_builds(sys.argv[0])
    if args.kind not in builds:
        p.error(f"this script runs on the {' and '.join(builds)} build only (its '# Builds:' line)")
    global _args
    _args = args
    if not os.path.exists(args.binary):
        print(f"helper binary not found: {args.binary}", file=sys.stderr)
        sys.exit(1)
    return args


# ---- Cleanup at exit -------------------------------------------------------------------------

_cleanups = []  # run in reverse order at exit


def _run_cleanups():
    while _cleanups:
        fn = _cleanups.pop()
        try:
            fn()
        except Exception:  # cleanup must go on
            traceback.print_exc()


atexit.register(_run_cleanups)


def _on_term(signum, frame):
    # CTest ends a script that runs past its timeout with SIGTERM: run the cleanups through
    # SystemExit so that no Xvfb or wineserver is left behind.
    sys.exit(128 + signum)


signal.signal(signal.SIGTERM, _on_term)
signal.signal(signal.SIGHUP, _on_term)

_tmp_root = None


def tmpdir():
    """A temporary folder of this script, removed at exit."""
    global _tmp_root
    if _tmp_root is None:
        _tmp_root = tempfile.mkdtemp(prefix="mirel-e2e-")
        _cleanups.insert(0, lambda: shutil.rmtree(_tmp_root, ignore_errors=True))
    return _tmp_root


# ---- Display ---------------------------------------------------------------------------------

class Display:
    _instance = None

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        data = b""
        deadline = time.monotonic() + 30
        with os.fdopen(r, "rb") as f:
            while not data.endswith(b"\n") and time.monotonic() < deadline:
                chunk = f.read(1)
                if not chunk:
                    break
                data += chunk
        if not data.strip().isdigit():
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + data.strip().decode()
        _cleanups.append(self.stop)

    @classmethod
    def get(cls):
        if cls._instance is None:
            cls._instance = Display()
        return cls._instance

    def env(self):
        return {"DISPLAY": self.name}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        Display._instance = None


# ---- Wine ------------------------------------------------------------------------------------

def _decode(b):
    """UTF-8 text; bytes that are not UTF-8 are kept as surrogate escapes for _oem()."""
    return b.decode("utf-8", "surrogateescape")


def _oem(text):
    """Text that a Wine console program wrote in the OEM code page 437, decoded."""
    return text.encode("utf-8", "surrogateescape").decode("cp437", "replace")


class WinePrefix:
    def __init__(self, build_dir=None):
        self.build_dir = build_dir
        self.display = Display.get()
        self.tmp = tempfile.mkdtemp(prefix="mirel-wine-")
        self.path = os.path.join(self.tmp, "prefix")
        self._killed = False
        _cleanups.append(self._cleanup)
        env = self.env()
        subprocess.run([WINE, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run([WINESERVER, "-w"], env=env, timeout=300)
        # A wineserver that stays up keeps every later start of a Wine program quick.
        subprocess.run([WINESERVER, "-p"], env=env, timeout=60)

    def env(self, extra=None):
        e = dict(os.environ)
        e.update({
            "WINEPREFIX": self.path,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
        })
        e.update(self.display.env())
        if extra:
            e.update({k: str(v) for k, v in extra.items()})
        return e

    def run(self, exe, *args, env=None, wait=True, timeout=60, cwd=None, stdout=None,
            stderr=None):
        cmd = [WINE, exe] + [str(a) for a in args]
        if wait:
            # Output goes through files, not pipes: Wine's background programs (services,
            # explorer) inherit the standard handles of the program that started them and
            # outlive it, so a pipe would never reach its end.
            d = tempfile.mkdtemp(dir=tmpdir(), prefix="run-")
            try:
                with open(os.path.join(d, "out"), "wb") as o, open(os.path.join(d, "err"), "wb") as e:
                    p = subprocess.Popen(cmd, env=self.env(env), cwd=cwd, stdout=o, stderr=e,
                                         stdin=subprocess.DEVNULL)
                    try:
                        rc = p.wait(timeout)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
                        raise
                with open(os.path.join(d, "out"), "rb") as o, open(os.path.join(d, "err"), "rb") as e:
                    out, err = o.read(), e.read()
            finally:
                shutil.rmtree(d, ignore_errors=True)
            return subprocess.CompletedProcess(cmd, rc, _decode(out), _decode(err))
        return subprocess.Popen(cmd, env=self.env(env), cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=stdout if stdout is not None else subprocess.DEVNULL,
                                stderr=stderr if stderr is not None else subprocess.DEVNULL)

    def reg(self, *args):
        cp = self.run("reg", *args)
        # reg.exe writes to a pipe in the console's OEM code page (437 under the C locale that
        # env() sets), not in UTF-8.
        cp.stdout = _oem(cp.stdout)
        return cp

    def reg_query(self, key):
        cp = self.reg("query", key)
        if cp.returncode != 0:
            return None
        values = {}
        seen_key = False
        for line in cp.stdout.replace("\r\n", "\n").split("\n"):
            if not line.strip():
                if seen_key and values:
                    break
                continue
            if not line.startswith(" "):
                if seen_key:
                    break  # a subkey: the key's own values are over
                seen_key = True
                continue
            parts = line[4:].split("    ")
            # name    TYPE    data   (the data may be empty or itself hold four blanks)
            for i in range(1, len(parts)):
                if parts[i].startswith("REG_"):
                    name = "    ".join(parts[:i])
                    data = "    ".join(parts[i + 1:])
                    if name == "(Default)":
                        name = ""
                    values[name] = (parts[i], data)
                    break
        return values

    def reg_value(self, key, name=""):
        values = self.reg_query(key)
        if values is None or name not in values:
            return None
        return values[name][1]

    @staticmethod
    def winpath(unix_path):
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def fixture(self, name):
        if self.build_dir is None:
            raise RuntimeError("no build folder known for fixtures")
        return os.path.join(self.build_dir, "fixtures", name + ".exe")

    def read_box(self, caption, wait=10.0):
        """The open message box with this caption, as a dict (caption, text, buttons, icon,
        owned, pid), waiting up to `wait` seconds for it; None when none appeared."""
        cp = self.run(self.fixture("boxreader"), "show", caption, str(int(wait * 1000)),
                      timeout=wait + 60)
        if cp.returncode != 0:
            return None
        return json.loads(cp.stdout)

    def count_boxes(self, caption):
        return int(self.run(self.fixture("boxreader"), "count", caption).stdout.strip() or 0)

    def press_ok(self, caption):
        """Clicks OK on every open box with this caption; returns how many."""
        return int(self.run(self.fixture("boxreader"), "press", caption).stdout.strip() or 0)

    def kill(self):
        subprocess.run([WINESERVER, "-k"], env=self.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        try:
            subprocess.run([WINESERVER, "-w"], env=self.env(), timeout=30)
        except subprocess.TimeoutExpired:
            pass

    def _cleanup(self):
        self.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)
        global _prefix
        if _prefix is self:
            _prefix = None


_prefix = None


def prefix(build_dir=None):
    """The script's Wine prefix, made on first use."""
    global _prefix
    if _prefix is None:
        _prefix = WinePrefix(build_dir)
    elif build_dir and not _prefix.build_dir:
        _prefix.build_dir = build_dir
    return _prefix


# ---- The helper ------------------------------------------------------------------------------

_live_helpers = []


class Helper:
    def __init__(self, args, env=None, argv=(), copy_to=None, start=True):
        self.args = args
        self.extra_env = dict(env or {})
        self.argv = [str(a) for a in argv]
        self.exe = args.binary
        if copy_to is not None:
            os.makedirs(copy_to, exist_ok=True)
            self.exe = os.path.join(str(copy_to), os.path.basename(args.binary))
            shutil.copy2(args.binary, self.exe)
        self.proc = None
        self._wpid = None
        d = tempfile.mkdtemp(dir=tmpdir(), prefix="helper-")
        self._out_path = os.path.join(d, "stdout")
        self._err_path = os.path.join(d, "stderr")
        if args.windows:
            self.prefix = prefix(args.build_dir)
            self.winexe = self.prefix.winpath(self.exe)
        else:
            self.prefix = None
            self.winexe = None
        if start:
            self.start()

    def start(self):
        if self.args.windows:
            # Learn the ids of running copies of the same file first, so that this one can be
            # told apart from them later.
            for h in list(_live_helpers):
                if h.exe == self.exe and h.running:
                    h.windows_pid()
        out = open(self._out_path, "wb")
        err = open(self._err_path, "wb")
        try:
            if self.args.windows:
                self.proc = self.prefix.run(self.exe, *self.argv, env=self.extra_env, wait=False,
                                            stdout=out, stderr=err)
            else:
                env = dict(os.environ)
                env.update({k: str(v) for k, v in self.extra_env.items()})
                self.proc = subprocess.Popen([self.exe] + self.argv, env=env, stdout=out,
                                             stderr=err, stdin=subprocess.DEVNULL)
        finally:
            out.close()
            err.close()
        self.started_at = time.monotonic()
        _live_helpers.append(self)
        return self

    @property
    def returncode(self):
        return self.proc.poll()

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _read(self, path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    @property
    def stdout(self):
        return self._read(self._out_path)

    @property
    def stderr(self):
        return self._read(self._err_path)

    def wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"helper exited with {self.proc.returncode} before its port "
                                     f"accepted; stderr: {self.stderr!r}")
            if can_connect():
                return time.monotonic() - self.started_at
            time.sleep(0.02)
        raise AssertionError(f"port {PORT} did not accept within {timeout} s")

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def windows_pid(self):
        """The Windows process id of this helper, found by its executable path (copies of the
        same file that this script started earlier are told apart by their known ids)."""
        if self._wpid is None and self.args.windows and self.running:
            cp = self.prefix.run(self.prefix.fixture("boxreader"), "pids", self.winexe)
            taken = {h._wpid for h in _live_helpers if h is not self}
            pids = [int(x) for x in cp.stdout.split() if int(x) not in taken]
            if len(pids) == 1:
                self._wpid = pids[0]
        return self._wpid

    def windows(self):
        """Windows only: [(class name, visible, title)] of the helper's top-level windows."""
        pid = self.windows_pid()
        if pid is None:
            return []
        cp = self.prefix.run(self.prefix.fixture("boxreader"), "windows", str(pid))
        rows = []
        for line in cp.stdout.splitlines():
            cls, vis, title = (line.split("\t", 2) + ["", ""])[:3]
            rows.append((cls, vis == "1", title))
        return rows

    def close_politely(self):
        """Windows: WM_CLOSE to the helper's top-level windows. Returns how many got it."""
        pid = self.windows_pid()
        if pid is None:
            return 0
        cp = self.prefix.run(self.prefix.fixture("boxreader"), "close", str(pid))
        try:
            return int(cp.stdout.strip() or 0)
        except ValueError:
            return 0

    def stop(self, timeout=60):
        if self.proc.poll() is None:
            if self.args.windows:
                # The port accepts before the tray has made its window: ask again until the
                # helper has a window that takes the request and ends.
                deadline = time.monotonic() + timeout
                while time.monotonic() < deadline and self.proc.poll() is None:
                    if os.path.exists(self.prefix.fixture("boxreader")):
                        self.close_politely()
                    self.wait_exit(min(2.0, max(0.0, deadline - time.monotonic())))
            else:
                self.proc.send_signal(signal.SIGTERM)
                self.wait_exit(timeout)
            if self.proc.poll() is None:
                self.kill()
        if self in _live_helpers:
            _live_helpers.remove(self)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self in _live_helpers:
            _live_helpers.remove(self)


def _kill_live_helpers():
    for h in list(_live_helpers):
        h.kill()


_cleanups.append(_kill_live_helpers)


# ---- Network ---------------------------------------------------------------------------------

def can_connect(host=HOST, port=PORT, family=socket.AF_INET, timeout=1.0):
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect((host, port))
            return True
    except OSError:
        return False


def port_free(port=PORT, host=HOST, strict=None):
    """True when the helper could claim the port now: nothing listens on it and, for the Windows
    build (strict), no connection of an earlier run lingers on it in TIME_WAIT either (Wine's
    sockets refuse that bind, the native helper's SO_REUSEADDR allows it)."""
    if strict is None:
        strict = _args is not None and _args.windows
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        if not strict:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def connect(host=HOST, port=PORT, family=socket.AF_INET, timeout=30.0):
    """A TCP connection to the helper that ends with a reset when closed, so that no end of it
    lingers in TIME_WAIT and keeps the next helper from binding the port."""
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.settimeout(timeout)
        s.connect((host, port))
    except BaseException:
        s.close()
        raise
    return s


@contextlib.contextmanager
def hold_port(port=PORT, host=HOST):
    """Another program holding the port: a listening socket, without address reuse."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((host, port))
        s.listen(8)
        yield s
    finally:
        s.close()


def request(raw, timeout=30.0, host=HOST, port=PORT, family=socket.AF_INET):
    if isinstance(raw, str):
        raw = raw.encode("utf-8")
    deadline = time.monotonic() + timeout
    chunks = []
    # Closed with a reset: the helper closes first after its reply, and a normal close would
    # leave its end in TIME_WAIT, which keeps the next helper of the script from binding the port
    # under Wine.
    with connect(host, port, family, timeout) as s:
        try:
            s.sendall(raw)
        except OSError:
            pass  # the server may close before reading it all; what it sent still counts
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


class Headers:
    """Response headers: case-insensitive names, several values per name, order kept."""

    def __init__(self, pairs=()):
        self._pairs = list(pairs)

    def get_all(self, name):
        n = name.lower()
        return [v for k, v in self._pairs if k.lower() == n]

    def get(self, name, default=None):
        vals = self.get_all(name)
        return vals[0] if vals else default

    def __getitem__(self, name):
        vals = self.get_all(name)
        if not vals:
            raise KeyError(name)
        return vals[0]

    def __contains__(self, name):
        return bool(self.get_all(name))

    def items(self):
        return list(self._pairs)

    def names(self):
        return [k for k, _ in self._pairs]

    def __repr__(self):
        return f"Headers({self._pairs!r})"


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, sep, body = raw.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"no complete reply head in {raw[:300]!r}")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/"):
            raise AssertionError(f"bad status line {lines[0]!r}")
        self.version = parts[0]
        self.status = int(parts[1])
        self.reason = parts[2] if len(parts) > 2 else ""
        pairs = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            pairs.append((name, value.strip(" \t")))
        self.headers = Headers(pairs)
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"Response({self.raw[:600]!r})"


def get(path, method="GET", host="127.0.0.1:47313", origin=None, headers=(), body=b"",
        timeout=30.0, contract=True):
    lines = [f"{method} {path} HTTP/1.1"]
    if host is not None:
        lines.append(f"Host: {host}")
    if origin is not None:
        lines.append(f"Origin: {origin}")
    for name, value in headers:
        lines.append(f"{name}: {value}")
    if isinstance(body, str):
        body = body.encode("utf-8")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body
    response = Response(request(raw, timeout=timeout))
    if contract:
        import contract as api_contract  # only scripts that talk to the API need jsonschema and yaml
        api_contract.check(method, path, origin, response)
    return response


def proc_status(pid):
    """Threads and VmRSS (KiB) of a Unix process, from /proc/PID/status."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Threads", "VmRSS"):
                values[key] = int(rest.split()[0])
    return values["Threads"], values["VmRSS"]


def close_with_reset(s):
    """Closes a socket with a reset, not a FIN: the helper's side then keeps no TIME_WAIT that
    would hold the port."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def wait_until(predicate, timeout=30, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


# ---- Cases -----------------------------------------------------------------------------------

_cases = []


def case(fn):
    _cases.append(fn)
    return fn


def run():
    failed = 0
    for fn in _cases:
        t0 = time.monotonic()
        try:
            fn()
        except Exception as e:  # AssertionError and anything unexpected alike
            failed += 1
            print(f"FAIL {fn.__name__} ({time.monotonic() - t0:.1f} s): "
                  f"{type(e).__name__}: {e}", flush=True)
            traceback.print_exc(file=sys.stdout)
        else:
            print(f"ok   {fn.__name__} ({time.monotonic() - t0:.1f} s)", flush=True)
        finally:
            # A case that failed half-way must not leave a helper holding the port.
            _kill_live_helpers()
            if not wait_until(port_free, 70, 0.2):
                print(f"warning: port {PORT} still taken after {fn.__name__}", flush=True)
    print(f"{len(_cases) - failed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)
