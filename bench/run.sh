#!/usr/bin/env bash
# The benchmark command: the native helper against nginx and a Go net/http server doing the same
# job, interleaved, in one run on loopback (a network namespace of its own), and the
# microbenchmarks of a status request. Prints medians, p50 and p99 of every cell and the ratios
# with their targets. Run as root.
# Usage: bench/run.sh [--rounds N] [--seconds S] [--only status,404,file4m,file64k]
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
# The Go peer uses the standard library only: nothing is downloaded.
(cd bench/gopeer && GOPROXY=off GOFLAGS=-mod=readonly GOCACHE="$build/gocache" GOPATH="$build/gopath" \
  go build -o "$build/gopeer" .)
if [ ! -f "$windows/MirelHelper.exe" ]; then
  echo "building MirelHelper.exe in $windows ..." >&2
  cmake --preset windows -B "$windows" >/dev/null
  cmake --build "$windows" -j2 --target MirelHelper >/dev/null
fi

unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' bench bench/connections.py --helper "$build/mirel-helper" --exe "$windows/MirelHelper.exe"
unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' bench bench/attacks.py --helper "$build/mirel-helper" --exe "$windows/MirelHelper.exe"
exec unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' bench \
  bench/bench.py --helper "$build/mirel-helper" --micro "$build/micro" --gopeer "$build/gopeer" --exe "$windows/MirelHelper.exe" "$@"
