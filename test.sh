#!/usr/bin/env bash
# Runs every test: installs the toolchains, builds the native, Windows and sanitizer builds, and
# runs their CTest suites (unit tests, Win32 tests under Wine, end-to-end tests on both builds,
# browser tests). Ends with one line "N passed, N failed".
# Usage: ./test.sh [STAGE...]   stages: native windows asan tsan (default: all)
set -uo pipefail
cd "$(dirname "$0")"
root=$(pwd)

scripts/install-deps.sh test || { echo "dependency installation failed"; echo "0 passed, 1 failed"; exit 1; }
scripts/install-node-deps.sh || { echo "node package installation failed"; echo "0 passed, 1 failed"; exit 1; }

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native windows asan tsan)

passed=0
failed=0
log_dir=$root/build/test-logs
mkdir -p "$log_dir"

# The tests get a network namespace of their own: only loopback, so nothing they start can be
# reached from outside or collide with a helper that the developer runs on port 47313. They also
# get a private /tmp/.X11-unix: Xvfb picks its display by the abstract socket, which is per network
# namespace, so test runs side by side would all be :0 and replace each other's socket file there.
isolated() {
  if unshare -n -m true 2>/dev/null; then
    mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
    unshare -n -m bash -c 'ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"' isolated "$@"
  elif unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

run_stage() {
  local preset=$1; shift
  local dir=build/$preset
  echo "=== $preset: configure and build"
  # Warnings are errors here, as in CI.
  if ! cmake --preset "$preset" -DMIREL_WERROR=ON >"$log_dir/$preset-configure.log" 2>&1; then
    cat "$log_dir/$preset-configure.log"; echo "=== $preset: configure FAILED"; failed=$((failed + 1)); return
  fi
  if ! cmake --build "$dir" >"$log_dir/$preset-build.log" 2>&1; then
    tail -n 60 "$log_dir/$preset-build.log"; echo "=== $preset: build FAILED"; failed=$((failed + 1)); return
  fi
  # Wine prefixes belong to one run's network namespace; drop those of earlier runs.
  [ "$preset" = windows ] && rm -rf "$dir/wine-prefixes"
  echo "=== $preset: tests"
  isolated ctest --test-dir "$dir" --output-on-failure -j2 "$@" 2>&1 | tee "$log_dir/$preset-ctest.log"
  local line p f
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log_dir/$preset-ctest.log" | tail -n 1)
  if [ -z "$line" ]; then
    echo "=== $preset: no test summary"; failed=$((failed + 1)); return
  fi
  f=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  p=$((t - f))
  passed=$((passed + p)); failed=$((failed + f))
}

for s in "${stages[@]}"; do
  case "$s" in
    native) run_stage native ;;
    windows) run_stage windows ;;
    # Sanitizer builds run the unit tests; the end-to-end tests run on the release builds.
    asan) run_stage asan -L unit ;;
    tsan) run_stage tsan -L unit ;;
    *) echo "unknown stage $s"; failed=$((failed + 1)) ;;
  esac
done

echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
