#!/usr/bin/env bash
# Runs a Windows program under Wine with the dnsapi.dll test double in place of Wine's own:
# a private copy of a Wine prefix with the double in its system folder, loaded there by the
# override dnsapi=n (Wine prefers its builtin otherwise). The copy is removed afterwards.
#
#   wine_with_double.sh TEMPLATE_PREFIX DNSAPI_DLL PROGRAM.exe [ARGUMENT...]
#
# TEMPLATE_PREFIX is made on first use like wine.sh's prefix. The double's own settings
# (ZELKO_DNS_DOUBLE_PORT, _ORDER, ...: README.md beside this file) pass through the environment.
# The double must not lie beside PROGRAM.exe: a program's own folder comes first when Wine looks
# for a DLL that another DLL imports.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$(cd "$here/../../harness" && pwd)
template=$1
dll=$2
shift 2

DISPLAY= ZELKO_WINE_TIMEOUT=300 "$harness/wine.sh" "$template" cmd /c exit >/dev/null 2>&1 || true
[ -e "$template/system.reg" ] || { echo "wine_with_double.sh: no Wine prefix at $template" >&2; exit 1; }

session=$(mktemp -d "${TMPDIR:-/tmp}/zelko-dns-double.XXXXXX")
cleanup() {
  local status=$?
  WINEPREFIX=$session/prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$session"
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT

cp -a "$template" "$session/prefix"
cp "$dll" "$session/prefix/drive_c/windows/system32/dnsapi.dll"
export WINEDLLOVERRIDES="dnsapi=n${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
"$harness/wine.sh" "$session/prefix" "$@"
