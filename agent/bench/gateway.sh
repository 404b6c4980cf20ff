#!/usr/bin/env bash
# The gateway's own cost, in one run, against fake upstreams on 127.0.0.1:
#   gateway_byok/*            a bring-your-own-key chat through the gateway against
#                             the same request to the fake service directly, one
#                             connection: p50 latency (non-streamed) and time to the
#                             first SSE byte (streamed), with the added time against
#                             its budget (0.5 ms and 1 ms)
#   gateway_streams_500/*     500 concurrent streamed chats through one gateway
#                             (scripted network workers): answers whole and unmixed,
#                             the gateway's RSS after the first 50 against the end,
#                             requests/s against the same 500 streams served by the
#                             fake service directly
# Prints one JSON row per line for scripts/bench. Usage: gateway.sh [FILTER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
if [[ ! -x "$bin/gateway_fake_server" ]] || ! command -v node >/dev/null; then
  echo "gateway bench: needs $bin/gateway_fake_server and node" >&2
  exit 0
fi
exec node "$here/gateway_bench.mjs" "$bin/gateway_fake_server" "${1:-}"
