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
source "$here/agents_in_netns.bash"
agents_in_netns "stream end" "$here/stream_end_bench.mjs" "${1:-}"
