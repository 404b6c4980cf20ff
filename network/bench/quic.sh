#!/usr/bin/env bash
# The QUIC transport over 127.0.0.1, in one run:
#   quic_bulk_vs_tcp         one stream, QUIC ours->ours (quic-bench) against
#                            TCP+Noise+Yamux ours->ours (p2p-bench); ratio ours/TCP
#   quic_bulk_vs_js          the same QUIC transfer against js->js QUIC
#                            (@chainsafe/libp2p-quic); ratio ours/js
#   quic_handshakes_vs_js    sequential QUIC connection set-ups (handshake, close)
#                            per second, ours->ours against js->js
# Prints one JSON row per line for scripts/bench. Usage: quic.sh [FILTER]
# QUIC_BENCH_BYTES (default 256 MiB), QUIC_BENCH_SETUP_SECONDS (default 3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
filter=${1:-}
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
qbench=$bin/quic-bench
tbench=$bin/p2p-bench
js=(node --import "$root/tests/interop/polyfill.mjs" "$here/js/quic_bench.mjs")
bytes=${QUIC_BENCH_BYTES:-$((256 << 20))}
setup_secs=${QUIC_BENCH_SETUP_SECONDS:-3}

# A build without the network module has nothing to measure here.
[[ -x $qbench ]] || { echo "quic.sh: $qbench not built, skipped" >&2; exit 0; }
command -v node >/dev/null || { echo "quic.sh: node is needed" >&2; exit 1; }
[[ -d $root/tests/interop/node_modules ]] || { echo "quic.sh: run npm ci in tests/interop" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

wanted() { [[ -z $filter ]] || grep -Eq -- "$filter" <<<"$1"; }

start() {  # start NAME CMD...: CMD in the background, stdout to $tmp/NAME; sets $pid
  local name=$1; shift
  "$@" >"$tmp/$name" 2>"$tmp/$name.err" &
  pid=$!
  pids+=("$pid")
}

wait_line() {  # wait_line FILE REGEX: first matching line (30 s at most)
  local i line
  for ((i = 0; i < 300; i++)); do
    line=$(grep -Em1 -- "$2" "$1" 2>/dev/null || true)
    if [[ -n $line ]]; then echo "$line"; return 0; fi
    sleep 0.1
  done
  echo "quic.sh: timed out waiting for $2 in $1:" >&2
  cat "$1" "$1.err" >&2 || true
  return 1
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
field() { python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())[sys.argv[1]])' "$1"; }
run_json() {  # run_json CMD...: its last JSON line; fails on an error event
  local out
  out=$("$@" | tail -n1)
  if [[ $out != \{* ]] || grep -q '"event": *"error"' <<<"$out"; then
    echo "quic.sh: $* failed: $out" >&2
    return 1
  fi
  echo "$out"
}
row() {  # name ours reference unit ratio
  python3 -c 'import json,sys; n,o,r,u,x=sys.argv[1:]; print(json.dumps({"name":n,"ours":float(o),"reference":float(r),"unit":u,"ratio":float(x)}))' "$@"
}
div() { python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$1" "$2"; }
mib() { python3 -c "import sys; print(float(sys.argv[1]) / 1048576)" "$1"; }

quic_re='^/ip4/127\.0\.0\.1/udp/[0-9]+/quic-v1/p2p/'
listen_ours() {
  start ours-listen "$qbench" listen
  ours_pid=$pid
  ours_addr=$(wait_line "$tmp/ours-listen" "$quic_re")
}
listen_js() {
  start js-listen "${js[@]}" listen
  js_pid=$pid
  js_addr=$(wait_line "$tmp/js-listen" "$quic_re")
}

if wanted quic_bulk_vs_tcp || wanted quic_bulk_vs_js; then
  listen_ours
  ours_rate=$(run_json "$qbench" bulk "$ours_addr" --bytes "$bytes" | field bytes_per_second)
  stop "$ours_pid"
  if wanted quic_bulk_vs_tcp; then
    [[ -x $tbench ]] || { echo "quic.sh: $tbench not built" >&2; exit 1; }
    start tcp-listen "$tbench" listen
    tcp_pid=$pid
    tcp_addr=$(wait_line "$tmp/tcp-listen" '^/ip4/127\.0\.0\.1/tcp/[0-9]+/p2p/')
    tcp_rate=$(run_json "$tbench" bulk "$tcp_addr" --bytes "$bytes" | field bytes_per_second)
    stop "$tcp_pid"
    row quic_bulk_vs_tcp "$(mib "$ours_rate")" "$(mib "$tcp_rate")" MiB/s "$(div "$ours_rate" "$tcp_rate")"
  fi
  if wanted quic_bulk_vs_js; then
    listen_js
    js_rate=$(run_json "${js[@]}" bulk "$js_addr" "$bytes" | field bytes_per_second)
    stop "$js_pid"
    row quic_bulk_vs_js "$(mib "$ours_rate")" "$(mib "$js_rate")" MiB/s "$(div "$ours_rate" "$js_rate")"
  fi
fi

if wanted quic_handshakes_vs_js; then
  listen_ours
  ours_setups=$(run_json "$qbench" setups "$ours_addr" --seconds "$setup_secs" | field per_second)
  stop "$ours_pid"
  listen_js
  js_setups=$(run_json "${js[@]}" setups "$js_addr" "$setup_secs" | field per_second)
  stop "$js_pid"
  row quic_handshakes_vs_js "$ours_setups" "$js_setups" conn/s "$(div "$ours_setups" "$js_setups")"
fi
exit 0
