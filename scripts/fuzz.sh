#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz build preset: the zelko_fuzzers target of the asan
# configure preset, whose clang build with ASan and UBSan also runs the tests) and runs each of
# them for a bounded time on its seed corpus, as many at once as there are processors.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [name ...]
# A crash leaves its input in build-asan/artifacts/<target>/ and makes the script fail; keep it
# as a regression case beside the target's seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true  # as in build.sh: clones in other folders share the cache

cmake --preset asan >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_one() {
  local name=$1 binary=$2 seeds=$3 dict=$4 max_len=$5
  local corpus="$work/$name" artifacts="build-asan/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  [[ "$seeds" != - ]] && cp -r "$seeds"/. "$corpus"/
  local args=("$corpus" -max_total_time="$seconds" -max_len="$max_len" -timeout=10
              -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts")
  [[ "$dict" != - ]] && args+=(-dict="$dict")
  if "$binary" "${args[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name: no crash in ${seconds} s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $name FAILED; its output:"
    tail -n 40 "$work/$name.log"
    return 1
  fi
}

failed=0
running=0
while IFS=$'\t' read -r name binary seeds dict max_len; do
  [[ -z "$name" ]] && continue
  if [[ $# -gt 0 ]] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  run_one "$name" "$binary" "$seeds" "$dict" "$max_len" &
  running=$((running + 1))
  if [[ $running -ge $(nproc) ]]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done < build-asan/fuzzers.tsv
while [[ $running -gt 0 ]]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
