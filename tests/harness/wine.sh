#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix, as ctest's emulator for the Windows
# build:  wine.sh PREFIX PROGRAM.exe [ARGUMENT...]
#
# The prefix is made on first use (one run at a time makes it; the others wait). No debugger
# starts on a crash (it would wait for input forever), Mono and Gecko are not offered, and the
# run is ended after ZELKO_WINE_TIMEOUT seconds (default 900). Windows programs end their lines
# with CR LF; the CRs are dropped, so output reads as it does from a Linux program. The script
# becomes the program's process: a signal sent to it reaches the program.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -e "$prefix/system.reg" ]; then
    # Without a display: the prefix needs none, and a half-made one is removed.
    if ! DISPLAY= timeout 300 "$wine" wineboot --init >/dev/null 2>&1; then
      rm -rf "$prefix"
      echo "wine.sh: could not make the Wine prefix $prefix" >&2
      exit 1
    fi
    wineserver -w
  fi
) 9>"$prefix.lock"

exec timeout --kill-after=10 "${ZELKO_WINE_TIMEOUT:-900}" "$wine" "$@" \
  > >(sed -u 's/\r$//') 2> >(sed -u 's/\r$//' >&2)
