# Builds: windows
"""The mirelhelper: link registration that every start writes under HKEY_CURRENT_USER (Windows).
"""

import os

import harness
from harness import case

ARGS = harness.parse_args()

PX = harness.prefix(ARGS.build_dir)
KEY = r"HKCU\Software\Classes\mirelhelper"
COMMAND = KEY + r"\shell\open\command"
CAPTION = "Mirel Helper"
ODD_FOLDER = os.path.join(harness.tmpdir(), "Zoë Ödegaard", "Mirel Helper")


def command_for(helper):
    return f'"{helper.winexe}" "%1"'


def assert_registered(helper):
    values = PX.reg_query(KEY)
    assert values is not None, "the scheme key is missing"
    assert values.get("") == ("REG_SZ", "URL:Mirel Helper"), values
    assert values.get("URL Protocol") == ("REG_SZ", ""), values
    command = PX.reg_query(COMMAND)
    assert command == {"": ("REG_SZ", command_for(helper))}, command
    # The keys on the way hold no values of their own.
    assert PX.reg_query(KEY + r"\shell") == {}, PX.reg_query(KEY + r"\shell")
    assert PX.reg_query(KEY + r"\shell\open") == {}, PX.reg_query(KEY + r"\shell\open")


@case
def a_start_writes_the_three_values():
    assert PX.reg_query(KEY) is None, "a fresh prefix already holds the registration"
    for copy_to in (None, ODD_FOLDER):
        h = harness.Helper(ARGS, copy_to=copy_to)
        h.wait_ready()
        try:
            assert_registered(h)
        except AssertionError as e:
            raise AssertionError(f"started from {h.winexe}: {e}") from e
        assert h.stop() == 0


@case
def changed_values_are_restored_and_others_left_alone():
    for args in (("/ve", "/d", "changed by hand"),
                 ("/v", "URL Protocol", "/d", "x"),
                 ("/v", "Extra", "/d", "kept")):
        assert PX.reg("add", KEY, *args, "/f").returncode == 0
    assert PX.reg("add", COMMAND, "/ve", "/d", r'"C:\Old\MirelHelper.exe" "%1"', "/f").returncode == 0
    assert PX.reg("add", KEY + r"\DefaultIcon", "/ve", "/d", "icon.ico", "/f").returncode == 0
    h = harness.Helper(ARGS)
    h.wait_ready()
    values = PX.reg_query(KEY)
    assert values.get("") == ("REG_SZ", "URL:Mirel Helper"), values
    assert values.get("URL Protocol") == ("REG_SZ", ""), values
    assert values.get("Extra") == ("REG_SZ", "kept"), values
    assert PX.reg_value(KEY + r"\DefaultIcon") == "icon.ico"
    assert PX.reg_value(COMMAND) == command_for(h), PX.reg_value(COMMAND)
    assert h.stop() == 0
    assert PX.reg("delete", KEY + r"\DefaultIcon", "/f").returncode == 0
    assert PX.reg("delete", KEY, "/v", "Extra", "/f").returncode == 0


@case
def a_refused_copy_still_writes_its_own_path():
    first = harness.Helper(ARGS)
    first.wait_ready()
    second = harness.Helper(ARGS, copy_to=ODD_FOLDER)
    # The registration is written before the single-instance check: it names the second copy
    # while its box is still open.
    assert PX.read_box(CAPTION, wait=30) is not None, "the second copy shows no box"
    assert PX.reg_value(COMMAND) == command_for(second), PX.reg_value(COMMAND)
    assert PX.press_ok(CAPTION) == 1
    assert second.wait_exit(60) == 0
    assert PX.reg_value(COMMAND) == command_for(second), PX.reg_value(COMMAND)
    assert first.running
    assert harness.request(b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n\r\n") \
        .startswith(b"HTTP/1.1 200 ")
    assert first.stop() == 0


harness.run()
