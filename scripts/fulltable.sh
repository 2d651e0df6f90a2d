#!/usr/bin/env bash
# fulltable.sh - what a user feels when a router sends its whole table through the agent: a BIRD
# router announces FULLTABLE_PREFIXES generated IPv4 prefixes to a GoBGP collector, once through
# the agent and the development cloud's bridge and once peering with the collector directly, in
# turns, FULLTABLE_RUNS times each. Each run starts a fresh collector, enables the router's session
# and times how long until the collector holds every prefix: from the enable and from the moment
# BIRD reports the session Established. Prints one line per run and the medians with their
# ratio. Through the agent it also reports what the session kept for a resend
# (peerway_agent_client_upstream_kept_bytes): its peak during the run and how long after the table
# was complete the agent held on to it. Not part of the test suite; the figures go to
# docs/performance.md.
#
#  ns router: BIRD 10.255.0.2 ----veth----> ns agent: 10.255.0.1:179  peerway-agent --gRPC--> devcloud
#                                  \                                        bridge from 127.0.0.4
#                                   `-----> 10.255.0.10:1179 collector <----'  (127.0.0.2:1179)
#
# Root. Variables: FULLTABLE_PREFIXES (1000000), FULLTABLE_RUNS (3), FULLTABLE_TIMEOUT (seconds a
# run may take, 600), PEERWAY_AGENT, PEERWAY_DEVCLOUD (default: build-bench/, built in Release
# unless BENCH_SKIP_BUILD=1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${PEERWAY_AGENT:-}" ] && [ -z "${BENCH_SKIP_BUILD:-}" ]; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  echo "==> build build-bench (Release)" >&2
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEERWAY_BENCH=ON >/dev/null
  cmake --build "$root/build-bench" --target peerway-agent peerway-devcloud >&2
fi
export PEERWAY_AGENT=${PEERWAY_AGENT:-$root/build-bench/cmd/peerway-agent/peerway-agent}
export PEERWAY_DEVCLOUD=${PEERWAY_DEVCLOUD:-$root/build-bench/tools/devcloud/peerway-devcloud}
# shellcheck source=../tests/e2e/lib.sh
. "$root/tests/e2e/lib.sh"
PREFIXES=${FULLTABLE_PREFIXES:-1000000}
RUNS=${FULLTABLE_RUNS:-3}
TIMEOUT=${FULLTABLE_TIMEOUT:-600}
DIRECT_IP=10.255.0.10
BRIDGE_SOURCE=127.0.0.4
E2E_DONE_MESSAGE="full table runs finished"

e2e_up
ip -n "$AGT_NS" addr add "$DIRECT_IP/24" dev "$AGT_IF"

collector_config ipv4-unicast "$BRIDGE_SOURCE@$COLLECTOR_IP" "$RTR_IP@$DIRECT_IP"

cat >"$WORK/devices.json" <<EOT
{"devices": [{"match": "$RTR_IP", "action": "accept",
  "mode": "bridge:$COLLECTOR_IP:$COLLECTOR_PORT", "bridge_source": "$BRIDGE_SOURCE"}]}
EOT
start_devcloud --config "$WORK/devices.json" --block
AGENT_LOG_LEVEL=warn start_agent "$AGT_IP:179"

# The router: PREFIXES /24s counted up from 11.0.0.0, and one session to each way in, both off.
{
  echo 'log stderr { warning, error, fatal };'
  echo 'timeformat protocol iso long ms;'
  echo "router id $RTR_IP;"
  echo 'protocol device { scan time 10; }'
  echo 'protocol static generated { ipv4;'
  awk -v n="$PREFIXES" 'BEGIN { for (i = 0; i < n; i++)
    printf "  route %d.%d.%d.0/24 unreachable;\n", 11 + int(i / 65536), int(i / 256) % 256, i % 256 }'
  echo '}'
  for way in agent:"$AGT_IP":179 direct:"$DIRECT_IP":"$COLLECTOR_PORT"; do
    IFS=: read -r name addr port <<<"$way"
    echo "protocol bgp via_$name {"
    echo '  disabled;'
    echo "  local $RTR_IP as 65001;"
    echo "  neighbor $addr port $port as 65000;"
    echo '  connect delay time 1;'
    echo '  ipv4 { import none; export all; };'
    echo '}'
  done
} >"$WORK/router.conf"
bird -p -c "$WORK/router.conf" || fail "bad BIRD configuration"
bg router "$RTR_NS" bird -f -c "$WORK/router.conf" -s "$WORK/router.ctl"
wait_for 30 "BIRD" test -S "$WORK/router.ctl"
birdc_() { birdc -s "$WORK/router.ctl" "$@"; }
table_loaded() { birdc_ show route count | grep -q "^$PREFIXES of $PREFIXES routes"; }
wait_for 300 "BIRD to load $PREFIXES routes" table_loaded
log "BIRD holds $PREFIXES routes"

collector_count() {
  in_agt gobgp -u 127.0.0.1 -p 50051 global rib summary -a ipv4 2>/dev/null |
    sed -n 's/^Destination: \([0-9]*\),.*/\1/p'
}
# established_at PROTOCOL: epoch seconds of the protocol's last state change, if it is Established.
established_at() {
  local l
  l=$(birdc_ show protocols "$1" | awk -v p="$1" '$1 == p')
  grep -q Established <<<"$l" || return 1
  date -d "$(awk '{print $5, $6}' <<<"$l")" +%s.%N
}

# cpu_ms PID: the CPU time a process has used so far, user and system, in milliseconds.
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%d", ($12 + $13) * 1000 / hz }' "/proc/$1/stat"; }

results=$WORK/results.txt
for run in $(seq 1 "$RUNS"); do
  for way in agent direct; do
    run_collector
    c0=$(cpu_ms "$PID_agent")
    t0=$(now)
    kept_peak=0
    birdc_ enable "via_$way" >/dev/null
    until [ "$(collector_count)" = "$PREFIXES" ]; do
      [ "$(ms_between "$t0" "$(now)")" -lt $((TIMEOUT * 1000)) ] ||
        fail "run $run through $way: the collector holds $(collector_count) of $PREFIXES after ${TIMEOUT}s"
      if [ "$way" = agent ]; then
        kept=$(agent_metric peerway_agent_client_upstream_kept_bytes)
        [ "$kept" -le "$kept_peak" ] || kept_peak=$kept
      fi
      sleep 0.1
    done
    t2=$(now)
    t1=$(established_at "via_$way") || fail "run $run through $way: the session is not Established"
    cpu=$(($(cpu_ms "$PID_agent") - c0))
    kept_note=
    if [ "$way" = agent ]; then
      # The session goes on with keepalives only: what it kept goes once the cloud has it.
      until [ "$(agent_metric peerway_agent_client_upstream_kept_bytes)" -lt 65536 ]; do
        [ "$(ms_between "$t2" "$(now)")" -lt 120000 ] || break
        sleep 0.5
      done
      kept_note="; kept for a resend: $((kept_peak / 1024)) KiB at the peak, under 64 KiB $(ms_between "$t2" "$(now)") ms after the table was complete"
    fi
    echo "$run $way $(ms_between "$t0" "$t2") $(ms_between "$t1" "$t2") $cpu" >>"$results"
    log "run $run via $way: $PREFIXES prefixes at the collector $(ms_between "$t0" "$t2") ms after the enable, $(ms_between "$t1" "$t2") ms after Established; the agent's CPU meanwhile $cpu ms$kept_note"
    birdc_ disable "via_$way" >/dev/null
    stop_group "$PID_collector"
    # A collector holding a full table takes a while to die; the next one needs its ports.
    collector_gone() { ! listening "$AGT_NS" 50051 && ! listening "$AGT_NS" "$COLLECTOR_PORT"; }
    wait_for 60 "the collector to let go of its ports" collector_gone
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for col in 3 4; do
  a=$(awk -v c=$col '$2 == "agent" { print $c }' "$results" | median)
  d=$(awk -v c=$col '$2 == "direct" { print $c }' "$results" | median)
  what=$([ $col = 3 ] && echo "from the enable" || echo "from Established")
  log "median $what: through the agent $a ms, direct $d ms, ratio $(awk -v a="$a" -v d="$d" 'BEGIN { printf "%.3f", a / d }')"
done
status=$(devcloud_status)
log "devcloud: RESTARTs $(json_field "$status" data.restarts_sent), KILLs $(json_field "$status" data.kills_sent); agent $(proc_stats "$PID_agent") (resident KiB, threads, descriptors)"
