#!/usr/bin/env bash
# A second BGP implementation as the router: GoBGP over IPv6 transport, carrying IPv6 routes,
# through the agent listening on an IPv6 address.
. "$(dirname "$0")/lib.sh"
NROUTES=20

e2e_up
start_collector ipv6-unicast
start_devcloud --mode "bridge:$COLLECTOR_IP:$COLLECTOR_PORT"
start_agent "[$AGT_IP6]:179"
start_gobgp_router "$AGT_IP6" "$RTR_IP6" ipv6-unicast
want=$(for i in $(seq 1 "$NROUTES"); do printf '2001:db8:%x::/48\n' "$i"; done | sort)
for p in $want; do gobgp_router global rib add -a ipv6 "$p" origin igp; done

wait_for 40 "the GoBGP router's session to be Established" gobgp_router_established "$AGT_IP6"
wait_for 10 "the collector's session to be Established" collector_established
ipv6_routes_arrived() { [ "$(collector_prefixes ipv6)" = "$want" ]; }
wait_for 15 "$NROUTES IPv6 routes at the collector" ipv6_routes_arrived
devcloud_status | grep -q "\"device_ip\":\"$RTR_IP6\"" ||
  fail "devcloud does not show the IPv6 router's session"
