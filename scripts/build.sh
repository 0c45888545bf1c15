#!/usr/bin/env bash
# Configures and builds one preset (default: release, into build/); further arguments name
# the targets to build (default: all of them).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift $(($# > 0 ? 1 : 0))
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=$PWD
# CI builds every run in a fresh clone in another folder: with debug info (-g) ccache would hash
# the folder too and never hit. Objects may then name another clone's folder in their debug info.
export CCACHE_NOHASHDIR=true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)" ${1:+--target "$@"}
