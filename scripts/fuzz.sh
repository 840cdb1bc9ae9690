#!/usr/bin/env bash
# Fuzzes one target for a given time with libFuzzer (clang-19, AddressSanitizer and
# UndefinedBehaviorSanitizer), starting from the seed corpus in fuzz/corpus/TARGET and the
# dictionary fuzz/TARGET.dict. New inputs go to a working corpus under the build folder, not
# into the repository; a crash is written to build/fuzz/artifacts/TARGET/ (add it to
# fuzz/corpus/TARGET once its fault is fixed, so the replay test keeps checking it).
# Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   TARGET: request_head | json_writer
#   Environment: FUZZ_BUILD_DIR (default build/fuzz), FUZZ_JOBS (parallel fuzzing processes, default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]   (TARGET: request_head | json_writer)" >&2
  exit 2
fi
target=$1; seconds=$2; shift 2
case "$target" in
  request_head|json_writer) ;;
  *) echo "unknown target $target (request_head | json_writer)" >&2; exit 2 ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "SECONDS must be a whole number" >&2; exit 2; }

scripts/install-deps.sh test >/dev/null
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j2 --target "${target}_fuzz" >/dev/null

work=$build/corpus-work/$target
artifacts=$build/artifacts/$target
mkdir -p "$work" "$artifacts"
jobs=${FUZZ_JOBS:-1}
fork=()
[ "$jobs" -gt 1 ] && fork=(-fork="$jobs")

log=$build/$target-fuzz.log
set +e
started=$SECONDS
"$build/fuzz/${target}_fuzz" "${fork[@]}" -max_total_time="$seconds" -dict="fuzz/$target.dict" \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "$work" "fuzz/corpus/$target" 2>&1 | tee "$log" |
  grep -E '^(#[0-9]+ +(INITED|DONE|NEW))|ERROR|invariant broken|^stat::number_of_executed_units' | tail -n 20
status=${PIPESTATUS[0]}
set -e
runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
echo "$target: $runs executions in $((SECONDS - started)) s (exit status $status; log $log)"
exit "$status"
