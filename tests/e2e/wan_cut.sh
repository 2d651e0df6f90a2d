#!/usr/bin/env bash
# A 30 s cut of an 80 ms link between the agent and the cloud while BGP sessions and echoes carry
# traffic (tests/e2e/wan_lib.sh, as scripts/wan.sh runs it): every session through the agent
# survives byte-exact (each BGP session stays Established in the router's and the collector's
# view, each echo comes back exact) and the agent kills no session. The plain TCP relay beside it
# on the same link must keep its sessions too, or the lab itself is at fault.
# The case is fixed, whatever the environment says.
WAN_RTT_MS=80 WAN_LOSS=0 WAN_CUT_S=30 WAN_ROUTERS=5 WAN_ECHOES=5 WAN_ECHO_RATE=65536
WAN_ROUTES=100 WAN_HOLD_S=90 WAN_AFTER_S=30 WAN_WAIT_S=120 WAN_KEEP_WORK=
. "$(dirname "$0")/wan_lib.sh"

wan_scenario
wan_table
[ "${WAN_DROPPED[relay]}" = 0 ] && [ "${WAN_EXACT[relay]}" = "$WAN_ECHOES" ] ||
  fail "the plain relay lost sessions on the same link: the lab is at fault, not the agent"
problems=()
[ "${WAN_DROPPED[agent]}" = 0 ] ||
  problems+=("${WAN_DROPPED[agent]} of $WAN_ROUTERS BGP sessions through the agent left Established")
[ "${WAN_EXACT[agent]}" = "$WAN_ECHOES" ] ||
  problems+=("echoes through the agent: ${WAN_EXACT[agent]} exact, ${WAN_KILLED[agent]} killed, ${WAN_SHORT[agent]} short, ${WAN_CORRUPT[agent]} corrupt of $WAN_ECHOES")
[ "$WAN_KILL_LINES" = 0 ] ||
  problems+=("the agent logged \"counter-up does not match, killing session\" $WAN_KILL_LINES times")
[ ${#problems[@]} = 0 ] || fail "$(printf '%s; ' "${problems[@]}" | sed 's/; $//')"
