#!/usr/bin/env bash
# TCP-MD5 just in time: the router signs with a key only the devcloud knows. The agent captures
# the first SYN (dropped by the kernel: no key yet), fetches the key, installs it, and the session
# comes up on the router's SYN retransmission. Reports the time from first SYN to Established.
. "$(dirname "$0")/lib.sh"
KEY='e2e-Md5-key'
NROUTES=50

e2e_up
start_collector ipv4-unicast
start_devcloud --mode "bridge:$COLLECTOR_IP:$COLLECTOR_PORT" --md5 "$KEY"
start_agent "$AGT_IP:179" --enable-md5-support
start_syn_capture
start_bird_router "$AGT_IP" "$NROUTES" "$KEY"

wait_for 30 "the router's MD5 session to be Established" bird_established
syn=$(first_syn_time)
est=$(bird_since)
n=$(syn_count)
log "first SYN to Established with MD5: $(ms_between "$syn" "$est") ms ($n SYN(s))"
[ "$n" -ge 2 ] || fail "expected the first SYN to be dropped and retransmitted, saw $n SYN(s)"
wait_for 10 "the collector's session to be Established" collector_established
wait_for 15 "$NROUTES routes at the collector" routes_match ipv4 "$NROUTES"
# The accepted connection carries the key: the kernel shows it on the router's socket.
in_rtr ss -Htni "dport = :179" | grep -q md5 || log "note: ss does not show md5 on the router socket"
