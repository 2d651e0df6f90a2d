#!/usr/bin/env bash
# wan_sweep.sh - scripts/wan.sh over a list of links and cuts, one after another, gathered into one
# markdown table: for each case (round trip, loss each way, cut) the agent's row and the plain
# relay's row as wan.sh prints them. Not part of the test suite; the figures go to
# docs/reliability.md. Root; takes a few minutes a case (a cut, the wait after it, and the set-up).
#
# Variables: WAN_SWEEP (cases "RTT_MS:LOSS_PERCENT:CUT_S", space-separated; default: cuts of 5, 30,
# 60 and 120 s at 80 ms, then a 30 s cut at 20 and 200 ms and at 0.5 and 2 % loss), and those of
# wan.sh (PEERWAY_AGENT, PEERWAY_DEVCLOUD, WAN_ROUTERS, WAN_ECHOES, ...).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cases=${WAN_SWEEP:-"80:0:5 80:0:30 80:0:60 80:0:120 20:0:30 200:0:30 80:0.5:30 80:2:30"}

rows=()
header=
failed=0
for c in $cases; do
  IFS=: read -r rtt loss cut <<<"$c"
  echo "==> round trip $rtt ms, loss $loss %, cut $cut s" >&2
  out=$(WAN_RTT_MS=$rtt WAN_LOSS=$loss WAN_CUT_S=$cut bash "$root/scripts/wan.sh" 2>&1)
  rc=$?
  [ $rc = 0 ] || failed=$((failed + 1))
  printf '%s\n' "$out" | grep -E '^\| (agent|plain relay|path) ' >&2
  [ -n "$header" ] || header=$(printf '%s\n' "$out" | grep -m1 '^| path ')
  while IFS= read -r line; do
    rows+=("| $rtt ms | $loss % | $cut s $line")
  done < <(printf '%s\n' "$out" | grep -E '^\| (agent|plain relay) ')
  [ $rc = 0 ] || printf '%s\n' "$out" | grep -E 'FAIL|did worse|dropped|killed' | head -5 >&2
done

echo
echo "| round trip | loss | cut ${header:-| path |}"
echo "|---|---|---$(printf '%s\n' "${header:-| path |}" | sed 's/[^|]*|/|---/g; s/^|---//')"
printf '%s\n' "${rows[@]}"
echo
echo "cases: $(wc -w <<<"$cases"), the agent did worse than the relay in $failed"
[ "$failed" = 0 ]
