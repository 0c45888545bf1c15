#!/usr/bin/env bash
# Run by package_test.sh inside a private network and mount namespace, with HOME and the XDG
# folders pointing at a private folder: starts an Xvfb and PROGRAM, types a PIN into the
# Configure dialog that opens at first start, waits for $ZELKO_EXPECT_LOG (default: the server
# is listening) in the program's log, and stops the program with SIGTERM.
set -euo pipefail
program=$1
expect=${ZELKO_EXPECT_LOG:-gRPC server listening on}
log=$XDG_STATE_HOME/zelko/log.txt
ip link set lo up
# X sockets of this namespace only (the abstract ones are per network namespace already).
mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
display_file=$(mktemp)
xvfb=
zelko=
stop() {
  [ -n "$zelko" ] && kill "$zelko" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -f "$display_file"
}
trap stop EXIT
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$display_file")"

# shellcheck source=../../harness/wait_for.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../harness/wait_for.sh"
configure_window() { xdotool search --onlyvisible --name '^Configure$' 2>/dev/null | head -n1; }
have_window() { [ -n "$(configure_window)" ]; }

"$program" &
zelko=$!
if ! wait_for 20 have_window; then
  echo "no Configure dialog; log:" && cat "$log" 2>/dev/null
  exit 1
fi
window=$(configure_window)
xdotool windowfocus --sync "$window"
xdotool type --delay 25 4711
xdotool key Return
if ! wait_for 20 grep -qF "$expect" "$log"; then
  echo "the log never said \"$expect\":" && cat "$log"
  exit 1
fi
if [ -z "${ZELKO_EXPECT_LOG:-}" ] && grep -F "TLS: missing" "$log"; then exit 1; fi
# After a failed start the program has closed on its own already.
kill -TERM "$zelko" 2>/dev/null || true
status=0
wait "$zelko" || status=$?
zelko=
echo "exit status $status; log:"
cat "$log"
[ -n "${ZELKO_EXPECT_LOG:-}" ] || [ "$status" -eq 0 ]
