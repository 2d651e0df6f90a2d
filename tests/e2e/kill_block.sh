#!/usr/bin/env bash
# The devcloud kills a session, then blocks the router: the router's session goes down each time;
# after the kill it comes back, after the block the agent refuses the router; the devcloud's
# status and the agent's views show it; after an unblock the router is back.
. "$(dirname "$0")/lib.sh"
NROUTES=10

e2e_up
start_collector ipv4-unicast
start_devcloud --mode "bridge:$COLLECTOR_IP:$COLLECTOR_PORT" --ttl-seconds 5
start_agent "$AGT_IP:179"
start_bird_router "$AGT_IP" "$NROUTES"
wait_for 30 "the router's session to be Established" bird_established
first=$(bird_since)

devcloud_control "kill?target=$RTR_IP" | grep -q '"killed":1' || fail "kill found no session"
went_down() { ! bird_established || [ "$(bird_since)" != "$first" ]; }
wait_for 15 "the router's session to go down after the KILL" went_down
wait_for 40 "the router's session to come back after the KILL" bird_established
devcloud_status | grep -q '"kills_sent":[1-9]' || fail "devcloud status does not count the KILL"

devcloud_control "block?device=$RTR_IP" >/dev/null
down() { ! bird_established; }
wait_for 15 "the router's session to go down after the block" down
refused() { devcloud_status | grep -q '"block_answers":[1-9]'; }
wait_for 20 "the router to be refused (a BLOCK answer)" refused
sleep 3
down || fail "the blocked router is Established again"
sessions=$(in_agt curl -sf "$AGENT_ADMIN/admin/sessions")
case $sessions in *"$RTR_IP"*) fail "the agent still shows a session of the blocked router" ;; esac
grep -q "Deny-listed an INVALID / UNKNOWN device\|Still blocking invalid device" "$WORK/agent.log" ||
  fail "the agent's log does not show the refusal"

devcloud_control "unblock?device=$RTR_IP" >/dev/null
wait_for 40 "the router's session to come back after the unblock" bird_established
