#!/usr/bin/env bash
# How soon the end of a streamed answer follows its last text piece under
# load: provide and serve as processes in a loopback-only network namespace
# made here (a node multicasts at start), a paced fake engine behind the
# provider, 500 streamed chats at once through the gateway. Rows (see
# stream_end_bench.mjs) set the time from the last piece to [DONE] beside
# the same run's time between two pieces. Needs root for the namespace:
# without it prints why and no rows. Usage: stream_end.sh [FILTER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
if [[ ! -x "$bin/velthorne-agent" ]] || ! command -v node >/dev/null; then
  echo "stream end bench: needs $bin/velthorne-agent and node" >&2
  exit 0
fi
if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "stream end bench: skipped: needs root and \`ip netns\` (the agents run in a loopback-only namespace)" >&2
  exit 0
fi
ns="vel-stream-end-bench-$$"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link set lo multicast on
ip -n "$ns" route add 224.0.0.0/4 dev lo
VELTHORNE_BIN_DIR=$bin VELTHORNE_SYSTEM_NETNS=$ns ip netns exec "$ns" node "$here/stream_end_bench.mjs" "${1:-}"
