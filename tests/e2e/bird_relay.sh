#!/usr/bin/env bash
# A BIRD router reaches Established with the collector through the agent and the devcloud, and
# its routes arrive. Reports the time from the router's first SYN to Established (no TCP-MD5).
. "$(dirname "$0")/lib.sh"
NROUTES=300

e2e_up
start_collector ipv4-unicast
start_devcloud --mode "bridge:$COLLECTOR_IP:$COLLECTOR_PORT"
start_agent "$AGT_IP:179"
start_syn_capture
start_bird_router "$AGT_IP" "$NROUTES"

wait_for 30 "the router's session to be Established" bird_established
wait_for 10 "the collector's session to be Established" collector_established
syn=$(first_syn_time)
est=$(bird_since)
log "first SYN to Established without MD5: $(ms_between "$syn" "$est") ms ($(syn_count) SYN(s))"

wait_for 15 "$NROUTES routes at the collector" routes_match ipv4 "$NROUTES"
status=$(devcloud_status)
echo "$status" | grep -q '"bridge_open":true' || fail "devcloud shows no open bridge: $status"
in_agt curl -sf "$AGENT_ADMIN/admin/sessions" | grep -q "$RTR_IP" ||
  fail "the agent's session view does not show the router"
