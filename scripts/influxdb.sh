#!/usr/bin/env bash
# A private InfluxDB 1.x for tests: its own configuration and data folder, HTTP on a free loopback
# port, nothing else listening, never a system service.
#   scripts/influxdb.sh start DIR   starts influxd, waits (at most 30 s) until it answers /ping and
#                                   writes its base URL to DIR/url (and its pid to DIR/pid)
#   scripts/influxdb.sh stop DIR    stops it and removes DIR
# Exits 77 when influxd is not installed (tests count that as skipped).
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { sed -n '2,8p' "$0"; exit 2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

case $cmd in
start)
  command -v influxd >/dev/null || { echo "influxd is not installed"; exit 77; }
  rm -rf "$dir"
  mkdir -p "$dir"
  http_port=$(free_port)
  rpc_port=$(free_port)
  cat >"$dir/influxdb.conf" <<EOT
reporting-disabled = true
bind-address = "127.0.0.1:$rpc_port"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:$http_port"
  log-enabled = false
  pprof-enabled = false
[logging]
  level = "warn"
  suppress-logo = true
EOT
  influxd -config "$dir/influxdb.conf" >"$dir/influxd.log" 2>&1 &
  echo $! >"$dir/pid"
  url="http://127.0.0.1:$http_port"
  for _ in $(seq 1 300); do
    if curl -fs -o /dev/null "$url/ping" 2>/dev/null; then
      echo "$url" >"$dir/url"
      echo "influxdb: $url (pid $(cat "$dir/pid"))"
      exit 0
    fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "influxdb did not start; its log:"
  cat "$dir/influxd.log"
  exit 1
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  sed -n '2,8p' "$0"
  exit 2
  ;;
esac
