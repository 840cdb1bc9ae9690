# Builds: windows
"""scripts/release.sh, as a releaser runs it: two copies of the checkout, in folders of different
path lengths and built one after the other, give the same bytes (diffoscope shows where they do
not); the Linux helper that ships runs on any current desktop Linux; a release signed through a
key on a throwaway SoftHSM2 token, with a loopback time-stamping service (signing.py), is
timestamped and verifies, and scripts/attach-signatures.sh in the other copy, with no key, gives
the same bytes of every file; every program that the signed setup carries or writes verifies
(the setup unpacked by 7-Zip, and the Uninstall.exe that setup installs under Wine); and the winget
manifests hold the schema's required fields and describe the real setup.

The copies hold the checkout's files as they are (changes not yet committed included), each in a
repository of its own with one commit of the checkout's last commit time. Registered for the
Windows build only: the release builds both. The builds are shared by the cases, in order.
"""

import hashlib
import os
import re
import shutil
import subprocess
import tarfile
import time

import yaml

import harness
from harness import case
import signing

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


def release(folder, env=None, label="", script="scripts/release.sh", args=(), ok=True):
    """Runs the copy's release.sh (or another script); returns its output. The build's own log is
    in the copy. The environment's signing settings are dropped unless env gives them."""
    base = {k: v for k, v in os.environ.items()
            if not k.startswith("MIREL_SIGN_") and k != "SOFTHSM2_CONF"}
    # Other tests build and run beside this one: four compile jobs unless told otherwise.
    base.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    t0 = time.monotonic()
    cp = subprocess.run([script, *args], cwd=folder, env=dict(base, **(env or {})),
                        capture_output=True, text=True, timeout=3000)
    STATE.setdefault("times", []).append(f"{label} {time.monotonic() - t0:.0f} s")
    if ok:
        assert cp.returncode == 0, f"{script} in {folder}: exit {cp.returncode}\n{cp.stdout}\n{cp.stderr}"
    return cp if not ok else cp.stdout


def dist(folder):
    d = os.path.join(folder, "dist")
    files = {}
    for top, _, names in os.walk(d):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, d)] = f.read()
    return dict(sorted(files.items()))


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
SIGNATURES = f"mirel-helper-{VERSION}-signatures.tar.gz"
PACKAGE = "Vantoria.MirelHelper"
WINGET = [f"winget/{PACKAGE}.yaml", f"winget/{PACKAGE}.installer.yaml",
          f"winget/{PACKAGE}.locale.en-US.yaml"]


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
    assert sorted(files) == sorted([SETUP, BARE, TARBALL, "SHA256SUMS", "SHA256SUMS.unsigned"]
                                   + WINGET), sorted(files)
    assert files["SHA256SUMS.unsigned"] == files["SHA256SUMS"]
    STATE["unsigned"] = files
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



def contains_pin(folder):
    """The files under folder (the repository's own excepted) that hold the token's PIN."""
    found = []
    for top, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if d != ".git"]
        for name in names:
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if signing.PIN.encode() in f.read():
                        found.append(os.path.relpath(path, folder))
    return found


@case
def a_release_signed_on_a_token_is_timestamped_and_attach_reproduces_it_elsewhere():
    sign = signing.Signing(os.path.join(TMP, "signing"))
    out = release(FIRST, sign.env(), label="first, signed on the token")
    assert f"signed by CN = {signing.SUBJECT}" in out, out
    files = dist(FIRST)
    assert sorted(files) == sorted([SETUP, BARE, TARBALL, SIGNATURES, "SHA256SUMS",
                                    "SHA256SUMS.unsigned"] + WINGET), sorted(files)
    # The unsigned build inside the signed release is the one that anyone rebuilds.
    assert files["SHA256SUMS.unsigned"] == STATE["unsigned"]["SHA256SUMS"]
    assert files[TARBALL] == STATE["unsigned"][TARBALL]
    sums = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=os.path.join(FIRST, "dist"),
                          capture_output=True, text=True)
    assert sums.returncode == 0 and sums.stdout.count(": OK") == 3, sums.stdout + sums.stderr
    for name in (SETUP, BARE):
        assert files[name] != STATE["unsigned"][name], f"{name} is not signed"
        stamp = sign.assert_signed(os.path.join(FIRST, "dist", name))
        print(f"osslsigncode verify {name}: {stamp}", flush=True)
        changed = bytearray(files[name])
        changed[len(changed) // 2] ^= 0x01
        copy = os.path.join(TMP, "changed-" + name)
        with open(copy, "wb") as f:
            f.write(changed)
        v = sign.verify(copy)
        assert v.returncode != 0, f"{name} with a changed byte verifies: {v.stdout}"
    with tarfile.open(os.path.join(FIRST, "dist", SIGNATURES)) as t:
        members = sorted(m.name for m in t.getmembers() if m.isfile())
    top = f"mirel-helper-{VERSION}-signatures/"
    plugins = sorted(m[len(top) + 8:-4] for m in members if m.startswith(top + "plugins/"))
    assert {"System.dll", "nsDialogs.dll"} <= set(plugins), members
    assert members == sorted(top + n for n in [
        "MirelHelper.exe.pem", "MirelHelperSetup.exe.pem", "Uninstall.exe.pem", "SHA256SUMS",
        "SHA256SUMS.unsigned", "COMMIT"] + [f"plugins/{p}.pem" for p in plugins]), members
    STATE["plugins"] = plugins
    # One timestamp for each signature. The PIN was in no process's command line while one was
    # being made, and is in no file of the copy: build logs, CMake's caches, the signing
    # scripts, dist/.
    assert sign.requests == 3 + len(plugins), (sign.requests, plugins)
    assert not sign.leaks, sign.leaks
    assert not contains_pin(FIRST), contains_pin(FIRST)

    # The second copy attaches the signatures to its own unsigned build, with no key or token.
    sigs = os.path.join(TMP, SIGNATURES)
    shutil.copyfile(os.path.join(FIRST, "dist", SIGNATURES), sigs)
    out = release(SECOND, {"TZ": "Pacific/Auckland"}, label="second, attached",
                  script="scripts/attach-signatures.sh", args=[sigs])
    assert f"signatures attached from {SIGNATURES}" in out, out
    assert_same_dist(FIRST, SECOND, "a signed release and the signatures attached elsewhere")

    # Sums of an unsigned build that is not this one: refused before anything is attached.
    forged = os.path.join(TMP, "forged")
    with tarfile.open(sigs) as t:
        t.extractall(forged)
    listed = os.path.join(forged, top, "SHA256SUMS.unsigned")
    with open(listed) as f:
        text = f.read()
    with open(listed, "w") as f:
        f.write(("0" if text[0] != "0" else "1") + text[1:])
    forged_tar = os.path.join(TMP, "forged-" + SIGNATURES)
    with tarfile.open(forged_tar, "w:gz") as t:
        t.add(os.path.join(forged, top), arcname=top)
    cp = release(SECOND, label="second, forged sums", script="scripts/attach-signatures.sh",
                 args=[forged_tar], ok=False)
    assert cp.returncode == 1 and "is not the one that was signed" in cp.stderr, \
        cp.stdout + cp.stderr
    # A link in the tarball (here to a file outside it) is refused before anything is unpacked.
    linked = os.path.join(TMP, "linked-" + SIGNATURES)
    with tarfile.open(sigs) as src, tarfile.open(linked, "w:gz") as t:
        for m in src.getmembers():
            t.addfile(m, src.extractfile(m) if m.isfile() else None)
        link = tarfile.TarInfo(top + "plugins/Other.dll.pem")
        link.type, link.linkname = tarfile.SYMTYPE, "/etc/passwd"
        t.addfile(link)
    cp = release(SECOND, label="second, a link", script="scripts/attach-signatures.sh",
                 args=[linked], ok=False)
    assert cp.returncode == 1 and "holds more than the signatures" in cp.stderr, \
        cp.stdout + cp.stderr
    STATE["signing"] = sign


def is_pe(path):
    with open(path, "rb") as f:
        return f.read(2) == b"MZ"


def unpack(archive, to):
    cp = subprocess.run(["7z", "x", "-y", f"-o{to}", archive], capture_output=True, text=True,
                        timeout=300)
    assert cp.returncode == 0, f"7z {archive}: {cp.stdout}{cp.stderr}"


@case
def every_program_that_the_signed_setup_carries_or_writes_verifies():
    sign = STATE["signing"]
    setup = os.path.join(FIRST, "dist", SETUP)
    inside = os.path.join(TMP, "unpacked")
    unpack(setup, inside)
    unpack(os.path.join(inside, "Uninstall.exe"), os.path.join(inside, "Uninstall.exe.contents"))
    programs = []
    for top, _, names in os.walk(inside):
        for name in names:
            path = os.path.join(top, name)
            if is_pe(path):
                programs.append(os.path.relpath(path, inside))
                sign.assert_signed(path, os.path.relpath(path, inside))
    assert {"MirelHelper.exe", "Uninstall.exe", "$PLUGINSDIR/System.dll",
            "$PLUGINSDIR/nsDialogs.dll", "Uninstall.exe.contents/$PLUGINSDIR/System.dll"} <= \
        set(programs), sorted(programs)
    # Each plugin packed is one whose signature the signatures tarball holds.
    assert sorted({os.path.basename(p) for p in programs if p.endswith(".dll")}) == \
        STATE["plugins"], (sorted(programs), STATE["plugins"])
    with open(os.path.join(inside, "MirelHelper.exe"), "rb") as f:
        assert f.read() == dist(FIRST)[BARE], "the setup packs another helper than the bare one"
    print(f"signed setup: {len(programs)} programs inside, each verifies", flush=True)

    # What setup installs: the signed helper, and an uninstaller signed as it was packed.
    px = harness.prefix(ARGS.build_dir)
    cp = px.run(setup, "/S", "/NOSTART",
                env={"WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}, timeout=300)
    assert cp.returncode == 0, cp.stderr
    users = os.path.join(px.path, "drive_c", "users")
    user = next(u for u in os.listdir(users) if u != "Public")
    folder = os.path.join(users, user, "AppData", "Local", "Programs", "Mirel Helper")
    with open(os.path.join(folder, "MirelHelper.exe"), "rb") as f:
        assert f.read() == dist(FIRST)[BARE], "the installed helper is not the signed one"
    sign.assert_signed(os.path.join(folder, "Uninstall.exe"), "the installed Uninstall.exe")
    STATE["prefix"] = px
    print("release runs: " + ", ".join(STATE["times"]), flush=True)


# The fields that winget's manifest schemas 1.10.0 require (manifest.version.1.10.0.json,
# manifest.installer.1.10.0.json, manifest.defaultLocale.1.10.0.json), and those of each
# entry of Installers.
REQUIRED = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType",
                "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType",
                  "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher",
                      "PackageName", "License", "ShortDescription", "ManifestType",
                      "ManifestVersion"],
}
REQUIRED_PER_INSTALLER = ["Architecture", "InstallerUrl", "InstallerSha256"]
IDENTIFIER = re.compile(r'^[^.\s\\/:*?"<>|\x01-\x1f]{1,32}(\.[^.\s\\/:*?"<>|\x01-\x1f]{1,32}){1,7}$')


@case
def the_winget_manifests_hold_the_required_fields_and_describe_the_real_setup():
    files = dist(FIRST)
    manifests = {}
    for name in WINGET:
        doc = yaml.safe_load(files[name].decode())
        manifests[doc["ManifestType"]] = doc
    assert sorted(manifests) == sorted(REQUIRED), sorted(manifests)
    for kind, fields in REQUIRED.items():
        doc = manifests[kind]
        missing = [f for f in fields if doc.get(f) in (None, "", [])]
        assert not missing, f"{kind} manifest lacks {missing}"
        assert doc["ManifestVersion"] == "1.10.0", doc["ManifestVersion"]
        assert (doc["PackageIdentifier"], str(doc["PackageVersion"])) == (PACKAGE, VERSION), doc
    assert IDENTIFIER.match(PACKAGE)
    assert manifests["version"]["DefaultLocale"] == manifests["defaultLocale"]["PackageLocale"]
    installer = manifests["installer"]
    [entry] = installer["Installers"]
    missing = [f for f in REQUIRED_PER_INSTALLER if not entry.get(f)]
    assert not missing, f"the installer entry lacks {missing}"
    assert installer["InstallerType"] == "nullsoft" and installer["Scope"] == "user", installer
    assert installer["Protocols"] == ["mirelhelper"], installer["Protocols"]
    assert entry["Architecture"] == "x64" and entry["InstallerUrl"].startswith("https://") and \
        entry["InstallerUrl"].endswith("/" + SETUP), entry
    assert entry["InstallerSha256"] == hashlib.sha256(files[SETUP]).hexdigest().upper(), \
        "the manifest's sha256 is not the signed setup's"

    # The product code is setup's key in Apps & features, as setup writes it under Wine.
    px = STATE["prefix"]
    key = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + \
        installer["ProductCode"]
    values = px.reg_query(key)
    assert values is not None, f"setup wrote no {key}"
    [apps] = installer["AppsAndFeaturesEntries"]
    for field in ("DisplayName", "Publisher", "DisplayVersion"):
        assert values[field][1] == str(apps[field]), (field, values.get(field), apps[field])
    assert apps["ProductCode"] == installer["ProductCode"]

    # The code that the manifest maps to packageInUse is setup's answer to a running helper
    # that does not close (a stand-in tray window that never answers).
    in_use = [c["InstallerReturnCode"] for c in installer["ExpectedReturnCodes"]
              if c["ReturnResponse"] == "packageInUse"]
    assert len(in_use) == 1, installer["ExpectedReturnCodes"]
    out = os.path.join(TMP, "deaf.out")
    with open(out, "wb") as o:
        deaf = px.run(px.fixture("deaftray"), "MirelHelperTray", wait=False, stdout=o)
    try:
        def ready():
            with open(out, "rb") as f:
                return f.read().startswith(b"ready")
        assert harness.wait_until(ready, 60), "the stand-in window did not appear"
        cp = px.run(os.path.join(FIRST, "dist", SETUP), "/S", "/NOSTART",
                    env={"WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}, timeout=300)
        assert cp.returncode == in_use[0], (cp.returncode, cp.stderr)
        assert "did not close" in cp.stderr, cp.stderr
    finally:
        deaf.kill()


harness.run()
