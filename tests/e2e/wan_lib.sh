# wan_lib.sh - sourced by scripts/wan.sh and tests/e2e/wan_cut.sh: a long link between the agent
# and the cloud (a round trip, loss, cuts), BGP routers and echo sessions carried across it at the
# same time by the agent and by a plain TCP relay, and the figures of one cut.
#
#  ns rtr                   ns agt                         ns lnk                      ns cld
#  BIRD router i            peerway-agent 10.255.0.1:179   br-a: lnk-a, tap-a          peerway-devcloud
#   10.255.0.(10+i),         socat entries :18000+i,       vde_switch --hub (tap-a)     10.254.0.2:20901 (echo;
#   AS 65000+i, sessions     :17999 (echo)                  | wirefilter -d RTT/2       bridge from 127.0.0.(10+i))
#   via_agent, via_relay    wan 10.254.0.1 ==== veth ====   |  [-l LOSS] (tap-b)        socat far ends :18000+i
#  echo clients                                            br-b: tap-b, lnk-b ==veth== (from 127.0.1.(10+i)),
#   10.255.0.100 (wan_echo.py)                             nft bridge table "wan":      :17999 (to the echo
#                                                           the cut                    server 127.0.0.1:7007)
#                                                                                      collector 127.0.0.2:1179
#
# The router and agent namespaces are lib.sh's (e2e_up); the link and cloud namespaces are added
# here, named the same way. Frames between the two "wan" ends cross two bridges and the user-space
# hub; wirefilter delays each direction by half the round trip and drops LOSS percent of the
# frames in each direction (the kernel has no netem). Both ends have static ARP entries, so a cut
# or loss never leaves a neighbour unresolved. A cut is an nftables rule in the bridge family that
# drops every frame; a heal removes it.
#
# The hub copies every frame through user space, so the link tops out near 50 MB/s one way (one
# TCP stream of 300 MB, no delay: 42-44 MB/s on 2 cores with a compiler running beside), far
# above the sessions' load here (about 64 KiB/s per echo).
#
# Every process runs in its own process group; the EXIT trap (wan_cleanup) stops them, removes
# the four namespaces and the work directory (kept with WAN_KEEP_WORK=1).
#
# Needs: vde_switch and wirefilter (vde2), nft (nftables), socat, and what lib.sh needs.

# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

LNK_NS=pw-$E2E_ID-lnk
CLD_NS=pw-$E2E_ID-cld
WAN_AGT_IP=10.254.0.1
WAN_CLD_IP=10.254.0.2
ECHO_SRC_IP=10.255.0.100
ECHO_RELAY_PORT=17999
ECHO_SERVER=127.0.0.1:7007
WAN_ECHO_PY=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/wan_echo.py
DEVCLOUD_WAN=http://$WAN_CLD_IP:8186

# The scenario's settings, as the caller leaves them (wan.sh reads them from the environment).
WAN_RTT_MS=${WAN_RTT_MS:-80}
WAN_LOSS=${WAN_LOSS:-0}
WAN_CUT_S=${WAN_CUT_S:-30}
WAN_ROUTERS=${WAN_ROUTERS:-5}
WAN_ECHOES=${WAN_ECHOES:-5}
WAN_ECHO_RATE=${WAN_ECHO_RATE:-65536}
WAN_ROUTES=${WAN_ROUTES:-100}
# BGP hold time of every session: a cut must stay below it for a plain relay to carry the session
# through (90 s, the common default; keepalives every third of it).
WAN_HOLD_S=${WAN_HOLD_S:-90}
# Echo sessions go on writing this long after the heal, then drain.
WAN_AFTER_S=${WAN_AFTER_S:-30}
# How long after the heal the sessions have to come back (and the echoes to drain).
WAN_WAIT_S=${WAN_WAIT_S:-$((WAN_CUT_S + 90))}

in_cld() { ip netns exec "$CLD_NS" "$@"; }
in_lnk() { ip netns exec "$LNK_NS" "$@"; }

wan_require() {
  local t
  [ "$(id -u)" = 0 ] || skip "needs root (network namespaces, tap devices, nftables)"
  for t in vde_switch wirefilter nft socat; do
    command -v "$t" >/dev/null || skip "$t is not installed (run scripts/install-deps.sh)"
  done
  [ -x /usr/bin/python3 ] || skip "/usr/bin/python3 is not installed"
  [ -c /dev/net/tun ] || skip "no /dev/net/tun (tap devices)"
  case $WAN_ROUTERS in '' | *[!0-9]*) fail "WAN_ROUTERS must be a number: $WAN_ROUTERS" ;; esac
  case $WAN_ECHOES in '' | *[!0-9]*) fail "WAN_ECHOES must be a number: $WAN_ECHOES" ;; esac
  case $WAN_CUT_S in '' | *[!0-9]*) fail "WAN_CUT_S must be whole seconds: $WAN_CUT_S" ;; esac
  case $WAN_RTT_MS in '' | *[!0-9]*) fail "WAN_RTT_MS must be whole milliseconds: $WAN_RTT_MS" ;; esac
  awk -v l="$WAN_LOSS" 'BEGIN { exit !(l ~ /^[0-9]+(\.[0-9]+)?$/ && l < 100) }' ||
    fail "WAN_LOSS must be a percentage below 100: $WAN_LOSS"
  case $WAN_ROUTES in '' | *[!0-9]*) fail "WAN_ROUTES must be a number: $WAN_ROUTES" ;; esac
  [ "$WAN_ROUTERS" -le 80 ] || fail "at most 80 routers (addresses 10.255.0.11-90)"
  [ "$WAN_ROUTES" -le 65536 ] || fail "at most 65536 routes per router (/24s of one /8)"
}

wan_cleanup() {
  local rc=$? pg ns p
  set +e
  trap - EXIT INT TERM
  for pg in "${PGIDS[@]}"; do stop_group "$pg"; done
  PGIDS=()
  for ns in "$LNK_NS" "$CLD_NS"; do
    ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$ns" || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  if [ -n "${WAN_KEEP_WORK:-}" ] && [ -n "$WORK" ] && [ -d "$WORK" ]; then
    log "logs kept in $WORK"
    WORK=
  fi
  (exit "$rc")
  e2e_cleanup
}

# wan_up: lib.sh's router and agent namespaces, then the link (WAN_RTT_MS, WAN_LOSS) and the
# cloud namespace.
wan_up() {
  wan_require
  e2e_up
  trap wan_cleanup EXIT
  local ns i mac_a mac_c
  for ns in "$LNK_NS" "$CLD_NS"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # Nothing but our frames on the link: no IPv6 chatter from the bridges.
  in_lnk sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$AGT_NS" link add wan type veth peer name lnk-a netns "$LNK_NS"
  ip -n "$CLD_NS" link add wan type veth peer name lnk-b netns "$LNK_NS"
  for i in a b; do
    ip -n "$LNK_NS" link add "br-$i" type bridge
    ip -n "$LNK_NS" link set "lnk-$i" master "br-$i"
  done

  in_lnk vde_switch --daemon --hub --tap tap-a --sock "$WORK/vde" --pidfile "$WORK/vde_switch.pid" \
    </dev/null >"$WORK/vde_switch.log" 2>&1
  wait_for 10 "vde_switch's pid file" test -s "$WORK/vde_switch.pid"
  PGIDS+=("$(cat "$WORK/vde_switch.pid")")
  wait_for 10 "vde_switch's tap device" ip -n "$LNK_NS" link show tap-a
  wan_filter_start
  ip -n "$LNK_NS" link set tap-a master br-a
  ip -n "$LNK_NS" link set tap-a up
  for i in a b; do
    ip -n "$LNK_NS" link set "lnk-$i" up
    ip -n "$LNK_NS" link set "br-$i" up
  done

  ip -n "$AGT_NS" addr add "$WAN_AGT_IP/24" dev wan
  ip -n "$CLD_NS" addr add "$WAN_CLD_IP/24" dev wan
  ip -n "$AGT_NS" link set wan up
  ip -n "$CLD_NS" link set wan up
  mac_a=$(ip -n "$AGT_NS" -o link show wan | sed 's|.*link/ether \([0-9a-f:]*\).*|\1|')
  mac_c=$(ip -n "$CLD_NS" -o link show wan | sed 's|.*link/ether \([0-9a-f:]*\).*|\1|')
  ip -n "$AGT_NS" neigh replace "$WAN_CLD_IP" lladdr "$mac_c" dev wan nud permanent
  ip -n "$CLD_NS" neigh replace "$WAN_AGT_IP" lladdr "$mac_a" dev wan nud permanent

  in_lnk nft add table bridge wan
  in_lnk nft add chain bridge wan cut '{ type filter hook forward priority 0; policy accept; }'
  WAN_RTT_MEASURED=$(wan_rtt_ms) || fail "nothing crosses the link (see vde_switch.log, wirefilter.log)"
  log "link up: round trip ${WAN_RTT_MS} ms (measured ${WAN_RTT_MEASURED} ms), loss ${WAN_LOSS} % each way"
}

# wan_filter_start: wirefilter between the hub and tap-b (which it makes), delaying each direction
# by half of WAN_RTT_MS and dropping WAN_LOSS percent of the frames; tap-b joins br-b.
WAN_FILTER_PGID=
wan_filter_start() {
  rm -f "$WORK/wirefilter.pid"
  # wirefilter reads commands on its standard input and ends with it: a pipe that never ends.
  # The shell writes its own id (the group's) first.
  in_lnk setsid -f sh -c 'echo $$ >"$1"; sleep infinity | wirefilter -v "$2:tap://tap-b" -d "$3" $4' \
    sh "$WORK/wirefilter.pid" "$WORK/vde" "$((WAN_RTT_MS / 2))" \
    "$(awk -v l="$WAN_LOSS" 'BEGIN { if (l > 0) printf "-l %s", l }')" \
    </dev/null >>"$WORK/wirefilter.log" 2>&1
  wait_for 10 "wirefilter's pid file" test -s "$WORK/wirefilter.pid"
  WAN_FILTER_PGID=$(cat "$WORK/wirefilter.pid")
  PGIDS+=("$WAN_FILTER_PGID")
  wait_for 10 "wirefilter's tap device" ip -n "$LNK_NS" link show tap-b
  ip -n "$LNK_NS" link set tap-b master br-b
  ip -n "$LNK_NS" link set tap-b up
}

# wan_link_set RTT_MS LOSS: the link's round trip and loss from now on. wirefilter is started
# anew (its tap device goes and comes back), so the link carries nothing for a moment: TCP
# connections across it retransmit and go on. Sets WAN_RTT_MEASURED.
wan_link_set() {
  WAN_RTT_MS=$1 WAN_LOSS=$2
  stop_group "$WAN_FILTER_PGID"
  wait_for 10 "wirefilter's tap device to go" eval "! ip -n $LNK_NS link show tap-b"
  wan_filter_start
  WAN_RTT_MEASURED=$(wan_rtt_ms) || fail "nothing crosses the link (see wirefilter.log)"
  log "link set: round trip ${WAN_RTT_MS} ms (measured ${WAN_RTT_MEASURED} ms), loss ${WAN_LOSS} % each way"
}

wan_cut() { in_lnk nft add rule bridge wan cut drop; }
wan_heal() { in_lnk nft flush chain bridge wan cut; }

# wan_rtt_ms: the link's round trip as TCP sees it, the shortest of five refused connections
# (SYN out, RST back) from the agent side; fails when none comes back within 3 s.
wan_rtt_ms() {
  in_agt /usr/bin/python3 -c '
import socket, sys, time
best = None
for _ in range(5):
    s = socket.socket()
    s.settimeout(3)
    t = time.monotonic()
    try:
        s.connect((sys.argv[1], 9))
    except ConnectionRefusedError:
        ms = (time.monotonic() - t) * 1000
        best = ms if best is None else min(best, ms)
    except OSError:
        pass
    s.close()
if best is None:
    sys.exit("no answer across the link")
print(round(best))' "$WAN_CLD_IP"
}

# ---- the cloud side ----

# wan_collector_config: gobgpd AS 65000 on 127.0.0.2:1179 in the cloud namespace, two passive
# neighbours per router (the devcloud's bridge from 127.0.0.(10+i), the relay's far end from
# 127.0.1.(10+i)), each of the router's AS. It announces nothing: a collector.
wan_collector_config() {
  local i src
  {
    echo '[global.config]'
    echo '  as = 65000'
    echo "  router-id = \"$WAN_CLD_IP\""
    echo "  port = $COLLECTOR_PORT"
    echo "  local-address-list = [\"$COLLECTOR_IP\"]"
    echo '[global.apply-policy.config]'
    echo '  default-export-policy = "reject-route"'
    for i in $(seq "$WAN_ROUTERS"); do
      for src in "127.0.0.$((10 + i))" "127.0.1.$((10 + i))"; do
        echo '[[neighbors]]'
        echo '  [neighbors.config]'
        echo "    neighbor-address = \"$src\""
        echo "    peer-as = $((65000 + i))"
        echo '  [neighbors.timers.config]'
        echo "    hold-time = $WAN_HOLD_S"
        echo "    keepalive-interval = $((WAN_HOLD_S / 3))"
        echo '  [neighbors.transport.config]'
        echo '    passive-mode = true'
        echo "    local-address = \"$COLLECTOR_IP\""
        echo '  [[neighbors.afi-safis]]'
        echo '    [neighbors.afi-safis.config]'
        echo '      afi-safi-name = "ipv4-unicast"'
      done
    done
  } >"$WORK/collector.toml"
}

# wan_start_cloud: the collector, the devcloud (echo for unknown routers, each BGP router bridged
# to the collector from an address of its own), the plain relay's far ends and the echo server
# behind them (wan_echo.py --serve: socat's own PIPE echo can block itself for good when its pipe
# fills while the link holds its writes up).
wan_start_cloud() {
  local i port
  wan_collector_config
  bg collector "$CLD_NS" gobgpd -f "$WORK/collector.toml" -t toml -p \
    --api-hosts 127.0.0.1:50051 --pprof-disable
  wait_for 10 "the collector" in_cld gobgp -u 127.0.0.1 -p 50051 global

  {
    echo '{"devices": ['
    for i in $(seq "$WAN_ROUTERS"); do
      [ "$i" = 1 ] || echo ','
      printf '{"match": "10.255.0.%d", "action": "accept", "mode": "bridge:%s:%s", "bridge_source": "127.0.0.%d"}' \
        $((10 + i)) "$COLLECTOR_IP" "$COLLECTOR_PORT" $((10 + i))
    done
    echo ']}'
  } >"$WORK/devices.json"
  bg devcloud "$CLD_NS" "$PEERWAY_DEVCLOUD" --mode echo --config "$WORK/devices.json" \
    --grpc-listen "$WAN_CLD_IP:20901" --metrics-listen "$WAN_CLD_IP:8186"
  wait_for 10 "the devcloud" in_cld curl -sf "$DEVCLOUD_WAN/status"

  for i in $(seq "$WAN_ROUTERS"); do
    bg "relay_far_$i" "$CLD_NS" socat "TCP-LISTEN:$((18000 + i)),bind=$WAN_CLD_IP,reuseaddr,fork" \
      "TCP:$COLLECTOR_IP:$COLLECTOR_PORT,bind=127.0.1.$((10 + i))"
  done
  bg echo_server "$CLD_NS" /usr/bin/python3 "$WAN_ECHO_PY" --serve "$ECHO_SERVER"
  wait_for 10 "the echo server" grep -qx listening "$WORK/echo_server.log"
  bg relay_far_echo "$CLD_NS" socat "TCP-LISTEN:$ECHO_RELAY_PORT,bind=$WAN_CLD_IP,reuseaddr,fork" \
    "TCP:$ECHO_SERVER"
  for port in $(seq 18001 $((18000 + WAN_ROUTERS))) "$ECHO_RELAY_PORT"; do
    wait_for 10 "the relay's far end on port $port" listening "$CLD_NS" "$port"
  done
}

# ---- the agent side ----

wan_control_up() { [ "$(agent_metric peerway_agent_client_control_connected)" = 1 ]; }

# wan_start_agent_side: the agent (region localdev, but the devcloud across the link) and the plain
# relay's entries, one port per router and one for the echoes.
wan_start_agent_side() {
  local i port
  start_agent "$AGT_IP:179" --target "$WAN_CLD_IP:20901" --insecure \
    --metrics-export-url "$DEVCLOUD_WAN/write"
  wait_for 20 "the agent's control stream" wan_control_up
  for i in $(seq "$WAN_ROUTERS"); do
    bg "relay_entry_$i" "$AGT_NS" socat "TCP-LISTEN:$((18000 + i)),bind=$AGT_IP,reuseaddr,fork" \
      "TCP:$WAN_CLD_IP:$((18000 + i))"
  done
  bg relay_entry_echo "$AGT_NS" socat "TCP-LISTEN:$ECHO_RELAY_PORT,bind=$AGT_IP,reuseaddr,fork" \
    "TCP:$WAN_CLD_IP:$ECHO_RELAY_PORT"
  for port in $(seq 18001 $((18000 + WAN_ROUTERS))) "$ECHO_RELAY_PORT"; do
    wait_for 10 "the relay's entry on port $port" listening "$AGT_NS" "$port"
  done
}

# ---- routers ----

# wan_start_routers: one BIRD per router i, at 10.255.0.(10+i) as AS 65000+i, exporting
# WAN_ROUTES /24s of its own from (20+i).0.0.0, with one session through the agent (via_agent)
# and one through the plain relay (via_relay).
wan_start_routers() {
  local i ip
  ip -n "$RTR_NS" addr add "$ECHO_SRC_IP/24" dev "$RTR_IF"
  for i in $(seq "$WAN_ROUTERS"); do
    ip=10.255.0.$((10 + i))
    ip -n "$RTR_NS" addr add "$ip/24" dev "$RTR_IF"
    {
      echo 'log stderr all;'
      echo 'timeformat protocol iso long ms;'
      echo "router id $ip;"
      echo 'protocol device { scan time 10; }'
      echo 'protocol static rtroutes {'
      echo '  ipv4;'
      awk -v n="$WAN_ROUTES" -v i="$i" 'BEGIN { for (k = 0; k < n; k++)
        printf "  route %d.%d.%d.0/24 unreachable;\n", 20 + i, int(k / 256), k % 256 }'
      echo '}'
      echo 'template bgp wan {'
      echo '  debug { states, events };'
      echo "  local $ip as $((65000 + i));"
      # Each router listens on its own address: they share the namespace.
      echo '  strict bind yes;'
      echo "  hold time $WAN_HOLD_S;"
      echo "  keepalive time $((WAN_HOLD_S / 3));"
      echo '  connect delay time 1;'
      echo '  connect retry time 2;'
      echo '  error wait time 1, 3;'
      echo '  ipv4 { import all; export all; };'
      echo '}'
      echo "protocol bgp via_agent from wan { neighbor $AGT_IP port 179 as 65000; }"
      echo "protocol bgp via_relay from wan { neighbor $AGT_IP port $((18000 + i)) as 65000; }"
    } >"$WORK/r$i.conf"
    bird -p -c "$WORK/r$i.conf" || fail "bad BIRD configuration r$i.conf"
    bg "r$i" "$RTR_NS" bird -f -c "$WORK/r$i.conf" -s "$WORK/r$i.ctl"
  done
  for i in $(seq "$WAN_ROUTERS"); do wait_for 10 "BIRD r$i" test -S "$WORK/r$i.ctl"; done
}

# wan_bgp PATH: one line per router, "I STATE SINCE" (seconds since the epoch of its last state
# change) of its session through PATH (agent or relay), as BIRD sees it.
wan_bgp() {
  local i line day time info
  for i in $(seq "$WAN_ROUTERS"); do
    line=$(birdc -s "$WORK/r$i.ctl" show protocols "via_$1" 2>/dev/null | awk -v p="via_$1" '$1 == p')
    # via_agent  BGP  ---  up  2026-01-02 10:11:12.345  Established
    read -r _ _ _ _ day time info _ <<<"$line" || true
    if [ -z "${time:-}" ]; then
      echo "$i unknown 0"
    else
      echo "$i ${info:-none} $(date -d "$day $time" +%s.%N)"
    fi
  done
}
# wan_bgp_all_up PATH: every router's session through PATH is Established.
wan_bgp_all_up() { [ "$WAN_ROUTERS" = 0 ] || ! wan_bgp "$1" | awk '$2 != "Established"' | grep -q .; }

# wan_collector: one line per collector neighbour, "ADDRESS ESTABLISHED(0/1) FLOPS ACCEPTED".
wan_collector() {
  in_cld gobgp -u 127.0.0.1 -p 50051 neighbor -j 2>/dev/null | /usr/bin/python3 -c '
import json, sys
for n in json.load(sys.stdin):
    st = n.get("state", {})
    acc = sum(a.get("state", {}).get("accepted", 0) for a in n.get("afi_safis", []))
    print(st.get("neighbor_address"), int(st.get("session_state") == 6), st.get("flops", 0), acc)'
}
# wan_collector_full: every collector neighbour is Established and holds all its router's routes.
wan_collector_full() {
  [ "$(wan_collector | awk -v n="$WAN_ROUTES" '$2 == 1 && $4 == n' | wc -l)" = $((2 * WAN_ROUTERS)) ]
}

# wan_baseline: records when each router's sessions became Established (WAN_BASE) and how often
# each collector neighbour has left Established so far (WAN_FLOPS0); fails unless every session
# reads Established.
declare -A WAN_BASE=() WAN_FLOPS0=()
wan_baseline() {
  local p i state since ip flops
  WAN_BASE=() WAN_FLOPS0=()
  for p in agent relay; do
    while read -r i state since; do
      [ "$state" = Established ] || return 1
      WAN_BASE[$p.$i]=$since
    done < <(wan_bgp "$p")
  done
  while read -r ip _ flops _; do WAN_FLOPS0[$ip]=$flops; done < <(wan_collector)
  [ ${#WAN_FLOPS0[@]} = $((2 * WAN_ROUTERS)) ]
}

# ---- samples of the agent ----

# wan_sample: records the agent's resident KiB and threads (last and peak).
WAN_RSS_LAST=0 WAN_THR_LAST=0 WAN_RSS_PEAK=0 WAN_THR_PEAK=0
wan_sample() {
  local rss thr
  alive "$PID_agent" || return 0
  read -r rss thr _ <<<"$(proc_stats "$PID_agent")"
  WAN_RSS_LAST=$rss WAN_THR_LAST=$thr
  [ "$rss" -le "$WAN_RSS_PEAK" ] || WAN_RSS_PEAK=$rss
  [ "$thr" -le "$WAN_THR_PEAK" ] || WAN_THR_PEAK=$thr
}

# ---- the scenario ----

# wan_later S: the time (seconds since the epoch) S seconds from now. wan_at T: T has come.
# wan_nap T: sleeps a second, or less if T comes sooner.
wan_later() { awk -v n="$(now)" -v s="$1" 'BEGIN { printf "%.3f", n + s }'; }
wan_at() { awk -v n="$(now)" -v t="$1" 'BEGIN { exit !(n >= t) }'; }
wan_nap() {
  sleep "$(awk -v n="$(now)" -v t="$1" 'BEGIN { d = t - n; printf "%.3f", d < 0 ? 0 : (d > 1 ? 1 : d) }')"
}

# wan_echo_start PATH TARGET: WAN_ECHOES echo sessions to TARGET, in the router namespace. They
# write until WAN_AFTER_S after the heal and have until WAN_WAIT_S after it to drain (at least 10 s).
wan_echo_start() {
  local max=$((WAN_CUT_S + WAN_AFTER_S + WAN_WAIT_S + 120)) drain=$((WAN_WAIT_S - WAN_AFTER_S))
  [ "$drain" -ge 10 ] || drain=10
  bg "echo_$1" "$RTR_NS" /usr/bin/python3 "$WAN_ECHO_PY" --connect "$2" --bind "$ECHO_SRC_IP" \
    --sessions "$WAN_ECHOES" --rate "$WAN_ECHO_RATE" --stop-file "$WORK/echo.stop" \
    --max-seconds "$max" --drain-seconds "$drain"
}

# wan_scenario: builds the lab, brings every session up on both paths, starts the echoes, cuts the
# link for WAN_CUT_S seconds, heals it and waits (at most WAN_WAIT_S) for every session to be back
# and every echo to drain. Leaves its findings in the WAN_* result variables read by wan_table and
# wan_verdict.
wan_scenario() {
  local p t end stop_at
  wan_up
  wan_start_cloud
  wan_start_agent_side
  wan_start_routers
  if [ "$WAN_ROUTERS" -gt 0 ]; then
    for p in agent relay; do
      wait_for 60 "every BGP session through the $p to be Established" wan_bgp_all_up "$p"
    done
    wait_for 60 "the collector to hold every router's routes on both paths" wan_collector_full
  fi
  wait_for 10 "a reading of every session Established" wan_baseline
  log "$WAN_ROUTERS routers Established through the agent and the relay, $WAN_ROUTES routes each"

  if [ "$WAN_ECHOES" -gt 0 ]; then
    wan_echo_start agent "$AGT_IP:179"
    wan_echo_start relay "$AGT_IP:$ECHO_RELAY_PORT"
    for p in agent relay; do
      wait_for 60 "the echoes through the $p to flow" grep -qx flowing "$WORK/echo_$p.log"
    done
    log "$WAN_ECHOES echo sessions flowing on each path"
  fi

  wan_sample
  WAN_RSS_BEFORE=$WAN_RSS_LAST WAN_THR_BEFORE=$WAN_THR_LAST
  if [ "$WAN_CUT_S" -gt 0 ]; then
    wan_cut
    log "link cut for $WAN_CUT_S s"
    end=$(wan_later "$WAN_CUT_S")
    until wan_at "$end"; do
      wan_sample
      wan_nap "$end"
    done
    wan_heal
  fi
  WAN_HEAL_AT=$(now)
  if [ "$WAN_CUT_S" -gt 0 ]; then
    log "link healed; waiting at most $WAN_WAIT_S s for the sessions"
  fi

  # Until the echoes have drained and every session is Established, on both paths.
  stop_at=$(wan_later "$WAN_AFTER_S")
  end=$(wan_later "$WAN_WAIT_S")
  until wan_at "$end"; do
    wan_sample
    ! wan_at "$stop_at" || touch "$WORK/echo.stop"
    if [ -e "$WORK/echo.stop" ] && { [ "$WAN_ECHOES" = 0 ] ||
      { ! alive "$PID_echo_agent" && ! alive "$PID_echo_relay"; }; } &&
      wan_bgp_all_up agent && wan_bgp_all_up relay; then
      break
    fi
    wan_nap "$end"
  done
  touch "$WORK/echo.stop"
  if [ "$WAN_ECHOES" -gt 0 ]; then
    for p in agent relay; do
      t=PID_echo_$p
      wait_for 15 "the echo client of the $p path to finish" eval "! alive ${!t}"
    done
  fi
  wan_sample
  WAN_RSS_AFTER=$WAN_RSS_LAST WAN_THR_AFTER=$WAN_THR_LAST
  wan_results
}

# wan_results: per path and session, what became of the sessions (WAN_DROP, WAN_ECHO), and the
# counts of the table.
wan_results() {
  local p i state since ip flops res ended
  declare -gA WAN_DROP=() WAN_ECHO=() WAN_DROPPED=() WAN_BACK=() WAN_EXACT=() WAN_KILLED=() \
    WAN_SHORT=() WAN_CORRUPT=()
  declare -A flop=()
  WAN_WHY=()
  while read -r ip _ flops _; do flop[$ip]=$((flops - ${WAN_FLOPS0[$ip]:-0})); done < <(wan_collector)
  for p in agent relay; do
    WAN_DROPPED[$p]=0 WAN_EXACT[$p]=0 WAN_KILLED[$p]=0 WAN_SHORT[$p]=0 WAN_CORRUPT[$p]=0
    # Seconds from the heal until the last session came back (0: none was down at the heal).
    WAN_BACK[$p]=0.0
    while read -r i state since; do
      ip=127.0.$([ "$p" = agent ] && echo 0 || echo 1).$((10 + i))
      WAN_DROP[$p.$i]=0
      # BIRD shows the time of a state change converted from its monotonic clock at each reading,
      # a millisecond off now and then; a flap takes seconds (connect delay, OPEN exchange).
      if [ "$state" != Established ] || [ "${flop[$ip]:-0}" != 0 ] ||
        awk -v a="$since" -v b="${WAN_BASE[$p.$i]}" 'BEGIN { exit !(a - b > 0.5 || b - a > 0.5) }'; then
        WAN_DROP[$p.$i]=1
        WAN_DROPPED[$p]=$((WAN_DROPPED[$p] + 1))
        WAN_WHY+=("router $i through the $p: BIRD $state since $(date -d "@$since" +%T.%3N) (Established since $(date -d "@${WAN_BASE[$p.$i]}" +%T.%3N) before the cut); the collector saw neighbour $ip leave Established ${flop[$ip]:-0} time(s) after that")
      fi
      if [ "$state" != Established ]; then
        WAN_BACK[$p]=never
      elif [ "${WAN_BACK[$p]}" != never ]; then
        WAN_BACK[$p]=$(awk -v b="${WAN_BACK[$p]}" -v s="$since" -v h="$WAN_HEAL_AT" \
          'BEGIN { d = s - h; printf "%.1f", (d > b ? d : b) }')
      fi
    done < <(wan_bgp "$p")
    [ "$WAN_ECHOES" -gt 0 ] || continue
    while read -r i res ended; do
      case $res/$ended in
        exact/*) WAN_EXACT[$p]=$((WAN_EXACT[$p] + 1)) ;;
        corrupt/*) WAN_CORRUPT[$p]=$((WAN_CORRUPT[$p] + 1)) ;;
        short/True) res=killed WAN_KILLED[$p]=$((WAN_KILLED[$p] + 1)) ;;
        *) WAN_SHORT[$p]=$((WAN_SHORT[$p] + 1)) ;;
      esac
      WAN_ECHO[$p.$i]=$res
    done < <(/usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    if line.startswith("{\"session\""):
        s = json.loads(line)
        print(s["session"], s["result"], s["ended"])' "$WORK/echo_$p.log")
    for i in $(seq 0 $((WAN_ECHOES - 1))); do
      [ -n "${WAN_ECHO[$p.$i]:-}" ] || { WAN_ECHO[$p.$i]=missing; WAN_SHORT[$p]=$((WAN_SHORT[$p] + 1)); }
    done
  done
  WAN_KILL_LINES=$(grep -c "counter-up does not match, killing session" "$WORK/agent.log" || true)
  WAN_FETCH_LINES=$(grep -c "DbFetch: failed: timeout" "$WORK/agent.log" || true)
  WAN_HEADER_LINES=$(grep -c "Could not fetch server headers" "$WORK/agent.log" || true)
}

# wan_table: the findings as a markdown table, one row per path.
wan_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
wan_table() {
  echo
  echo "Round trip ${WAN_RTT_MS} ms (measured ${WAN_RTT_MEASURED} ms), loss ${WAN_LOSS} % each way, cut ${WAN_CUT_S} s;" \
    "$WAN_ROUTERS BGP routers ($WAN_ROUTES routes, hold ${WAN_HOLD_S} s) and $WAN_ECHOES echo sessions" \
    "($WAN_ECHO_RATE B/s) per path."
  echo
  echo '| path | BGP dropped | s to all Established after heal | echo exact / killed / short / corrupt | agent RSS MiB before / peak / after | agent threads before / peak / after | "killing session" | "DbFetch: failed: timeout" | "Could not fetch server headers" |'
  echo '|---|---|---|---|---|---|---|---|---|'
  printf '| agent | %s of %s | %s | %s / %s / %s / %s of %s | %s / %s / %s | %s / %s / %s | %s | %s | %s |\n' \
    "${WAN_DROPPED[agent]}" "$WAN_ROUTERS" "${WAN_BACK[agent]}" \
    "${WAN_EXACT[agent]}" "${WAN_KILLED[agent]}" "${WAN_SHORT[agent]}" "${WAN_CORRUPT[agent]}" "$WAN_ECHOES" \
    "$(wan_mib "$WAN_RSS_BEFORE")" "$(wan_mib "$WAN_RSS_PEAK")" "$(wan_mib "$WAN_RSS_AFTER")" \
    "$WAN_THR_BEFORE" "$WAN_THR_PEAK" "$WAN_THR_AFTER" \
    "$WAN_KILL_LINES" "$WAN_FETCH_LINES" "$WAN_HEADER_LINES"
  printf '| plain relay | %s of %s | %s | %s / %s / %s / %s of %s | - | - | - | - | - |\n' \
    "${WAN_DROPPED[relay]}" "$WAN_ROUTERS" "${WAN_BACK[relay]}" \
    "${WAN_EXACT[relay]}" "${WAN_KILLED[relay]}" "${WAN_SHORT[relay]}" "${WAN_CORRUPT[relay]}" "$WAN_ECHOES"
  echo
  [ ${#WAN_WHY[@]} = 0 ] || { printf 'dropped: %s\n' "${WAN_WHY[@]}"; echo; }
}

# wan_verdict: succeeds when the agent kept every session the plain relay kept and no echo came
# back corrupt; prints each reason otherwise.
wan_verdict() {
  local i p ok=0
  for i in $(seq "$WAN_ROUTERS"); do
    if [ "${WAN_DROP[relay.$i]}" = 0 ] && [ "${WAN_DROP[agent.$i]}" = 1 ]; then
      echo "router $i's BGP session dropped through the agent but not through the plain relay"
      ok=1
    fi
  done
  for i in $(seq 0 $((WAN_ECHOES - 1))); do
    if [ "${WAN_ECHO[relay.$i]}" = exact ] && [ "${WAN_ECHO[agent.$i]}" != exact ]; then
      echo "echo session $i came back exact through the plain relay but ${WAN_ECHO[agent.$i]} through the agent"
      ok=1
    fi
  done
  for p in agent relay; do
    if [ "${WAN_CORRUPT[$p]}" != 0 ]; then
      echo "${WAN_CORRUPT[$p]} echo session(s) through the $p came back corrupt"
      ok=1
    fi
  done
  return $ok
}
