#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking need.
# Idempotent: runs apt-get only when a package is missing, and `apt-get update` only then.
set -euo pipefail

packages=(
  # toolchain and build (llvm-16 for llvm-symbolizer-16: sanitizer reports with file and line)
  build-essential cmake ninja-build ccache pkg-config git clang-16 libclang-rt-16-dev llvm-16
  # gRPC and protobuf
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  # libraries
  libpcap-dev prometheus-cpp-dev libboost-dev libboost-stacktrace-dev libcurl4-openssl-dev
  libcli11-dev nlohmann-json3-dev libsimdjson-dev rapidjson-dev libfmt-dev
  libgoogle-perftools-dev google-perftools libcap-dev uuid-dev libtomlplusplus-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers and network tools for end-to-end tests
  bird2 gobgpd socat iproute2 tcpdump curl
  # a long, lossy, cuttable link for the WAN lab (scripts/wan.sh): vde_switch and wirefilter
  # delay and drop frames (the kernel has no netem), nftables cuts the link
  vde2 nftables
  # real metrics peers: a line-protocol receiver (influxd) and the exposition checker (promtool)
  influxdb prometheus
  # checks of the Kubernetes manifests
  python3-yaml
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
