#!/usr/bin/env bash
# The connection stack over real sockets on 127.0.0.1, ours (p2p-bench) against
# js-libp2p (p2p/bench/js/bench.mjs, packages pinned in tests/interop):
#   p2p_bulk_tcp_vs_seal   one stream TCP+Noise+Yamux, ours->ours, against
#                          libsodium's raw ChaCha20-Poly1305 seal on one core
#   p2p_bulk_tcp_vs_js     the same transfer, ours->ours against js->js
#   p2p_setups_vs_js       sequential connection set-ups (TCP+Noise XX+Yamux,
#                          dial then close) per second, each side dialling its own kind
#   p2p_idle_rss_vs_js     listener RSS growth with P2P_BENCH_CONNS idle connections
#   p2p_idle_rss_per_conn_vs_js   the same per connection
#   p2p_node_rss_vs_js     listener RSS with the connections held (whole process)
# For memory the ratio is js / ours (above 1: ours is smaller).
# Prints one JSON row per line for scripts/bench. Usage: transport.sh [FILTER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
filter=${1:-}
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
bench=$bin/p2p-bench
js=(node --import "$root/tests/interop/polyfill.mjs" "$here/js/bench.mjs")
bytes=${P2P_BENCH_BYTES:-$((256 << 20))}
conns=${P2P_BENCH_CONNS:-1000}
setup_secs=${P2P_BENCH_SETUP_SECONDS:-3}

# A build without the p2p module has nothing to measure here.
[[ -x $bench ]] || { echo "transport.sh: $bench not built, skipped" >&2; exit 0; }
command -v node >/dev/null || { echo "transport.sh: node is needed" >&2; exit 1; }
[[ -d $root/tests/interop/node_modules ]] || { echo "transport.sh: run npm ci in tests/interop" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

wanted() { [[ -z $filter ]] || grep -Eq -- "$filter" <<<"$1"; }

# start NAME CMD...: runs CMD in the background with stdout to $tmp/NAME; sets $pid.
start() {
  local name=$1; shift
  "$@" >"$tmp/$name" 2>"$tmp/$name.err" &
  pid=$!
  pids+=("$pid")
}

# wait_line FILE REGEX: the first line of FILE matching REGEX (30 s at most).
wait_line() {
  local i line
  for ((i = 0; i < 300; i++)); do
    line=$(grep -Em1 -- "$2" "$1" 2>/dev/null || true)
    if [[ -n $line ]]; then echo "$line"; return 0; fi
    sleep 0.1
  done
  echo "transport.sh: timed out waiting for $2 in $1:" >&2
  cat "$1" "$1.err" >&2 || true
  return 1
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

field() { python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())[sys.argv[1]])' "$1"; }

# run_json CMD...: runs CMD to completion, prints its last JSON line; fails on an error event.
run_json() {
  local out
  out=$("$@" | tail -n1)
  if [[ $out != \{* ]] || grep -q '"event": *"error"' <<<"$out"; then
    echo "transport.sh: $* failed: $out" >&2
    return 1
  fi
  echo "$out"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

row() {  # name ours reference unit ratio
  python3 -c 'import json,sys; n,o,r,u,x=sys.argv[1:]; print(json.dumps({"name":n,"ours":float(o),"reference":float(r),"unit":u,"ratio":float(x)}))' "$@"
}
div() { python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$1" "$2"; }
mib() { python3 -c "import sys; print(float(sys.argv[1]) / 1048576)" "$1"; }

listen_ours() {
  start ours-listen "$bench" listen
  ours_pid=$pid
  ours_addr=$(wait_line "$tmp/ours-listen" '^/ip4/127\.0\.0\.1/tcp/[0-9]+/p2p/')
}
listen_js() {
  start js-listen "${js[@]}" listen
  js_pid=$pid
  js_addr=$(wait_line "$tmp/js-listen" '^/ip4/127\.0\.0\.1/tcp/[0-9]+/p2p/')
}

if wanted p2p_bulk_tcp_vs_seal || wanted p2p_bulk_tcp_vs_js; then
  listen_ours
  ours_rate=$(run_json "$bench" bulk "$ours_addr" --bytes "$bytes" | field bytes_per_second)
  stop "$ours_pid"
  if wanted p2p_bulk_tcp_vs_seal; then
    seal_rate=$(run_json "$bench" seal --seconds 1 | field bytes_per_second)
    row p2p_bulk_tcp_vs_seal "$(mib "$ours_rate")" "$(mib "$seal_rate")" MiB/s "$(div "$ours_rate" "$seal_rate")"
  fi
  if wanted p2p_bulk_tcp_vs_js; then
    listen_js
    js_rate=$(run_json "${js[@]}" bulk "$js_addr" "$bytes" | field bytes_per_second)
    stop "$js_pid"
    row p2p_bulk_tcp_vs_js "$(mib "$ours_rate")" "$(mib "$js_rate")" MiB/s "$(div "$ours_rate" "$js_rate")"
  fi
fi

if wanted p2p_setups_vs_js; then
  listen_ours
  ours_setups=$(run_json "$bench" setups "$ours_addr" --seconds "$setup_secs" | field per_second)
  stop "$ours_pid"
  listen_js
  js_setups=$(run_json "${js[@]}" setups "$js_addr" "$setup_secs" | field per_second)
  stop "$js_pid"
  row p2p_setups_vs_js "$ours_setups" "$js_setups" conn/s "$(div "$ours_setups" "$js_setups")"
fi

# hold_rss PID ADDR NAME: sets rss_before, rss_after (KiB) of the listener PID
# around $conns idle connections held by our dialer (the same dialer for both).
hold_rss() {
  sleep 1
  rss_before=$(rss_kib "$1")
  start "$3-hold" "$bench" hold "$2" --count "$conns" --concurrency 16
  local holder=$pid
  wait_line "$tmp/$3-hold" '"event":"(ready|error)"' >/dev/null
  if grep -q '"error"' "$tmp/$3-hold"; then cat "$tmp/$3-hold" >&2; return 1; fi
  sleep 2  # let the listener finish its side of the last upgrades
  rss_after=$(rss_kib "$1")
  stop "$holder"
}

if wanted p2p_idle_rss_vs_js || wanted p2p_idle_rss_per_conn_vs_js || wanted p2p_node_rss_vs_js; then
  listen_ours
  hold_rss "$ours_pid" "$ours_addr" ours
  ours_before=$rss_before ours_after=$rss_after
  stop "$ours_pid"
  listen_js
  hold_rss "$js_pid" "$js_addr" js
  js_before=$rss_before js_after=$rss_after
  stop "$js_pid"
  ours_growth=$((ours_after - ours_before)) js_growth=$((js_after - js_before))
  ((ours_growth > 0)) || ours_growth=1
  wanted p2p_idle_rss_vs_js &&
    row p2p_idle_rss_vs_js "$(div "$ours_growth" 1024)" "$(div "$js_growth" 1024)" MiB "$(div "$js_growth" "$ours_growth")"
  wanted p2p_idle_rss_per_conn_vs_js &&
    row p2p_idle_rss_per_conn_vs_js "$(div "$ours_growth" "$conns")" "$(div "$js_growth" "$conns")" KiB/conn \
      "$(div "$js_growth" "$ours_growth")"
  wanted p2p_node_rss_vs_js &&
    row p2p_node_rss_vs_js "$(div "$ours_after" 1024)" "$(div "$js_after" 1024)" MiB "$(div "$js_after" "$ours_after")"
fi
exit 0
