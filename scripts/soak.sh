#!/usr/bin/env bash
# soak.sh - the agent under a long mix of routers flapping, data streams restarting and lookups
# expiring, with its resident memory, threads and descriptors sampled every minute and a verdict
# at the end. Not part of the test suite; the figures go to docs/reliability.md.
#
# Two real routers in a namespace of their own, both relayed through the agent to one GoBGP
# collector (the development cloud bridges each session from an address of its own): BIRD signing
# with TCP-MD5 (the agent runs with MD5 support) exporting 1000 routes, and GoBGP announcing 100.
# Lookup answers live 20 s, so most reconnections look the router up again. Every minute, in
# turns: BIRD's session is disabled and enabled again, GoBGP's the same, or the cloud restarts
# both data streams; all along, the cloud restarts a data stream after 10 % of the messages it
# relays.
#
# Verdict: flat when, from the end of the second minute to the end, resident memory grew by at
# most SOAK_RSS_SLACK_KIB and threads and descriptors by at most 4; no session corrupted when
# both sessions are Established at the end with exactly the routes their routers send, every
# flap came back within 90 s, no router logged a malformed message and the cloud saw no resend
# window overrun. Exit status 0 only for both.
#
# Root. Variables: SOAK_MINUTES (30), SOAK_RSS_SLACK_KIB (8192), PEERWAY_AGENT, PEERWAY_DEVCLOUD
# (default: build/).
root=$(cd "$(dirname "$0")/.." && pwd)
export PEERWAY_AGENT=${PEERWAY_AGENT:-$root/build/cmd/peerway-agent/peerway-agent}
export PEERWAY_DEVCLOUD=${PEERWAY_DEVCLOUD:-$root/build/tools/devcloud/peerway-devcloud}
# shellcheck source=../tests/e2e/lib.sh
. "$root/tests/e2e/lib.sh"
MINUTES=${SOAK_MINUTES:-30}
RSS_SLACK=${SOAK_RSS_SLACK_KIB:-8192}
KEY='soak-Md5-key'
BIRD_ROUTES=1000
GOBGP_ROUTES=100
GOBGP_IP=10.255.0.3
E2E_DONE_MESSAGE="soak finished"

e2e_up
ip -n "$RTR_NS" addr add "$GOBGP_IP/24" dev "$RTR_IF"

# The collector knows each router's bridged session by the address the cloud bridges it from.
collector_config ipv4-unicast "127.0.0.4@$COLLECTOR_IP" "127.0.0.5@$COLLECTOR_IP"
run_collector

bridge="bridge:$COLLECTOR_IP:$COLLECTOR_PORT"
cat >"$WORK/devices.json" <<EOT
{"devices": [
  {"match": "$RTR_IP", "action": "accept", "md5": "$KEY", "mode": "$bridge", "bridge_source": "127.0.0.4", "ttl_seconds": 20},
  {"match": "$GOBGP_IP", "action": "accept", "mode": "$bridge", "bridge_source": "127.0.0.5", "ttl_seconds": 20}
]}
EOT
start_devcloud --config "$WORK/devices.json" --block
devcloud_control "faults?restart_random=0.1" >/dev/null
AGENT_LOG_LEVEL=warn start_agent "$AGT_IP:179" --enable-md5-support
start_bird_router "$AGT_IP" "$BIRD_ROUTES" "$KEY"

cat >"$WORK/gobgp.toml" <<EOT
[global.config]
  as = 65001
  router-id = "$GOBGP_IP"
  port = -1
[[neighbors]]
  [neighbors.config]
    neighbor-address = "$AGT_IP"
    peer-as = 65000
  [neighbors.transport.config]
    local-address = "$GOBGP_IP"
    remote-port = 179
  [neighbors.timers.config]
    connect-retry = 3
    hold-time = 9
    keepalive-interval = 3
  [[neighbors.afi-safis]]
    [neighbors.afi-safis.config]
      afi-safi-name = "ipv4-unicast"
EOT
bg gobgp "$RTR_NS" gobgpd -f "$WORK/gobgp.toml" -t toml -p --api-hosts 127.0.0.1:50052 --pprof-disable
wait_for 10 "the GoBGP router" gobgp_router global
for i in $(seq 0 $((GOBGP_ROUTES - 1))); do
  gobgp_router global rib add -a ipv4 "198.18.$i.0/24" origin igp
done
gobgp_want=$(for i in $(seq 0 $((GOBGP_ROUTES - 1))); do echo "198.18.$i.0/24"; done | sort)

# adj_in NEIGHBOR: the prefixes the collector has from one bridged session, sorted.
adj_in() {
  in_agt gobgp -u 127.0.0.1 -p 50051 neighbor "$1" adj-in -a ipv4 2>/dev/null |
    grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+/[0-9]+' | sort -u
}
both_up() { bird_established && gobgp_router_established "$AGT_IP"; }
routes_right() {
  [ "$(adj_in 127.0.0.4)" = "$(bird_exported)" ] && [ "$(adj_in 127.0.0.4 | wc -l)" = "$BIRD_ROUTES" ] &&
    [ "$(adj_in 127.0.0.5)" = "$gobgp_want" ]
}
wait_for 60 "both routers' sessions to be Established" both_up
wait_for 30 "every route at the collector" routes_right

samples=$WORK/samples.txt
late=0
start=$(date +%s)
log "soak of $MINUTES minutes; minute, resident KiB, threads, descriptors, lookups, RESTARTs, what was done"
for minute in $(seq 1 "$MINUTES"); do
  case $((minute % 3)) in
    1) what="BIRD flapped"
       birdc -s "$WORK/router.ctl" disable peer1 >/dev/null
       sleep 3
       birdc -s "$WORK/router.ctl" enable peer1 >/dev/null ;;
    2) what="GoBGP flapped"
       gobgp_router neighbor "$AGT_IP" disable
       sleep 3
       gobgp_router neighbor "$AGT_IP" enable ;;
    0) what="streams restarted"
       devcloud_control "restart?target=$RTR_IP" >/dev/null || true
       devcloud_control "restart?target=$GOBGP_IP" >/dev/null || true ;;
  esac
  back_up() { both_up && routes_right; }
  if ! (wait_for 90 "both sessions back" back_up) >/dev/null 2>&1; then
    late=$((late + 1))
    log "minute $minute: the sessions were not back within 90 s after: $what"
  fi
  while [ "$(date +%s)" -lt $((start + minute * 60)) ]; do sleep 1; done
  status=$(devcloud_status)
  line="$minute $(proc_stats "$PID_agent") $(json_field "$status" control.lookups) $(json_field "$status" data.restarts_sent)"
  echo "$line" >>"$samples"
  log "$line ($what)"
done

wait_for 90 "both sessions at the end" both_up
wait_for 60 "every route at the collector at the end" routes_right
status=$(devcloud_status)
overruns=$(json_field "$status" data.window_overruns)
malformed=$(cat "$WORK/router.log" "$WORK/gobgp.log" |
  grep -ciE 'malformed|bad (message|header|length)|invalid (message|update)' || true)
read -r rss2 threads2 fds2 < <(awk 'NR == 2 { print $2, $3, $4 }' "$samples")
read -r rss_end threads_end fds_end < <(tail -n 1 "$samples" | awk '{ print $2, $3, $4 }')
[ -n "$rss2" ] || read -r rss2 threads2 fds2 <<<"$rss_end $threads_end $fds_end"
log "resident $rss2 → $rss_end KiB, threads $threads2 → $threads_end, descriptors $fds2 → $fds_end (minute 2 → end)"
log "lookups $(json_field "$status" control.lookups), RESTARTs $(json_field "$status" data.restarts_sent), data streams $(json_field "$status" data.streams_total), KILLs sent $(json_field "$status" data.kills_sent), resend window overruns $overruns, flaps late $late, malformed messages logged $malformed"
verdict=0
if [ $((rss_end - rss2)) -le "$RSS_SLACK" ] && [ "$threads_end" -le $((threads2 + 4)) ] &&
  [ "$fds_end" -le $((fds2 + 4)) ]; then
  log "verdict: flat"
else
  log "verdict: NOT flat"
  verdict=1
fi
if [ "$late" = 0 ] && [ "$overruns" = 0 ] && [ "$malformed" = 0 ]; then
  log "verdict: no session corrupted ($BIRD_ROUTES + $GOBGP_ROUTES routes exact at the end)"
else
  log "verdict: sessions NOT sound"
  verdict=1
fi
[ "$verdict" = 0 ] || fail "the soak failed its verdict"
