#!/usr/bin/env bash
# 5000 connections from 50 routers the cloud does not know, 500 a second: every one is ended by
# the agent; the cloud is asked about each router about once (its BLOCK answer is cached); the
# agent's threads and descriptors rise with the connections open and come back to their level
# once they are gone.
. "$(dirname "$0")/lib.sh"
CONNECTIONS=5000
SOURCES=50

e2e_up
start_devcloud --mode echo --block
start_agent 127.0.0.1:1790
agent_settled
read -r rss0 threads0 fds0 <<<"$(proc_stats "$PID_agent")"
log "agent before: rss ${rss0} KiB, $threads0 threads, $fds0 descriptors"

in_agt bash -c "ulimit -n 4096; exec /usr/bin/python3 '$FLOOD_PY' routers --to 127.0.0.1:1790 \
  --from 127.2.0.1 --sources $SOURCES --connections $CONNECTIONS --rate 500 --hold 15" \
  >"$WORK/routers.out" 2>"$WORK/routers.log" &
routers_pid=$!
peak_threads=$threads0 peak_fds=$fds0 peak_rss=$rss0
while kill -0 "$routers_pid" 2>/dev/null; do
  read -r rss threads fds <<<"$(proc_stats "$PID_agent")"
  [ "$threads" -le "$peak_threads" ] || peak_threads=$threads
  [ "$fds" -le "$peak_fds" ] || peak_fds=$fds
  [ "$rss" -le "$peak_rss" ] || peak_rss=$rss
  sleep 0.2
done
wait "$routers_pid" || fail "the router flood failed (see routers.log)"
result=$(cat "$WORK/routers.out")
log "routers: $result; agent peak: rss ${peak_rss} KiB, $peak_threads threads, $peak_fds descriptors"
[ "$(json_field "$result" ended)" = "$CONNECTIONS" ] || fail "not every connection was ended by the agent"

agent_back_to "$threads0" "$fds0" 20
read -r rss_end threads_end fds_end <<<"$(proc_stats "$PID_agent")"
status=$(devcloud_status)
lookups=$(json_field "$status" control.lookups)
blocks=$(json_field "$status" control.block_answers)
log "agent after: rss ${rss_end} KiB, $threads_end threads, $fds_end descriptors; cloud: $lookups lookups, $blocks BLOCK answers"
[ "$blocks" -ge "$SOURCES" ] || fail "only $blocks BLOCK answers for $SOURCES routers"
[ "$lookups" -le $((SOURCES * 3)) ] || fail "$lookups lookups for $SOURCES routers: BLOCK answers are not reused"
