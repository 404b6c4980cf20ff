#!/usr/bin/env bash
# provide (a stand-in OpenAI-compatible engine behind it, default settings)
# and serve, started and left idle, in a loopback-only network namespace
# made here (a node multicasts at start); see idle_bench.mjs for the rows.
# Needs root for the namespace: without it prints why and no rows.
# Usage: idle.sh [FILTER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
if [[ ! -x "$bin/velthorne-agent" ]] || ! command -v node >/dev/null; then
  echo "idle bench: needs $bin/velthorne-agent and node" >&2
  exit 0
fi
if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "idle bench: skipped: needs root and \`ip netns\` (the agents run in a loopback-only namespace)" >&2
  exit 0
fi
ns="vel-idle-bench-$$"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link set lo multicast on
ip -n "$ns" route add 224.0.0.0/4 dev lo
VELTHORNE_BIN_DIR=$bin VELTHORNE_SYSTEM_NETNS=$ns ip netns exec "$ns" node "$here/idle_bench.mjs" "${1:-}"
