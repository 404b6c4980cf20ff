#!/usr/bin/env bash
# ProxyForward between two whole nodes through their event loops, beside the
# same payload over "/velthorne/tensor/1.0.0" between two nodes without the
# loop (node-peer answering in its swarm), in the same run, inside a network
# namespace this script makes (a node multicasts at start; root only):
#   event_loop_proxy_vs_raw_<size>_x<callers>   exchanges/s, ratio ours / raw
#   event_loop_proxy_p50_vs_raw_..., ..._p99_...  latencies (us), ratio raw / ours
# ours: event-loop-node --bench, C callers (coroutines on one thread) sending
# ProxyForward through the consumer node's loop to a provider node whose
# stub provider pops the shared queue and answers the bytes back: one
# thread, as the provider's serve loop pops it and answers polls itself.
# raw: node-peer bench --only proxy, C callers on the same protocol to a
# node-peer that answers in its swarm. Sizes 1 KiB, 1 MiB, 16 MiB; callers
# 1, 16, 512 (1 KiB), 1 and 16 above. One connection carries at most 100
# streams of the protocol: beyond that, requests wait in the requester's
# request-response layer for a free stream, on both sides alike. Both
# answering nodes get inbound budgets of 1 GiB a peer, 2 GiB in all.
# Prints one JSON row per line for scripts/bench. Usage: event_loop_proxy.sh [FILTER]
# EL_BENCH_SECONDS (default 2) per measurement of 1 KiB, 2.5 times that for the MiB sizes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
filter=${1:-}
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
peer=$bin/node-peer
elnode=$bin/event-loop-node
secs=${EL_BENCH_SECONDS:-2}

source "$root/p2p/bench/support/bench_lib.sh"
for b in "$peer" "$elnode"; do
  [[ -x $b ]] || { echo "event_loop_proxy.sh: $b not built, skipped" >&2; exit 0; }
done
if [[ $(id -u) != 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "event_loop_proxy.sh: needs root and network namespaces (a node multicasts at start), skipped" >&2
  exit 0
fi

label() { case $1 in 1024) echo 1KiB ;; 1048576) echo 1MiB ;; 16777216) echo 16MiB ;; *) echo "${1}B" ;; esac; }
cases=()
for c in 1 16 512; do cases+=("1024 $c"); done
for c in 1 16; do cases+=("1048576 $c" "16777216 $c"); done
todo=()
for cs in "${cases[@]}"; do
  read -r bytes callers <<<"$cs"
  name=$(label "$bytes")_x$callers
  for k in event_loop_proxy_vs_raw event_loop_proxy_p50_vs_raw event_loop_proxy_p99_vs_raw; do
    if wanted "${k}_$name"; then todo+=("$cs"); break; fi
  done
done
((${#todo[@]})) || exit 0

ns=vel-bench-el-$$
ip netns add "$ns"
trap 'bench_cleanup; ip netns del "$ns" 2>/dev/null || true' EXIT
ip -n "$ns" link set lo up multicast on
ip -n "$ns" route add 224.0.0.0/4 dev lo
inns=(ip netns exec "$ns")
budget=$((1 << 30)):$((2 << 30))

mkdir -p "$tmp/home-provider"
start provider "${inns[@]}" "$elnode" --home "$tmp/home-provider" --listen /ip4/127.0.0.1/tcp/0 --stub-provider 1 \
  --inbound-budget "$budget"
prov_addr=$(wait_line "$tmp/provider" '"event":"listening".*/tcp/' | field addr)
start answer "${inns[@]}" "$peer" run --listen /ip4/127.0.0.1/tcp/0 --raw-echo /ip4/127.0.0.1/tcp/0 \
  --inbound-budget "$budget"
raw_addr=$(wait_line "$tmp/answer" '"event":"listen".*/tcp/' | field addr)
echo_addr=$(wait_line "$tmp/answer" '"event":"raw_listen"' | field addr)  # its warm-up uses it

jget() { python3 -c 'import json,sys; d=json.loads(sys.argv[1])
for k in sys.argv[2].split("."): d=d[k]
print(d)' "$1" "$2"; }

n=0
for cs in "${todo[@]}"; do
  read -r bytes callers <<<"$cs"
  name=$(label "$bytes")_x$callers
  n=$((n + 1))
  mkdir -p "$tmp/home-consumer$n"
  # A MiB exchange takes tens of milliseconds: a longer run, so that one slow
  # exchange (the first after the warm-up, a heap that grows) is not a
  # tenth of the sample.
  run_secs=$secs
  ((bytes >= 1048576)) && run_secs=$(python3 -c "import sys; print(max(1, round(float(sys.argv[1]) * 2.5)))" "$secs")
  ours=$(run_json "${inns[@]}" "$elnode" --home "$tmp/home-consumer$n" --bench "$prov_addr" --bytes "$bytes" \
    --callers "$callers" --seconds "$run_secs")
  raw=$(run_json "${inns[@]}" "$peer" bench "$raw_addr" "$echo_addr" --only proxy --bytes "$bytes" \
    --callers "$callers" --seconds "$run_secs")
  o_rate=$(jget "$ours" per_second) r_rate=$(jget "$raw" proxy.per_second)
  o50=$(jget "$ours" p50_us) r50=$(jget "$raw" proxy.p50_us)
  o99=$(jget "$ours" p99_us) r99=$(jget "$raw" proxy.p99_us)
  wanted "event_loop_proxy_vs_raw_$name" &&
    row "event_loop_proxy_vs_raw_$name" "$o_rate" "$r_rate" exch/s "$(div "$o_rate" "$r_rate")"
  wanted "event_loop_proxy_p50_vs_raw_$name" &&
    row "event_loop_proxy_p50_vs_raw_$name" "$o50" "$r50" us "$(div "$r50" "$o50")"
  wanted "event_loop_proxy_p99_vs_raw_$name" &&
    row "event_loop_proxy_p99_vs_raw_$name" "$o99" "$r99" us "$(div "$r99" "$o99")"
done
exit 0
