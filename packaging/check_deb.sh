#!/bin/sh
# Builds the Debian package from a build folder with CPack and checks its files, their modes and
# its control data; then installs, removes and purges it with dpkg in a throwaway root and checks
# what each step leaves there, and that nothing of this machine changed.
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
[ $fail = 0 ] || exit 1
if [ "$(id -u)" != 0 ]; then
  echo "skipped: installing with dpkg needs root (the package itself is checked)"
  exit 77
fi

# dpkg with a database of its own below $root; the maintainer scripts run without a chroot (the
# root has no shell) and, seeing DPKG_ROOT, touch only files below it. The shared libraries the
# package depends on are this machine's, hence --force-depends.
root=$dir/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
in_root() {
  dpkg --root="$root" --log="$dir/dpkg.log" --force-script-chrootless --force-depends "$@" \
    >>"$dir/dpkg.out" 2>&1 || { cat "$dir/dpkg.out"; exit 1; }
}
check() {  # check DESCRIPTION TEST...
  what=$1
  shift
  if ! "$@"; then
    echo "after $step: $what"
    fail=1
  fi
}
# What this machine has that the package could change: users and groups, the unit, the file.
host_state() {
  cat /etc/passwd /etc/group
  ls -l /etc/default/peerway-agent /usr/lib/systemd/system/peerway-agent.service \
    /etc/systemd/system/multi-user.target.wants/peerway-agent.service 2>&1 || true
}
host_state >"$dir/host.before"

step=install
in_root -i "$deb"
check "not installed" [ "$(dpkg-query --root="$root" -W -f='${Status}' peerway-agent)" = "install ok installed" ]
check "the binary does not run" "$root/usr/bin/peerway-agent" --version
check "the environment file is not root's alone" \
  [ "$(stat -c '%a %U %G' "$root/etc/default/peerway-agent")" = "600 root root" ]
unit=$root/usr/lib/systemd/system/peerway-agent.service
check "no unit" [ -f "$unit" ]
check "the unit is enabled" [ ! -e "$root/etc/systemd/system/multi-user.target.wants/peerway-agent.service" ]
# The service user is systemd's dynamic user: the package creates none.
check "the unit has no dynamic user" grep -qx 'DynamicUser=yes' "$unit"
check "the package created a user" [ ! -e "$root/etc/passwd" ]
check "the package created a group" [ ! -e "$root/etc/group" ]
check "the docs are missing" [ -f "$root/usr/share/doc/peerway-agent/operations.md" ]

step=remove
in_root -r peerway-agent
check "the binary is left" [ ! -e "$root/usr/bin/peerway-agent" ]
check "the unit is left" [ ! -e "$unit" ]
check "the operator's environment file is gone" [ -f "$root/etc/default/peerway-agent" ]

step=purge
in_root -P peerway-agent
check "the environment file is left" [ ! -e "$root/etc/default/peerway-agent" ]
check "still known to dpkg" [ -z "$(dpkg-query --root="$root" -W -f='${Status}' peerway-agent 2>/dev/null)" ]

host_state >"$dir/host.after"
step="all steps"
check "this machine changed" cmp -s "$dir/host.before" "$dir/host.after"
[ $fail = 0 ] && echo "installed, removed and purged in $root"
exit $fail
