#!/usr/bin/env bash
# The benchmark command: the native helper against nginx doing the same job, interleaved, in
# one run on loopback (a network namespace of its own), and the microbenchmarks of a status
# request. Prints medians and the ratios helper/nginx with their targets. Run as root.
# Usage: bench/run.sh [--rounds N] [--seconds S]
#   Environment: BENCH_BUILD_DIR (default build/bench), BENCH_WINDOWS_DIR (default build/windows;
#   MirelHelper.exe is built there when missing, for its size).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh bench >/dev/null
build=${BENCH_BUILD_DIR:-$root/build/bench}
windows=${BENCH_WINDOWS_DIR:-$root/build/windows}
echo "building the helper and the microbenchmarks in $build ..." >&2
cmake -S bench -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target mirel-helper micro >/dev/null
if [ ! -f "$windows/MirelHelper.exe" ]; then
  echo "building MirelHelper.exe in $windows ..." >&2
  cmake --preset windows -B "$windows" >/dev/null
  cmake --build "$windows" -j2 --target MirelHelper >/dev/null
fi

unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' bench bench/connections.py --helper "$build/mirel-helper" --exe "$windows/MirelHelper.exe"
exec unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' bench \
  bench/bench.py --helper "$build/mirel-helper" --micro "$build/micro" --exe "$windows/MirelHelper.exe" "$@"
