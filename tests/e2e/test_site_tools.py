#!/usr/bin/python3
# Builds: native
"""What the site's developers work with, through the tools they reach for first: the API
contract (docs/openapi.yaml) through swagger-parser's validate, Redocly's recommended rules and
Spectral's spectral:oas ruleset; the client module's declaration against the types that
openapi-typescript generates from the contract, both ways, under tsc --strict; and the sample
snapshot folder with the script that plays a save on it.

The Node.js tools are those of the lock file (scripts/install-node-deps.sh).

Usage: test_site_tools.py --kind native --binary PATH --build-dir DIR
"""

import calendar
import json
import os
import shutil
import subprocess

import harness
from harness import case

ARGS = harness.parse_args()

ROOT = harness.ROOT
BIN = os.path.join(ROOT, "node_modules", ".bin")
CONTRACT = os.path.join(ROOT, "docs", "openapi.yaml")
DEV = "http://localhost:4173"
# Tools that would otherwise try to reach the network at every run.
TOOL_ENV = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true",
                NO_UPDATE_NOTIFIER="1", SCARF_ANALYTICS="false")


def tool(name, *args):
    path = os.path.join(BIN, name)
    if not os.path.exists(path):
        if os.environ.get("CI"):
            raise AssertionError(f"missing {path} (scripts/install-node-deps.sh)")
        harness.skip(f"missing {path} (scripts/install-node-deps.sh)")
    cp = subprocess.run([path, *args], cwd=ROOT, env=TOOL_ENV, capture_output=True, text=True,
                        timeout=600, stdin=subprocess.DEVNULL)
    out = cp.stdout + cp.stderr
    return cp.returncode, out


def closing_line(out):
    lines = [line for line in out.splitlines() if line.strip()]
    return lines[-1] if lines else ""


@case
def contract_passes_the_openapi_tools():
    # swagger-parser reads the document as JSON Schema tools do (YAML 1.2, no merge keys).
    script = ("require('@apidevtools/swagger-parser').validate(process.argv[1])"
              ".then(() => console.log(process.argv[1] + ': valid'),"
              " (e) => { console.log(e.message); process.exit(1); })")
    cp = subprocess.run(["node", "-e", script, CONTRACT], cwd=ROOT, env=TOOL_ENV, capture_output=True,
                        text=True, timeout=600)
    print(f"swagger-parser: {closing_line(cp.stdout + cp.stderr)}")
    assert cp.returncode == 0, cp.stdout + cp.stderr

    # Redocly: no error, and no warning beyond those acknowledged in docs/.redocly.lint-ignore.yaml.
    code, out = tool("redocly", "lint", "--config", "docs/redocly.yaml", "docs/openapi.yaml")
    print(f"redocly: {closing_line(out)}")
    assert code == 0, out
    assert "Your API description is valid" in out and "You have" not in out, out

    # Spectral: no error, and no warning beyond those acknowledged in docs/.spectral.yaml.
    code, out = tool("spectral", "lint", "--ruleset", "docs/.spectral.yaml", "--fail-severity", "warn",
                     "docs/openapi.yaml")
    print(f"spectral: {closing_line(out)}")
    assert code == 0, out


@case
def declaration_and_contract_agree_both_ways():
    work = harness.tmpdir()
    generated = os.path.join(work, "contract.d.ts")
    code, out = tool("openapi-typescript", CONTRACT, "--output", generated)
    assert code == 0, out
    module = os.path.join(ROOT, "examples", "client", "mirel-helper.js")
    check = os.path.join(work, "agree.ts")
    with open(check, "w", encoding="utf-8") as f:
        f.write(f"""import type {{ components }} from './contract';
import type {{ HelperStatus }} from {module!r};
type StatusRecord = components['schemas']['StatusRecord'];
declare const fromModule: HelperStatus;
declare const fromContract: StatusRecord;
export const toContract: StatusRecord = fromModule;
export const toModule: HelperStatus = fromContract;
""")
    # Only these two files: no lib check and no @types of node_modules, which would only cost time.
    with open(os.path.join(work, "tsconfig.json"), "w", encoding="utf-8") as f:
        json.dump({"compilerOptions": {"noEmit": True, "target": "es2022", "module": "es2022",
                                       "moduleResolution": "bundler", "lib": ["es2022", "dom"],
                                       "types": [], "skipLibCheck": True},
                   "files": ["agree.ts"]}, f)
    code, out = tool("tsc", "--strict", "--project", work)
    print(f"tsc --strict: exit {code}{(': ' + closing_line(out)) if out.strip() else ', no diagnostics'}")
    assert code == 0 and not out.strip(), out


@case
def sample_snapshots_go_processing_and_ready():
    folder = os.path.join(harness.tmpdir(), "snapshots")
    shutil.copytree(os.path.join(ROOT, "examples", "snapshots"), folder)
    helper = harness.Helper(ARGS, argv=["--snapshots", folder])
    helper.wait_ready(60)

    def status():
        r = harness.get("/v1/status", origin=DEV)
        assert r.status == 200, r
        return r.json()

    save = subprocess.Popen([os.path.join(ROOT, "examples", "game-save.sh"), folder],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert save.stdout.readline().startswith("saving:")
        assert status()["state"] == "processing"
        # The four files are served as they are, whatever their bytes.
        for name in ("PlayerHeroesModel.dat", "PlayerAnimasModel.dat", "PlayerModel.dat",
                     "PlayerRelicsModel.dat"):
            r = harness.get("/v1/file/" + name, origin=DEV)
            with open(os.path.join(folder, name), "rb") as f:
                assert (r.status, r.body) == (200, f.read()), name
        out, _ = save.communicate("\n", timeout=60)
    finally:
        if save.poll() is None:
            save.kill()
            save.wait()
    assert save.returncode == 0, out
    roster_time = calendar.timegm((2026, 1, 1, 12, 0, 0)) * 1000
    got = status()
    assert (got["state"], got["found"], got["saved"]) == ("ready", True, roster_time), got
    assert helper.stop() == 0


harness.run()
