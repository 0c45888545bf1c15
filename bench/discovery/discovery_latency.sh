#!/usr/bin/env bash
# Time from Start on a second simulated host to the first report of it on the first host,
# over real avahi-daemons: five runs, each with a fresh peer id, median printed.
#
# usage: discovery_latency.sh [DISCOVERY_PROBE]   (default: build/tests/linux/os_access_linux/discovery_probe)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
LAN="$ROOT/tests/harness/lan.sh"
PROBE="${1:-$ROOT/build/tests/linux/os_access_linux/discovery_probe}"
readonly RUNS=5
readonly WAIT_S=15
[[ -x "$PROBE" ]] || { echo "build discovery_probe first ($PROBE)" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zelko-discovery-bench-XXXXXX")"
export ZELKO_LAN_DIR="$WORK/lan"
trap '"$LAN" down || true; rm -rf "$WORK"' EXIT

wait_line() {  # FILE TEXT
  local deadline=$((SECONDS + WAIT_S))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "no '$2' in $1" >&2; cat "$1" >&2; exit 1; }
    sleep 0.02
  done
}

"$LAN" up 2 --owner $$
"$LAN" exec h1 -- "$PROBE" --pin 1111 --id a1 >"$WORK/h1" 2>&1 &
wait_line "$WORK/h1" "LDS: registered service"

latencies=()
for ((run = 1; run <= RUNS; run++)); do
  id="b$run"
  "$LAN" exec h2 -- "$PROBE" --pin 1111 --id "$id" >"$WORK/h2.$run" 2>&1 &
  probe=$!
  wait_line "$WORK/h1" "REPORT $id "
  start_ns="$(sed -n 's/.*PROBE start at \([0-9]*\).*/\1/p' "$WORK/h2.$run")"
  report_ns="$(sed -n "s/.*REPORT $id .* at \([0-9]*\).*/\1/p" "$WORK/h1" | head -n1)"
  latency_ms="$(((report_ns - start_ns) / 1000000))"
  latencies+=("$latency_ms")
  printf 'run %d: %d ms\n' "$run" "$latency_ms"
  # Withdraw and leave, so the next run is a fresh announcement on a quiet LAN.
  kill -USR1 "$probe"
  wait_line "$WORK/h1" "service zelko-$id._grpc._tcp.local went away"
  kill -TERM "$probe"
  wait "$probe" || true
done

median="$(printf '%s\n' "${latencies[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p")"
echo "discovery latency (Start on h2 -> first report on h1), median of $RUNS: $median ms"
