#!/usr/bin/env bash
# The code page cases of the Windows test program on a Cyrillic system. Wine takes the ANSI code
# page from the locale its process starts in, so they run under ru_RU.UTF-8 (built here from
# glibc's locale sources, which the build machine may not have compiled) and in a private copy
# of the Wine prefix, whose user settings that locale would otherwise change for other tests.
#
#   cyrillic_code_page_test.sh TEMPLATE_PREFIX PROGRAM.exe
#
# Exits 77 (skipped) when the locale cannot be built.
set -euo pipefail
harness=$(cd "$(dirname "$0")/../../harness" && pwd)
template=$1
program=$2

session=$(mktemp -d "${TMPDIR:-/tmp}/zelko-cyrillic.XXXXXX")
cleanup() {
  local status=$?
  [ -d "$session/prefix" ] && WINEPREFIX=$session/prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$session"
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT

mkdir "$session/locales"
# localedef also fails on mere warnings; the compiled locale is what counts.
localedef -i ru_RU -f UTF-8 "$session/locales/ru_RU.UTF-8" >/dev/null 2>&1 || true
if [ ! -e "$session/locales/ru_RU.UTF-8/LC_CTYPE" ]; then
  echo "cyrillic_code_page_test: no ru_RU locale could be built: skipped"
  exit 77
fi

# The template is made once (wine.sh does it under a lock), without a display.
DISPLAY= ZELKO_WINE_TIMEOUT=300 "$harness/wine.sh" "$template" cmd /c exit >/dev/null 2>&1 || true
[ -e "$template/system.reg" ] || { echo "cyrillic_code_page_test: no Wine prefix" >&2; exit 1; }
cp -a "$template" "$session/prefix"

DISPLAY= LOCPATH=$session/locales LC_ALL=ru_RU.UTF-8 ZELKO_EXPECT_ANSI_CODE_PAGE=1251 \
  "$harness/wine.sh" "$session/prefix" "$program" --gtest_filter='CodePagesWin32.*'
