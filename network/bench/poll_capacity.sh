#!/usr/bin/env bash
# How many polling consumers one provider node carries: one provider node
# (event-loop-node with a stub provider answering each request with its own
# bytes from one thread, as the provider's serve loop answers polls) and N
# consumer nodes (N = 1, 4, 16; separate processes, each its own node) that
# poll it the way a gateway does: S streams each, one poll in flight per
# stream, the next one 50 ms after the answer (the gateway's pause after a
# poll that brought frames; POLL_BENCH_PACE_MS), POLL_BENCH_BYTES each way.
# All N measure the same seconds (--start-at). Inside a network namespace
# this script makes (a node multicasts at start; root only):
#   poll_capacity_per_consumer_x<N>_vs_x1   answers/s per consumer with N
#       polling, against the single consumer of the same run; ratio ours / x1
#       (1: the provider keeps up, the curve is flat)
#   poll_capacity_total_x<N>_vs_x1          answers/s of all N, against the
#       single consumer; ratio total / x1 (N while flat)
#   poll_capacity_p99_x<N>_vs_x1            the worst consumer's p99 poll
#       latency (us) against the single consumer's; ratio x1 / ours
# The consumers share the machine's cores with the provider: where the curve
# bends, either the provider's node thread (one core at most) or the cores
# are busy; stderr gives the CPU the provider and its node thread used.
# Prints one JSON row per line for scripts/bench. Usage: poll_capacity.sh [FILTER]
# POLL_BENCH_SECONDS (default 3), POLL_BENCH_STREAMS (default 128),
# POLL_BENCH_PACE_MS (default 50), POLL_BENCH_BYTES (default 1024).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
filter=${1:-}
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
elnode=$bin/event-loop-node
secs=${POLL_BENCH_SECONDS:-3}
streams=${POLL_BENCH_STREAMS:-128}
pace=${POLL_BENCH_PACE_MS:-50}
bytes=${POLL_BENCH_BYTES:-1024}

source "$root/p2p/bench/support/bench_lib.sh"
[[ -x $elnode ]] || { echo "poll_capacity.sh: $elnode not built, skipped" >&2; exit 0; }
if [[ $(id -u) != 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "poll_capacity.sh: needs root and network namespaces (a node multicasts at start), skipped" >&2
  exit 0
fi
want=0
for n in 4 16; do
  for k in per_consumer total p99; do wanted "poll_capacity_${k}_x${n}_vs_x1" && want=1; done
done
((want)) || exit 0

ns=vel-bench-poll-$$
ip netns add "$ns"
trap 'bench_cleanup; ip netns del "$ns" 2>/dev/null || true' EXIT
ip -n "$ns" link set lo up multicast on
ip -n "$ns" route add 224.0.0.0/4 dev lo
inns=(ip netns exec "$ns")
budget=$((1 << 30)):$((2 << 30))

mkdir -p "$tmp/home-provider"
start provider "${inns[@]}" "$elnode" --home "$tmp/home-provider" --listen /ip4/127.0.0.1/tcp/0 --stub-provider 1 \
  --inbound-budget "$budget"
prov_pid=$pid
prov_addr=$(wait_line "$tmp/provider" '"event":"listening".*/tcp/' | field addr)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The CPU ticks of the provider's node thread (the one named velthorne-p2p).
loop_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    [[ $(cat "$t/comm" 2>/dev/null) == velthorne-p2p ]] && { awk '{print $14 + $15}' "$t/stat"; return; }
  done
  echo 0
}

# run_consumers N: N consumer nodes at once; sets total (answers/s), worst_p99 (us)
run_consumers() {
  local n=$1 i start_at t0 t1 l0 l1
  local -a cpids=()
  start_at=$(( $(date +%s%3N) + 3000 + n * 200 ))
  for ((i = 0; i < n; i++)); do
    mkdir -p "$tmp/home-c$n-$i"
    "${inns[@]}" "$elnode" --home "$tmp/home-c$n-$i" --bench "$prov_addr" --bytes "$bytes" --callers "$streams" \
      --pace "$pace" --seconds "$secs" --start-at "$start_at" >"$tmp/c$n-$i" 2>"$tmp/c$n-$i.err" &
    cpids+=("$!")
    pids+=("$!")
  done
  sleep "$(python3 -c "import sys,time; print(max(0, int(sys.argv[1]) / 1000 - time.time()))" "$start_at")"
  t0=$(cpu_ticks "$prov_pid") l0=$(loop_ticks "$prov_pid")
  sleep "$secs"
  t1=$(cpu_ticks "$prov_pid") l1=$(loop_ticks "$prov_pid")
  for p in "${cpids[@]}"; do
    wait "$p" || { echo "poll_capacity.sh: a consumer failed:" >&2; cat "$tmp"/c"$n"-*.err >&2; return 1; }
  done
  read -r total worst_p99 < <(python3 - "$tmp" "$n" <<'EOF'
import json, sys
tmp, n = sys.argv[1], int(sys.argv[2])
rows = []
for i in range(n):
    lines = [l for l in open(f"{tmp}/c{n}-{i}") if '"event":"bench"' in l]
    rows.append(json.loads(lines[-1]))
print(sum(r["per_second"] for r in rows), max(r["p99_us"] for r in rows))
EOF
)
  local hz
  hz=$(getconf CLK_TCK)
  cores() { python3 -c "import sys; print(round((int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]) / float(sys.argv[4]), 2))" "$1" "$2" "$hz" "$secs"; }
  echo "poll_capacity.sh: N=$n: $total answers/s, worst p99 $worst_p99 us," \
    "provider CPU $(cores "$t0" "$t1") cores, of which its node thread $(cores "$l0" "$l1")" >&2
}

run_consumers 1
one=$total one_p99=$worst_p99
for n in 4 16; do
  run_consumers "$n"
  per=$(div "$total" "$n")
  wanted "poll_capacity_per_consumer_x${n}_vs_x1" &&
    row "poll_capacity_per_consumer_x${n}_vs_x1" "$per" "$one" answers/s "$(div "$per" "$one")"
  wanted "poll_capacity_total_x${n}_vs_x1" &&
    row "poll_capacity_total_x${n}_vs_x1" "$total" "$one" answers/s "$(div "$total" "$one")"
  wanted "poll_capacity_p99_x${n}_vs_x1" &&
    row "poll_capacity_p99_x${n}_vs_x1" "$worst_p99" "$one_p99" us "$(div "$one_p99" "$worst_p99")"
done
exit 0
