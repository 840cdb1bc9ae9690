"""A throwaway signing setup for the release tests, all in one temporary folder:

- a SoftHSM2 token of its own (SOFTHSM2_CONF), with an RSA key made on the token (pkcs11-tool
  --keypairgen), which never leaves it;
- a throwaway CA, which certifies that key for code signing (from the token's public key only)
  and a time-stamping certificate (extendedKeyUsage critical timeStamping);
- an RFC 3161 time-stamping service on loopback: `openssl ts -reply` behind a small HTTP
  handler. While it answers, osslsigncode waits for it: the handler then looks through every
  process's command line for the PIN, so that a PIN handed over on a command line is caught.

Signing.env() gives the settings that release.sh and sign-windows.sh read.
"""

import http.server
import os
import re
import secrets
import subprocess
import tempfile
import threading

MODULES = ["/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so", "/usr/lib/softhsm/libsofthsm2.so"]
TOKEN = "mirel-release-test"
KEY_LABEL = "code-signing"
# Made afresh for each run, and distinctive, so that any copy of it can be found.
PIN = "pin-" + secrets.token_hex(8)
SO_PIN = "so-" + secrets.token_hex(8)
SUBJECT = "Mirel Helper release test"


def _run(*cmd, env=None, cwd=None):
    cp = subprocess.run(list(cmd), env=env, cwd=cwd, capture_output=True, text=True, timeout=120)
    assert cp.returncode == 0, f"{cmd[0]}: exit {cp.returncode}\n{cp.stdout}{cp.stderr}"
    return cp.stdout


class Signing:
    def __init__(self, folder):
        self.dir = folder
        os.makedirs(os.path.join(folder, "tokens"))
        self.module = next((m for m in MODULES if os.path.exists(m)), None)
        assert self.module, "SoftHSM2's PKCS#11 module is missing (Debian package softhsm2)"
        self.conf = os.path.join(folder, "softhsm2.conf")
        with open(self.conf, "w") as f:
            f.write(f"directories.tokendir = {folder}/tokens\nobjectstore.backend = file\n"
                    "log.level = ERROR\nslots.removable = false\n")
        self.hsm_env = dict(os.environ, SOFTHSM2_CONF=self.conf)
        self.key_uri = f"pkcs11:token={TOKEN};object={KEY_LABEL};type=private"
        self._make_token()
        self._make_certificates()
        self.leaks = []       # where the PIN was in sight (command lines, osslsigncode's environment)
        self.requests = 0
        self._lock = threading.Lock()
        self._serve()

    def path(self, name):
        return os.path.join(self.dir, name)

    def _make_token(self):
        _run("softhsm2-util", "--init-token", "--free", "--label", TOKEN, "--so-pin", SO_PIN,
             "--pin", PIN, env=self.hsm_env)
        _run("pkcs11-tool", "--module", self.module, "--token-label", TOKEN, "--login",
             "--pin", PIN, "--keypairgen", "--key-type", "rsa:3072", "--id", "01",
             "--label", KEY_LABEL, env=self.hsm_env)
        listed = _run("pkcs11-tool", "--module", self.module, "--token-label", TOKEN, "--login",
                      "--pin", PIN, "--list-objects", "--type", "privkey", env=self.hsm_env)
        # Made on the token, and it cannot be read out of it.
        assert re.search(r"Access:.*never extractable, local", listed), listed
        _run("pkcs11-tool", "--module", self.module, "--token-label", TOKEN, "--read-object",
             "--type", "pubkey", "--id", "01", "-o", self.path("token-pub.der"), env=self.hsm_env)
        _run("openssl", "pkey", "-pubin", "-inform", "DER", "-in", self.path("token-pub.der"),
             "-out", self.path("token-pub.pem"))

    def _make_certificates(self):
        p = self.path
        _run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3",
             "-subj", "/CN=Mirel Helper throwaway CA",
             "-addext", "basicConstraints=critical,CA:true",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-keyout", p("ca.key"), "-out", p("ca.pem"))
        self.ca = p("ca.pem")

        def issue(name, subject, extensions, serial, pubkey=None):
            # The request's own key only carries the subject: a code-signing certificate gets
            # the token's public key instead (-force_pubkey).
            _run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
                 "-keyout", p(name + ".key"), "-out", p(name + ".csr"))
            with open(p(name + ".ext"), "w") as f:
                f.write(extensions)
            cmd = ["openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"),
                   "-CAkey", p("ca.key"), "-set_serial", str(serial), "-days", "2", "-sha256",
                   "-extfile", p(name + ".ext"), "-out", p(name + ".pem")]
            if pubkey:
                cmd += ["-force_pubkey", pubkey]
            _run(*cmd)
            return p(name + ".pem")

        self.cert = issue("code-signing", f"/CN={SUBJECT}",
                          "basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=codeSigning\n", 2, pubkey=p("token-pub.pem"))
        self.tsa_cert = issue("tsa", "/CN=Mirel Helper throwaway TSA",
                              "basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
                              "extendedKeyUsage=critical,timeStamping\n", 3)
        # Only the key's public half left the token.
        assert _run("openssl", "x509", "-in", self.cert, "-noout", "-pubkey") == \
            open(p("token-pub.pem")).read()
        with open(p("tsa-serial"), "w") as f:
            f.write("01\n")
        with open(p("tsa.cnf"), "w") as f:
            f.write(f"""[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {p("tsa-serial")}
crypto_device = builtin
signer_cert = {self.tsa_cert}
certs = {self.ca}
signer_key = {p("tsa.key")}
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")

    def _processes_with_pin(self):
        found = []
        needle = PIN.encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if needle in cmdline:
                shown = cmdline.replace(b"\0", b" ").decode(errors="replace")
                found.append(f"{pid}: {shown}")
            try:
                with open(f"/proc/{pid}/comm") as f:
                    comm = f.read().strip()
                if comm == "osslsigncode":
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        if needle in f.read():
                            found.append(f"{pid}: osslsigncode has the PIN in its environment")
            except OSError:
                pass
        return found

    def _serve(self):
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with owner._lock, tempfile.TemporaryDirectory(dir=owner.dir) as d:
                    owner.requests += 1
                    owner.leaks += owner._processes_with_pin()
                    with open(os.path.join(d, "query"), "wb") as f:
                        f.write(query)
                    cp = subprocess.run(["openssl", "ts", "-reply", "-config", owner.path("tsa.cnf"),
                                         "-queryfile", os.path.join(d, "query"),
                                         "-out", os.path.join(d, "reply")],
                                        capture_output=True, timeout=60)
                    reply = open(os.path.join(d, "reply"), "rb").read() if cp.returncode == 0 else b""
                if not reply:
                    self.send_error(500, cp.stderr.decode(errors="replace")[:200])
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        # Loopback of the test's own network namespace, on a port the system picks.
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def env(self, pin=PIN):
        return {"SOFTHSM2_CONF": self.conf, "MIREL_SIGN_CERT": self.cert,
                "MIREL_SIGN_KEY": self.key_uri, "MIREL_SIGN_PKCS11_MODULE": self.module,
                "MIREL_SIGN_PIN": pin, "MIREL_SIGN_TIMESTAMP_URL": self.url}

    def verify(self, path):
        """osslsigncode verify against the throwaway CA, for the signature and its timestamp."""
        return subprocess.run(["osslsigncode", "verify", "-CAfile", self.ca, "-TSA-CAfile", self.ca,
                               "-in", path], capture_output=True, text=True, timeout=120)

    def assert_signed(self, path, what=None):
        """The file verifies, with a timestamp from the service; returns the timestamp line."""
        v = self.verify(path)
        what = what or os.path.basename(path)
        assert v.returncode == 0 and "Signature verification: ok" in v.stdout, \
            f"{what} does not verify:\n{v.stdout}{v.stderr}"
        stamp = re.search(r"^\s*Timestamp time: (.+)$", v.stdout, re.M)
        assert stamp and "Timestamp Server Signature verification: ok" in v.stdout, \
            f"{what} carries no verified timestamp:\n{v.stdout}"
        assert f"Subject: /CN={SUBJECT}" in v.stdout, f"{what}: another signer\n{v.stdout}"
        return stamp.group(0).strip()
