#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program (build/zelko).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
exec ./build/zelko "$@"
