#!/usr/bin/env bash
# Installs what is missing, builds the program alone (not the tests), and runs it (build/zelko).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release zelko
exec ./build/zelko "$@"
