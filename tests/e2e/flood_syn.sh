#!/usr/bin/env bash
# 10 000 signed SYNs a second for 20 s to the agent's listen port with MD5 support on, from 2000
# source addresses the cloud does not know: the agent's admin endpoint answers within 100 ms
# (probed every 100 ms; at most 2 probes late beyond those of the same probe of the devcloud,
# which is not flooded, so that a machine busy with other work does not count against the
# agent), its memory, threads and descriptors stay flat, the doorbell sees the flood and the
# lookups stay bounded by the sources (a knock's BLOCK answer is cached).
. "$(dirname "$0")/lib.sh"
RATE=10000
SECONDS_FLOOD=20
SOURCES=2000
[ -x "${PEERWAY_SYNFLOOD:-}" ] || fail "PEERWAY_SYNFLOOD is not an executable: ${PEERWAY_SYNFLOOD:-unset}"

e2e_up
start_devcloud --mode echo --block
start_agent 127.0.0.1:1790 --enable-md5-support
agent_settled
read -r rss0 threads0 fds0 <<<"$(proc_stats "$PID_agent")"
log "agent before: rss ${rss0} KiB, $threads0 threads, $fds0 descriptors"

bg synflood "$AGT_NS" "$PEERWAY_SYNFLOOD" --to 127.0.0.1:1790 --from 127.1.0.1 \
  --sources "$SOURCES" --rate "$RATE" --seconds "$SECONDS_FLOOD" --md5
# The same probe of the devcloud's status tells the machine's own stalls from the agent's.
flood probe "$DEVCLOUD_STATUS" --seconds "$SECONDS_FLOOD" --every 0.1 --limit-ms 100 \
  >"$WORK/control.out" 2>/dev/null &
control_pid=$!
probes=$(flood probe "$AGENT_ADMIN/admin/status" --seconds "$SECONDS_FLOOD" --every 0.1 \
  --limit-ms 100 --pid "$PID_agent" --samples "$WORK/samples.jsonl")
wait "$control_pid"
log "admin probes during the flood: $probes; the devcloud's: $(cat "$WORK/control.out")"
synflood_done() { ! alive "$PID_synflood"; }
wait_for 10 "the SYN generator to finish" synflood_done
cat "$WORK/synflood.log"
grep -q ' 0 failed' "$WORK/synflood.log" || fail "the SYN generator could not send every SYN"
alive "$PID_agent" || fail "the agent died under the flood"

# Memory flat: from a quarter into the flood (first lookups and keys done) to its end.
read -r rss_q threads_q fds_q rss_max threads_max fds_max rss_end threads_end fds_end < <(
  /usr/bin/python3 - "$WORK/samples.jsonl" <<'PY'
import json, sys
s = [json.loads(l) for l in open(sys.argv[1])]
q, e = s[len(s) // 4], s[-1]
print(q["rss_kib"], q["threads"], q["fds"], max(x["rss_kib"] for x in s),
      max(x["threads"] for x in s), max(x["fds"] for x in s), e["rss_kib"], e["threads"], e["fds"])
PY
)
pkts=$(agent_metric peerway_agent_doorbell_pkts_total)
lookups=$(json_field "$(devcloud_status)" control.lookups)
log "agent during: rss ${rss_q} → ${rss_end} KiB (max $rss_max), threads $threads_q → $threads_end (max $threads_max), descriptors $fds_q → $fds_end (max $fds_max); doorbell packets $pkts; lookups $lookups"

[ "$(json_field "$probes" failed)" = 0 ] || fail "admin probes failed during the flood"
over=$(json_field "$probes" over_limit)
control_over=$(json_field "$(cat "$WORK/control.out")" over_limit)
[ "$over" -le $((control_over + 2)) ] ||
  fail "$over admin probes took over 100 ms (the devcloud's: $control_over): $probes"
[ "$pkts" -ge $((RATE * SECONDS_FLOOD / 10)) ] || fail "the doorbell saw only $pkts packets"
[ "$lookups" -le $((SOURCES + 50)) ] || fail "$lookups lookups for $SOURCES sources: answers are not reused"
[ $((rss_end - rss_q)) -le 16384 ] || fail "resident memory grew by $((rss_end - rss_q)) KiB during the flood"
[ $((threads_max - threads0)) -le 4 ] || fail "threads grew from $threads0 to $threads_max"
[ $((fds_max - fds0)) -le 8 ] || fail "descriptors grew from $fds0 to $fds_max"
