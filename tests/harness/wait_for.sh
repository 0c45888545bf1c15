# Sourced by test scripts. wait_for SECONDS COMMAND...: true once COMMAND succeeds, false when
# it has not by then (polled every 0.2 s).
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
