#!/usr/bin/env bash
# Configures and builds one preset (default: release, into build/).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=$PWD
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
