#!/usr/bin/env bash
# Runs a Windows program under Wine with the dnsapi.dll test double in place of Wine's own: the
# double in the prefix's system folder, loaded from there by the override dnsapi=n (Wine
# prefers its builtin otherwise).
#
#   wine_with_double.sh PREFIX DNSAPI_DLL PROGRAM.exe [ARGUMENT...]
#
# PREFIX is the double's own prefix, made on first use like wine.sh's; the double is put in
# whenever it differs from the copy there (replaced by a rename, so programs still running keep
# the one they loaded). The double's settings (ZELKO_DNS_DOUBLE_PORT, _ORDER, ...: README.md
# beside this file) pass through the environment. The double must not lie beside PROGRAM.exe:
# a program's own folder comes first when Wine looks for a DLL that another DLL imports.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=$(cd "$here/../../harness" && pwd)
prefix=$1
dll=$2
shift 2

DISPLAY= ZELKO_WINE_TIMEOUT=300 "$harness/wine.sh" "$prefix" cmd /c exit >/dev/null 2>&1 || true
[ -e "$prefix/system.reg" ] || { echo "wine_with_double.sh: no Wine prefix at $prefix" >&2; exit 1; }

target=$prefix/drive_c/windows/system32/dnsapi.dll
(
  flock 9
  if ! cmp -s "$dll" "$target"; then
    cp "$dll" "$target.new"
    mv -f "$target.new" "$target"
  fi
) 9>"$prefix.double.lock"

export WINEDLLOVERRIDES="dnsapi=n${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
exec "$harness/wine.sh" "$prefix" "$@"
