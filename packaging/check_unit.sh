#!/bin/sh
# Verifies the systemd unit with systemd-analyze: syntax, known settings, and that ExecStart runs
# a binary (the built one stands in for /usr/bin/peerway-agent, an empty file for the
# environment file). Exit 77 (skipped) when systemd-analyze is not installed.
#   check_unit.sh UNIT BINARY
set -eu
unit=$1 binary=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed (it comes with the systemd package)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
: >"$dir/environment"
sed -e "s|/usr/bin/peerway-agent|$binary|" -e "s|/etc/default/peerway-agent|$dir/environment|" \
  "$unit" >"$dir/peerway-agent.service"
out=$(systemd-analyze verify "$dir/peerway-agent.service" 2>&1) || { echo "$out"; exit 1; }
# verify exits 0 on some warnings (unknown settings, bad values): any output is a failure.
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
for setting in 'DynamicUser=yes' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' \
    'PrivateTmp=yes' 'Restart=on-failure' 'SystemCallFilter=@system-service' \
    'AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_NET_RAW' \
    'CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_NET_RAW' \
    'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK AF_PACKET'; do
  grep -qx "$setting" "$unit" || { echo "missing: $setting"; exit 1; }
done
# The token never appears on the command line.
if grep -E '^ExecStart=.*(--token|HALVEX_API_TOKEN)' "$unit"; then
  echo "the token is on the command line"
  exit 1
fi
echo "unit verified"
