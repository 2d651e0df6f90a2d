#!/usr/bin/env bash
# wan.sh - sessions across a long link between the agent and the cloud, through a cut: BGP
# routers and echo sessions carried at the same time over the same delayed, lossy link by the
# agent (with the development cloud on the far side) and by a plain TCP relay (socat), the
# baseline. Once every session carries traffic the link is cut for WAN_CUT_S seconds, then healed;
# the script waits for the sessions to come back and prints a markdown table, one row per path:
# BGP sessions that left Established (BIRD's or the collector's view), seconds from the heal until
# every BGP session was Established again, echo sessions exact / killed (the connection ended) /
# short / corrupt, and for the agent its resident memory and threads before the cut, at the peak
# and at the end, and the counts of its log lines "counter-up does not match, killing session",
# "DbFetch: failed: timeout" and "Could not fetch server headers". The lab is tests/e2e/wan_lib.sh.
#
# Exit status 0 when the agent kept every session the plain relay kept (BGP and echo) and no echo
# came back corrupt; 1 otherwise, with the reasons (the logs are then kept). Not part of the test
# suite: tests/e2e/wan_cut.sh runs one fixed case of it.
#
# Root. Variables: WAN_RTT_MS (round trip, 80), WAN_LOSS (percent of frames lost each way, 0),
# WAN_CUT_S (seconds, 30; 0: no cut), WAN_ROUTERS (BIRD routers, 5), WAN_ECHOES (echo sessions,
# 5), WAN_ECHO_RATE (bytes a second per echo, 65536), WAN_ROUTES (routes per router, 100),
# WAN_HOLD_S (BGP hold time, 90), WAN_AFTER_S (seconds the echoes go on after the heal, 30),
# WAN_WAIT_S (seconds after the heal the sessions have to come back, the cut plus 90),
# WAN_KEEP_WORK=1 (keep the logs; they are kept anyway when the agent does worse),
# PEERWAY_AGENT, PEERWAY_DEVCLOUD (default: build/).
root=$(cd "$(dirname "$0")/.." && pwd)
export PEERWAY_AGENT=${PEERWAY_AGENT:-$root/build/cmd/peerway-agent/peerway-agent}
export PEERWAY_DEVCLOUD=${PEERWAY_DEVCLOUD:-$root/build/tools/devcloud/peerway-devcloud}
# shellcheck source=../tests/e2e/wan_lib.sh
. "$root/tests/e2e/wan_lib.sh"
E2E_DONE_MESSAGE="wan run finished: the agent kept every session the plain relay kept"

wan_scenario
wan_table
if ! why=$(wan_verdict); then
  printf '%s\n' "$why"
  WAN_KEEP_WORK=1
  fail "the agent did worse than the plain relay"
fi
