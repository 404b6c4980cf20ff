#!/usr/bin/env bash
# The node (node-peer: the swarm as the node composes it) over 127.0.0.1,
# inside a network namespace this script makes (a node multicasts as soon as
# it starts; root only, otherwise nothing is measured):
#   node_proxy_vs_raw_<size>_x<callers>      proxy exchanges per second on
#       "/velthorne/tensor/1.0.0" between two node processes, against the same
#       bytes echoed on a raw p2p stream (TCP+Noise+Yamux) between the same
#       two processes: the limit; ratio ours / limit
#   node_proxy_p50_vs_raw_..., node_proxy_p99_vs_raw_...   latencies (us),
#       ratio limit / ours
#   node_threads_per_proxy_exchange   threads the requesting process created
#       per exchange while the exchanges ran (sampled every ms from /proc);
#       the target is 0 (ratio 1 when met, else 0)
#   node_listener_threads_added       threads the answering node gained over
#       all the runs (target 0, same ratio)
#   node_idle_rss_vs_js                a whole idle node's RSS against an idle
#       js-libp2p node (TCP+Noise+Yamux only); ratio js / ours
#   node_rss_1000_conns_vs_js, node_rss_per_conn_vs_js   the same listeners
#       holding NODE_BENCH_CONNS idle connections from one p2p-bench dialer
# Sizes 1 KiB, 1 MiB, 16 MiB with 1, 16 and 256 callers; 16 MiB x 256 (4 GiB
# in flight each way) is left out. The answering node's inbound budgets are
# raised to 1 GiB a peer, 2 GiB in all, so 16 MiB x 16 is not shed.
# Prints one JSON row per line for scripts/bench. Usage: node.sh [FILTER]
# NODE_BENCH_SECONDS (default 2) per measurement, NODE_BENCH_CONNS (default 1000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
filter=${1:-}
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
peer=$bin/node-peer
tbench=$bin/p2p-bench
secs=${NODE_BENCH_SECONDS:-2}
conns=${NODE_BENCH_CONNS:-1000}

source "$root/p2p/bench/support/bench_lib.sh"
bench_require "$peer"
if [[ $(id -u) != 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "node.sh: needs root and network namespaces (a node multicasts at start), skipped" >&2
  exit 0
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

ns=vel-bench-node-$$
ip netns add "$ns"
trap 'bench_cleanup; ip netns del "$ns" 2>/dev/null || true' EXIT
ip -n "$ns" link set lo up multicast on
ip -n "$ns" route add 224.0.0.0/4 dev lo
inns=(ip netns exec "$ns")

ok_ratio() { python3 -c "import sys; print(1.0 if float(sys.argv[1]) <= 0 else 0.0)" "$1"; }
jget() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); 
for k in sys.argv[2].split("."): d=d[k]
print(d)' "$1" "$2"; }
label() { case $1 in 1024) echo 1KiB ;; 1048576) echo 1MiB ;; 16777216) echo 16MiB ;; *) echo "${1}B" ;; esac; }

want_proxy=0
for s in 1KiB 1MiB 16MiB; do
  for c in 1 16 256; do
    for k in node_proxy_vs_raw node_proxy_p50_vs_raw node_proxy_p99_vs_raw; do
      wanted "${k}_${s}_x${c}" && want_proxy=1
    done
  done
done
wanted node_threads_per_proxy_exchange && want_proxy=1
wanted node_listener_threads_added && want_proxy=1

if ((want_proxy)); then
  start answer "${inns[@]}" "$peer" run --listen /ip4/127.0.0.1/tcp/0 --raw-echo /ip4/127.0.0.1/tcp/0 \
    --inbound-budget $((1 << 30)):$((2 << 30))
  answer=$pid
  node_addr=$(wait_line "$tmp/answer" '"event":"listen".*/tcp/' | field addr)
  raw_addr=$(wait_line "$tmp/answer" '"event":"raw_listen"' | field addr)
  sleep 0.5
  threads_before=$(ls "/proc/$answer/task" | wc -l)
  created=0 exchanges=0
  for bytes in 1024 1048576 16777216; do
    for callers in 1 16 256; do
      ((bytes == 16777216 && callers == 256)) && continue
      name=$(label "$bytes")_x$callers
      wanted "node_proxy_vs_raw_$name" || wanted "node_proxy_p50_vs_raw_$name" || wanted "node_proxy_p99_vs_raw_$name" ||
        wanted node_threads_per_proxy_exchange || continue
      out=$(run_json "${inns[@]}" "$peer" bench "$node_addr" "$raw_addr" --bytes "$bytes" --callers "$callers" \
        --seconds "$secs")
      p_rate=$(jget "$out" proxy.per_second) r_rate=$(jget "$out" raw.per_second)
      p50=$(jget "$out" proxy.p50_us) r50=$(jget "$out" raw.p50_us)
      p99=$(jget "$out" proxy.p99_us) r99=$(jget "$out" raw.p99_us)
      created=$((created + $(jget "$out" threads_created)))
      exchanges=$((exchanges + $(jget "$out" proxy.exchanges)))
      wanted "node_proxy_vs_raw_$name" && row "node_proxy_vs_raw_$name" "$p_rate" "$r_rate" exch/s "$(div "$p_rate" "$r_rate")"
      wanted "node_proxy_p50_vs_raw_$name" && row "node_proxy_p50_vs_raw_$name" "$p50" "$r50" us "$(div "$r50" "$p50")"
      wanted "node_proxy_p99_vs_raw_$name" && row "node_proxy_p99_vs_raw_$name" "$p99" "$r99" us "$(div "$r99" "$p99")"
    done
  done
  threads_after=$(ls "/proc/$answer/task" | wc -l)
  stop "$answer"
  if wanted node_threads_per_proxy_exchange && ((exchanges > 0)); then
    per=$(div "$created" "$exchanges")
    row node_threads_per_proxy_exchange "$per" 0 threads/exch "$(ok_ratio "$per")"
  fi
  added=$((threads_after - threads_before))
  wanted node_listener_threads_added && row node_listener_threads_added "$added" 0 threads "$(ok_ratio "$added")"
fi

# rss_of NAME CMD...: starts a listener in the namespace, waits for its TCP
# address, and sets rss_idle (KiB, after 1 s) and, holding $conns connections
# from p2p-bench, rss_held.
rss_of() {
  local name=$1; shift
  start "$name" "${inns[@]}" "$@"
  local listener=$pid holder
  local addr
  addr=$(wait_line "$tmp/$name" '/ip4/127\.0\.0\.1/tcp/[0-9]+/p2p/')
  addr=$(grep -oEm1 '/ip4/127\.0\.0\.1/tcp/[0-9]+/p2p/[A-Za-z0-9]+' <<<"$addr")
  sleep 1
  rss_idle=$(rss_kib "$listener")
  start "$name-hold" "${inns[@]}" "$tbench" hold "$addr" --count "$conns" --concurrency 16
  holder=$pid
  wait_line "$tmp/$name-hold" '"event":"(ready|error)"' >/dev/null
  if grep -q '"error"' "$tmp/$name-hold"; then cat "$tmp/$name-hold" >&2; return 1; fi
  sleep 2  # the listener finishes its side of the last upgrades
  rss_held=$(rss_kib "$listener")
  stop "$holder"
  stop "$listener"
}

if wanted node_idle_rss_vs_js || wanted node_rss_1000_conns_vs_js || wanted node_rss_per_conn_vs_js; then
  [[ -x $tbench ]] || { echo "node.sh: $tbench not built" >&2; exit 1; }
  rss_of ours "$peer" run --listen /ip4/127.0.0.1/tcp/0
  ours_idle=$rss_idle ours_held=$rss_held
  rss_of js "${bench_js[@]}" --transport tcp listen
  js_idle=$rss_idle js_held=$rss_held
  ours_growth=$((ours_held - ours_idle)) js_growth=$((js_held - js_idle))
  ((ours_growth > 0)) || ours_growth=1
  wanted node_idle_rss_vs_js &&
    row node_idle_rss_vs_js "$(div "$ours_idle" 1024)" "$(div "$js_idle" 1024)" MiB "$(div "$js_idle" "$ours_idle")"
  wanted node_rss_1000_conns_vs_js &&
    row node_rss_1000_conns_vs_js "$(div "$ours_held" 1024)" "$(div "$js_held" 1024)" MiB "$(div "$js_held" "$ours_held")"
  wanted node_rss_per_conn_vs_js &&
    row node_rss_per_conn_vs_js "$(div "$ours_growth" "$conns")" "$(div "$js_growth" "$conns")" KiB/conn \
      "$(div "$js_growth" "$ours_growth")"
fi
exit 0
