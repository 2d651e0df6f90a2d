#!/usr/bin/env bash
# 1000 connections a second for 15 s to the agent's admin server, in turns: headers left
# unfinished and dribbled a byte a second, headers over the size limit, a bad method, a request
# line that is not HTTP, and good requests. A separate client asking every 100 ms is always
# answered; good requests are answered and the oversized and bad ones get their error answers,
# but for those the flooding client was too slow to send (see below); the agent's descriptors
# stay bounded by the server's connection limit and come back afterwards.
. "$(dirname "$0")/lib.sh"
RATE=1000
SECONDS_FLOOD=15
MAX_CONNECTIONS=64 # the admin server's limit (gear/http ServerOptions)

e2e_up
start_devcloud --mode echo
start_agent 127.0.0.1:1790
agent_settled
read -r rss0 threads0 fds0 <<<"$(proc_stats "$PID_agent")"
log "agent before: rss ${rss0} KiB, $threads0 threads, $fds0 descriptors"

in_agt bash -c "ulimit -n 16384; exec /usr/bin/python3 '$FLOOD_PY' admin --to 127.0.0.1:20920 \
  --rate $RATE --seconds $SECONDS_FLOOD --good /version" >"$WORK/admin.out" 2>"$WORK/admin.log" &
admin_pid=$!
probes=$(flood probe "$AGENT_ADMIN/hc" --seconds "$SECONDS_FLOOD" --every 0.1 --limit-ms 1000 \
  --pid "$PID_agent" --samples "$WORK/samples.jsonl")
wait "$admin_pid" || fail "the admin flood failed (see admin.log)"
result=$(cat "$WORK/admin.out")
read -r peak_threads peak_fds peak_rss < <(/usr/bin/python3 -c '
import json, sys
s = [json.loads(l) for l in open(sys.argv[1])]
print(max(x["threads"] for x in s), max(x["fds"] for x in s), max(x["rss_kib"] for x in s))' "$WORK/samples.jsonl")
log "flood: $result"
log "probes: $probes; agent peak: rss ${peak_rss} KiB, $peak_threads threads, $peak_fds descriptors"
alive "$PID_agent" || fail "the agent died under the flood"

count() { /usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["counts"].get(sys.argv[2], 0))' "$result" "$1"; }
per_kind=$((RATE * SECONDS_FLOOD / 5))
[ "$(json_field "$probes" failed)" = 0 ] || fail "the probing client was not answered: $probes"
# At the connection limit a new connection takes the place of the one that has waited longest
# for a request. At 1000 connections a second that is a connection accepted some 64 ms earlier:
# when the flooding client is starved of CPU (a loaded machine), some of its own requests are not
# sent by then, and those connections are closed unanswered ("none"); how many depends on the
# machine's load (0.03 % alone, 10 % beside three builds). The bound that matters is the probing
# client's, above; of the flood's own requests none gets a wrong answer and most are served.
answered_or_dropped() { # kind, its right answers...
  local kind=$1 answered=0 s
  shift
  for s in "$@"; do answered=$((answered + $(count "$kind:$s"))); done
  [ $((answered + $(count "$kind:none"))) = "$per_kind" ] && [ $((answered * 2)) -ge "$per_kind" ]
}
answered_or_dropped good 200 || fail "good requests were not answered 200"
answered_or_dropped method 404 405 || fail "bad methods were not refused (404 or 405)"
answered_or_dropped malformed 400 || fail "malformed requests were not answered 400"
answered_or_dropped oversized 431 "error ConnectionResetError" ||
  fail "oversized requests were not refused (431 or reset)"
[ "$peak_fds" -le $((fds0 + MAX_CONNECTIONS + 8)) ] || fail "descriptors grew from $fds0 to $peak_fds"
agent_back_to "$threads0" "$fds0" 30
