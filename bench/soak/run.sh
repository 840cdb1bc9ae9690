#!/usr/bin/env bash
# The long soak command: builds the chosen build (the native helper, or MirelHelper.exe with the
# test fixtures it needs under Wine), then soaks it for MINUTES and runs every fault scenario
# after it. Output (samples, violations, fault outcomes, summary.json) goes to OUT. Run as root.
# Usage: bench/soak/run.sh native|windows MINUTES OUT
set -euo pipefail
cd "$(dirname "$0")/../.."
kind=${1:?native or windows}; minutes=${2:?minutes}; out=${3:?output folder}
scripts/install-deps.sh test >/dev/null
mkdir -p "$out"
case "$kind" in
  native)
    cmake --preset native >/dev/null
    cmake --build build/native --target mirel-helper >/dev/null
    binary=build/native/mirel-helper; build=build/native ;;
  windows)
    cmake --preset windows >/dev/null
    cmake --build build/windows --target MirelHelper fixture_boxreader fixture_sleeper fixture_soakprobe >/dev/null
    binary=build/windows/MirelHelper.exe; build=build/windows ;;
  *) echo "usage: $0 native|windows MINUTES OUT" >&2; exit 2 ;;
esac
exec python3 bench/soak/soak.py --kind "$kind" --binary "$binary" --build-dir "$build" \
  --minutes "$minutes" --faults all --out "$out"
