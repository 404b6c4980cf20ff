#!/usr/bin/env bash
# The connection stack over real sockets on 127.0.0.1, ours (p2p-bench) against
# js-libp2p (p2p/bench/js/bench.mjs, packages pinned in tests/interop):
#   p2p_bulk_tcp_vs_seal   one stream TCP+Noise+Yamux, ours->ours (each end
#                          on a CPU of its own), against libsodium's raw
#                          ChaCha20-Poly1305 seal on one core
#   p2p_bulk_tcp_vs_bare   the same transfer against a bare pair on the same
#                          two CPUs: records sealed, written, read and opened
#                          in place, nothing else (p2p-bench bare)
#   p2p_bulk_bare_vs_seal  that bare pair against the seal: the most any
#                          TCP+Noise receiver reaches on this host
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
bytes=${P2P_BENCH_BYTES:-$((256 << 20))}
conns=${P2P_BENCH_CONNS:-1000}
setup_secs=${P2P_BENCH_SETUP_SECONDS:-3}

source "$here/support/bench_lib.sh"
# A build without the p2p module has nothing to measure here.
bench_require "$bench"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ours=("$bench")
js=("${bench_js[@]}" --transport tcp)

if wanted p2p_bulk_tcp_vs_seal || wanted p2p_bulk_tcp_vs_js || wanted p2p_bulk_tcp_vs_bare ||
  wanted p2p_bulk_bare_vs_seal; then
  pin_ours
  measure ours-listen "$tcp_addr_re" bytes_per_second ours bulk --bytes "$bytes"
  ours_rate=$result
  if wanted p2p_bulk_tcp_vs_seal || wanted p2p_bulk_bare_vs_seal; then
    seal_rate=$(run_json "${pin_dial[@]}" "$bench" seal --seconds 1 | field bytes_per_second)
    wanted p2p_bulk_tcp_vs_seal && rate_row p2p_bulk_tcp_vs_seal "$ours_rate" "$seal_rate"
  fi
  if wanted p2p_bulk_tcp_vs_bare || wanted p2p_bulk_bare_vs_seal; then
    # Receiver on the listener's CPU, sender on the dialer's, as above.
    bare_rate=$(run_json "${pin_both[@]}" "$bench" bare --bytes "$bytes" | field bytes_per_second)
    wanted p2p_bulk_tcp_vs_bare && rate_row p2p_bulk_tcp_vs_bare "$ours_rate" "$bare_rate"
    wanted p2p_bulk_bare_vs_seal && rate_row p2p_bulk_bare_vs_seal "$bare_rate" "$seal_rate"
  fi
  pin_none
  if wanted p2p_bulk_tcp_vs_js; then
    measure js-listen "$tcp_addr_re" bytes_per_second js bulk "$bytes"
    rate_row p2p_bulk_tcp_vs_js "$ours_rate" "$result"
  fi
fi

wanted p2p_setups_vs_js && setups_row p2p_setups_vs_js "$tcp_addr_re"

# hold_rss NAME CMDVAR: starts a listener from CMDVAR (see listen) and sets
# rss_before, rss_after (KiB) of it around $conns idle connections held by our
# dialer (the same dialer for both kinds).
hold_rss() {
  local -n hold_cmd=$2
  listen "$1-listen" "$tcp_addr_re" "${hold_cmd[@]}"
  local listener=$pid holder
  sleep 1
  rss_before=$(rss_kib "$listener")
  start "$1-hold" "$bench" hold "$addr" --count "$conns" --concurrency 16
  holder=$pid
  wait_line "$tmp/$1-hold" '"event":"(ready|error)"' >/dev/null
  if grep -q '"error"' "$tmp/$1-hold"; then cat "$tmp/$1-hold" >&2; return 1; fi
  sleep 2  # let the listener finish its side of the last upgrades
  rss_after=$(rss_kib "$listener")
  stop "$holder"
  stop "$listener"
}

if wanted p2p_idle_rss_vs_js || wanted p2p_idle_rss_per_conn_vs_js || wanted p2p_node_rss_vs_js; then
  hold_rss ours ours
  ours_before=$rss_before ours_after=$rss_after
  hold_rss js js
  js_before=$rss_before js_after=$rss_after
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
