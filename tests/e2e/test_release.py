# Builds: windows
"""scripts/release.sh, as a releaser runs it: two copies of the checkout, in folders of different
path lengths and built one after the other, give the same bytes (diffoscope shows where they do
not); the Linux helper that ships runs on any current desktop Linux; and a release signed with a
throwaway certificate verifies (the helper, the setup, and the uninstaller that the setup
installs under Wine), while a copy with one byte changed does not.

The copies hold the checkout's files as they are (changes not yet committed included), each in a
repository of its own with one commit of the checkout's last commit time. Registered for the
Windows build only: the release builds both.
"""

import os
import re
import shutil
import subprocess
import tarfile
import time

import harness
from harness import case

ARGS = harness.parse_args()
ROOT = harness.ROOT

TMP = harness.tmpdir()
FIRST = os.path.join(TMP, "a")
SECOND = os.path.join(TMP, "second-copy-in-a-folder", "with-a-much-longer-path")
STATE = {}


def commit_time():
    cp = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"], capture_output=True,
                        text=True)
    return cp.stdout.strip() if cp.returncode == 0 and cp.stdout.strip() else "1700000000"


def copy_checkout(to):
    """The checkout's files, tracked or not (but not ignored), in a repository of one commit."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    for rel in sorted(set(p.decode() for p in listed.split(b"\0") if p)):
        src = os.path.join(ROOT, rel)
        if os.path.isfile(src):    # a file deleted but not yet committed is left out
            os.makedirs(os.path.dirname(os.path.join(to, rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(to, rel))
    when = commit_time()
    env = dict(os.environ, GIT_AUTHOR_DATE=f"@{when} +0000", GIT_COMMITTER_DATE=f"@{when} +0000",
               GIT_AUTHOR_NAME="release test", GIT_AUTHOR_EMAIL="release@test.invalid",
               GIT_COMMITTER_NAME="release test", GIT_COMMITTER_EMAIL="release@test.invalid")
    for cmd in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "release"]):
        subprocess.run(["git", "-C", to] + cmd, env=env, check=True, stdout=subprocess.DEVNULL)
    return int(when)


def release(folder, env=None, label=""):
    """Runs the copy's release.sh; returns its output. The build's own log is in the copy."""
    t0 = time.monotonic()
    cp = subprocess.run(["scripts/release.sh"], cwd=folder, env=dict(os.environ, **(env or {})),
                        capture_output=True, text=True, timeout=3000)
    STATE.setdefault("times", []).append(f"{label} {time.monotonic() - t0:.0f} s")
    assert cp.returncode == 0, f"release.sh in {folder}: exit {cp.returncode}\n{cp.stdout}\n{cp.stderr}"
    return cp.stdout


def dist(folder):
    d = os.path.join(folder, "dist")
    return {name: open(os.path.join(d, name), "rb").read() for name in sorted(os.listdir(d))}


def assert_same_dist(a, b, what):
    """Compares the two dist folders; where they differ, prints diffoscope's report."""
    da, db = dist(a), dist(b)
    assert sorted(da) == sorted(db), f"{what}: {sorted(da)} and {sorted(db)}"
    differ = [n for n in da if da[n] != db[n]]
    for name in differ:
        report = subprocess.run(
            ["diffoscope", "--no-progress", "--text", "-", "--max-report-size", "400000",
             os.path.join(a, "dist", name), os.path.join(b, "dist", name)],
            capture_output=True, text=True, timeout=900)
        print(f"---- diffoscope: {name} ({what})\n{report.stdout}{report.stderr}", flush=True)
    assert not differ, f"{what}: different bytes in {differ} (diffoscope's report above)"
    return da


VERSION = "0.8.0"
SETUP = f"MirelHelperSetup-{VERSION}.exe"
BARE = f"MirelHelper-{VERSION}.exe"
TARBALL = f"mirel-helper-{VERSION}-linux-x86_64.tar.gz"


# ---- Cases ----------------------------------------------------------------------------------------

@case
def two_copies_built_apart_give_the_same_bytes():
    for folder in (FIRST, SECOND):
        STATE["epoch"] = copy_checkout(folder)
    out = release(FIRST, label="first")
    assert "unsigned" in out, out
    # The second one later, from another time zone, locale and file mode mask.
    out = release(SECOND, {"TZ": "Pacific/Auckland", "LC_ALL": "C", "LANG": "C"}, label="second")
    files = assert_same_dist(FIRST, SECOND, "two unsigned releases")
    assert sorted(files) == sorted([SETUP, BARE, TARBALL, "SHA256SUMS"]), sorted(files)
    sums = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=os.path.join(FIRST, "dist"),
                          capture_output=True, text=True)
    assert sums.returncode == 0 and sums.stdout.count(": OK") == 3, sums.stdout + sums.stderr
    for name in (SETUP, BARE, TARBALL, "SHA256SUMS"):
        assert re.search(rf"dist/{re.escape(name)} +{len(files[name])} bytes", out), (name, out)


@case
def the_linux_helper_runs_on_any_current_linux():
    with tarfile.open(os.path.join(FIRST, "dist", TARBALL)) as t:
        members = {m.name: m for m in t.getmembers()}
        assert sorted(members) == ["README.txt", "mirel-helper"], sorted(members)
        for m in members.values():
            assert (m.uid, m.gid, m.uname, m.gname, m.mtime) == (0, 0, "", "", STATE["epoch"]), \
                (m.name, m.uid, m.gid, m.uname, m.gname, m.mtime)
        assert members["mirel-helper"].mode == 0o755 and members["README.txt"].mode == 0o644
        readme = t.extractfile("README.txt").read().decode()
        t.extract("mirel-helper", os.path.join(TMP, "linux"))
    binary = os.path.join(TMP, "linux", "mirel-helper")
    assert f"tar -xzf {TARBALL} -C ~/.local/bin mirel-helper" in readme, readme
    assert "--install-user" in readme, readme

    size = os.path.getsize(binary)
    assert size < 4_000_000, f"{size} bytes"
    dynamic = subprocess.run(["readelf", "-d", "-V", "-S", "--wide", binary], capture_output=True,
                             text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)
    assert set(needed) <= {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libsystemd.so.0"}, \
        needed
    versions = set(re.findall(r"Name: (GLIBC_[0-9.]+|GLIBCXX_[0-9.]+|CXXABI_[0-9.]+|GCC_[0-9.]+)",
                              dynamic))
    glibc = sorted((v for v in versions if v.startswith("GLIBC_")),
                   key=lambda v: tuple(int(x) for x in v[6:].split(".")))
    assert glibc and tuple(int(x) for x in glibc[-1][6:].split(".")) <= (2, 34), glibc
    assert not versions - set(glibc), f"C++ runtime not linked in: {sorted(versions - set(glibc))}"
    assert ".symtab" not in dynamic and ".debug_" not in dynamic, "not stripped"
    print(f"linux helper: {size} bytes, needs {needed}, newest {glibc[-1]}", flush=True)

    version = subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=60)
    assert version.returncode == 0 and VERSION in version.stdout, version
    snaps = os.path.join(TMP, "snapshots")
    os.makedirs(snaps)
    with open(os.path.join(TMP, "linux.err"), "wb") as err:
        helper = subprocess.Popen([binary, "--no-tray", "--snapshots", snaps],
                                  stdout=subprocess.DEVNULL, stderr=err)
    try:
        assert harness.wait_until(harness.can_connect, 60), "the helper does not accept"
        r = harness.get("/v1/status", origin="http://localhost:4173")
        assert r.status == 200 and r.json()["version"] == VERSION, r
    finally:
        helper.terminate()
        assert helper.wait(60) == 0


def make_certificate(folder):
    os.makedirs(folder)
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                    "-subj", "/CN=Mirel Helper release test", "-days", "2",
                    "-addext", "keyUsage=critical,digitalSignature",
                    "-addext", "extendedKeyUsage=codeSigning",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def verify(path, cert):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path],
                          capture_output=True, text=True)


@case
def a_signed_release_verifies_and_a_changed_byte_does_not():
    cert, key = make_certificate(os.path.join(TMP, "certificate"))
    env = {"MIREL_SIGN_CERT": cert, "MIREL_SIGN_KEY": key}
    out = release(SECOND, env, label="second signed")
    assert "signed by" in out and "Mirel Helper release test" in out, out
    release(FIRST, env, label="first signed")
    files = assert_same_dist(FIRST, SECOND, "two releases signed with one key")

    signed = os.path.join(SECOND, "dist")
    for name in (BARE, SETUP):
        v = verify(os.path.join(signed, name), cert)
        assert v.returncode == 0, f"{name}: {v.stdout}{v.stderr}"
        when = re.search(r"Signing time: (.+)", v.stdout)
        assert when and time.strptime(when.group(1).strip(), "%b %d %H:%M:%S %Y %Z")[:6] == \
            time.gmtime(STATE["epoch"])[:6], (name, when and when.group(1))
        changed = bytearray(files[name])
        changed[len(changed) // 2] ^= 0x01
        copy = os.path.join(TMP, "changed-" + name)
        with open(copy, "wb") as f:
            f.write(changed)
        v = verify(copy, cert)
        assert v.returncode != 0, f"{name} with a changed byte verifies: {v.stdout}"

    # What setup installs: the signed helper, and an uninstaller signed as it was packed.
    px = harness.prefix(ARGS.build_dir)
    cp = px.run(os.path.join(signed, SETUP), "/S", "/NOSTART",
                env={"WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}, timeout=300)
    assert cp.returncode == 0, cp.stderr
    users = os.path.join(px.path, "drive_c", "users")
    user = next(u for u in os.listdir(users) if u != "Public")
    folder = os.path.join(users, user, "AppData", "Local", "Programs", "Mirel Helper")
    with open(os.path.join(folder, "MirelHelper.exe"), "rb") as f:
        assert f.read() == files[BARE], "the installed helper is not the signed one"
    v = verify(os.path.join(folder, "Uninstall.exe"), cert)
    assert v.returncode == 0, f"Uninstall.exe: {v.stdout}{v.stderr}"
    print("release.sh runs: " + ", ".join(STATE["times"]), flush=True)


harness.run()
