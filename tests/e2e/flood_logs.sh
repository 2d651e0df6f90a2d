#!/usr/bin/env bash
# A log storm with log export on: 20 000 connections from routers the cloud does not know, 2000
# a second, at debug level (several records each), while the development cloud's log sink answers
# each request only after 2 s. The agent's memory stays bounded (what waits for the endpoint is
# bounded by the export's line buffer and batch queue), records beyond them are dropped and
# counted on /metrics, and once the storm is over and the sink fast again every line the export
# took is accounted for (delivered, failed or dropped).
. "$(dirname "$0")/lib.sh"
CONNECTIONS=20000
SOURCES=100
# Two log export writers (the agent's and the telemetry bundle's), each holding at most 100
# batches of 500 lines of a few hundred bytes, and the line buffers: about 2 x 20 MB.
RSS_BOUND_KIB=$((64 * 1024))

e2e_up
start_devcloud --mode echo --block
devcloud_control "faults?logs_delay_ms=2000" >/dev/null
AGENT_LOG_LEVEL=debug start_agent 127.0.0.1:1790 --log-export-url http://127.0.0.1:8186/logs
agent_settled
read -r rss0 threads0 fds0 <<<"$(proc_stats "$PID_agent")"
log "agent before: rss ${rss0} KiB, $threads0 threads, $fds0 descriptors"
export_lines() { agent_metric peerway_agent_log_export_lines_total "outcome=\"$1\""; }

in_agt bash -c "ulimit -n 4096; exec /usr/bin/python3 '$FLOOD_PY' routers --to 127.0.0.1:1790 \
  --from 127.3.0.1 --sources $SOURCES --connections $CONNECTIONS --rate 2000 --hold 15" \
  >"$WORK/routers.out" 2>"$WORK/routers.log" &
routers_pid=$!
peak_rss=$rss0
while kill -0 "$routers_pid" 2>/dev/null; do
  read -r rss _ <<<"$(proc_stats "$PID_agent")"
  [ "$rss" -le "$peak_rss" ] || peak_rss=$rss
  sleep 0.2
done
wait "$routers_pid" || fail "the router flood failed (see routers.log)"
log "routers: $(cat "$WORK/routers.out"); agent peak rss ${peak_rss} KiB"
dropped=$(( $(export_lines buffer_dropped) + $(export_lines batch_dropped) ))
log "export during the storm: written $(export_lines written), dropped $dropped, delivered $(export_lines delivered)"
[ "$dropped" -gt 0 ] || fail "a storm against a slow sink dropped nothing: the storm is too small to show the bound"
[ $((peak_rss - rss0)) -le "$RSS_BOUND_KIB" ] || fail "resident memory grew by $((peak_rss - rss0)) KiB"

devcloud_control "faults?logs_delay_ms=0" >/dev/null
# Every line taken is delivered, failed or dropped with its batch once the queue has drained.
accounted() {
  local w d f b
  w=$(export_lines written) d=$(export_lines delivered) f=$(export_lines failed) b=$(export_lines batch_dropped)
  [ "$w" = $((d + f + b)) ]
}
wait_for 60 "every exported line to be accounted for" accounted
sink=$(json_field "$(devcloud_status)" sinks.logs.records)
log "export after: written $(export_lines written), buffer_dropped $(export_lines buffer_dropped), batch_dropped $(export_lines batch_dropped), delivered $(export_lines delivered), failed $(export_lines failed); sink records $sink"
[ "$sink" -ge "$(export_lines delivered)" ] || fail "the sink has fewer records than the export delivered"
alive "$PID_agent" || fail "the agent died in the storm"
