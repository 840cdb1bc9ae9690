"""Startup, single instance and the end of the process, on the built helper.

The copy that holds 127.0.0.1:47313 is the running helper; a later copy says so unless a link
started it: on Windows in a message box, ending with status 0; natively with the listen error on
stderr, ending with status 1.
"""

import os
import signal
import socket
import sys
import time

import harness
from harness import case

ARGS = harness.parse_args()

CAPTION = "Mirel Helper"
TEXT = ("Mirel Helper is already running: look for its icon by the clock (you may need to click ^ "
        "to see it).\n\n(couldn't start on port 47313 (is Mirel Helper already running?))")
# Natively the refused copy says, in one line, that the helper already serves (the running copy
# is the first one, whose process id the test knows).
def already_running_line(pid):
    return (f"Mirel Helper is already running (process id {pid}) and serves "
            "http://127.0.0.1:47313; this copy ends")
STATUS = b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n\r\n"


def assert_serving():
    reply = harness.request(STATUS)
    assert reply.startswith(b"HTTP/1.1 200 "), reply[:200]


def ipv6_loopback_usable():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def assert_refused_with_box(copy, first_pid=None):
    """`copy` was refused: it shows the box and ends 0 (Windows), or says in one line that the
    copy with process id `first_pid` already serves and ends 1 (native)."""
    if ARGS.windows:
        px = harness.prefix()
        box = px.read_box(CAPTION, wait=60)
        assert box is not None, "no message box appeared"
        assert box["caption"] == CAPTION, box
        assert box["text"] == TEXT, box
        assert box["buttons"] == ["OK"], box
        assert box["icon"], "the box has no icon"
        assert not box["owned"], "the box has an owner window"
        # The copy waits for the user.
        time.sleep(1)
        assert copy.running, "the refused copy ended while its box was open"
        assert px.press_ok(CAPTION) == 1
    rc = copy.wait_exit(60)
    if ARGS.native:
        assert rc == 1, f"refused copy: exit status {rc}"
        assert already_running_line(first_pid) in copy.stderr, copy.stderr
        assert len(copy.stderr.splitlines()) == 1, copy.stderr
    else:
        assert rc == 0, f"refused copy: exit status {rc}"


@case
def serves_on_ipv4_loopback_only_and_ends_with_status_0():
    h = harness.Helper(ARGS)
    h.wait_ready()
    assert_serving()
    if ipv6_loopback_usable():
        assert not harness.can_connect("::1", harness.PORT, socket.AF_INET6), \
            "something listens on [::1]:47313"
    # A connection left half-way holds a server thread while the process ends: ending must not
    # wait for it, nor crash under it.
    with harness.connect() as idle:
        idle.sendall(b"GET /v1/status HTTP/1.1\r\nHost: 127.0")
        time.sleep(0.3)
        assert h.stop() == 0


@case
def stop_signals_end_the_native_helper_with_status_0():
    if not ARGS.native:
        return
    for sig in (signal.SIGINT, signal.SIGTERM):
        h = harness.Helper(ARGS)
        h.wait_ready()
        h.proc.send_signal(sig)
        assert h.wait_exit(60) == 0, f"{sig.name}: exit status {h.returncode}"
        harness.wait_until(harness.port_free, 60)


@case
def a_link_start_with_no_copy_running_serves():
    h = harness.Helper(ARGS, argv=["MirelHelper://open?from=site"])
    h.wait_ready()
    assert_serving()
    assert h.stop() == 0


@case
def second_copy_shows_the_box_and_ends_after_ok():
    first = harness.Helper(ARGS)
    first.wait_ready()
    second = harness.Helper(ARGS)
    assert_refused_with_box(second, first.proc.pid)
    assert first.running
    assert_serving()
    assert first.stop() == 0


@case
def second_copy_reads_only_its_first_argument():
    first = harness.Helper(ARGS)
    first.wait_ready()
    rows = [
        # (first arguments, silent)
        (["MirelHelper://Open?From=Site"], True),
        # Lowered by the simple mapping, the dotted capital I (U+0130) is a plain i: this
        # needs the real Unicode command line, not a code-page one.
        (["M\u0130RELHELPER:x"], True),
    ]
    if ARGS.windows:
        # The native helper reads its whole command line (test_linux_cli.py).
        rows += [
            (["mirelhelper:", "--other"], True),
            (["--other", "mirelhelper:x"], False),
            (["mirelhelper"], False),
        ]
    for argv, silent in rows:
        copy = harness.Helper(ARGS, argv=argv)
        if silent:
            rc = copy.wait_exit(60)
            assert rc == 0, f"{argv}: exit status {rc}"
            if ARGS.native:
                assert copy.stderr == "", f"{argv}: wrote {copy.stderr!r}"
            else:
                assert harness.prefix().count_boxes(CAPTION) == 0, f"{argv}: a box is open"
        else:
            try:
                assert_refused_with_box(copy, first.proc.pid)
            except AssertionError as e:
                raise AssertionError(f"{argv}: {e}") from e
    assert first.running
    assert_serving()
    assert first.stop() == 0


def foreign_holder_text(name, pid):
    return ("Mirel Helper can't start: another program is using port 47313, which Mirel Helper "
            f"needs.\n\nThat program is {name}, process id {pid}. Quit it (or end it in Task "
            "Manager), then start Mirel Helper again.")


def assert_no_tray_and_no_listener(copy, release_port):
    """The refused copy, whose box is open, has no tray window and no listener of its own."""
    # Its only visible window is the box, and it has no hidden tray window either (Wine's own
    # IME windows aside).
    own = [w for w in copy.windows() if w[0] not in ("#32770", "IME")]
    assert own == [], own
    # Once the other program lets go, the port is free.
    release_port()
    assert harness.wait_until(harness.port_free, 30), "the refused copy holds the port"


@case
def port_held_by_another_program_names_it_and_starts_no_server():
    if ARGS.native:
        with harness.hold_port():
            copy = harness.Helper(ARGS)
            rc = copy.wait_exit(60)
        assert rc == 1, f"refused copy: exit status {rc}"
        name = os.path.basename(os.readlink("/proc/self/exe"))
        pid = os.getpid()
        line = (f"cannot start: port 47313 is in use by {name} (process id {pid}); end that "
                f"program (kill {pid}), then start Mirel Helper again")
        assert line in copy.stderr, copy.stderr
        return
    # A Windows program of another name holds the port.
    px = harness.prefix()
    pid_file = os.path.join(harness.tmpdir(), "portholder.pid")
    holder = px.run(px.fixture("portholder"), px.winpath(pid_file), wait=False)
    try:
        def holder_pid():
            try:
                with open(pid_file) as f:
                    text = f.read()
            except OSError:
                return None
            return int(text) if text.endswith("\n") else None
        pid = harness.wait_until(holder_pid, 60)
        assert pid, "the port holder did not start"
        copy = harness.Helper(ARGS)
        box = px.read_box(CAPTION, wait=60)
        assert box is not None, "no message box appeared"
        # Windows names the listener's process in its TCP table; Wine's table gives process
        # id 0 for every listener, and an owner that cannot be found out gets the unchanged box.
        if box["text"] == TEXT:
            print("  note: the system's TCP table names no owner for the port (as under Wine)")
        else:
            assert box["text"] == foreign_holder_text("portholder.exe", pid), box
        assert box["buttons"] == ["OK"] and box["icon"] and not box["owned"], box
        assert_no_tray_and_no_listener(copy, holder.kill)
        assert px.press_ok(CAPTION) == 1
        assert copy.wait_exit(60) == 0
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait()


@case
def port_held_by_a_process_windows_cannot_name_gives_the_same_box_and_no_server():
    """Under Wine, a Linux program's socket has no Windows process: the holder is unknown, and
    the box is the one that calls the helper already running."""
    if not ARGS.windows:
        return
    with harness.hold_port() as holder:
        copy = harness.Helper(ARGS)
        box = harness.prefix().read_box(CAPTION, wait=60)
        assert box is not None and box["text"] == TEXT, box
        assert_no_tray_and_no_listener(copy, holder.close)
        assert_refused_with_box(copy)


harness.run()
