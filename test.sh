#!/usr/bin/env bash
# Runs every test: installs the toolchains, builds the native, Windows and sanitizer builds, and
# runs their CTest suites (unit tests, Win32 tests under Wine, end-to-end tests on both builds,
# browser tests). Ends with one line "N passed, N failed, N skipped".
# Usage: ./test.sh [STAGE...]   stages: native windows asan tsan (default: all)
#
# A stage is a function stage_<name> listed in all_stages; it reports what it ran with record
# (one outcome) or count_ctest (a CTest run's outcomes). A stage that cannot build records a
# failure.
set -uo pipefail
cd "$(dirname "$0")"
root=$(pwd)

scripts/install-deps.sh test || { echo "dependency installation failed"; echo "0 passed, 1 failed, 0 skipped"; exit 1; }
scripts/install-node-deps.sh || { echo "node package installation failed"; echo "0 passed, 1 failed, 0 skipped"; exit 1; }

all_stages=(native windows asan tsan)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")

passed=0
failed=0
skipped=0
log_dir=$root/build/test-logs

# record passed|failed|skipped [N]: adds N (default 1) outcomes.
record() {
  local n=${2:-1}
  case "$1" in
    passed) passed=$((passed + n)) ;;
    failed) failed=$((failed + n)) ;;
    skipped) skipped=$((skipped + n)) ;;
  esac
}

# count_ctest JUNIT_FILE: adds the outcomes of one CTest run, from its JUnit report. A test that
# exited with its SKIP_RETURN_CODE (or whose fixture failed to run it) counts as skipped, not
# passed. Gives status 1 when the report is missing.
count_ctest() {
  local counts
  counts=$(python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ET.ParseError):
    sys.exit(1)
p = f = s = 0
for c in cases:
    if c.find("failure") is not None or c.find("error") is not None or c.get("status") == "fail":
        f += 1
    elif c.find("skipped") is not None or c.get("status") in ("notrun", "disabled"):
        s += 1
    else:
        p += 1
print(p, f, s)
PY
  ) || return 1
  read -r p f s <<<"$counts"
  record passed "$p"; record failed "$f"; record skipped "$s"
}
mkdir -p "$log_dir"

# The tests get a network namespace of their own: only loopback, so nothing they start can be
# reached from outside or collide with a helper that the developer runs on port 47313. They also
# get a private /tmp/.X11-unix: Xvfb picks its display by the abstract socket, which is per network
# namespace, so test runs side by side would all be :0 and replace each other's socket file there.
# And a process namespace: the game tests look for the game's process by name, so they must not see
# a game (or a stand-in of another run) that happens to run on the same machine.
isolated() {
  if unshare -n -m -p -f --mount-proc true 2>/dev/null; then
    mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
    unshare -n -m -p -f --mount-proc bash -c 'ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"' isolated "$@"
  elif unshare -n -m true 2>/dev/null; then
    mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
    unshare -n -m bash -c 'ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"' isolated "$@"
  elif unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

# ctest_stage PRESET [CTEST ARGS...]: configures and builds the preset, then runs its tests.
ctest_stage() {
  local preset=$1; shift
  local dir=build/$preset
  echo "=== $preset: configure and build"
  # Warnings are errors here, as in CI.
  if ! cmake --preset "$preset" -DMIREL_WERROR=ON >"$log_dir/$preset-configure.log" 2>&1; then
    cat "$log_dir/$preset-configure.log"; echo "=== $preset: configure FAILED"; record failed; return
  fi
  if ! cmake --build "$dir" >"$log_dir/$preset-build.log" 2>&1; then
    tail -n 60 "$log_dir/$preset-build.log"; echo "=== $preset: build FAILED"; record failed; return
  fi
  # Wine prefixes belong to one run's network namespace; drop those of earlier runs.
  [ "$preset" = windows ] && rm -rf "$dir/wine-prefixes"
  echo "=== $preset: tests"
  local junit=$log_dir/$preset-ctest.xml
  rm -f "$junit"
  isolated ctest --test-dir "$dir" --output-on-failure --output-junit "$junit" -j2 "$@" 2>&1 |
    tee "$log_dir/$preset-ctest.log"
  if ! count_ctest "$junit"; then
    echo "=== $preset: no test report"; record failed
  fi
}

stage_native() { ctest_stage native; }
stage_windows() { ctest_stage windows; }
# Sanitizer builds run the unit tests; the end-to-end tests run on the release builds.
stage_asan() { ctest_stage asan -L unit; }
stage_tsan() { ctest_stage tsan -L unit; }

for s in "${stages[@]}"; do
  if declare -F "stage_$s" >/dev/null; then
    "stage_$s"
  else
    echo "unknown stage $s (stages: ${all_stages[*]})"; record failed
  fi
done

echo "${passed} passed, ${failed} failed, ${skipped} skipped"
[ "$failed" -eq 0 ]
