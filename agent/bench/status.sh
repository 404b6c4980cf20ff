#!/usr/bin/env bash
# The status endpoint against a minimal Beast server answering the same
# bytes (status-bench), both in this run, on 127.0.0.1:
#   status_healthz_rps      GET /healthz exchanges per second, one connection
#                           each, from 4 client threads; ratio ours/ref
#   status_healthz_p99      99th-percentile exchange time; ratio ref/ours
#   status_rss_64_slow      resident memory taken by 64 connections that sent
#                           half a head and stall; ratio ref/ours
# Each side runs STATUS_BENCH_ROUNDS times (default 3), alternating; the
# median counts. Prints one JSON row per line for scripts/bench.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
filter=${1:-}
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
prog=$bin/status-bench
rounds=${STATUS_BENCH_ROUNDS:-3}
requests=${STATUS_BENCH_REQUESTS:-20000}
[[ -x $prog ]] || { echo "status.sh: $prog not built, skipped" >&2; exit 0; }
wanted() { [[ -z $filter ]] || grep -Eq -- "$filter" <<<"$1"; }

# median FIELD JSON-LINES...
median() {
  local f=$1; shift
  printf '%s\n' "$@" | python3 -c '
import json, statistics, sys
print(statistics.median(json.loads(l)[sys.argv[1]] for l in sys.stdin if l.strip()))' "$f"
}
row() {  # NAME OURS REF UNIT HIGHER_IS_BETTER
  python3 -c '
import json, sys
n, o, r, u, hi = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
ratio = (o / r if r else float("inf")) if hi else (r / o if o else float("inf"))
print(json.dumps({"name": n, "ours": o, "reference": r, "unit": u, "ratio": ratio}))' "$@"
}

if wanted status_healthz_rps || wanted status_healthz_p99; then
  ours=() ref=()
  for ((i = 0; i < rounds; i++)); do
    ours+=("$("$prog" rate --server ours --requests "$requests")")
    ref+=("$("$prog" rate --server ref --requests "$requests")")
  done
  wanted status_healthz_rps && row status_healthz_rps "$(median rps "${ours[@]}")" "$(median rps "${ref[@]}")" req/s 1
  wanted status_healthz_p99 && row status_healthz_p99 "$(median p99_us "${ours[@]}")" "$(median p99_us "${ref[@]}")" us 0
fi
if wanted status_rss_64_slow; then
  ours=() ref=()
  for ((i = 0; i < rounds; i++)); do
    ours+=("$("$prog" rss --server ours --slow 64)")
    ref+=("$("$prog" rss --server ref --slow 64)")
  done
  row status_rss_64_slow "$(median rss_delta_kib "${ours[@]}")" "$(median rss_delta_kib "${ref[@]}")" KiB 0
fi
