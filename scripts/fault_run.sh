#!/usr/bin/env bash
# fault_run.sh - the whole cloud restarted under many sessions, at full scale: the development
# cloud goes down and comes back while FAULT_SESSIONS sessions run through the agent
# (scripts/cloud_restart_check.py). Every session must resume byte-exact or end; none may hang;
# the agent's memory, threads and descriptors must come back once the sessions are gone. Not part
# of the test suite (the suite runs 40 sessions in-process); the figures go to
# docs/reliability.md.
#
# Runs in a private network namespace (unshare -n, root needed); the agent listens on
# 127.0.0.1:1790, the devcloud on its localdev addresses.
#
# Variables:
#   FAULT_SESSIONS  sessions (default 1000)
#   FAULT_SILENT    of them, how many exchange nothing before the restart (default 100)
#   FAULT_ROUNDS    how many times, on the same agent (default 1)
#   PEERWAY_AGENT, PEERWAY_DEVCLOUD  the binaries (default: build/)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ -z "${FAULT_IN_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "fault_run.sh: needs root (network namespace)" >&2; exit 1; }
  exec env FAULT_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"

sessions=${FAULT_SESSIONS:-1000}
silent=${FAULT_SILENT:-100}
rounds=${FAULT_ROUNDS:-1}
agent=${PEERWAY_AGENT:-$root/build/cmd/peerway-agent/peerway-agent}
devcloud=${PEERWAY_DEVCLOUD:-$root/build/tools/devcloud/peerway-devcloud}
for b in "$agent" "$devcloud"; do
  [ -x "$b" ] || { echo "fault_run.sh: $b is missing (build peerway-agent and peerway-devcloud)" >&2; exit 1; }
done
py=/usr/bin/python3
[ -x "$py" ] || py=python3

work=$(mktemp -d "${TMPDIR:-/tmp}/peerway-fault-run.XXXXXX")
agent_pid=
finish() {
  local rc=$?
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  if [ "$rc" != 0 ]; then
    tail -n 20 "$work"/*.log >&2 || true
    echo "fault_run.sh: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap finish EXIT

HALVEX_API_EMAIL=run@example.com HALVEX_API_TOKEN=run-token \
  "$agent" --region localdev --listen 127.0.0.1:1790 --log-level warn >"$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 100); do ss -Hltn 'sport = :1790' | grep -q . && break; sleep 0.1; done
"$py" scripts/cloud_restart_check.py --devcloud "$devcloud" --agent-pid "$agent_pid" \
  --connect 127.0.0.1:1790 --sessions "$sessions" --silent "$silent" --rounds "$rounds" --log "$work/devcloud.log"
