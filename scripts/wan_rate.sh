#!/usr/bin/env bash
# wan_rate.sh - one session's downstream rate and the set-up time of a session across a long link
# between the agent and the cloud, against a plain TCP relay (socat) on the same link in the same
# run, for each round trip of a list. The lab is tests/e2e/wan_lib.sh (a user-space hub with a
# delay, no BGP routers); the link's round trip changes between the cases.
#
# Per round trip:
# - Rate: a router reads RATE_BYTES through the agent from the development cloud's source in
#   1 MiB messages, from the same source in the largest messages the agent takes (4 MiB), and
#   (RATE_BRIDGE_BYTES) from a TCP source the devcloud bridges (it sends what it has read at a
#   time); then the same through socat from the TCP source. The paths take turns RATE_REPEAT
#   times; the median of each in MB/s (10^6 bytes a second, counted from the first byte, so set-up
#   is not in it), and for the agent's its ratio to one stream's receive window (1 MiB) per round
#   trip, the round trip as measured on the link.
# - Set-up: SETUP_COUNT sessions one after another, each from an address of its own, from the
#   router's connect to the first byte of a BGP keepalive echoed back by the cloud; the median in
#   ms and in round trips. "cold cache": addresses the agent has not looked up (the control stream
#   asks the cloud); "warm cache": the same addresses again; "connection up": warm, while another
#   session keeps a pooled connection up (without one, a session whose predecessor's end closed
#   the last connection dials a new one). socat connects across the link for each session.
#
# Prints a markdown table. Not part of the test suite; the figures go to bench/performance_notes.md.
# scripts/h2_windows.py reads a capture (RATE_PCAP) for what flow control let through.
#
# Root. Variables: RATE_RTTS (round trips in ms, "20 80 200"), WAN_LOSS (percent of frames lost
# each way, 0), RATE_BYTES (bytes per rate run, 64 MiB), RATE_BRIDGE_BYTES (bytes per bridged run,
# at most RATE_BYTES; RATE_BYTES), RATE_REPEAT (runs per path and round trip, 3), SETUP_COUNT
# (set-up sessions per case, 5), RATE_PCAP=FILE (capture the link at the agent's end during the
# first run from the 1 MiB source, into FILE.RTT), WAN_KEEP_WORK=1 (keep the logs), PEERWAY_AGENT,
# PEERWAY_DEVCLOUD, PEERWAY_BENCH (default: build/; peerway-bench needs -DPEERWAY_BENCH=ON).
root=$(cd "$(dirname "$0")/.." && pwd)
export PEERWAY_AGENT=${PEERWAY_AGENT:-$root/build/cmd/peerway-agent/peerway-agent}
export PEERWAY_DEVCLOUD=${PEERWAY_DEVCLOUD:-$root/build/tools/devcloud/peerway-devcloud}
PEERWAY_BENCH=${PEERWAY_BENCH:-$root/build/bench/peerway-bench}
RATE_RTTS=${RATE_RTTS:-"20 80 200"}
RATE_BYTES=${RATE_BYTES:-67108864}
RATE_BRIDGE_BYTES=${RATE_BRIDGE_BYTES:-$RATE_BYTES}
RATE_REPEAT=${RATE_REPEAT:-3}
SETUP_COUNT=${SETUP_COUNT:-5}
WAN_RTT_MS=${RATE_RTTS%% *}
WAN_ROUTERS=0
WAN_ECHOES=0
# shellcheck source=../tests/e2e/wan_lib.sh
. "$root/tests/e2e/wan_lib.sh"
E2E_DONE_MESSAGE="wan rate run finished"

[ -x "$PEERWAY_BENCH" ] || fail "PEERWAY_BENCH is not an executable: $PEERWAY_BENCH (configure with -DPEERWAY_BENCH=ON)"
for v in $RATE_RTTS; do
  case $v in '' | *[!0-9]*) fail "RATE_RTTS must be whole milliseconds: $RATE_RTTS" ;; esac
done
case $RATE_BYTES$RATE_BRIDGE_BYTES$RATE_REPEAT$SETUP_COUNT in
  *[!0-9]*) fail "RATE_BYTES, RATE_BRIDGE_BYTES, RATE_REPEAT, SETUP_COUNT: numbers" ;;
esac
[ "$RATE_BRIDGE_BYTES" -le "$RATE_BYTES" ] || fail "RATE_BRIDGE_BYTES: at most RATE_BYTES (the TCP source's)"
[ "$SETUP_COUNT" -le 250 ] || fail "at most 250 set-up sessions per case"

# Addresses of the router side: the rate session's own, and a /24 per round trip for set-up.
RATE_SRC=10.255.1.1
BESIDE_SRC=10.255.1.2
BRIDGE_SRC=10.255.1.3
LARGE_SRC=10.255.1.4
# The largest message the agent takes (4 MiB with the chunks' framing), in chunks of 128 KiB.
LARGE_MESSAGE=4193280
setup_base() { echo "10.255.$((10 + $1))"; }
SOURCE_PORT=5002      # the TCP source behind socat, in the cloud namespace
ECHO_PORT=7008        # the TCP echo behind socat, in the cloud namespace
RELAY_RATE_PORT=18100 # socat's entries, in the agent namespace
RELAY_ECHO_PORT=18101

rate_lab() {
  local i base
  wan_up
  # Router addresses beyond the veth pair's /24 reach the agent through it.
  ip -n "$AGT_NS" route add 10.255.0.0/16 dev "$AGT_IF"
  ip -n "$RTR_NS" route add 10.255.0.0/16 dev "$RTR_IF"
  ip -n "$RTR_NS" addr add "$RATE_SRC/32" dev "$RTR_IF"
  ip -n "$RTR_NS" addr add "$BESIDE_SRC/32" dev "$RTR_IF"
  ip -n "$RTR_NS" addr add "$BRIDGE_SRC/32" dev "$RTR_IF"
  ip -n "$RTR_NS" addr add "$LARGE_SRC/32" dev "$RTR_IF"
  i=0
  for _ in $RATE_RTTS; do
    base=$(setup_base "$i")
    for k in $(seq "$SETUP_COUNT"); do ip -n "$RTR_NS" addr add "$base.$k/32" dev "$RTR_IF"; done
    i=$((i + 1))
  done

  # The cloud: the rate session's source, echoes for everyone else (answers kept 10 minutes, so
  # that a second connection finds them in the cache); socat's far ends.
  cat >"$WORK/devices.json" <<EOF
{"devices": [
  {"match": "$RATE_SRC", "mode": "source:$RATE_BYTES"},
  {"match": "$LARGE_SRC", "mode": "source:$RATE_BYTES:$LARGE_MESSAGE"},
  {"match": "$BRIDGE_SRC", "mode": "bridge:$WAN_CLD_IP:$SOURCE_PORT"},
  {"match": "10.255.0.0/16", "mode": "echo", "ttl_seconds": 600}
]}
EOF
  bg devcloud "$CLD_NS" "$PEERWAY_DEVCLOUD" --mode echo --config "$WORK/devices.json" \
    --grpc-listen "$WAN_CLD_IP:20901" --metrics-listen "$WAN_CLD_IP:8186"
  wait_for 10 "the devcloud" in_cld curl -sf "$DEVCLOUD_WAN/status"
  bg tcp_source "$CLD_NS" "$PEERWAY_BENCH" tcp-server --listen "$WAN_CLD_IP:$SOURCE_PORT" \
    --dir down --bytes "$RATE_BYTES"
  bg tcp_echo "$CLD_NS" "$PEERWAY_BENCH" tcp-echo --listen "$WAN_CLD_IP:$ECHO_PORT"

  start_agent "$AGT_IP:179" --target "$WAN_CLD_IP:20901" --insecure \
    --metrics-export-url "$DEVCLOUD_WAN/write"
  wait_for 20 "the agent's control stream" wan_control_up
  bg relay_rate "$AGT_NS" socat "TCP-LISTEN:$RELAY_RATE_PORT,bind=$AGT_IP,reuseaddr,fork" \
    "TCP:$WAN_CLD_IP:$SOURCE_PORT"
  bg relay_echo "$AGT_NS" socat "TCP-LISTEN:$RELAY_ECHO_PORT,bind=$AGT_IP,reuseaddr,fork" \
    "TCP:$WAN_CLD_IP:$ECHO_PORT"
  for p in "$RELAY_RATE_PORT" "$RELAY_ECHO_PORT"; do
    wait_for 10 "socat on port $p" listening "$AGT_NS" "$p"
  done
  for p in "$SOURCE_PORT" "$ECHO_PORT"; do
    wait_for 10 "the cloud side's port $p" listening "$CLD_NS" "$p"
  done
}

bench() { in_rtr "$PEERWAY_BENCH" "$@"; }
median_of() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
json_num() { /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

# rate_run SRC|- PORT: one run from the router side, reading RATE_BYTES from PORT of the agent
# (from address SRC; "-": the router side's own); prints MB/s.
rate_run() {
  local from=()
  [ "$1" = - ] || from=(--from "$1")
  bench pump --connect "$AGT_IP:$2" "${from[@]}" --dir down --bytes "$RATE_BYTES" --timeout 600 |
    json_num mb_per_s
}

# rate_runs: the paths' runs in turns; sets AGENT_MBS (the devcloud's source, 1 MiB messages),
# LARGE_MBS (its source with the largest messages the agent takes), BRIDGE_MBS (a TCP source
# bridged by the devcloud, which sends what it has read at a time), RELAY_MBS (socat).
rate_runs() {
  local a=() l=() b=() r=() k
  for k in $(seq "$RATE_REPEAT"); do
    if [ -n "${RATE_PCAP:-}" ] && [ "$k" = 1 ]; then
      bg pcap "$AGT_NS" tcpdump -i wan -s 0 -w "$RATE_PCAP.$WAN_RTT_MS" tcp port 20901
      sleep 1
    fi
    a+=("$(rate_run "$RATE_SRC" 179)") || fail "rate run $k through the agent"
    if [ -n "${RATE_PCAP:-}" ] && [ "$k" = 1 ]; then stop_group "$PID_pcap"; fi
    l+=("$(rate_run "$LARGE_SRC" 179)") || fail "rate run $k through the agent, large messages"
    b+=("$(RATE_BYTES=$RATE_BRIDGE_BYTES rate_run "$BRIDGE_SRC" 179)") ||
      fail "rate run $k through the agent, bridged"
    r+=("$(rate_run - "$RELAY_RATE_PORT")") || fail "rate run $k through socat"
    log "rate run $k: agent ${a[-1]} MB/s, large messages ${l[-1]}, bridged ${b[-1]}, socat ${r[-1]}"
  done
  AGENT_MBS=$(printf '%s\n' "${a[@]}" | median_of)
  LARGE_MBS=$(printf '%s\n' "${l[@]}" | median_of)
  BRIDGE_MBS=$(printf '%s\n' "${b[@]}" | median_of)
  RELAY_MBS=$(printf '%s\n' "${r[@]}" | median_of)
}

# setup_ms TARGET BASE: the median set-up time in ms of SETUP_COUNT sessions from BASE.1 ...
setup_ms() {
  bench setup --connect "$1" --count "$SETUP_COUNT" --parallel 1 --source-base "$2" --timeout 30 |
    json_num p50_ms
}

rows=()
# Other work on the machine slows the hub (it copies every frame in user space): say how busy it was.
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
rate_lab
i=0
for rtt in $RATE_RTTS; do
  wan_link_set "$rtt" "$WAN_LOSS"
  rate_runs
  base=$(setup_base "$i")
  cold=$(setup_ms "$AGT_IP:179" "$base")
  warm=$(setup_ms "$AGT_IP:179" "$base")
  # A session that stays (a keepalive now and then is not needed: the devcloud's echo keeps it).
  bg "beside_$i" "$RTR_NS" /usr/bin/python3 -c '
import socket, sys, time
s = socket.create_connection((sys.argv[1], 179), source_address=(sys.argv[2], 0))
print("up", flush=True)
time.sleep(3600)' "$AGT_IP" "$BESIDE_SRC"
  wait_for 30 "the session beside" eval "[ \"\$(agent_metric peerway_agent_client_data_connected)\" = 1 ]"
  beside=$(setup_ms "$AGT_IP:179" "$base")
  stop_group "$(eval echo "\$PID_beside_$i")"
  relay=$(setup_ms "$AGT_IP:$RELAY_ECHO_PORT" "$base")
  log "set-up at $rtt ms: agent cold $cold, warm $warm, beside $beside; socat $relay ms"
  rows+=("$(awk -v rtt="$rtt" -v m="$WAN_RTT_MEASURED" -v a="$AGENT_MBS" -v l="$LARGE_MBS" \
    -v g="$BRIDGE_MBS" -v r="$RELAY_MBS" -v c="$cold" -v w="$warm" -v b="$beside" -v s="$relay" 'BEGIN {
      bound = 1048576 / (m / 1000) / 1e6
      printf "| %d (%d) | %.1f | %.1f (%.2f) | %.1f (%.2f) | %.1f (%.2f) | %.1f | %.0f (%.1f) | %.0f (%.1f) | %.0f (%.1f) | %.0f (%.1f) |",
        rtt, m, bound, a, a / bound, l, l / bound, g, g / bound, r, c, c / m, w, w / m, b, b / m, s, s / m }')")
  i=$((i + 1))
done

echo
echo "One session downstream, $RATE_BYTES bytes per run, median of $RATE_REPEAT runs in turns with socat;" \
  "set-up: median of $SETUP_COUNT sessions one after another; loss $WAN_LOSS % each way;" \
  "load average $LOAD0 at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
echo '| RTT ms (measured) | window ÷ RTT MB/s | agent MB/s, 1 MiB messages (÷ window ÷ RTT) | agent, 4 MiB messages | agent, bridged TCP source | socat MB/s | set-up ms (RTTs): agent, cold cache | agent, warm cache | agent, warm, connection up | socat |'
echo '|---|---|---|---|---|---|---|---|---|---|'
printf '%s\n' "${rows[@]}"
echo
