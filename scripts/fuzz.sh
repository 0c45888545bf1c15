#!/usr/bin/env bash
# Builds the libFuzzer targets with the fuzz preset (clang) and runs the appcast parser fuzzer
# for a bounded time on a seed corpus made from the update test fixtures.
# Usage: scripts/fuzz.sh [seconds, default 60]. A crash leaves its input in build-fuzz/artifacts/
# and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
export CCACHE_BASEDIR="$PWD"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp tests/update/fixtures/* "$corpus"/
mkdir -p build-fuzz/artifacts

build-fuzz/sources/update/fuzz/update_appcast_fuzz "$corpus" \
  -dict=tests/update/fuzz/appcast.dict \
  -max_total_time="$seconds" -max_len=16384 -timeout=10 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/artifacts/
