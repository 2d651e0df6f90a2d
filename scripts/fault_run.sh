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
. "$(dirname "$0")/run_lib.sh"
ulimit -n "$(ulimit -Hn)"

sessions=${FAULT_SESSIONS:-1000}
silent=${FAULT_SILENT:-100}
rounds=${FAULT_ROUNDS:-1}

start_agent warn
"$py" scripts/cloud_restart_check.py --devcloud "$devcloud" --agent-pid "$agent_pid" \
  --connect 127.0.0.1:1790 --sessions "$sessions" --silent "$silent" --rounds "$rounds" \
  --log "$work/devcloud.log"
