#!/usr/bin/env bash
# Renders the Windows program's Configure dialog and open tray menu under Wine, on a private
# Xvfb with a private copy of the build's Wine prefix, into docs/images/ (windows-configure.png,
# windows-tray-menu.png) for the README. Needs the Windows build (scripts/build.sh windows)
# and, from Debian, xdotool, x11-apps (xwd) and netpbm (xwdtopnm, pnmtopng).
#
#   scripts/windows/screenshots.sh [OUTPUT_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(realpath -m "${1:-docs/images}")
program=$PWD/build-windows/zelko.exe
[ -f "$program" ] || { echo "build first: bash scripts/build.sh windows" >&2; exit 1; }
for tool in xdotool xwd xwdtopnm pnmtopng; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/windows/debian-packages.txt)" >&2; exit 1; }
done
mkdir -p "$out"

# Runs inside the Wine session: DISPLAY and WINEPREFIX are the private ones.
session() {
  set -euo pipefail
  local program=$1 out=$2 harness=$PWD/tests/harness
  wine_run() { bash "$harness/wine.sh" "$WINEPREFIX" "$@"; }
  # Without a window manager Wine draws the frames and captions itself, as Windows does.
  wine_run reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null
  mkdir -p "$WINEPREFIX/drive_c/zelko"
  cp "$program" "$WINEPREFIX/drive_c/zelko/zelko.exe"
  wine_run 'C:\zelko\zelko.exe' &
  wait_window() {  # wait_window TITLE: the X window of that title
    local id
    for _ in $(seq 150); do
      id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n1) && [ -n "$id" ] && { echo "$id"; return; }
      sleep 0.2
    done
    echo "screenshots.sh: no window \"$1\"" >&2
    return 1
  }
  shoot() {  # shoot WINDOW FILE
    sleep 0.5  # the last paint
    xwd -silent -id "$1" | xwdtopnm 2>/dev/null | pnmtopng >"$2"
    echo "wrote $2"
  }
  local dialog tray menu before
  dialog=$(wait_window Configure)
  # A first start: the dialog as the user meets it, with a PIN being typed.
  xdotool type --window "$dialog" --delay 30 "blue-harbour"
  shoot "$dialog" "$out/windows-configure.png"
  xdotool key --window "$dialog" Escape
  tray=$(wait_window "Wine System Tray")
  before=$(xdotool search --onlyvisible --name "" 2>/dev/null | sort)
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  xdotool mousemove $((X + 8)) $((Y + HEIGHT / 2)) click 3
  for _ in $(seq 50); do
    menu=$(comm -13 <(echo "$before") <(xdotool search --onlyvisible --name "" 2>/dev/null | sort) | head -n1)
    [ -n "$menu" ] && break
    sleep 0.2
  done
  [ -n "$menu" ] || { echo "screenshots.sh: the tray menu did not open" >&2; return 1; }
  shoot "$menu" "$out/windows-tray-menu.png"
}
export -f session
ZELKO_WINE_SESSION_COMMAND='session "$@"' \
  bash tests/harness/wine_xvfb.sh "$PWD/build-windows/wine/prefix" "$program" "$out" \
  2> >(grep -v -e '^X Error' -e '^  ' -e 'XGetInputFocus' >&2)
