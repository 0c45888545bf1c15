#!/usr/bin/env bash
# Renders the dialogs, the open tray menu and the installed desktop entry under a private Xvfb
# into docs/images/ (the README's pictures). Needs a release build (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/images}
tool=build/tests/linux/simple_window/zelko_ui_snapshots
[ -x "$tool" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
read_fd=$(mktemp)
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$read_fd" 2>/dev/null &
xvfb=$!
prefix=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null; rm -rf "$read_fd" "$prefix"' EXIT
for _ in $(seq 100); do [ -s "$read_fd" ] && break; sleep 0.05; done
display=":$(head -n1 "$read_fd")"
DISPLAY=$display XDG_RUNTIME_DIR=$(mktemp -d) "$tool" "$out"
cmake --install build --prefix "$prefix" >/dev/null
DISPLAY=$display XDG_RUNTIME_DIR=$(mktemp -d) build/tests/linux/package/zelko_desktop_entry_snapshot \
  "$prefix" "$out/desktop-entry.png"
