#!/usr/bin/env bash
# The program started in a Wayland session, under a compositor of our own:
#  1. with XWayland beside it (WAYLAND_DISPLAY and DISPLAY set) the program runs on the X display
#     and reads what is copied there: a text from xclip, and a text a second client marks secret,
#     which it reads as such and does not share;
#  2. with the Wayland display alone it says how to get an X display and exits with 1.
# Weston runs on its X11 back end inside Xvfb: its headless back end has no seat, and weston 10
# crashes (a null seat) as soon as an XWayland client takes the clipboard.
# Usage: wayland_session_test.sh ZELKO CLIPBOARD_OWNER
set -euo pipefail
zelko=$1
owner=$2
for tool in Xvfb weston Xwayland xclip; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
pids=()
# Newest first: the program must stop (and unmount its remote files) while its display lives.
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  fusermount3 -u -z "$work/run/zelko/remote" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log "$work"/state/zelko/log.txt; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }
  done
  exit 1
}
# shellcheck source=../../harness/wait_for.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../harness/wait_for.sh"

mkdir -p "$work"/{home,config,state,cache}
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
unset WAYLAND_DISPLAY DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS

exec 3>"$work/xvfb.display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 10 test -s "$work/xvfb.display" || fail "Xvfb did not start"
host_display=:$(cat "$work/xvfb.display")

socket=zelko-wayland-test
DISPLAY=$host_display weston --backend=x11-backend.so --use-pixman --xwayland \
  --socket="$socket" --idle-time=0 >"$work/weston.log" 2>&1 &
pids+=($!)
xwayland_listening() { grep -q "xserver listening on display :" "$work/weston.log"; }
wait_for 15 xwayland_listening || fail "weston did not offer an X display"
xwayland=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log" | head -n 1)

# XDG_SESSION_TYPE as a Wayland login sets it: Qt then picks its Wayland platform when the
# plugin is there. Under AddressSanitizer, no leak report: the program's process-wide objects
# are never destroyed (they live until the process ends), so a report at its exit says nothing;
# memory errors and undefined behaviour still stop it.
program_env=(env "HOME=$work/home" "XDG_CONFIG_HOME=$work/config" "XDG_STATE_HOME=$work/state"
  "XDG_CACHE_HOME=$work/cache" "XDG_RUNTIME_DIR=$work/run" XDG_SESSION_TYPE=wayland
  "LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}detect_leaks=0")
log=$work/state/zelko/log.txt
log_has() { grep -qF -- "$1" "$log" 2>/dev/null; }
log_count() { grep -cF -- "$1" "$log" 2>/dev/null || true; }

# 1. XWayland beside Wayland.
"${program_env[@]}" "WAYLAND_DISPLAY=$socket" "DISPLAY=$xwayland" "$zelko" >"$work/zelko.log" 2>&1 &
program=$!
pids+=("$program")
wait_for 20 log_has "ClipboardSyncManager: self peer id: " || fail "the program did not start"
log_has "MAIN: using the X display \"$xwayland\" beside the Wayland display \"$socket\", Qt platform \"xcb\"" ||
  fail "the log does not say that the X display is used"

read_job="ClipboardInstanceQt: new read job issued!"
before=$(log_count "$read_job")
echo "copied on XWayland" >"$work/text"
DISPLAY=$xwayland xclip -selection clipboard -quiet -i "$work/text" >/dev/null 2>&1 &
pids+=($!)
read_more() { [ "$(log_count "$read_job")" -gt "$before" ]; }
wait_for 10 read_more || fail "the program did not read the text copied on XWayland"

printf 'hunter2' >"$work/password"
printf 'secret' >"$work/hint"
DISPLAY=$xwayland QT_QPA_PLATFORM=xcb "$owner" "text/plain=$work/password" \
  "x-kde-passwordManagerHint=$work/hint" >"$work/owner.log" 2>&1 &
pids+=($!)
wait_for 10 log_has "ClipboardInstanceQt: the clipboard content is marked secret; not shared" ||
  fail "the program did not read the secret-marked text on XWayland"
! grep -qF hunter2 "$log" || fail "the secret text is in the log"

kill -TERM "$program"
wait "$program" || fail "the program did not stop cleanly (status $?)"

# 2. The Wayland display alone.
status=0
"${program_env[@]}" "WAYLAND_DISPLAY=$socket" "$zelko" >"$work/alone.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "without an X display the program exited with $status, not 1"
grep -qF "offers no X display (XWayland)" "$work/alone.out" || fail "no message: $(cat "$work/alone.out")"
grep -qF "install the xwayland package" "$work/alone.out" || fail "the message does not say what to do"
echo "PASS"
