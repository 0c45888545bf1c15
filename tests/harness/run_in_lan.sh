#!/usr/bin/env bash
# Runs one command inside a simulated host of a fresh LAN and tears the LAN down afterwards.
# The command finds lan.sh in $ZELKO_LAN and the run in $ZELKO_LAN_DIR, so it can reach the
# other hosts ("$ZELKO_LAN" exec h2 -- ...).
#
# usage: run_in_lan.sh [--xvfb] N HOST CMD [ARGS]
# Exit status: the command's, or 77 when simulated hosts cannot be made here (not root).
set -euo pipefail

LAN="$(cd "$(dirname "$0")" && pwd)/lan.sh"
up_args=()
if [[ "${1:-}" == "--xvfb" ]]; then
  up_args+=(--xvfb)
  shift
fi
[[ $# -ge 3 ]] || { sed -n '2,8p' "$0" >&2; exit 2; }
count="$1"
host="$2"
shift 2

work="$(mktemp -d "${TMPDIR:-/tmp}/zelko-lan-run-XXXXXX")"
export ZELKO_LAN="$LAN"
export ZELKO_LAN_DIR="$work/lan"
trap '"$LAN" down || true; rm -rf "$work"' EXIT

status=0
"$LAN" up "$count" --owner $$ "${up_args[@]}" || status=$?
if ((status == 77)); then
  echo "SKIP: simulated LAN hosts need network namespaces (root)"
  exit 77
fi
((status == 0)) || exit "$status"

status=0
"$LAN" exec "$host" -- "$@" || status=$?
exit "$status"
