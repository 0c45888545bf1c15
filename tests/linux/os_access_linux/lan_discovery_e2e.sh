#!/usr/bin/env bash
# LAN discovery on three simulated hosts with real avahi-daemons:
#   h1 and h2 share a PIN, h3 has another one; all three can pair.
# Checks that peers that can pair report each other once per announcement with their real
# addresses, whatever their PIN (the pairing tells), that an older peer's announcement with
# another PIN (avahi-publish on h3) is refused on both sides, that no host reports itself, that
# an avahi-daemon restart on h2 is survived, and that Stop on h2 withdraws its announcement.
#
# usage: lan_discovery_e2e.sh LAN_SH DISCOVERY_PROBE     (exit 77: cannot run here, skipped)
set -euo pipefail

LAN="$1"
PROBE="$2"
readonly WAIT_S=12

WORK="$(mktemp -d "${TMPDIR:-/tmp}/zelko-discovery-e2e-XXXXXX")"
export ZELKO_LAN_DIR="$WORK/lan"
OUT="$WORK/out"
mkdir -p "$OUT"
declare -A PROBE_PID=()

cleanup() {
  local status=$?
  if ((status != 0 && status != 77)); then
    for f in "$OUT"/*; do
      [[ -f "$f" ]] || continue
      echo "----- $(basename "$f")"
      cat "$f"
    done
  fi
  # Tears down every process of the hosts, the probes included.
  "$LAN" down || true
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_line FILE TEXT: until FILE holds a line containing TEXT (fixed string).
wait_line() {
  local deadline=$((SECONDS + WAIT_S))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "$(basename "$1"): no line with '$2' within ${WAIT_S}s"
    sleep 0.1
  done
}

# wait_count FILE TEXT N: until FILE holds exactly N lines containing TEXT.
wait_count() {
  local deadline=$((SECONDS + WAIT_S))
  until [[ "$(grep -cF -- "$2" "$1" 2>/dev/null || true)" == "$3" ]]; do
    ((SECONDS < deadline)) ||
      fail "$(basename "$1"): expected $3 lines with '$2', found $(grep -cF -- "$2" "$1" || true)"
    sleep 0.1
  done
}

expect_none() {  # FILE TEXT
  if grep -qF -- "$2" "$1"; then fail "$(basename "$1") has a line with '$2'"; fi
}

start_probe() {  # HOST PIN ID
  "$LAN" exec "$1" -- "$PROBE" --pin "$2" --id "$3" >"$OUT/$1" 2>&1 &
  PROBE_PID[$1]=$!  # exec all the way down: this is the probe itself
}

status=0
"$LAN" up 3 --owner $$ || status=$?
if ((status == 77)); then
  echo "SKIP: simulated LAN hosts need network namespaces (root)"
  exit 77
fi
((status == 0)) || fail "simulated hosts did not start"

IP1="$("$LAN" ip h1)"
IP2="$("$LAN" ip h2)"

start_probe h1 1111 a1
start_probe h2 1111 b2
start_probe h3 2222 c3

echo "== peers with one PIN find each other at their real addresses"
wait_line "$OUT/h1" "REPORT b2 $IP2 59966 0"
wait_line "$OUT/h2" "REPORT a1 $IP1 59966 0"

echo "== a peer that can pair is reported whatever its PIN: the pairing tells"
wait_line "$OUT/h1" "REPORT c3 "
wait_line "$OUT/h3" "REPORT a1 "

echo "== an older peer's announcement with another PIN is refused on both sides"
token_of() {  # SALT PIN: the group value an older peer announces
  printf '%s.%s' "$1" "$(printf '%s.%s' "$1" "$2" | sha1sum | cut -d' ' -f1)"
}
"$LAN" exec h3 -- avahi-publish -s zelko-d4 _grpc._tcp 59966 "group=$(token_of abcd 9999)" \
  >"$OUT/publish" 2>&1 &
PUBLISH_PID=$!
wait_line "$OUT/h1" "[warning] LDS: found an peer d4, but group not matched!"
wait_line "$OUT/h2" "[warning] LDS: found an peer d4, but group not matched!"
kill "$PUBLISH_PID" 2>/dev/null || true

echo "== only usable addresses are handed out (inside h1: its /24 and loopback are routed)"
"$LAN" exec h1 -- "$PROBE" --usable "$IP2" 192.0.2.7 127.0.0.1 >"$OUT/usable" 2>&1
grep -qF "USABLE $IP2" "$OUT/usable" || fail "address on the LAN refused"
grep -qF 'mDNS: found ip "192.0.2.7" for "probe", but not compatible' "$OUT/usable" ||
  fail "address without a route accepted"

# Announcements repeat on the wire; a report must not.
sleep 1.5
wait_count "$OUT/h1" "REPORT b2" 1
wait_count "$OUT/h2" "REPORT a1" 1
expect_none "$OUT/h1" "REPORT d4"
expect_none "$OUT/h2" "REPORT d4"

echo "== no host reports (or even passes on) its own announcement"
wait_line "$OUT/h1" "LDS: discover a service \"zelko-b2."
for pair in h1:a1 h2:b2 h3:c3; do
  host="${pair%%:*}"
  id="${pair##*:}"
  expect_none "$OUT/$host" "REPORT $id "
  expect_none "$OUT/$host" "LDS: discover a service \"zelko-$id."
done

echo "== avahi-daemon restart on h2: announced and discovering again"
"$LAN" restart-avahi h2
wait_line "$OUT/h2" "mDNS: avahi-daemon is running again: announced 1 services again, restarted 1 browses"
wait_count "$OUT/h1" "REPORT b2 $IP2 59966 0" 2
wait_count "$OUT/h2" "REPORT a1 $IP1 59966 0" 2
expect_none "$OUT/h2" "REPORT b2 "

echo "== Stop on h2 withdraws its announcement"
lines_before="$(wc -l <"$OUT/h1")"
kill -USR1 "${PROBE_PID[h2]}"
wait_line "$OUT/h2" "mDNS: deregister service zelko-b2._grpc._tcp.local, result 0"
deadline=$((SECONDS + WAIT_S))
until tail -n "+$((lines_before + 1))" "$OUT/h1" |
  grep -qF 'mDNS: service "zelko-b2._grpc._tcp.local" went away'; do
  ((SECONDS < deadline)) || fail "h1 did not see zelko-b2 go"
  sleep 0.1
done
# Seen from a third host with avahi's own browser: a1 and c3 remain, b2 is gone.
"$LAN" exec h3 -- avahi-browse --terminate --parsable --no-db-lookup _grpc._tcp >"$OUT/browse" 2>&1
grep -q ';zelko-a1;' "$OUT/browse" || fail "avahi-browse on h3 does not list zelko-a1"
if grep -q ';zelko-b2;' "$OUT/browse"; then fail "zelko-b2 is still announced after Stop"; fi
wait_count "$OUT/h1" "REPORT b2" 2

echo "== probes shut down cleanly"
for host in h1 h2 h3; do kill -TERM "${PROBE_PID[$host]}"; done
for host in h1 h2 h3; do
  probe_status=0
  wait "${PROBE_PID[$host]}" || probe_status=$?
  ((probe_status == 0)) || fail "probe on $host exited with status $probe_status"
  grep -qF "PROBE exit" "$OUT/$host" || fail "probe on $host did not shut down cleanly"
done

echo "PASS"
