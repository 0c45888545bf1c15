#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Tests start the services they need
# (their own Xvfb, FUSE mounts, and D-Bus plus avahi-daemon inside simulated hosts) and stop
# them again. Every parser of outside input is also fuzzed for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
bash scripts/fuzz.sh "${ZELKO_FUZZ_SECONDS:-30}" 2>&1 | tail -n 60
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
