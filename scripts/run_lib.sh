# run_lib.sh - sourced by the long-run scripts (restart_run.sh, fault_run.sh): re-runs the script
# in a private network namespace, finds the binaries, keeps a work folder and stops what the
# script started on exit (printing the logs' tails and keeping the folder on failure).
#
# After sourcing: $agent, $devcloud (PEERWAY_AGENT, PEERWAY_DEVCLOUD, default build/), $py (Debian's
# python3), $work; run_bg NAME CMD... starts CMD with output to $work/NAME.log and sets $last_pid;
# start_agent LEVEL starts the agent on 127.0.0.1:1790 (region localdev) and sets $agent_pid.

set -euo pipefail
run_name=$(basename "$0")
run_script=$(realpath "$0")
cd "$(dirname "$run_script")/.."
root=$PWD

if [ -z "${RUN_IN_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "$run_name: needs root (network namespace)" >&2; exit 1; }
  exec env RUN_IN_NETNS=1 unshare -n bash "$run_script" "$@"
fi
ip link set lo up

agent=${PEERWAY_AGENT:-$root/build/cmd/peerway-agent/peerway-agent}
devcloud=${PEERWAY_DEVCLOUD:-$root/build/tools/devcloud/peerway-devcloud}
for b in "$agent" "$devcloud"; do
  [ -x "$b" ] || { echo "$run_name: $b is missing (build peerway-agent and peerway-devcloud)" >&2; exit 1; }
done
py=/usr/bin/python3
[ -x "$py" ] || py=python3

work=$(mktemp -d "${TMPDIR:-/tmp}/peerway-${run_name%.sh}.XXXXXX")
run_pids=()
run_finish() {
  local rc=$? p
  for p in "${run_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${run_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$rc" != 0 ]; then
    tail -n 20 "$work"/*.log >&2 || true
    echo "$run_name: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap run_finish EXIT

run_bg() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 &
  last_pid=$!
  run_pids+=("$last_pid")
}

start_agent() {
  run_bg agent env HALVEX_API_EMAIL=run@example.com HALVEX_API_TOKEN=run-token \
    "$agent" --region localdev --listen 127.0.0.1:1790 --log-level "$1"
  agent_pid=$last_pid
  for _ in $(seq 100); do ss -Hltn 'sport = :1790' | grep -q . && break; sleep 0.1; done
}
