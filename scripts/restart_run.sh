#!/usr/bin/env bash
# restart_run.sh - the long restart run: the development cloud echoes sessions through the agent
# and restarts their data streams after a random share of the messages it relays, round after
# round, until it has sent RESTART_TARGET restarts. Every round's sessions must come back
# byte-exact (scripts/echo_check.py), and no session may be killed, for a missing resend or
# otherwise. Not part of the test suite; the figures go to docs/reliability.md.
#
# Runs in a private network namespace (unshare -n, root needed): the devcloud and the agent on
# their localdev addresses, the agent listening on 127.0.0.1:1790.
#
# Variables:
#   RESTART_SHARE     probability of a RESTART after each relayed message (default 0.1)
#   RESTART_TARGET    restarts to reach (default 1000)
#   RESTART_SESSIONS  sessions per round (default 8)
#   RESTART_BYTES     bytes each session echoes per round (default 25165824, 24 MiB)
#   PEERWAY_AGENT, PEERWAY_DEVCLOUD  the binaries (default: build/)
. "$(dirname "$0")/run_lib.sh"

share=${RESTART_SHARE:-0.1}
target=${RESTART_TARGET:-1000}
sessions=${RESTART_SESSIONS:-8}
bytes=${RESTART_BYTES:-25165824}

run_bg devcloud "$devcloud" --restart-random "$share"
status() { curl -sf http://127.0.0.1:8186/status; }
for _ in $(seq 100); do status >/dev/null 2>&1 && break; sleep 0.1; done
start_agent info

field() { sed -n "s/.*\"$1\":\\([0-9]*\\).*/\\1/p"; }
sample() {  # rss_kib threads fds of the agent
  echo "$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status") $(awk '/Threads/ {print $2}' "/proc/$agent_pid/status") $(ls "/proc/$agent_pid/fd" | wc -l)"
}

start=$(date +%s)
round=0
restarts=0
first_sample=
while [ "$restarts" -lt "$target" ]; do
  round=$((round + 1))
  if ! out=$("$py" scripts/echo_check.py --connect 127.0.0.1:1790 --sessions "$sessions" \
      --bytes "$bytes" --seed "$round" --timeout 300); then
    echo "restart_run.sh: round $round not byte-exact: $out" >&2
    exit 1
  fi
  data=$(status | sed -n 's/.*"data":{\([^}]*\)}.*/\1/p')
  restarts=$(echo "$data" | field restarts_sent)
  s=$(sample)
  [ -n "$first_sample" ] || first_sample=$s
  echo "round $round: $out; restarts $restarts; agent rss_kib threads fds: $s"
done
data=$(status | sed -n 's/.*"data":{\([^}]*\)}.*/\1/p')
kills=$(echo "$data" | field kills_sent)
overruns=$(echo "$data" | field window_overruns)
echo "restart run: share $share, $round rounds of $sessions sessions x $bytes bytes, all byte-exact;" \
  "$restarts RESTARTs, $kills KILLs from the cloud, $overruns resend window overruns," \
  "$(( $(date +%s) - start )) s; agent rss_kib threads fds after round 1: $first_sample, at the end: $(sample)"
echo "devcloud: {$data}"
[ "$kills" = 0 ] && [ "$overruns" = 0 ] || { echo "restart_run.sh: sessions were killed" >&2; exit 1; }
