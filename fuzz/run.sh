#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for SECONDS (default 30)
# on a scratch copy of its committed corpus, so that the inputs found along
# the way never land in the repository. Fails if any target crashes, leaks,
# times out or breaks one of its checks; the input that did it is kept in
# build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [[ $seconds -eq 0 ]]; then
  echo "usage: fuzz/run.sh [SECONDS]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for target in fuzz_cmdline fuzz_split fuzz_walk fuzz_record; do
  cp -r "fuzz/corpus/$target" "$scratch/$target"
  artifacts="build-fuzz/artifacts/$target"
  mkdir -p "$artifacts"
  echo "=== $target: $seconds s"
  if ! "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$scratch/$target" 2>"$scratch/$target.log"; then
    tail -n 60 "$scratch/$target.log" >&2
    failed+=("$target")
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$scratch/$target.log" || true
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzing failed: ${failed[*]} (inputs in build-fuzz/artifacts/)" >&2
  exit 1
fi
echo "all fuzz targets ran $seconds s without a failure"
