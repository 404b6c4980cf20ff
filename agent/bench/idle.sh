#!/usr/bin/env bash
# provide (a stand-in OpenAI-compatible engine behind it, default settings)
# and serve, started and left idle, in a loopback-only network namespace
# made here (a node multicasts at start); see idle_bench.mjs for the rows.
# Needs root for the namespace: without it prints why and no rows.
# Usage: idle.sh [FILTER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agents_in_netns.bash"
agents_in_netns "idle" "$here/idle_bench.mjs" "${1:-}"
