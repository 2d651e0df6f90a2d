#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole chain on this machine (root needed):
#
#   BIRD router (AS 65001, 20 routes, TCP-MD5)  --BGP-->  peerway-agent (region localdev)
#     --gRPC-->  peerway-devcloud  --BGP-->  GoBGP collector (AS 65000)
#
# The router lives in a network namespace of its own; the agent, the devcloud and the collector
# in a second one, joined to the first by a veth pair, so nothing touches the host's network.
# The devcloud holds the router's MD5 key: the agent fetches it just in time when it sees the
# router's first SYN. Once the session is Established the script prints the admin URLs and a
# short status every few seconds; Ctrl-C stops everything and removes the namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

[ "$(id -u)" = 0 ] || { echo "quickstart: run as root (namespaces, TCP-MD5, packet capture)" >&2; exit 1; }

bash scripts/install-deps.sh

# ccache keeps its cache across fresh clones; relative paths make hits independent of the folder.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}

build=${QUICKSTART_BUILD_DIR:-build}
echo "==> configure $build/"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "==> build peerway-agent and peerway-devcloud"
cmake --build "$build" -j "$(nproc)" --target peerway-agent peerway-devcloud

export PEERWAY_AGENT=$root/$build/cmd/peerway-agent/peerway-agent
export PEERWAY_DEVCLOUD=$root/$build/tools/devcloud/peerway-devcloud
KEY=${QUICKSTART_MD5_KEY:-quickstart-md5}
NROUTES=20

# The namespaces, daemons and cleanup of the end-to-end tests.
# shellcheck source=../tests/e2e/lib.sh
. tests/e2e/lib.sh
E2E_NAME=quickstart
E2E_DONE_MESSAGE="stopped; processes and namespaces removed"

e2e_up
trap 'exit 0' INT TERM  # Ctrl-C: a clean stop through the EXIT trap that e2e_up set
start_collector ipv4-unicast
start_devcloud --mode "bridge:$COLLECTOR_IP:$COLLECTOR_PORT" --md5 "$KEY"
start_agent "$AGT_IP:179" --enable-md5-support
start_bird_router "$AGT_IP" "$NROUTES" "$KEY"
log "waiting for the router's session (MD5 key installed just in time)..."
wait_for 60 "the router's session to be Established" bird_established
wait_for 20 "the collector's session to be Established" collector_established

# Admin pages on the host's loopback: forward the ports into the agent namespace when free.
# Sets URL to the address to use (not in a subshell: the forwarder joins the cleanup list).
forward() {
  local port=$1
  URL="ip netns exec $AGT_NS curl http://127.0.0.1:$port"
  ss -Hltn "sport = :$port" | grep -q . && return 0
  setsid socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
    "EXEC:ip netns exec $AGT_NS socat STDIO TCP\\:127.0.0.1\\:$port" </dev/null \
    >"$WORK/forward-$port.log" 2>&1 &
  PGIDS+=("$!")
  URL="http://127.0.0.1:$port"
}
forward 20920
agent_url=$URL
forward 8186
cloud_url=$URL
cat <<EOT

  The router is Established through the agent and the devcloud.
  agent admin:      $agent_url/   ($agent_url/admin/sessions, $agent_url/metrics)
  devcloud status:  $cloud_url/status
  router:           birdc -s $WORK/router.ctl show protocols all peer1
  collector:        ip netns exec $AGT_NS gobgp -u 127.0.0.1 -p 50051 global rib
  logs:             $WORK/*.log

  Ctrl-C stops everything.

EOT

json_sum() { sed -n "s/.*\"$1\":\\([0-9]*\\).*/\\1/p" | head -1; }
while :; do
  status=$(devcloud_status 2>/dev/null || true)
  sessions=$(in_agt curl -sf "$AGENT_ADMIN/admin/sessions" 2>/dev/null | json_sum NumSessions || true)
  up=$(printf '%s' "$status" | json_sum bytes_up)
  down=$(printf '%s' "$status" | json_sum bytes_down)
  routes=$(collector_prefixes ipv4 | grep -c . || true)
  state=$(bird_line | awk '{print $NF}')
  log "router: ${state:-?}; agent sessions: ${sessions:-?}; bytes router->collector ${up:-0}, collector->router ${down:-0}; routes at the collector: $routes/$NROUTES"
  sleep 5
done
