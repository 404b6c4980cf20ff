#!/usr/bin/env bash
# Fifty nodes as users run them across networks: one seed (provide
# --peer-relay), 40 providers with an engine and model each, 9 gateways, each
# node on a host of its own (a namespace on one bridge), only the seed as
# --bootstrap; once with mDNS blocked, once open. See swarm_bench.mjs for the
# rows, the caps and the knobs. Needs root for the namespaces: without it
# prints why and no rows.
# Usage: swarm.sh [FILTER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agents_in_netns.bash"
agents_in_netns "swarm" "$here/swarm_bench.mjs" "${1:-}"
