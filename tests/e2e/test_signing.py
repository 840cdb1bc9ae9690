# Builds: windows
"""scripts/sign-windows.sh on this build's MirelHelper.exe, with a key made on a throwaway
SoftHSM2 token and a time-stamping service on loopback (signing.py): a signature made through
the token verifies and carries the service's timestamp; the PIN reaches osslsigncode from the
environment only, through no command line, file or log; a detached signature attached to the
unsigned file gives the signed file's very bytes, and fits no other file; a PEM key still signs.

The release as a whole (every part of the setup, attach in a second clone) is test_release.py's.
"""

import os
import re
import shutil
import subprocess
import time

import harness
from harness import case
import signing

ARGS = harness.parse_args()
SCRIPT = os.path.join(harness.ROOT, "scripts", "sign-windows.sh")
TMP = harness.tmpdir()
SIGN = signing.Signing(os.path.join(TMP, "signing"))
STATE = {}


def unsigned_copy(name, change_at=None):
    path = os.path.join(TMP, name)
    shutil.copyfile(ARGS.binary, path)
    if change_at is not None:
        with open(path, "r+b") as f:
            f.seek(change_at)
            byte = f.read(1)
            f.seek(change_at)
            f.write(bytes([byte[0] ^ 1]))
    return path


def sign_windows(*args, pin=signing.PIN, env=None):
    e = dict(os.environ, SOFTHSM2_CONF=SIGN.conf)
    e.pop("MIREL_SIGN_PIN", None)
    if pin is not None:
        e["MIREL_SIGN_PIN"] = pin
    e.update(env or {})
    return subprocess.run([SCRIPT] + [str(a) for a in args], env=e, capture_output=True,
                          text=True, timeout=300)


def token_args(uri=None, module=None):
    return ["--cert", SIGN.cert, "--key", uri or SIGN.key_uri, "--module", module or SIGN.module]


def read(path):
    with open(path, "rb") as f:
        return f.read()


@case
def a_key_on_the_token_signs_with_a_timestamp_and_the_pin_stays_out_of_sight():
    exe = unsigned_copy("signed.exe")
    sigs = os.path.join(TMP, "signatures")
    before = SIGN.requests
    cp = sign_windows(*token_args(), "--timestamp", SIGN.url, "--signatures", sigs,
                      "MirelHelper.exe", exe)
    assert cp.returncode == 0, cp.stdout + cp.stderr
    stamp = SIGN.assert_signed(exe)
    print(f"osslsigncode verify: {stamp}", flush=True)
    when = time.strptime(stamp.split(":", 1)[1].strip(), "%b %d %H:%M:%S %Y %Z")
    assert abs(time.mktime(when) - time.mktime(time.gmtime())) < 3600, stamp
    assert SIGN.requests == before + 1, "the service was not asked (or asked more than once)"
    assert not SIGN.leaks, f"the PIN was in sight while signing: {SIGN.leaks}"
    detached = os.path.join(sigs, "MirelHelper.exe.pem")
    assert read(detached).startswith(b"-----BEGIN PKCS7-----"), read(detached)[:40]
    # Nothing that the signing wrote or said holds the PIN.
    for where, text in [("output", (cp.stdout + cp.stderr).encode()), ("signed file", read(exe)),
                        ("detached signature", read(detached))]:
        assert signing.PIN.encode() not in text, f"the PIN is in the {where}"
    STATE["signed"], STATE["detached"] = exe, detached


@case
def the_pin_comes_from_the_environment_and_a_wrong_one_fails():
    rows = [
        # what, extra arguments (before NAME FILE), PIN, exit status, text in stderr
        ("wrong PIN", token_args(), "0000", 1, "PIN incorrect"),
        ("no PIN", token_args(), None, 1, "signing MirelHelper.exe failed"),
        ("PIN in the URI", token_args(SIGN.key_uri + f";pin-value={signing.PIN}"), signing.PIN,
         2, "give it in MIREL_SIGN_PIN"),
        ("PIN source in the URI", token_args(SIGN.key_uri + ";pin-source=file:/dev/stdin"),
         signing.PIN, 2, "give it in MIREL_SIGN_PIN"),
        ("no module", ["--cert", SIGN.cert, "--key", SIGN.key_uri], signing.PIN, 2,
         "MIREL_SIGN_PKCS11_MODULE"),
    ]
    for what, args, pin, status, text in rows:
        exe = unsigned_copy("refused.exe")
        cp = sign_windows(*args, "--timestamp", SIGN.url, "MirelHelper.exe", exe, pin=pin)
        assert cp.returncode == status and text in cp.stderr, \
            f"{what}: exit {cp.returncode}\n{cp.stdout}{cp.stderr}"
        assert read(exe) == read(ARGS.binary), f"{what}: the file was changed"
        assert signing.PIN not in cp.stdout + cp.stderr, f"{what}: the PIN is in the output"


@case
def a_detached_signature_gives_the_signed_bytes_and_fits_no_other_file():
    sigs = os.path.dirname(STATE["detached"])
    exe = unsigned_copy("attached.exe")
    cp = sign_windows("--attach", sigs, "MirelHelper.exe", exe, pin=None)
    assert cp.returncode == 0, cp.stdout + cp.stderr
    assert read(exe) == read(STATE["signed"]), "attaching gives other bytes than signing"

    changed = unsigned_copy("changed.exe", change_at=os.path.getsize(ARGS.binary) // 2)
    cp = sign_windows("--attach", sigs, "MirelHelper.exe", changed, pin=None)
    assert cp.returncode == 1 and "does not fit this build" in cp.stderr, cp.stdout + cp.stderr
    cp = sign_windows("--attach", sigs, "Uninstall.exe", unsigned_copy("other.exe"), pin=None)
    assert cp.returncode == 1 and "no signature of Uninstall.exe" in cp.stderr, cp.stderr


@case
def a_pem_key_signs_too_and_without_a_timestamp_the_same_bytes_twice():
    p = SIGN.path
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes",
                    "-subj", f"/CN={signing.SUBJECT}", "-keyout", p("pem.key"), "-out", p("pem.csr")],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", p("pem.csr"), "-CA", SIGN.ca,
                    "-CAkey", p("ca.key"), "-set_serial", "9", "-days", "2", "-sha256",
                    "-extfile", p("code-signing.ext"), "-out", p("pem.pem")],
                   check=True, capture_output=True)
    pem = ["--cert", p("pem.pem"), "--key", p("pem.key")]
    exe = unsigned_copy("pem.exe")
    cp = sign_windows(*pem, "--timestamp", SIGN.url, "MirelHelper.exe", exe, pin=None)
    assert cp.returncode == 0, cp.stdout + cp.stderr
    SIGN.assert_signed(exe)
    # A developer build signs without a service: the commit's time, and the same bytes each time.
    twice = []
    for name in ("plain-1.exe", "plain-2.exe"):
        exe = unsigned_copy(name)
        cp = sign_windows(*pem, "MirelHelper.exe", exe, pin=None,
                          env={"SOURCE_DATE_EPOCH": "1767225600"})
        assert cp.returncode == 0, cp.stdout + cp.stderr
        twice.append(read(exe))
    assert twice[0] == twice[1] and twice[0] != read(ARGS.binary)
    v = SIGN.verify(exe)
    assert "Timestamp time" not in v.stdout and re.search(r"Signing time: Jan  1 00:00:00 2026", v.stdout), \
        v.stdout


harness.run()
