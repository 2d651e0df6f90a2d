#!/usr/bin/env bash
# Installs what is missing, builds peerway-agent into build/ and runs it.
#
# The session proxy is not built yet, so for now the agent is only asked for its usage: there is
# nothing for it to relay to. Once the development cloud exists this script runs the whole chain.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

# ccache keeps its cache across fresh clones; relative paths make hits independent of the folder.
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}

echo "==> configure build/"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "==> build peerway-agent"
cmake --build build -j "$(nproc)" --target peerway-agent

agent=build/cmd/peerway-agent/peerway-agent
echo
echo "==> $agent --version"
"$agent" --version
echo
echo "==> $agent --help"
"$agent" --help
echo
echo "quickstart: the session proxy is not built yet, so the agent only shows its usage here."
echo "quickstart: with HALVEX_API_EMAIL and HALVEX_API_TOKEN set, '$agent' starts and waits for"
echo "quickstart: SIGINT or SIGTERM, but it does not relay BGP sessions yet."
