#!/usr/bin/env bash
# Our connection stack against an earlier build of itself, in one run: the
# p2p-bench of this build and the one named by P2P_BENCH_BASELINE (a p2p-bench
# built from the commit to compare with) take turns, each dialling a listener
# of its own build, for P2P_BENCH_ROUNDS rounds (the order swaps every round
# so neither always runs on a warmer machine). Rows (medians of the rounds):
#   p2p_bulk_tcp_vs_baseline     one stream TCP+Noise+Yamux, MiB/s
#   p2p_setups_vs_baseline       sequential connection set-ups per second
# The spread of the per-round ratios goes to stderr as the noise to read the
# medians against. Without P2P_BENCH_BASELINE there is nothing to compare.
# Usage: baseline.sh [FILTER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
filter=${1:-}
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
bytes=${P2P_BENCH_BYTES:-$((256 << 20))}
rounds=${P2P_BENCH_ROUNDS:-5}
setup_secs=${P2P_BENCH_SETUP_SECONDS:-2}

source "$here/support/bench_lib.sh"
if [[ -z ${P2P_BENCH_BASELINE:-} ]]; then
  echo "$bench_me: set P2P_BENCH_BASELINE to an earlier p2p-bench to compare with; skipped" >&2
  exit 0
fi
[[ -x $P2P_BENCH_BASELINE ]] || { echo "$bench_me: $P2P_BENCH_BASELINE is not a program" >&2; exit 1; }
[[ -x $bin/p2p-bench ]] || { echo "$bench_me: $bin/p2p-bench not built, skipped" >&2; exit 0; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
new=("$bin/p2p-bench")
old=("$P2P_BENCH_BASELINE")

# compare ROW KEY UNIT MODE ARGS...: $rounds alternated runs of each build.
compare() {
  local name=$1 key=$2 unit=$3 mode=$4 i
  shift 4
  local news=() olds=()
  for ((i = 0; i < rounds; i++)); do
    local order=(new old)
    ((i % 2)) && order=(old new)
    for who in "${order[@]}"; do
      measure "$who-listen" "$tcp_addr_re" "$key" "$who" "$mode" "$@"
      if [[ $who == new ]]; then news+=("$result"); else olds+=("$result"); fi
    done
  done
  python3 - "$name" "$unit" "${#news[@]}" "${news[@]}" "${olds[@]}" <<'EOF'
import json, statistics, sys
name, unit, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
vals = [float(v) for v in sys.argv[4:]]
new, old = vals[:n], vals[n:]
scale = 1 / 1048576 if unit == "MiB/s" else 1
ratios = sorted(a / b for a, b in zip(new, old))
print(f"{name}: per-round ratios {', '.join(f'{r:.3f}' for r in ratios)}", file=sys.stderr)
m_new, m_old = statistics.median(new), statistics.median(old)
print(json.dumps({"name": name, "ours": m_new * scale, "reference": m_old * scale, "unit": unit,
                  "ratio": m_new / m_old}))
EOF
}

wanted p2p_bulk_tcp_vs_baseline && compare p2p_bulk_tcp_vs_baseline bytes_per_second MiB/s bulk --bytes "$bytes"
wanted p2p_setups_vs_baseline && compare p2p_setups_vs_baseline per_second conn/s setups --seconds "$setup_secs"
exit 0
