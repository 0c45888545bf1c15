#!/usr/bin/env bash
# Runs a Windows program under Wine with a display of its own: a private Xvfb and a private
# copy of a Wine prefix, both removed afterwards. Tests that use the clipboard, windows or the
# tray run through this, so that parallel tests never share an X clipboard or a wineserver.
#
#   wine_xvfb.sh TEMPLATE_PREFIX PROGRAM.exe [ARGUMENT...]
#
# TEMPLATE_PREFIX is made on first use like wine.sh's prefix. Inside, DISPLAY names the private
# Xvfb and WINEPREFIX the copy, so the program (and any helper it starts with wine.sh or xclip)
# shares them. ZELKO_WINE_SESSION_COMMAND, when set, is run by bash in that environment
# instead of PROGRAM (a driver script that starts Windows programs itself; PROGRAM and the
# arguments are then passed to it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
template=$1
shift

# Make the template once (wine.sh does it under a lock), without a display.
DISPLAY= ZELKO_WINE_TIMEOUT=300 "$here/wine.sh" "$template" cmd /c exit >/dev/null 2>&1 || true
[ -e "$template/system.reg" ] || { echo "wine_xvfb.sh: no Wine prefix at $template" >&2; exit 1; }

session=$(mktemp -d "${TMPDIR:-/tmp}/zelko-wine.XXXXXX")
xvfb_pid=
cleanup() {
  local status=$?
  WINEPREFIX=$session/prefix wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$session"
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT

cp -a "$template" "$session/prefix"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$session/display" \
  >"$session/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$session/display" ] && break
  sleep 0.1
done
[ -s "$session/display" ] || { echo "wine_xvfb.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$session/display")"
export WINEPREFIX=$session/prefix
export ZELKO_WINE_SESSION=$session

if [ -n "${ZELKO_WINE_SESSION_COMMAND:-}" ]; then
  bash -c "$ZELKO_WINE_SESSION_COMMAND" wine_session "$@"
else
  "$here/wine.sh" "$WINEPREFIX" "$@"
fi
