#!/usr/bin/env bash
# Renders the dialogs and the open tray menu under a private Xvfb into docs/images/ (the
# README's pictures). Needs a release build (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/images}
tool=build/tests/linux/simple_window/zelko_ui_snapshots
[ -x "$tool" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
read_fd=$(mktemp)
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$read_fd" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$read_fd"' EXIT
for _ in $(seq 100); do [ -s "$read_fd" ] && break; sleep 0.05; done
display=":$(head -n1 "$read_fd")"
DISPLAY=$display XDG_RUNTIME_DIR=$(mktemp -d) "$tool" "$out"
