# Sourced by the benches that start whole agents (not executable: scripts/bench
# runs only executable *.sh). agents_in_netns LABEL SCRIPT.mjs [FILTER] runs
# the node script inside a loopback-only network namespace made for it (a
# node multicasts at start), with the suite's helpers told of it; without
# root, the agent binary or node it prints why and no rows.
agents_in_netns() {
  local label=$1 script=$2 filter=${3:-}
  local root bin
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
  if [[ ! -x "$bin/velthorne-agent" ]] || ! command -v node >/dev/null; then
    echo "$label bench: needs $bin/velthorne-agent and node" >&2
    return 0
  fi
  if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
    echo "$label bench: skipped: needs root and \`ip netns\` (the agents run in a loopback-only namespace)" >&2
    return 0
  fi
  ns="vel-${label// /-}-bench-$$"
  trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set lo multicast on
  ip -n "$ns" route add 224.0.0.0/4 dev lo
  # The system suite's helpers run only inside the namespace they are told of.
  VELTHORNE_BIN_DIR=$bin VELTHORNE_SYSTEM_NETNS=$ns ip netns exec "$ns" node "$script" "$filter"
}
