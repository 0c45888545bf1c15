#!/usr/bin/env bash
# Simulated LAN hosts for tests: each host is a network namespace with its own hostname,
# private /run, D-Bus system bus and avahi-daemon (and optionally its own Xvfb). Hosts reach
# each other over veth links (a bridge in a namespace of its own for three or more) on a
# private /24 that exists only inside these namespaces; there is no default route, so no
# traffic can leave them, and nothing here talks to a host from the root namespace.
set -euo pipefail

readonly SUBNET_PREFIX=10.213.55  # hosts are .11, .12, ...
readonly STARTUP_TIMEOUT_S=15
readonly SKIP_EXIT=77              # what ctest's SKIP_RETURN_CODE expects
SELF="$(readlink -f "$0")"
readonly SELF

usage() {
  cat <<'EOF'
usage: lan.sh [-d DIR] COMMAND [ARGS]

  up N [--xvfb] [--owner PID]   start hosts h1..hN; with --owner, tear them down by
                                themselves once process PID has gone
  exec HOST [--] CMD [ARGS]     run CMD inside HOST (its network, hostname, /run, D-Bus
                                and avahi-daemon; DISPLAY set when started with --xvfb)
  ip HOST                       print HOST's IPv4 address
  stop-avahi HOST               stop HOST's avahi-daemon (waits until it has gone)
  start-avahi HOST              start HOST's avahi-daemon again (waits until it runs)
  restart-avahi HOST            both of the above
  drop-multicast HOST HOST      drop mDNS (UDP port 5353, multicast and unicast) between the
                                two hosts in both directions, as networks that filter
                                multicast do; other hosts still see both
  down                          kill every process of this run's namespaces, delete them
                                and the state folder

DIR is the run's state folder (-d, or $ZELKO_LAN_DIR); "up" creates it when missing. Exit
status 77 from "up" means network namespaces cannot be created here (not root): skip.
Tests: run "up" with a trap that runs "down" (and --owner $$ for a test killed outright).
EOF
}

die() {
  echo "lan.sh: $*" >&2
  exit 1
}

STATE_DIR="${ZELKO_LAN_DIR:-}"
if [[ "${1:-}" == "-d" ]]; then
  [[ $# -ge 2 ]] || die "-d needs a folder"
  STATE_DIR="$2"
  shift 2
fi
COMMAND="${1:-}"
[[ -n "$COMMAND" ]] || {
  usage >&2
  exit 2
}
shift

need_state() {
  [[ -n "$STATE_DIR" ]] || die "no state folder: pass -d DIR or set ZELKO_LAN_DIR"
  [[ -f "$STATE_DIR/run-id" ]] || die "$STATE_DIR holds no running LAN"
  RUN_ID="$(cat "$STATE_DIR/run-id")"
}

host_dir() {
  local host="$1"
  [[ "$host" =~ ^h[0-9]+$ && -d "$STATE_DIR/$host" ]] || die "no host $host in this LAN"
  echo "$STATE_DIR/$host"
}

keeper_pid() { cat "$(host_dir "$1")/keeper.pid"; }

wait_for() {  # wait_for SECONDS CMD...: poll until CMD succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

log_has() { grep -q "$2" "$1" 2>/dev/null; }

write_avahi_conf() {
  local host="$1" dir="$2"
  cat >"$dir/avahi-daemon.conf" <<EOF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
EOF
}

# Runs inside "unshare --mount --uts" in the host's network namespace: private mounts and
# hostname, then the host's services; afterwards it only reaps its children until killed.
keeper_main() {
  local host="$1" dir="$2" with_xvfb="$3"
  mount -t tmpfs -o mode=0755 tmpfs /run
  hostname "$host"
  echo "$host" >"$dir/hostname"
  mount --bind "$dir/hostname" /etc/hostname
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$dir/machine-id"
  echo >>"$dir/machine-id"
  mount --bind "$dir/machine-id" /etc/machine-id
  if [[ -f /var/lib/dbus/machine-id && ! -L /var/lib/dbus/machine-id ]]; then
    mount --bind "$dir/machine-id" /var/lib/dbus/machine-id
  fi
  mkdir -p /etc/avahi/services
  mount -t tmpfs tmpfs /etc/avahi/services  # no services from the real machine's folder

  mkdir -p /run/dbus
  dbus-daemon --system --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
  echo $! >"$dir/dbus.pid"
  wait_for "$STARTUP_TIMEOUT_S" test -S /run/dbus/system_bus_socket ||
    { echo "D-Bus did not start" >"$dir/failed"; return 1; }

  start_avahi_here "$dir" || { echo "avahi-daemon did not start" >"$dir/failed"; return 1; }

  if [[ "$with_xvfb" == 1 ]]; then
    # The host's X sockets are its own: the abstract ones by its network namespace, the
    # socket files by a private /tmp/.X11-unix. So each host can hold display :0.
    mkdir -p /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$dir/display.tmp" \
      >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    wait_for "$STARTUP_TIMEOUT_S" grep -q . "$dir/display.tmp" ||
      { echo "Xvfb did not start" >"$dir/failed"; return 1; }
    echo ":$(tr -d '\n' <"$dir/display.tmp")" >"$dir/display"
  fi

  touch "$dir/ready"
  trap 'exit 0' TERM INT
  while :; do
    wait || true
    sleep 1
  done
}

start_avahi_here() {  # inside the host: start avahi-daemon and wait for its start-up line
  local dir="$1" log
  log="$dir/avahi.$(date +%s%N).log"
  ln -sfn "$log" "$dir/avahi.log"
  # In the foreground (not -D): -D logs to syslog, which these hosts do not have.
  setsid avahi-daemon -f "$dir/avahi-daemon.conf" --no-chroot --no-rlimits >"$log" 2>&1 &
  echo $! >"$dir/avahi.pid"
  wait_for "$STARTUP_TIMEOUT_S" log_has "$log" "Server startup complete"
}

netns_of() { echo "zk${RUN_ID}-$1"; }

cmd_up() {
  local count="" with_xvfb=0 owner=""
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --xvfb) with_xvfb=1 ;;
      --owner) owner="$2"; shift ;;
      -h | --help) usage; exit 0 ;;
      *) count="$1" ;;
    esac
    shift
  done
  [[ "$count" =~ ^[0-9]+$ && "$count" -ge 2 && "$count" -le 200 ]] || die "up needs N of 2 or more"
  [[ -z "$owner" || "$owner" =~ ^[0-9]+$ ]] || die "--owner needs a process id"

  if [[ -z "$STATE_DIR" ]]; then
    STATE_DIR="$(mktemp -d "${TMPDIR:-/tmp}/zelko-lan-XXXXXX")"
    echo "ZELKO_LAN_DIR=$STATE_DIR"
  fi
  mkdir -p "$STATE_DIR"
  STATE_DIR="$(cd "$STATE_DIR" && pwd)"
  [[ ! -f "$STATE_DIR/run-id" ]] || die "$STATE_DIR already holds a LAN"

  if [[ "$(id -u)" != 0 ]] || ! command -v ip >/dev/null; then
    echo "lan.sh: simulated hosts need root and iproute2 (network namespaces); skipping" >&2
    exit "$SKIP_EXIT"
  fi
  for tool in unshare nsenter dbus-daemon avahi-daemon; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
  done
  if [[ "$with_xvfb" == 1 ]]; then command -v Xvfb >/dev/null || die "Xvfb is not installed"; fi

  # The pid of whoever asked, plus a random part: two runs never share a namespace name.
  RUN_ID="${owner:-$PPID}x$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')"
  echo "$RUN_ID" >"$STATE_DIR/run-id"
  echo "$count" >"$STATE_DIR/count"
  : >"$STATE_DIR/namespaces"

  trap 'echo "lan.sh: start-up failed, tearing down" >&2; cmd_down >/dev/null 2>&1 || true' ERR

  local i ns
  for ((i = 1; i <= count; i++)); do
    ns="$(netns_of "h$i")"
    if ! ip netns add "$ns" 2>"$STATE_DIR/netns.err"; then
      cmd_down >/dev/null 2>&1 || true
      echo "lan.sh: cannot create network namespaces: $(cat "$STATE_DIR/netns.err" 2>/dev/null); skipping" >&2
      exit "$SKIP_EXIT"
    fi
    echo "$ns" >>"$STATE_DIR/namespaces"
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" link set lo up
  done

  if ((count == 2)); then
    ip link add eth0 netns "$(netns_of h1)" type veth peer name eth0 netns "$(netns_of h2)"
  else
    local bridge_ns
    bridge_ns="$(netns_of br)"
    ip netns add "$bridge_ns"
    echo "$bridge_ns" >>"$STATE_DIR/namespaces"
    ip netns exec "$bridge_ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    # Without snooping the bridge floods multicast to every port, as a plain switch does.
    ip -n "$bridge_ns" link add br0 type bridge mcast_snooping 0
    ip -n "$bridge_ns" link set br0 up
    for ((i = 1; i <= count; i++)); do
      ip -n "$bridge_ns" link add "p$i" type veth peer name eth0 netns "$(netns_of "h$i")"
      ip -n "$bridge_ns" link set "p$i" master br0 up
    done
  fi

  local dir
  for ((i = 1; i <= count; i++)); do
    ns="$(netns_of "h$i")"
    dir="$STATE_DIR/h$i"
    mkdir -p "$dir"
    echo "$SUBNET_PREFIX.$((10 + i))" >"$dir/ip"
    ip -n "$ns" addr add "$SUBNET_PREFIX.$((10 + i))/24" dev eth0
    ip -n "$ns" link set eth0 up
    write_avahi_conf "h$i" "$dir"
    ip netns exec "$ns" unshare --mount --uts --propagation private \
      bash "$SELF" -d "$STATE_DIR" _keeper "h$i" "$dir" "$with_xvfb" </dev/null >"$dir/keeper.log" 2>&1 &
    echo $! >"$dir/keeper.pid"
  done

  for ((i = 1; i <= count; i++)); do
    dir="$STATE_DIR/h$i"
    if ! wait_for "$STARTUP_TIMEOUT_S" test -e "$dir/ready" -o -e "$dir/failed"; then
      echo "timed out" >"$dir/failed"
    fi
    if [[ -e "$dir/failed" ]]; then
      echo "lan.sh: host h$i failed to start: $(cat "$dir/failed")" >&2
      tail -n 20 "$dir"/*.log >&2 2>/dev/null || true
      cmd_down >/dev/null 2>&1 || true
      exit 1
    fi
  done
  trap - ERR

  if [[ -n "$owner" ]]; then
    setsid bash "$SELF" -d "$STATE_DIR" _watch "$owner" </dev/null >/dev/null 2>&1 &
    echo $! >"$STATE_DIR/watch.pid"
  fi
}

cmd_exec() {
  need_state
  local host="${1:-}"
  [[ -n "$host" ]] || die "exec needs a host"
  shift
  [[ "${1:-}" == "--" ]] && shift
  [[ $# -gt 0 ]] || die "exec needs a command"
  local dir pid
  dir="$(host_dir "$host")"
  pid="$(keeper_pid "$host")"
  local -a env_args=(env -u DBUS_SYSTEM_BUS_ADDRESS -u XDG_RUNTIME_DIR)
  if [[ -f "$dir/display" ]]; then env_args+=("DISPLAY=$(cat "$dir/display")"); fi
  # The keeper is in the host's namespace of every kind; nsenter would otherwise start in /.
  exec nsenter -t "$pid" -m -u -n --wd="$PWD" "${env_args[@]}" "$@"
}

cmd_stop_avahi() {
  need_state
  local dir pid
  dir="$(host_dir "$1")"
  pid="$(cat "$dir/avahi.pid")"
  kill -TERM "$pid" 2>/dev/null || true
  wait_for 10 bash -c "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
}

cmd_start_avahi() {
  need_state
  local dir
  dir="$(host_dir "$1")"
  nsenter -t "$(keeper_pid "$1")" -m -u -n \
    bash "$SELF" -d "$STATE_DIR" _start_avahi "$dir" </dev/null >/dev/null 2>&1 ||
    die "avahi-daemon of $1 did not start again"
}

cmd_drop_multicast() {
  need_state
  local a="${1:-}" b="${2:-}"
  [[ -n "$a" && -n "$b" && "$a" != "$b" ]] || die "drop-multicast needs two hosts"
  command -v nft >/dev/null || die "nft is not installed (Debian package nftables)"
  local ip_a ip_b
  ip_a="$(cat "$(host_dir "$a")/ip")"
  ip_b="$(cat "$(host_dir "$b")/ip")"
  # Filtered where the packets arrive, in each host's own namespace: the bridge still floods
  # them to every other host.
  drop_mdns_from "$(netns_of "$a")" "$ip_b"
  drop_mdns_from "$(netns_of "$b")" "$ip_a"
}

drop_mdns_from() {  # drop_mdns_from NETNS SOURCE_IP
  ip netns exec "$1" nft -f - <<EOF
table ip zelko_lan {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr $2 udp dport 5353 drop
    ip saddr $2 udp sport 5353 drop
  }
}
EOF
}

cmd_down() {
  [[ -n "$STATE_DIR" && -f "$STATE_DIR/run-id" ]] || return 0
  local ns pids round
  if [[ -f "$STATE_DIR/watch.pid" ]]; then
    local watcher
    watcher="$(cat "$STATE_DIR/watch.pid")"
    [[ "$watcher" == "$$" ]] || kill -TERM "$watcher" 2>/dev/null || true
  fi
  # Only processes inside this run's own namespaces are ever signalled.
  for round in TERM TERM TERM KILL; do
    pids=""
    while read -r ns; do
      [[ -n "$ns" ]] && pids+=" $(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')"
    done <"$STATE_DIR/namespaces"
    [[ -n "${pids// /}" ]] || break
    # shellcheck disable=SC2086
    kill "-$round" $pids 2>/dev/null || true
    sleep 0.3
  done
  while read -r ns; do
    if [[ -n "$ns" ]]; then ip netns del "$ns" 2>/dev/null || true; fi
  done <"$STATE_DIR/namespaces"
  rm -rf "$STATE_DIR"
}

cmd_watch() {  # tear down once the owner has gone, unless someone did already
  local owner="$1"
  while kill -0 "$owner" 2>/dev/null && [[ -f "$STATE_DIR/run-id" ]]; do sleep 1; done
  rm -f "$STATE_DIR/watch.pid"
  cmd_down
}

case "$COMMAND" in
  up) cmd_up "$@" ;;
  exec) cmd_exec "$@" ;;
  ip) need_state; cat "$(host_dir "${1:-}")/ip" ;;
  stop-avahi) cmd_stop_avahi "${1:-}" ;;
  start-avahi) cmd_start_avahi "${1:-}" ;;
  restart-avahi) cmd_stop_avahi "${1:-}"; cmd_start_avahi "${1:-}" ;;
  drop-multicast) cmd_drop_multicast "$@" ;;
  down) cmd_down ;;
  _keeper) keeper_main "$@" ;;
  _start_avahi) start_avahi_here "$1" ;;
  _watch) need_state; cmd_watch "$1" ;;
  -h | --help | help) usage ;;
  *) usage >&2; exit 2 ;;
esac
