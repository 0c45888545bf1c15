#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Tests start the services they need
# (their own Xvfb, D-Bus and avahi-daemon inside simulated hosts) and stop them again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
