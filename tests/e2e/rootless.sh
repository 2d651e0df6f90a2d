#!/usr/bin/env bash
# The agent as an unprivileged user holding exactly CAP_NET_BIND_SERVICE and CAP_NET_RAW carries a
# plain session (echoed by the cloud) and a TCP-MD5 session of a real router. Without either
# capability it does not start, and its one error line names the capability it lacks.
. "$(dirname "$0")/lib.sh"
KEY='e2e-Md5-key'
NROUTES=20
PLAIN_IP=10.255.0.3
NOBODY=65534

# as_nobody CAPS...: setpriv words that run a command as nobody with exactly CAPS.
as_nobody() {
  local caps
  caps=$(printf '+%s,' "$@")
  caps=${caps%,}
  echo setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups --inh-caps="$caps" \
    --ambient-caps="$caps" --bounding-set=-all,"$caps" --
}

# refused CAP_WANTED CAPS...: the agent with MD5 support and only CAPS exits with status 1 with
# the error naming CAP_WANTED.
refused() {
  local want=$1 rc=0
  shift
  read -r -a words <<<"$(as_nobody "$@")"
  in_agt timeout 20 "${words[@]}" env HALVEX_API_EMAIL=e2e@example.com HALVEX_API_TOKEN=e2e-token \
    "$PEERWAY_AGENT" --region localdev --listen "$AGT_IP:179" --enable-md5-support \
    --disable-log-export >"$WORK/refused-$want.log" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "without $want the agent ended with status $rc, not 1"
  grep -qF "$(expected_error "$want")" "$WORK/refused-$want.log" ||
    fail "without $want: no error '$(expected_error "$want")' (see refused-$want.log)"
  log "without $want: $(expected_error "$want")"
}

# expected_error CAP: the agent's error when CAP is missing (a fatal record or its last line).
expected_error() {
  case $1 in
  CAP_NET_BIND_SERVICE)
    printf '%s' '{"l":"fatal","component":"proxy/client","error":"missing capability ' \
      "CAP_NET_BIND_SERVICE: listen tcp4 $AGT_IP:179: bind: permission denied\"" ;;
  CAP_NET_RAW)
    printf '%s' 'peerway-agent: error: failed to initialize connection listener: failed to ' \
      'start JIT MD5 configuration helper: couldn'"'"'t open pcap on interface any: missing ' \
      'capability CAP_NET_RAW: any: You don'"'"'t have permission to perform this capture on ' \
      'that device (socket: Operation not permitted)' ;;
  esac
}

e2e_up
command -v setpriv >/dev/null || skip "setpriv is not installed (util-linux)"
ip -n "$RTR_NS" addr add "$PLAIN_IP/24" dev "$RTR_IF"

refused CAP_NET_BIND_SERVICE net_raw
refused CAP_NET_RAW net_bind_service

# The MD5 router is bridged to the collector; the plain one's bytes come back to it.
cat >"$WORK/devices.json" <<EOT
{"devices": [{"match": "$PLAIN_IP", "md5": "", "mode": "echo"}]}
EOT
start_collector ipv4-unicast
start_devcloud --mode "bridge:$COLLECTOR_IP:$COLLECTOR_PORT" --md5 "$KEY" --config "$WORK/devices.json"
read -r -a AGENT_AS <<<"$(as_nobody net_bind_service net_raw)"
start_agent "$AGT_IP:179" --enable-md5-support

# What the running agent holds: nobody's ids and exactly the two capabilities (bits 10 and 13).
status=/proc/$PID_agent/status
[ "$(awk '$1 == "Uid:" {print $2 $3 $4 $5}' "$status")" = "$NOBODY$NOBODY$NOBODY$NOBODY" ] ||
  fail "the agent does not run as uid $NOBODY: $(grep Uid: "$status")"
[ "$(awk '$1 == "CapEff:" {print $2}' "$status")" = 0000000000002400 ] ||
  fail "the agent's effective capabilities are not exactly the two: $(grep Cap "$status")"

# Plain: the router's bytes travel through the agent to the cloud and back.
echoed=$(in_rtr python3 - "$PLAIN_IP" "$AGT_IP" <<'EOT'
import socket, sys
s = socket.socket()
s.settimeout(10)
s.bind((sys.argv[1], 0))
s.connect((sys.argv[2], 179))
s.sendall(b"plain-session-bytes")
got = b""
while len(got) < 19:
    chunk = s.recv(64)
    if not chunk:
        break
    got += chunk
print(got.decode())
EOT
)
[ "$echoed" = plain-session-bytes ] || fail "the plain session echoed '$echoed'"
log "plain session: bytes relayed both ways"

# MD5: the key arrives just in time although the agent is not root.
start_bird_router "$AGT_IP" "$NROUTES" "$KEY"
wait_for 30 "the router's MD5 session to be Established" bird_established
wait_for 15 "$NROUTES routes at the collector" routes_match ipv4 "$NROUTES"
log "MD5 session established, $NROUTES routes at the collector"
