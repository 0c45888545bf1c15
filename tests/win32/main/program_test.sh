#!/usr/bin/env bash
# Runs one case of program_test.py against the Windows program, in a Wine session of its own
# (private Xvfb and prefix copy). When network namespaces can be made, the session gets one of
# its own: the program's sync server listens on a fixed port, which must not meet another
# test's, and nothing it does can leave the namespace.
#
#   program_test.sh TEMPLATE_PREFIX PROGRAM.exe CASE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
template=$1
program=$2
case_name=$3
wrap=()
if unshare --net true 2>/dev/null; then wrap=(unshare --net); fi
export ZELKO_WINE_SESSION_COMMAND="/usr/bin/python3 '$here/program_test.py' \"\$@\""
exec "${wrap[@]}" bash "$here/../../harness/wine_xvfb.sh" "$template" "$program" "$case_name"
