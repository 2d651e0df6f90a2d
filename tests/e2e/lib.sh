# lib.sh - sourced by the end-to-end tests: network namespaces, daemons, waits and cleanup.
#
# Each test gets two namespaces of its own, named from the test and its process id so that
# parallel runs never meet: "router" (the BGP router) and "agent" (peerway-agent, the devcloud
# and the collector the devcloud bridges sessions to), joined by a veth pair. Addresses exist
# only inside them. Every process runs in its own process group and is stopped by group; the
# EXIT trap removes processes, namespaces and the work directory, on failure too, after printing
# the tails of the logs.
#
# Environment: PEERWAY_AGENT and PEERWAY_DEVCLOUD (the binaries; set by ctest).
# Exit status 77 means skipped (ctest SKIP_RETURN_CODE), with the reason on standard output.

set -euo pipefail

E2E_NAME=$(basename "$0" .sh)
E2E_ID=$(printf '%s-%s-%s' "$E2E_NAME" "$$" "$(date +%s%N)" | md5sum | cut -c1-8)
RTR_NS=pw-$E2E_ID-rtr
AGT_NS=pw-$E2E_ID-agt
RTR_IF=veth-rtr
AGT_IF=veth-agt
RTR_IP=10.255.0.2
AGT_IP=10.255.0.1
RTR_IP6=fd00:255::2
AGT_IP6=fd00:255::1
COLLECTOR_IP=127.0.0.2
COLLECTOR_PORT=1179
WORK=
PGIDS=()
E2E_OK=0

log() { printf '%s %s: %s\n' "$(date +%H:%M:%S.%N | cut -c1-12)" "$E2E_NAME" "$*"; }
fail() { log "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

now() { date +%s.%N; }
# ms_between T0 T1: whole milliseconds from T0 to T1 (seconds with fractions).
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 1000 }'; }

e2e_require() {
  [ "$(id -u)" = 0 ] || skip "needs root (network namespaces, TCP-MD5, packet capture)"
  local t
  for t in ip bird birdc gobgpd gobgp tcpdump curl; do
    command -v "$t" >/dev/null || skip "$t is not installed (run scripts/install-deps.sh)"
  done
  [ -x "${PEERWAY_AGENT:-}" ] || fail "PEERWAY_AGENT is not an executable: ${PEERWAY_AGENT:-unset}"
  [ -x "${PEERWAY_DEVCLOUD:-}" ] || fail "PEERWAY_DEVCLOUD is not an executable: ${PEERWAY_DEVCLOUD:-unset}"
}

# alive PID: running and not a zombie (PID 1 here may reap late).
alive() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" != Z ]; }

stop_group() {
  local pg=$1 i=0
  kill -TERM -- "-$pg" 2>/dev/null || return 0
  while alive "$pg" && [ $i -lt 30 ]; do sleep 0.1; i=$((i + 1)); done
  kill -KILL -- "-$pg" 2>/dev/null || true
}

e2e_cleanup() {
  local rc=$? pg ns p f
  trap - EXIT INT TERM
  if [ "$rc" != 0 ] && [ "$rc" != 77 ] && [ -n "$WORK" ] && [ -d "$WORK" ]; then
    for f in "$WORK"/*.log; do
      [ -f "$f" ] || continue
      echo "---- last lines of $(basename "$f")"
      tail -n 25 "$f" | cut -c1-400
    done
  fi
  for pg in "${PGIDS[@]}"; do stop_group "$pg"; done
  for ns in "$RTR_NS" "$AGT_NS"; do
    ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$ns" || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ -n "$WORK" ]; then rm -rf "$WORK"; fi
  if [ "$rc" = 0 ]; then log "${E2E_DONE_MESSAGE:-PASS}"; fi
  exit "$rc"
}

# e2e_up: namespaces, veth pair, IPv4 and IPv6 addresses, loopback up.
e2e_up() {
  e2e_require
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/peerway-e2e-$E2E_NAME.XXXXXX")
  ip netns add "$RTR_NS"
  ip netns add "$AGT_NS"
  ip -n "$RTR_NS" link set lo up
  ip -n "$AGT_NS" link set lo up
  ip -n "$RTR_NS" link add name "$RTR_IF" type veth peer name "$AGT_IF" netns "$AGT_NS"
  ip -n "$RTR_NS" addr add "$RTR_IP/24" dev "$RTR_IF"
  ip -n "$AGT_NS" addr add "$AGT_IP/24" dev "$AGT_IF"
  ip -n "$RTR_NS" addr add "$RTR_IP6/64" dev "$RTR_IF" nodad
  ip -n "$AGT_NS" addr add "$AGT_IP6/64" dev "$AGT_IF" nodad
  ip -n "$RTR_NS" link set "$RTR_IF" up
  ip -n "$AGT_NS" link set "$AGT_IF" up
  log "namespaces $RTR_NS and $AGT_NS up, work dir $WORK"
}

# bg NAME NS CMD...: runs CMD in namespace NS in its own process group, output to $WORK/NAME.log.
bg() {
  local name=$1 ns=$2
  shift 2
  setsid ip netns exec "$ns" "$@" </dev/null >"$WORK/$name.log" 2>&1 &
  PGIDS+=("$!")
  eval "PID_${name//-/_}=$!"
}

# wait_for SECONDS WHAT CMD...: polls CMD every 0.1 s until it succeeds; fails the test after SECONDS.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end
  end=$(awk -v n="$(now)" -v l="$limit" 'BEGIN { printf "%.3f", n + l }')
  until "$@" >/dev/null 2>&1; do
    if awk -v n="$(now)" -v e="$end" 'BEGIN { exit !(n >= e) }'; then
      fail "timed out after ${limit}s waiting for $what"
    fi
    sleep 0.1
  done
}

listening() { ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .; }

in_agt() { ip netns exec "$AGT_NS" "$@"; }
in_rtr() { ip netns exec "$RTR_NS" "$@"; }

# ---- devcloud and agent ----

DEVCLOUD_STATUS=http://127.0.0.1:8186/status
AGENT_ADMIN=http://127.0.0.1:20920

# start_devcloud ARGS...: the devcloud on its default (localdev) addresses in the agent namespace.
start_devcloud() {
  bg devcloud "$AGT_NS" "$PEERWAY_DEVCLOUD" "$@"
  wait_for 10 "the devcloud" in_agt curl -sf "$DEVCLOUD_STATUS"
}

devcloud_status() { in_agt curl -sf "$DEVCLOUD_STATUS"; }
devcloud_control() { in_agt curl -sf -X POST "http://127.0.0.1:8186/control/$1"; }

# start_agent LISTEN [ARGS...]: peerway-agent for region localdev, listening on LISTEN, logging at
# AGENT_LOG_LEVEL (default info). The words
# of AGENT_AS (empty: none) go before the command, to run it as another user.
AGENT_AS=()
start_agent() {
  local listen=$1
  shift
  bg agent "$AGT_NS" "${AGENT_AS[@]}" env HALVEX_API_EMAIL=e2e@example.com \
    HALVEX_API_TOKEN=e2e-token "$PEERWAY_AGENT" --region localdev --listen "$listen" \
    --log-level "${AGENT_LOG_LEVEL:-info}" "$@"
  local port=${listen##*:}
  local end=$(( $(date +%s) + 10 ))
  until listening "$AGT_NS" "$port"; do
    alive "$PID_agent" || fail "the agent exited (see agent.log)"
    [ "$(date +%s)" -lt "$end" ] || fail "the agent does not listen on $listen"
    sleep 0.1
  done
}

# ---- collector: gobgpd, passive, on 127.0.0.2:1179 in the agent namespace ----

# collector_config FAMILIES NEIGHBOR@LOCAL...: writes the collector's configuration
# ($WORK/collector.toml): AS 65000 on port $COLLECTOR_PORT of every LOCAL address, one passive
# neighbour of AS 65001 per NEIGHBOR@LOCAL (the address it connects from, the collector's address
# it connects to), each with the FAMILIES (gobgp names, comma-separated: ipv4-unicast,ipv6-unicast).
collector_config() {
  local families=$1 n f
  shift
  {
    echo '[global.config]'
    echo '  as = 65000'
    echo "  router-id = \"$AGT_IP\""
    echo "  port = $COLLECTOR_PORT"
    printf '  local-address-list = [%s]\n' "$(printf '%s\n' "$@" | sed 's/.*@//' |
      awk '!seen[$0]++ { printf "%s\"%s\"", (n++ ? ", " : ""), $0 }')"
    for n in "$@"; do
      echo '[[neighbors]]'
      echo '  [neighbors.config]'
      echo "    neighbor-address = \"${n%@*}\""
      echo '    peer-as = 65001'
      echo '  [neighbors.transport.config]'
      echo '    passive-mode = true'
      echo "    local-address = \"${n#*@}\""
      for f in ${families//,/ }; do
        echo '  [[neighbors.afi-safis]]'
        echo '    [neighbors.afi-safis.config]'
        echo "      afi-safi-name = \"$f\""
      done
    done
  } >"$WORK/collector.toml"
}

# run_collector: gobgpd from $WORK/collector.toml, its API on 127.0.0.1:50051.
run_collector() {
  bg collector "$AGT_NS" gobgpd -f "$WORK/collector.toml" -t toml -p \
    --api-hosts 127.0.0.1:50051 --pprof-disable
  wait_for 10 "the collector" in_agt gobgp -u 127.0.0.1 -p 50051 global
}

# start_collector FAMILY...: the collector for the devcloud's bridge (from 127.0.0.1 to
# $COLLECTOR_IP), families as gobgp names (ipv4-unicast, ipv6-unicast).
start_collector() {
  collector_config "$(IFS=,; echo "$*")" "127.0.0.1@$COLLECTOR_IP"
  run_collector
}

collector_state() {
  in_agt gobgp -u 127.0.0.1 -p 50051 neighbor 127.0.0.1 2>/dev/null |
    sed -n 's/.*BGP state = \([A-Za-z_]*\).*/\1/p' | head -1
}
collector_established() { collector_state | grep -qi established; }
# collector_prefixes AFI: the prefixes in the collector's table, sorted.
collector_prefixes() {
  in_agt gobgp -u 127.0.0.1 -p 50051 global rib -a "$1" 2>/dev/null |
    awk '$1 ~ /^\*/ { p = ($1 == "*>" || $1 == "*") ? $2 : substr($1, 3); print p }' | sort -u
}

# ---- router: BIRD 2 in the router namespace ----

# start_bird_router PEER_IP NROUTES [PASSWORD]: eBGP AS 65001 to PEER_IP:179 (AS 65000),
# exporting NROUTES /24s from 100.64.0.0/10 (static protocol "rtroutes").
start_bird_router() {
  local peer=$1 n=$2 key=${3:-}
  {
    echo 'log stderr all;'
    echo 'timeformat protocol iso long ms;'
    echo "router id $RTR_IP;"
    echo 'protocol device { scan time 10; }'
    echo 'protocol static rtroutes {'
    echo '  ipv4;'
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++)
      printf "  route 100.%d.%d.0/24 unreachable;\n", 64 + int(i / 256), i % 256 }'
    echo '}'
    echo 'protocol bgp peer1 {'
    echo '  debug { states, events };'
    echo "  local $RTR_IP as 65001;"
    echo "  neighbor $peer port 179 as 65000;"
    [ -z "$key" ] || echo "  password \"$key\";"
    echo '  connect delay time 1;'
    echo '  connect retry time 2;'
    echo '  error wait time 1, 3;'
    echo '  hold time 9;'
    echo '  ipv4 { import all; export all; };'
    echo '}'
  } >"$WORK/router.conf"
  bird -p -c "$WORK/router.conf" || fail "bad BIRD configuration"
  bg router "$RTR_NS" bird -f -c "$WORK/router.conf" -s "$WORK/router.ctl"
  wait_for 10 "BIRD" test -S "$WORK/router.ctl"
}

bird_line() { birdc -s "$WORK/router.ctl" show protocols peer1 2>/dev/null | awk '$1 == "peer1"'; }
bird_established() { bird_line | grep -q Established; }
# bird_since: the time (seconds since the epoch) of the router's last state change.
bird_since() {
  local l
  l=$(bird_line)
  date -d "$(echo "$l" | awk '{print $5, $6}')" +%s.%N
}
bird_exported() {
  birdc -s "$WORK/router.ctl" show route export peer1 2>/dev/null | awk '$1 ~ /^[0-9]/ {print $1}' | sort -u
}

# ---- first SYN: tcpdump on the router's side of the veth ----

start_syn_capture() {
  # Immediate mode: packets reach the file at once, not when a capture block times out.
  bg syncap "$RTR_NS" tcpdump -i "$RTR_IF" -nn --immediate-mode -U -w "$WORK/syn.pcap" \
    'tcp dst port 179 and tcp[tcpflags] & tcp-syn != 0 and tcp[tcpflags] & tcp-ack == 0'
  wait_for 10 "tcpdump" grep -q "listening on" "$WORK/syncap.log"
}
# first_syn_time: epoch seconds of the first captured SYN.
first_syn_time() {
  wait_for 5 "the captured SYN" test "$(syn_count)" -ge 1
  tcpdump -r "$WORK/syn.pcap" -nn -tt 2>/dev/null | awk 'NR == 1 {print $1}'
}
syn_count() { tcpdump -r "$WORK/syn.pcap" -nn 2>/dev/null | wc -l; }

# routes_match AFI N: the collector holds exactly the N prefixes the router exports.
routes_match() {
  local want got
  want=$(bird_exported)
  got=$(collector_prefixes "$1")
  [ "$(printf '%s\n' "$got" | grep -c .)" = "$2" ] && [ "$want" = "$got" ]
}

# ---- router: gobgpd in the router namespace (API on 127.0.0.1:50052 there) ----

# start_gobgp_router PEER_IP LOCAL_IP FAMILY: eBGP AS 65001 to PEER_IP:179 (AS 65000).
start_gobgp_router() {
  cat >"$WORK/router.toml" <<EOT
[global.config]
  as = 65001
  router-id = "$RTR_IP"
  port = -1
[[neighbors]]
  [neighbors.config]
    neighbor-address = "$1"
    peer-as = 65000
  [neighbors.transport.config]
    local-address = "$2"
    remote-port = 179
  [neighbors.timers.config]
    connect-retry = 3
    hold-time = 9
    keepalive-interval = 3
  [[neighbors.afi-safis]]
    [neighbors.afi-safis.config]
      afi-safi-name = "$3"
EOT
  bg router "$RTR_NS" gobgpd -f "$WORK/router.toml" -t toml -p --api-hosts 127.0.0.1:50052 \
    --pprof-disable
  wait_for 10 "the GoBGP router" in_rtr gobgp -u 127.0.0.1 -p 50052 global
}
gobgp_router() { in_rtr gobgp -u 127.0.0.1 -p 50052 "$@"; }
gobgp_router_established() {
  gobgp_router neighbor "$1" 2>/dev/null | grep -qi 'BGP state = [a-z_]*established'
}

# ---- floods: load from tests/e2e/flood.py, the agent's own figures ----

FLOOD_PY=$(dirname "${BASH_SOURCE[0]}")/flood.py
flood() { in_agt /usr/bin/python3 "$FLOOD_PY" "$@"; }
# proc_stats PID: "resident-KiB threads descriptors" of a process.
proc_stats() {
  echo "$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status") $(ls "/proc/$1/task" | wc -l) $(ls "/proc/$1/fd" | wc -l)"
}
# agent_metric NAME [LABEL="VALUE"]: the sum of a metric's series on the agent's /metrics, of those
# with that label if given (0 when absent).
agent_metric() {
  in_agt curl -sf "$AGENT_ADMIN/metrics" | awk -v n="$1" -v l="${2:-}" '
    ($1 == n || index($1, n "{") == 1) && (l == "" || index($1, l) > 0) { s += $2 }
    END { printf "%d", s }'
}
# json_field JSON PATH: a value of one JSON object, PATH as dotted keys ("control.lookups").
json_field() {
  /usr/bin/python3 -c 'import functools, json, sys
print(functools.reduce(lambda o, k: o[k], sys.argv[2].split("."), json.loads(sys.argv[1])))' "$1" "$2"
}
# agent_settled: waits until the agent has started everything it starts on its own (the metrics
# forwarding begins 3 s after start), so that its threads and descriptors are at their level.
agent_settled() {
  wait_for 15 "the agent's metrics forwarding to start" \
    grep -q "Starting embedded telegraf agent" "$WORK/agent.log"
  wait_for 15 "the agent's threads and descriptors to settle" agent_steady
}
# agent_steady: the agent's threads and descriptors are the same after a second.
agent_steady() {
  local a b
  a=$(proc_stats "$PID_agent" | cut -d' ' -f2-)
  sleep 1
  b=$(proc_stats "$PID_agent" | cut -d' ' -f2-)
  [ "$a" = "$b" ]
}
# agent_back_to THREADS DESCRIPTORS SECONDS: waits until the agent has at most 2 threads and 2
# descriptors more than given (what a scrape or a pooled connection may hold for a moment).
agent_back_to() {
  local end=$((SECONDS + $3)) t f
  while :; do
    read -r _ t f <<<"$(proc_stats "$PID_agent")"
    [ "$t" -le $(($1 + 2)) ] && [ "$f" -le $(($2 + 2)) ] && return 0
    [ "$SECONDS" -lt "$end" ] ||
      fail "the agent's threads ($t) and descriptors ($f) did not come back to their level ($1, $2) within $3 s"
    sleep 0.2
  done
}
