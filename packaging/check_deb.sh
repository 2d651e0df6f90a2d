#!/bin/sh
# Builds the Debian package from a build folder with CPack and checks its files, their modes and
# its control data.
#   check_deb.sh BUILD_DIR
set -eu
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir" >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log"; exit 1; }
deb=$(ls "$dir"/peerway-agent_*.deb)
dpkg-deb -c "$deb" >"$dir/files"
cat "$dir/files"
fail=0
expect() {  # expect MODE PATH
  if ! grep -qE "^$1 root/root .* \./$2\$" "$dir/files"; then
    echo "missing or wrong mode/owner: $1 $2"
    fail=1
  fi
}
expect '-rwxr-xr-x' 'usr/bin/peerway-agent'
expect '-rw-r--r--' 'usr/lib/systemd/system/peerway-agent.service'
expect '-rw-------' 'etc/default/peerway-agent'
expect '-rw-r--r--' 'usr/share/doc/peerway-agent/README.md'
expect '-rw-r--r--' 'usr/share/doc/peerway-agent/operations.md'
expect '-rw-r--r--' 'usr/share/doc/peerway-agent/peerway-agent.rules.yml'
expect '-rw-r--r--' 'usr/share/doc/peerway-agent/peerway-agent.dashboard.json'
dpkg-deb -f "$deb" Package Version Depends
[ "$(dpkg-deb -f "$deb" Package)" = peerway-agent ] || fail=1
dpkg-deb -f "$deb" Depends | grep -q 'libgrpc++' || { echo "Depends lacks the shared libraries"; fail=1; }
dpkg-deb -e "$deb" "$dir/control"
grep -qx /etc/default/peerway-agent "$dir/control/conffiles" || { echo "environment file is not a conffile"; fail=1; }
exit $fail
