#!/usr/bin/env bash
# bench.sh - builds in Release (build-bench/) and runs the benchmarks, each beside its baselines in
# the same run: relay throughput, per-message latency, many idle sessions (and SIGTERM with them
# open), many sessions busy at once, a restart storm of routers each sending its table, session
# set-up with and without just-in-time TCP-MD5, and the micro benchmarks. Describes
# the machine (CPU, cores, kernel, the cost of a socket write+read). Prints one JSON object per
# scenario and a table, and writes docs/performance.md. Not part of the test suite.
#
# Everything runs in a private network namespace (unshare -n, so root is needed): loopback only,
# fixed ports that meet nobody else's, and TCP-MD5 and packet capture allowed.
#
# Variables:
#   BENCH_BYTES          bytes per throughput run (default 1 GiB)
#   BENCH_REPEAT         throughput runs per case, taken in turns; the median is reported (default 3)
#   BENCH_MESSAGES       round trips per latency case (default 20000)
#   BENCH_SESSIONS       session counts for the scale scenario (default "1 100 1000 5000"; a
#                        count is skipped when the machine lacks the threads for it)
#   BENCH_IDLE_SECONDS   idle phase of each session count (default 20)
#   BENCH_SETUP_SESSIONS sessions per set-up case (default 100)
#   BENCH_BUSY_SESSIONS  session counts for the busy scenario (default "1 10 100 1000")
#   BENCH_BUSY_BYTES     bytes each busy run moves in all, split over its sessions, at least
#                        4 MiB a session (default 1 GiB)
#   BENCH_STORM_ROUTERS  router counts for the restart storm (default "100 1000")
#   BENCH_TABLE_BYTES    the table each router of the storm sends (default 8 MiB)
#   BENCH_SCENARIOS      which to run (default "relay latency sessions busy storm setup micro")
#   BENCH_DOC            report path (default docs/performance.md; empty: no report)
#   BENCH_SKIP_BUILD=1   use the binaries already in build-bench/
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ -z "${BENCH_IN_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "bench.sh: needs root (network namespace, TCP-MD5)" >&2; exit 1; }
  if [ -z "${BENCH_SKIP_BUILD:-}" ]; then
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
    echo "==> build build-bench (Release)" >&2
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEERWAY_BENCH=ON >/dev/null
    cmake --build build-bench --target peerway-agent peerway-devcloud peerway-bench \
      grpc_stream_bench proxy_bench metrics_bench logger_bench forwarder_bench logstash_bench >&2
  fi
  exec env BENCH_IN_NETNS=1 unshare -n -- "$0" "$@"
fi

BYTES=${BENCH_BYTES:-1073741824}
REPEAT=${BENCH_REPEAT:-3}
SESSIONS=${BENCH_SESSIONS:-1 100 1000 5000}
IDLE=${BENCH_IDLE_SECONDS:-20}
SETUP_N=${BENCH_SETUP_SESSIONS:-100}
MESSAGES=${BENCH_MESSAGES:-20000}
BUSY_SESSIONS=${BENCH_BUSY_SESSIONS:-1 10 100 1000}
BUSY_BYTES=${BENCH_BUSY_BYTES:-1073741824}
STORM_ROUTERS=${BENCH_STORM_ROUTERS:-100 1000}
TABLE_BYTES=${BENCH_TABLE_BYTES:-8388608}
SCENARIOS=${BENCH_SCENARIOS:-relay latency sessions busy storm setup micro}
DOC=${BENCH_DOC-docs/performance.md}
B=$root/build-bench
AGENT=$B/cmd/peerway-agent/peerway-agent
DEVCLOUD=$B/tools/devcloud/peerway-devcloud
DRIVER=$B/bench/peerway-bench
GRPCB=$B/bench/grpc_stream_bench
MD5KEY=bench-md5-key
WORK=$(mktemp -d "${TMPDIR:-/tmp}/peerway-bench.XXXXXX")
RESULTS=$WORK/results.jsonl
PIDS=()

log() { printf '%s bench: %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

cleanup() {
  local rc=$? p
  trap - EXIT INT TERM
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
  done
  if [ "$rc" != 0 ]; then
    for f in "$WORK"/*.log; do
      [ -f "$f" ] || continue
      echo "---- last lines of $(basename "$f")" >&2
      tail -n 15 "$f" | cut -c1-300 >&2
    done
  fi
  if [ -n "${BENCH_KEEP:-}" ]; then echo "bench: kept $WORK" >&2; else rm -rf "$WORK"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# stop PID: TERM, then KILL after 3 s.
stop() {
  local p=$1
  kill -TERM "$p" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

# wait_listen PORT: until something listens on 127.0.0.1:PORT (10 s at most).
wait_listen() {
  for _ in $(seq 100); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  log "nothing listens on port $1"
  return 1
}

emit() {  # emit JSON: one result line, also on standard output
  echo "$1" | tee -a "$RESULTS"
}

median() { python3 -c 'import json,sys,statistics
rs=[json.loads(l) for l in sys.stdin if l.strip()]
k="mb_per_s"; rs.sort(key=lambda r: r[k]); print(json.dumps(rs[len(rs)//2]))'; }

ip link set lo up
ulimit -n "$(ulimit -Hn)"  # raising the hard limit may not be allowed here
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
log "work dir $WORK; bytes $BYTES, repeat $REPEAT; load average $LOAD0"
# What a byte through a socket costs on this machine, before anything else runs.
SYSCOST=$("$DRIVER" syscost --bytes 8192)
# The agent's allocator for the cloud too, so that the cloud's end of a stream costs what the
# bare baseline's end costs (glibc's allocator trims its heap on every freed 1 MiB message).
TCMALLOC=$(ldd "$AGENT" | awk '/libtcmalloc/ { print $3 }')

# ---- the cloud and the agent ----

# busy_bytes N: what each of N busy sessions moves.
busy_bytes() {
  local per=$((BUSY_BYTES / $1))
  [ "$per" -ge 4194304 ] || per=4194304
  echo "$per"
}

# The device table: 127.0.3.1 gets a source, 127.0.1.0/24 (sessions) and 127.0.2.0/24 (set-up)
# an echo, 127.0.4.0/24 and 127.0.5.0/24 an echo behind TCP-MD5, 127.(10+k).0.0/16 a source for
# the k-th count of busy sessions; everything else a sink.
busy_sources=
k=0
for n in $BUSY_SESSIONS; do
  busy_sources+="  {\"match\": \"127.$((10 + k)).0.0/16\", \"mode\": \"source:$(busy_bytes "$n")\"},
"
  k=$((k + 1))
done
cat >"$WORK/devices.json" <<EOF
{"devices": [
$busy_sources  {"match": "127.0.3.1", "mode": "source:$BYTES"},
  {"match": "127.0.1.0/24", "mode": "echo"},
  {"match": "127.0.2.0/24", "mode": "echo", "ttl_seconds": 600},
  {"match": "127.0.4.0/24", "mode": "echo", "md5": "$MD5KEY", "ttl_seconds": 600},
  {"match": "127.0.5.0/24", "mode": "echo", "md5": "$MD5KEY", "ttl_seconds": 600}
]}
EOF

# The cloud takes every session of the largest count, and some more.
MAX_SESSIONS=$(( $(printf '%s\n' $SESSIONS "$SETUP_N" $BUSY_SESSIONS $STORM_ROUTERS | sort -n |
  tail -1) + 1000 ))
start_devcloud() {
  LD_PRELOAD=$TCMALLOC "$DEVCLOUD" --mode sink --config "$WORK/devices.json" \
    --max-sessions "$MAX_SESSIONS" \
    --grpc-listen 127.0.0.1:20901 --metrics-listen 127.0.0.1:8186 >"$WORK/devcloud.log" 2>&1 &
  DEVCLOUD_PID=$!
  PIDS+=("$DEVCLOUD_PID")
  wait_listen 20901
}

# start_agent LISTEN [ARGS...]: the agent (AGENT_PID); with AGENT_WRAP set, under that command.
start_agent() {
  local listen=$1
  shift
  HALVEX_API_EMAIL=bench@example.com HALVEX_API_TOKEN=bench-token ${AGENT_WRAP:-} "$AGENT" \
    --region localdev --target 127.0.0.1:20901 --insecure --listen "$listen" \
    --disable-log-export --metrics-export-url http://127.0.0.1:8186/write \
    --log-level "${AGENT_LOG_LEVEL:-warn}" "$@" >>"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
  wait_listen "${listen##*:}"
  if [ -n "${AGENT_WRAP:-}" ]; then  # the agent is strace's child
    for _ in $(seq 50); do
      local child
      child=$(pgrep -P "$AGENT_PID" -x peerway-agent || true)
      if [ -n "$child" ]; then
        AGENT_PID=$child
        PIDS+=("$child")  # strace's end does not end it
        break
      fi
      sleep 0.1
    done
  fi
  sleep 1  # the control stream
}

# ---- 1. relay throughput ----

relay_run() {  # relay_run DIR WHO CMD...: one run of CMD, kept for the median of WHO
  local dir=$1 who=$2
  shift 2
  log "relay $dir: $who"
  "$@" >>"$WORK/runs-$dir-$who"
}

relay_median() {  # relay_median DIR WHO: the median of WHO's runs as its result
  local r
  r=$(median <"$WORK/runs-$1-$2")
  emit "$(jq -c --arg d "$1" --arg w "$2" '{scenario: "relay", dir: $d, who: $w} + .' <<<"$r")"
}

scenario_relay() {
  local dir
  "$DRIVER" tcp-server --listen 127.0.0.1:5001 --dir up --bytes "$BYTES" &
  PIDS+=($!)
  "$DRIVER" tcp-server --listen 127.0.0.1:5002 --dir down --bytes "$BYTES" &
  PIDS+=($!)
  "$GRPCB" server --listen 127.0.0.1:5003 &
  local gpid=$!
  PIDS+=("$gpid")
  wait_listen 5001; wait_listen 5002; wait_listen 5003
  start_agent 127.0.0.1:1790
  # The paths take turns, so that a change in the machine's load falls on all of them alike.
  local dir who
  for dir in up down; do
    local port=5001
    [ "$dir" = down ] && port=5002
    for _ in $(seq "$REPEAT"); do
      relay_run "$dir" direct-tcp "$DRIVER" pump --connect 127.0.0.1:$port --dir "$dir" \
        --bytes "$BYTES"
      relay_run "$dir" grpc-stream "$GRPCB" client --target 127.0.0.1:5003 --dir "$dir" \
        --bytes "$BYTES" --server-pid "$gpid"
      relay_run "$dir" socat socat_run "$dir" "$port"
      if [ "$dir" = down ]; then
        # The cloud's own rate: its source for the agent's router, read by the bare client.
        relay_run down cloud-stream "$GRPCB" client --target 127.0.0.1:20901 --dir down \
          --bytes "$BYTES" --cloud-session 127.0.3.1 --server-pid "$DEVCLOUD_PID"
      fi
      if [ "$dir" = up ]; then
        relay_run up agent "$DRIVER" pump --connect 127.0.0.1:1790 --dir up --bytes "$BYTES" \
          --pid "$AGENT_PID" --status http://127.0.0.1:8186/status
      else
        relay_run down agent "$DRIVER" pump --connect 127.0.0.1:1790 --from 127.0.3.1 \
          --dir down --bytes "$BYTES" --pid "$AGENT_PID"
      fi
    done
    for who in direct-tcp grpc-stream cloud-stream socat agent; do
      [ "$dir" = up ] && [ "$who" = cloud-stream ] && continue
      relay_median "$dir" "$who"
    done
  done
  stop "$AGENT_PID"
}

socat_run() {  # socat_run DIR PORT: one socat relay on :5010 to PORT, one transfer through it
  socat TCP-LISTEN:5010,bind=127.0.0.1,reuseaddr TCP:127.0.0.1:"$2" &
  local sp=$!
  wait_listen 5010 >&2
  "$DRIVER" pump --connect 127.0.0.1:5010 --dir "$1" --bytes "$BYTES" --pid "$sp"
  wait "$sp" 2>/dev/null || true
}

# ---- 2. per-message latency ----

scenario_latency() {
  # One message at a time, each echoed before the next leaves: through the agent to the
  # devcloud's echo (127.0.1.0/24), over a bare gRPC stream to an echoing server, and over one
  # TCP connection to an echo. Sizes of a keepalive and of a full update. The paths take turns in
  # ten rounds (a new connection each), so that bursts of other load fall on all of them.
  "$GRPCB" server --listen 127.0.0.1:5006 &
  PIDS+=($!)
  "$DRIVER" tcp-echo --listen 127.0.0.1:5007 &
  PIDS+=($!)
  wait_listen 5006; wait_listen 5007
  start_agent 127.0.0.1:1792
  local size who r per=$(((MESSAGES + 9) / 10))
  for size in 19 4096; do
    log "latency $size bytes: direct TCP, bare gRPC echo, agent; 10 rounds of $per each"
    for _ in $(seq 10); do
      "$DRIVER" latency --connect 127.0.0.1:5007 --size "$size" --count "$per" \
        --samples "$WORK/rtt-direct-tcp" >/dev/null
      "$GRPCB" echo --target 127.0.0.1:5006 --size "$size" --count "$per" \
        --samples "$WORK/rtt-grpc-echo" >/dev/null
      "$DRIVER" latency --connect 127.0.0.1:1792 --from 127.0.1.200 --size "$size" \
        --count "$per" --samples "$WORK/rtt-agent" >/dev/null
    done
    for who in direct-tcp grpc-echo agent; do
      r=$("$DRIVER" percentiles --samples "$WORK/rtt-$who")
      rm "$WORK/rtt-$who"
      emit "$(jq -c --arg w "$who" --argjson s "$size" \
        '{scenario: "latency", who: $w, size: $s} + .' <<<"$r")"
    done
  done
  stop "$AGENT_PID"
}

# ---- 3. many idle sessions ----

scenario_sessions() {
  local n total max api
  # The transport's cost of the same streams and messages, without the agent: a bare gRPC client
  # on the synchronous API (a thread per stream waiting in Read) and on the callback API. And the
  # router sockets' cost alone: one thread echoing every session.
  "$GRPCB" server --listen 127.0.0.1:5004 &
  PIDS+=($!)
  wait_listen 5004
  "$DRIVER" tcp-echo --listen 127.0.0.1:5005 &
  local echo_pid=$!
  PIDS+=("$echo_pid")
  wait_listen 5005
  for n in $SESSIONS; do
    # Each session costs the agent a thread, the devcloud one and the bare sync client one: keep
    # well inside pid_max.
    total=$(cut -d' ' -f4 /proc/loadavg | cut -d/ -f2)
    max=$(cat /proc/sys/kernel/pid_max)
    if [ $((total + 3 * n + 2000)) -gt "$max" ]; then
      log "sessions $n: skipped ($total tasks running, pid_max $max)"
      emit "{\"scenario\":\"sessions\",\"sessions\":$n,\"skipped\":\"needs about $((3 * n)) threads; $total of pid_max $max in use\"}"
      continue
    fi
    log "sessions $n"
    start_agent 127.0.0.1:1791
    local r rc
    # After the idle phase the agent gets SIGTERM with every session still open.
    if r=$("$DRIVER" sessions --connect 127.0.0.1:1791 --count "$n" --sources 16 \
      --pid "$AGENT_PID" --idle "$IDLE" --interval 3 --timeout 180 --term-timeout 60); then
      jq -e '.term_exit_seconds != null' <<<"$r" >/dev/null || kill -KILL "$AGENT_PID"
      rc=0
      wait "$AGENT_PID" 2>/dev/null || rc=$?
      emit "$(jq -c --argjson rc "$rc" '{scenario: "sessions"} + . + {term_exit_status: $rc}' \
        <<<"$r")"
    else
      emit "{\"scenario\":\"sessions\",\"sessions\":$n,\"skipped\":\"failed: see the log\"}"
    fi
    stop "$AGENT_PID"
    sleep 2  # let the devcloud end the sessions
    for api in sync callback; do
      log "sessions $n: bare gRPC streams, $api API"
      if r=$("$GRPCB" idle --target 127.0.0.1:5004 --api "$api" --streams "$n" --interval 3 \
        --idle "$IDLE" --per-connection 10); then  # the agent's default --multi
        emit "$(jq -c '{scenario: "sessions-grpc"} + .' <<<"$r")"
      fi
    done
    log "sessions $n: TCP echo"
    if r=$("$DRIVER" sessions --connect 127.0.0.1:5005 --count "$n" --sources 16 \
      --pid "$echo_pid" --idle "$IDLE" --interval 3 --timeout 180); then
      emit "$(jq -c '{scenario: "sessions-tcp", sessions, idle_cpu_percent}' <<<"$r")"
    fi
  done
}

# ---- 4. many sessions busy at once ----

scenario_busy() {
  # N sessions relaying at once, each from its own address: through the agent, over N bare gRPC
  # streams (ten to a connection, the agent's default --multi; callback API), and through socat
  # with one relay process per connection (fork). Each path in turn, a fresh agent for each N.
  # Ports of their own: the servers of the other scenarios still listen on theirs.
  busy_up_server
  "$GRPCB" server --listen 127.0.0.1:5023 &
  local gpid=$!
  PIDS+=("$gpid")
  wait_listen 5023
  local n k=0 per dir r
  for n in $BUSY_SESSIONS; do
    per=$(busy_bytes "$n")
    "$DRIVER" tcp-server --listen 127.0.0.1:5022 --dir down --bytes "$per" &
    local down_pid=$!
    PIDS+=("$down_pid")
    wait_listen 5022
    start_agent 127.0.0.1:1793
    for dir in up down; do
      log "busy $n $dir: $per bytes a session; agent (a first pass, then measured), bare gRPC streams, socat"
      # The agent's first pass grows its memory to what N busy sessions hold (first touch of the
      # pages); the second is the running agent's cost, as the bare client's streams are measured
      # on warm connections.
      local who
      for who in agent-first agent; do
        if [ "$dir" = up ]; then
          local src=127.6
          [ "$who" = agent-first ] && src=127.9
          r=$("$DRIVER" busy --connect 127.0.0.1:1793 --count "$n" --sources $src --dir up \
            --bytes "$per" --pid "$AGENT_PID" --status http://127.0.0.1:8186/status)
        else
          r=$("$DRIVER" busy --connect 127.0.0.1:1793 --count "$n" --sources "127.$((10 + k))" \
            --dir down --bytes "$per" --pid "$AGENT_PID")
        fi
        emit "$(jq -c --arg w "$who" '{scenario: "busy", who: $w} + .' <<<"$r")"
        sleep 1  # the sessions end
      done
      r=$("$GRPCB" client --target 127.0.0.1:5023 --dir "$dir" --bytes "$per" --streams "$n" \
        --per-connection 10 --server-pid "$gpid")
      emit "$(jq -c --arg d "$dir" '{scenario: "busy", who: "grpc-stream", dir: $d,
        sessions: .streams} + .' <<<"$r")"
      r=$(socat_busy "$dir" "$n" "$per" 127.7)
      emit "$(jq -c '{scenario: "busy", who: "socat"} + .' <<<"$r")"
    done
    stop "$AGENT_PID"
    stop "$down_pid"
    sleep 2  # the cloud ends the sessions
    k=$((k + 1))
  done
}

# busy_up_server: the sink behind socat for the busy scenario and the storm (:5021), once.
busy_up_server() {
  ss -Hltn "sport = :5021" | grep -q . && return 0
  "$DRIVER" tcp-server --listen 127.0.0.1:5021 --dir up --bytes 0 &
  PIDS+=($!)
  wait_listen 5021
}

# socat_busy DIR N BYTES SOURCES [SPREAD]: one socat relay process per connection on :5024 to the
# up (:5021) or down (:5022) server, N connections through it at once.
socat_busy() {
  local port=5021
  [ "$1" = down ] && port=5022
  socat TCP-LISTEN:5024,bind=127.0.0.1,reuseaddr,fork,backlog=4096 TCP:127.0.0.1:$port &
  local sp=$!
  wait_listen 5024 >&2
  "$DRIVER" busy --connect 127.0.0.1:5024 --count "$2" --sources "$4" --dir "$1" --bytes "$3" \
    --spread "${5:-0}" --pid "$sp" --children 1
  stop "$sp"
}

# ---- 5. a restart storm ----

scenario_storm() {
  # N routers connect within one second, each sending its table (BGP UPDATEs), to an agent that
  # has just started (nothing cached): the time until the cloud holds every byte, each router's
  # time, the agent's peak memory and what its sessions kept for resends, and how many lookups
  # timed out. Against socat (a relay process per connection) in the same run.
  busy_up_server
  local n k=0 r kept timeouts
  touch "$WORK/agent.log"
  for n in $STORM_ROUTERS; do
    log "storm $n routers, $TABLE_BYTES bytes each: agent"
    local lines
    lines=$(wc -l <"$WORK/agent.log")
    start_agent 127.0.0.1:1794
    storm_kept_peak "$WORK/kept-$n" &
    local sampler=$!
    r=$("$DRIVER" busy --connect 127.0.0.1:1794 --count "$n" --sources "127.$((30 + k))" \
      --dir up --bytes "$TABLE_BYTES" --spread 1 --pid "$AGENT_PID" \
      --status http://127.0.0.1:8186/status)
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    kept=$(cat "$WORK/kept-$n" 2>/dev/null || echo 0)
    timeouts=$(tail -n +"$((lines + 1))" "$WORK/agent.log" | grep -c "DbFetch: failed" || true)
    emit "$(jq -c --argjson kept "$kept" --argjson t "$timeouts" \
      '{scenario: "storm", who: "agent"} + . + {kept_peak_bytes: $kept, lookups_failed: $t}' \
      <<<"$r")"
    stop "$AGENT_PID"
    log "storm $n routers: socat"
    r=$(socat_busy up "$n" "$TABLE_BYTES" "127.$((40 + k))" 1)
    emit "$(jq -c '{scenario: "storm", who: "socat"} + .' <<<"$r")"
    sleep 2
    k=$((k + 1))
  done
}

# storm_kept_peak FILE: the peak of what the agent's sessions keep for resends, written to FILE
# every 0.2 s until killed.
storm_kept_peak() {
  local peak=0 v
  while sleep 0.2; do
    v=$(curl -sf http://127.0.0.1:20920/metrics |
      awk -v m=peerway_agent_client_upstream_kept_bytes '$1 == m || index($1, m "{") == 1 { s += $2 }
        END { printf "%.0f", s }')
    if [ "${v:-0}" -gt "$peak" ]; then
      peak=$v
      echo "$peak" >"$1"
    fi
  done
}

# ---- 6. session set-up, with and without just-in-time MD5 ----

scenario_setup() {
  command -v strace >/dev/null || { log "strace missing: no knock-to-key figures"; }
  # The agent runs under strace, which stops it only on setsockopt: the TCP_MD5SIG calls give
  # the time each key was installed.
  AGENT_WRAP=""
  if command -v strace >/dev/null; then
    AGENT_WRAP="strace -f -ttt -xx -s 400 --seccomp-bpf -e trace=setsockopt -o $WORK/strace.out"
  fi
  AGENT_WRAP=$AGENT_WRAP AGENT_LOG_LEVEL=info start_agent 127.0.0.1:179 --enable-md5-support
  local r case src n
  # plain: no MD5. md5-lookup: each router's first connection, the knock's lookup goes to the
  # cloud. md5-cache: the same routers again (seconds later), the knock is answered from the
  # cache. md5-reconnect: ten routers connect again 0.2 s after their previous session closed.
  for case in plain md5-lookup md5-cache md5-reconnect; do
    src=127.0.4 n=$SETUP_N
    local md5=(--md5 "$MD5KEY")
    case $case in
      plain) src=127.0.2 md5=() ;;
      md5-reconnect)
        src=127.0.5 n=10
        "$DRIVER" setup --connect 127.0.0.1:179 --count $n --parallel 10 --source-base $src \
          "${md5[@]}" >/dev/null ;;
    esac
    log "set-up: $case ($n sessions)"
    r=$("$DRIVER" setup --connect 127.0.0.1:179 --count "$n" --parallel 10 \
      --source-base "$src" "${md5[@]}" --each "$WORK/setup-$case.json")
    emit "$(jq -c --arg c "$case" '{scenario: "setup", case: $c} + .' <<<"$r")"
    [ "$case" = md5-cache ] || sleep 2  # previous sessions fully ended
  done
  stop "$AGENT_PID"
  if [ -s "$WORK/strace.out" ]; then
    for case in md5-lookup md5-cache md5-reconnect; do
      r=$(python3 "$root/bench/knock_to_key.py" "$WORK/setup-$case.json" "$WORK/strace.out")
      emit "$(jq -c --arg c "$case" '{scenario: "syn-to-key", case: $c} + .' <<<"$r")"
    done
  fi
}

# ---- 7. micro benchmarks ----

scenario_micro() {
  local b
  for b in proxy_bench metrics_bench logger_bench forwarder_bench logstash_bench; do
    local exe
    exe=$(find "$B" -name "$b" -type f -perm -u+x | head -1)
    [ -n "$exe" ] || { log "$b not built"; continue; }
    log "micro: $b"
    "$exe" --benchmark_min_time=0.3 --benchmark_out="$WORK/$b.json" \
      --benchmark_out_format=json >/dev/null 2>"$WORK/$b.log"
    jq -c '.benchmarks[] | {scenario: "micro", name, ns: (if .time_unit == "us" then .real_time * 1000
      elif .time_unit == "ms" then .real_time * 1e6 else .real_time end), iterations}
      + (if .p99_ns then {p50_ns, p99_ns} else {} end)' \
      "$WORK/$b.json" | while read -r line; do emit "$line"; done
  done
}

start_devcloud
for s in $SCENARIOS; do
  "scenario_$s"
done

jq -cn --arg cpu "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)" \
  --argjson cores "$(nproc)" --arg kernel "$(uname -r)" --argjson syscost "$SYSCOST" \
  --arg load0 "$LOAD0" --arg load "$(cut -d' ' -f1-3 /proc/loadavg)" \
  --argjson bytes "$BYTES" --argjson repeat "$REPEAT" --argjson messages "$MESSAGES" \
  --arg sessions "$SESSIONS" --argjson idle "$IDLE" --argjson setup "$SETUP_N" \
  --arg commit "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
  --arg date "$(date -u +%Y-%m-%dT%H:%MZ)" \
  '{scenario: "machine", cpu: $cpu, cores: $cores, kernel: $kernel,
    syscall_ns_per_8k_write_read: $syscost.ns_per_write_read,
    syscall_median_ns_per_8k_write_read: $syscost.median_ns_per_write_read,
    loadavg_start: $load0, loadavg: $load, bytes: $bytes, repeat: $repeat, messages: $messages,
    sessions: $sessions, idle_seconds: $idle, setup_sessions: $setup, commit: $commit,
    date: $date}' >>"$RESULTS"

python3 "$root/bench/report.py" "$RESULTS" ${DOC:+"$root/$DOC"}
