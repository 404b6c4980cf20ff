# Sourced by the transport benchmark scripts (p2p/bench/transport.sh,
# network/bench/quic.sh): listeners in the background, their output, and the
# JSON rows scripts/bench reads. Sourcing makes a temporary folder ($tmp) and
# a trap that stops every process started with `start` and removes $tmp on
# exit. Messages name the sourcing script. The script sets $filter (its first
# argument) before calling `wanted`.

bench_me=${0##*/}
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
# The js-libp2p side; the caller adds --transport tcp|quic.
bench_js=(node --import "$bench_root/tests/interop/polyfill.mjs" "$bench_root/p2p/bench/js/bench.mjs")
tcp_addr_re='^/ip4/127\.0\.0\.1/tcp/[0-9]+/p2p/'
quic_addr_re='^/ip4/127\.0\.0\.1/udp/[0-9]+/quic-v1/p2p/'

# bench_require PROGRAM: a build without PROGRAM has nothing to measure (exit 0);
# without node or the pinned packages the comparison cannot run (exit 1).
bench_require() {
  [[ -x $1 ]] || { echo "$bench_me: $1 not built, skipped" >&2; exit 0; }
  command -v node >/dev/null || { echo "$bench_me: node is needed" >&2; exit 1; }
  [[ -d $bench_root/tests/interop/node_modules ]] || { echo "$bench_me: run npm ci in tests/interop" >&2; exit 1; }
}

tmp=$(mktemp -d)
pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap bench_cleanup EXIT

wanted() { [[ -z ${filter:-} ]] || grep -Eq -- "$filter" <<<"$1"; }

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
  echo "$bench_me: timed out waiting for $2 in $1:" >&2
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
    echo "$bench_me: $* failed: $out" >&2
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
# rate_row NAME OURS REF: two rates in bytes per second as a MiB/s row, ratio ours / ref.
rate_row() { row "$1" "$(mib "$2")" "$(mib "$3")" MiB/s "$(div "$2" "$3")"; }

# listen NAME REGEX CMD...: starts "CMD listen" (see start) and waits for its
# address matching REGEX; sets $pid and $addr.
listen() {
  local name=$1 re=$2; shift 2
  start "$name" "$@" listen
  addr=$(wait_line "$tmp/$name" "$re")
}

# Our one-stream transfers run each end on a CPU of its own: the listener on
# the first CPU this script may use, the dialer on the second (the seal
# reference is one core, and left alone the scheduler likes to pull both ends
# of a loopback pair onto one core). pin_ours sets the prefixes for `measure`,
# pin_none clears them (js runs its helper threads where it likes). Fewer
# than two CPUs: nothing is pinned.
read -r -a bench_cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0))[:2])')"
# pin_both gives one program both CPUs (p2p-bench bare pins its own ends).
pin_listen=() pin_dial=() pin_both=()
pin_ours() {
  if ((${#bench_cpus[@]} >= 2)); then
    pin_listen=(taskset -c "${bench_cpus[0]}") pin_dial=(taskset -c "${bench_cpus[1]}")
    pin_both=(taskset -c "${bench_cpus[0]},${bench_cpus[1]}")
  fi
}
pin_none() { pin_listen=() pin_dial=() pin_both=(); }

# measure NAME REGEX KEY CMDVAR MODE ARGS...: a fresh listener from the command
# in array CMDVAR (see listen), one run of "CMD MODE <its address> ARGS...",
# the listener stopped again; sets $result to KEY of the run's JSON line.
# The pin_ours prefixes apply when set.
measure() {
  local name=$1 re=$2 key=$3 mode=$5 out listener
  local -n bench_cmd=$4
  shift 5
  listen "$name" "$re" "${pin_listen[@]}" "${bench_cmd[@]}"
  listener=$pid
  out=$(run_json "${pin_dial[@]}" "${bench_cmd[@]}" "$mode" "$addr" "$@")
  stop "$listener"
  result=$(field "$key" <<<"$out")
}

# setups_row NAME REGEX: connection set-ups per second for $setup_secs seconds,
# the command in array `ours` against the one in array `js` (each dialling a
# listener of its own kind), as a conn/s row.
setups_row() {
  local ours_setups
  measure ours-listen "$2" per_second ours setups --seconds "$setup_secs"
  ours_setups=$result
  measure js-listen "$2" per_second js setups "$setup_secs"
  row "$1" "$ours_setups" "$result" conn/s "$(div "$ours_setups" "$result")"
}
