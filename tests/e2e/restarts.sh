#!/usr/bin/env bash
# The devcloud restarts the data stream again and again while routes flow: the BGP session stays
# Established on both ends (no flap) and the collector's table ends equal to the router's.
. "$(dirname "$0")/lib.sh"
NROUTES=400

e2e_up
start_collector ipv4-unicast
start_devcloud --mode "bridge:$COLLECTOR_IP:$COLLECTOR_PORT" --restart-every 3
start_agent "$AGT_IP:179"
start_bird_router "$AGT_IP" "$NROUTES"
wait_for 40 "the router's session to be Established" bird_established
since=$(bird_since)

restarts_sent() { devcloud_status | sed -n 's/.*"restarts_sent":\([0-9]*\).*/\1/p'; }
# Churn: withdraw and re-announce the routes while streams keep restarting, until the devcloud
# has restarted the stream at least 8 times (at most 25 rounds).
i=0
while [ "$(restarts_sent)" -lt 8 ] && [ $i -lt 25 ]; do
  birdc -s "$WORK/router.ctl" disable rtroutes >/dev/null
  sleep 0.5
  birdc -s "$WORK/router.ctl" enable rtroutes >/dev/null
  sleep 0.5
  i=$((i + 1))
done
wait_for 40 "the collector's table to match the router's" routes_match ipv4 "$NROUTES"

restarts=$(restarts_sent)
[ "${restarts:-0}" -ge 8 ] || fail "expected repeated RESTARTs, the devcloud sent ${restarts:-0}"
bird_established || fail "the router's session is no longer Established"
[ "$(bird_since)" = "$since" ] || fail "the router's session flapped during the restarts"
collector_established || fail "the collector's session is no longer Established"
status=$(devcloud_status)
echo "$status" | grep -q '"kills_sent":0' || fail "the devcloud killed a session: $status"
log "$restarts RESTARTs, session Established throughout, tables equal"
