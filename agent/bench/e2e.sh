#!/usr/bin/env bash
# The whole path, in one run: provide (A) and serve (B) as processes in a
# loopback-only network namespace made here (a node multicasts at start),
# a paced fake engine behind A and a fake Anthropic service behind B's BYOK
# path. Rows (see e2e_bench.mjs) each beside the engine or service called
# directly, or beside the limit. Needs root for the namespace: without it
# prints why and no rows. Usage: e2e.sh [FILTER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agents_in_netns.bash"
agents_in_netns "e2e" "$here/e2e_bench.mjs" "${1:-}"
