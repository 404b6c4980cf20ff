#!/usr/bin/env bash
# The whole path, in one run: provide (A) and serve (B) as processes in a
# loopback-only network namespace made here (a node multicasts at start),
# a paced fake engine behind A and a fake Anthropic service behind B's BYOK
# path. Rows (see e2e_bench.mjs) each beside the engine or service called
# directly, or beside the limit. Needs root for the namespace: without it
# prints why and no rows. Usage: e2e.sh [FILTER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
if [[ ! -x "$bin/velthorne-agent" ]] || ! command -v node >/dev/null; then
  echo "e2e bench: needs $bin/velthorne-agent and node" >&2
  exit 0
fi
if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "e2e bench: skipped: needs root and \`ip netns\` (the agents run in a loopback-only namespace)" >&2
  exit 0
fi
ns="vel-e2e-bench-$$"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link set lo multicast on
ip -n "$ns" route add 224.0.0.0/4 dev lo
# The system suite's helpers run only inside the namespace they are told of.
VELTHORNE_BIN_DIR=$bin VELTHORNE_SYSTEM_NETNS=$ns ip netns exec "$ns" node "$here/e2e_bench.mjs" "${1:-}"
